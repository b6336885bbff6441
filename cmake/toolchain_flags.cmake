# SPDX-License-Identifier: MIT
# Included by the toolchain files: a toolchain's own flags (its core, ABI
# and the sections the firmware's --gc-sections needs), kept whatever the
# user adds.
#
#   quorvel_toolchain_flags(CMAKE_C_FLAGS "-mcpu=...")
#
# CMAKE_<...>_FLAGS_INIT fills the flags only while the cache has no such
# entry: a user's -DCMAKE_C_FLAGS=... would replace the toolchain's flags
# and build a library for another CPU without a word. So when the cached
# flags lack them, the toolchain's flags go in front of the user's, for
# this configure (a normal variable; the cache keeps what the user gave).
# Nested try_compile projects get the combined flags and add nothing.
macro(quorvel_toolchain_flags variable flags)
  set(${variable}_INIT "${flags}")
  if(DEFINED CACHE{${variable}})
    string(FIND " $CACHE{${variable}} " " ${flags} " quorvel_flags_at)
    if(quorvel_flags_at EQUAL -1)
      set(${variable} "${flags} $CACHE{${variable}}")
    endif()
  endif()
endmacro()

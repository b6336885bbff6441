# SPDX-License-Identifier: MIT
# Included by the toolchain files: a toolchain's own flags for a language
# (its core, ABI and the sections the firmware's --gc-sections needs),
# kept whatever the user adds.
#
# CMAKE_<LANG>_FLAGS_INIT fills CMAKE_<LANG>_FLAGS only while the cache has
# no such entry: a user's -DCMAKE_C_FLAGS=... would replace the core's
# flags and build a library for another CPU without a word. So when the
# cached flags lack them, the toolchain's flags go in front of the user's,
# for this configure (a normal variable; the cache keeps what the user
# gave). Nested try_compile projects get the combined flags and add nothing.
macro(quorvel_toolchain_flags lang flags)
  set(CMAKE_${lang}_FLAGS_INIT "${flags}")
  if(DEFINED CACHE{CMAKE_${lang}_FLAGS})
    string(FIND " $CACHE{CMAKE_${lang}_FLAGS} " " ${flags} " quorvel_flags_at)
    if(quorvel_flags_at EQUAL -1)
      set(CMAKE_${lang}_FLAGS "${flags} $CACHE{CMAKE_${lang}_FLAGS}")
    endif()
  endif()
endmacro()

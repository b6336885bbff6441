# SPDX-License-Identifier: MIT
# Included by the toolchain files: a toolchain's own flags (its core, ABI
# and the sections the firmware's --gc-sections needs), kept whatever the
# user adds.
#
#   quorvel_toolchain_flags(CMAKE_C_FLAGS "-mcpu=...")
#
# The toolchain's flags are not CMAKE_<...>_FLAGS_INIT, which fills the
# flags only while the cache has no such entry: a user's -DCMAKE_C_FLAGS=...
# would replace them and build a library for another CPU without a word.
# They go in front of the cached flags, which are the user's alone, in a
# normal variable set anew at every configure (so that a build folder
# follows the toolchain file when it changes). A nested try_compile
# project inherits the combined flags and adds nothing.
macro(quorvel_toolchain_flags variable flags)
  string(FIND " $CACHE{${variable}} " " ${flags} " quorvel_flags_at)
  if(quorvel_flags_at EQUAL -1)
    set(${variable} "${flags} $CACHE{${variable}}")
  endif()
endmacro()

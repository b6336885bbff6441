# SPDX-License-Identifier: MIT
# Included by the toolchain files.
#
# quorvel_toolchain_flags(CMAKE_C_FLAGS "-mcpu=..."): a toolchain's own
# flags, kept whatever the user adds. Not CMAKE_<...>_FLAGS_INIT, which
# fills the flags only while the cache has no such entry: a user's
# -DCMAKE_C_FLAGS=... would replace them and build a library for another
# CPU without a word. They go in front of the cached flags, which are the
# user's alone, in a normal variable set anew at every configure (so that a
# build folder follows the toolchain file when it changes). A nested
# try_compile project inherits the combined flags and adds nothing.
macro(quorvel_toolchain_flags variable flags)
  string(FIND " $CACHE{${variable}} " " ${flags} " quorvel_flags_at)
  if(quorvel_flags_at EQUAL -1)
    set(${variable} "${flags} $CACHE{${variable}}")
  endif()
endmacro()

# quorvel_bare_metal_toolchain(processor prefix root flags cxx_flags): GCC
# (<prefix>gcc, <prefix>g++) for the core that FLAGS name (CXX_FLAGS: for
# C++ alone), finding libraries, headers and packages under ROOT only.
macro(quorvel_bare_metal_toolchain processor prefix root flags cxx_flags)
  set(CMAKE_SYSTEM_NAME Generic)
  set(CMAKE_SYSTEM_PROCESSOR ${processor})
  set(CMAKE_C_COMPILER ${prefix}gcc)
  set(CMAKE_CXX_COMPILER ${prefix}g++)
  set(CMAKE_ASM_COMPILER ${prefix}gcc)
  # No startup code or linker script to link a test program with.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  # Sections per function and object, so that the firmware's --gc-sections
  # drops whatever part of the router it does not call; no C++ runtime for
  # exceptions and RTTI.
  quorvel_toolchain_flags(CMAKE_C_FLAGS "${flags} -ffunction-sections -fdata-sections")
  string(STRIP "${flags} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti ${cxx_flags}" quorvel_cxx_flags)
  quorvel_toolchain_flags(CMAKE_CXX_FLAGS "${quorvel_cxx_flags}")
  set(CMAKE_FIND_ROOT_PATH ${root})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  foreach(quorvel_kind LIBRARY INCLUDE PACKAGE)
    set(CMAKE_FIND_ROOT_PATH_MODE_${quorvel_kind} ONLY)
  endforeach()
endmacro()

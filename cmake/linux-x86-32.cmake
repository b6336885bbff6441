# SPDX-License-Identifier: MIT
# 32-bit x86 build of the host suite on an x86-64 Linux machine (Debian:
# gcc-multilib g++-multilib; googletest for the GoogleTest sources, since
# libgtest-dev ships 64-bit libraries only):
#
#   cmake -S . -B build-x86-32 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-x86-32.cmake
#   cmake --build build-x86-32 -j && ctest --test-dir build-x86-32 --output-on-failure
#
# size_t, pointers and long are 32 bits here, as on the Cortex-M targets.
# The fuzz harness stays off: libFuzzer is built for 64 bits only.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain_flags.cmake)
foreach(quorvel_flags_variable C_FLAGS CXX_FLAGS EXE_LINKER_FLAGS SHARED_LINKER_FLAGS MODULE_LINKER_FLAGS)
  quorvel_toolchain_flags(CMAKE_${quorvel_flags_variable} "-m32")
endforeach()
set(QUORVEL_BUILD_FUZZ OFF CACHE BOOL "Build the libFuzzer harness and its bounded test (64-bit only)")
# The installed Google Benchmark is 64-bit.
set(QUORVEL_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")

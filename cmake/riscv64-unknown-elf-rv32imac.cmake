# SPDX-License-Identifier: MIT
# Cross build for a 32-bit RISC-V microcontroller core, rv32imac with the
# ilp32 ABI (the class of ESP32-C3, GD32VF103, CH32V), with Debian's
# bare-metal RISC-V GCC and picolibc (gcc-riscv64-unknown-elf,
# picolibc-riscv64-unknown-elf). Target programs run on QEMU's virt board
# (qemu-system-riscv32, package qemu-system-misc), in machine mode.
#
#   cmake -S . -B build-rv32imac -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-unknown-elf-rv32imac.cmake
#   cmake --build build-rv32imac && ctest --test-dir build-rv32imac --output-on-failure
#
# This GCC comes without a C++ library: C++ code has the C library's
# headers, and board/cxx the few C++ wrappers of them that the target
# programs include (<cstdio>, <cstdint>, ...); C++ programs are linked by
# the C driver. The router, the self-test, its fault builds, the example
# and the benchmark build; the model test (std::vector, std::string,
# streams) does not. docs/targets.md has the rest.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR riscv32)

set(CMAKE_C_COMPILER riscv64-unknown-elf-gcc)
set(CMAKE_CXX_COMPILER riscv64-unknown-elf-g++)
set(CMAKE_ASM_COMPILER riscv64-unknown-elf-gcc)

# No startup code or linker script to link a test program with: check the
# compilers by building a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -march selects picolibc's rv32imac/ilp32 library; Zicsr, which this GCC
# counts apart from rv32imac, is switched on in the few lines of assembly
# that read or write a CSR. picolibc.specs puts picolibc's headers and
# libraries in place of the (absent) default C library.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain_flags.cmake)
get_filename_component(quorvel_cxx_wrappers ${CMAKE_CURRENT_LIST_DIR}/../board/cxx ABSOLUTE)
set(quorvel_core_flags "-march=rv32imac -mabi=ilp32 --specs=picolibc.specs -ffreestanding -ffunction-sections -fdata-sections")
quorvel_toolchain_flags(CMAKE_C_FLAGS "${quorvel_core_flags}")
# No C++ runtime: no exceptions, no RTTI, no guards around local statics.
quorvel_toolchain_flags(CMAKE_CXX_FLAGS
  "${quorvel_core_flags} -fno-exceptions -fno-rtti -fno-threadsafe-statics -isystem ${quorvel_cxx_wrappers}")
# g++ would add -lstdc++, which does not exist here.
set(CMAKE_CXX_LINK_EXECUTABLE
  "${CMAKE_C_COMPILER} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

set(QUORVEL_TARGET_CORE rv32imac)
if(NOT QUORVEL_TARGET_BOARD)
  set(QUORVEL_TARGET_BOARD virt)
endif()
set(QUORVEL_TARGET_QEMU qemu-system-riscv32)

# What readelf -A says of an object built for the core: the base ISA with
# M, A and C and no floating point, and the ABI's 16-byte stack alignment.
set(QUORVEL_TARGET_ATTRIBUTES
  "Tag_RISCV_arch: \"rv32i[0-9]p[0-9]_m[0-9]p[0-9]_a[0-9]p[0-9]_c[0-9]p[0-9](_z[a-z0-9]+)*\""
  "Tag_RISCV_stack_align: 16-bytes")
set(QUORVEL_TARGET_WRONG_FLAGS -march=rv64imac -mabi=lp64)
set(QUORVEL_TARGET_READELF riscv64-unknown-elf-readelf)

set(CMAKE_FIND_ROOT_PATH /usr/lib/picolibc/riscv64-unknown-elf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

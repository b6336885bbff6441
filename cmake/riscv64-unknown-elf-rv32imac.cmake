# SPDX-License-Identifier: MIT
# Cross build for a 32-bit RISC-V microcontroller core, rv32imac with the
# ilp32 ABI, with Debian's bare-metal RISC-V GCC and picolibc; programs run
# on QEMU's virt board in machine mode (docs/targets.md):
#
#   cmake -S . -B build-rv32imac -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-unknown-elf-rv32imac.cmake
#   cmake --build build-rv32imac && ctest --test-dir build-rv32imac --output-on-failure

# -march selects picolibc's rv32imac/ilp32 library; Zicsr, which this GCC
# counts apart from rv32imac, is switched on in the few lines of assembly
# that read or write a CSR. This GCC has no C++ library: C++ code gets
# board/cxx's wrappers of the C headers and is linked by the C driver (g++
# would add -lstdc++, which does not exist here).
include(${CMAKE_CURRENT_LIST_DIR}/toolchain_flags.cmake)
get_filename_component(quorvel_cxx_wrappers ${CMAKE_CURRENT_LIST_DIR}/../board/cxx ABSOLUTE)
quorvel_bare_metal_toolchain(riscv32 riscv64-unknown-elf- /usr/lib/picolibc/riscv64-unknown-elf
  "-march=rv32imac -mabi=ilp32 --specs=picolibc.specs -ffreestanding"
  "-fno-threadsafe-statics -isystem ${quorvel_cxx_wrappers}")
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

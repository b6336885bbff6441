# SPDX-License-Identifier: MIT
# Cross build for a Cortex-M4 (bare metal, Thumb-2, no FPU) with the GNU Arm
# Embedded toolchain (Debian: gcc-arm-none-eabi, libnewlib-arm-none-eabi):
#
#   cmake -S . -B build-cortex-m4 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m4.cmake \
#         -DCMAKE_BUILD_TYPE=MinSizeRel
#
# Builds the library alone: the runner, tests, examples and fuzzing default
# to off when cross compiling, and no host package can be found. For a
# Cortex-M4F with hard float, add -mfloat-abi=hard -mfpu=fpv4-sp-d16 to
# CMAKE_C_FLAGS and CMAKE_CXX_FLAGS so that the library's object attributes
# match the firmware's.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)

# Bare metal has no startup code or linker script to link a test program:
# check the compilers by building a static library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Sections per function and object, so that the firmware's --gc-sections
# drops whatever part of the router it does not call.
set(cortex_m4_flags "-mcpu=cortex-m4 -mthumb -ffreestanding -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${cortex_m4_flags}")
set(CMAKE_CXX_FLAGS_INIT "${cortex_m4_flags} -fno-exceptions -fno-rtti")

# Search for libraries, headers and packages in the toolchain's own tree
# only, never in the host's.
set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-none-eabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SPDX-License-Identifier: MIT
# Cortex-M4: cmake -S . -B build-cortex-m4 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m4.cmake
set(QUORVEL_TARGET_CORE cortex-m4)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)

# SPDX-License-Identifier: MIT
# Cortex-M33: cmake -S . -B build-cortex-m33 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi-cortex-m33.cmake
set(QUORVEL_TARGET_CORE cortex-m33)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)

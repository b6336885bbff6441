# SPDX-License-Identifier: MIT
set(QUORVEL_TARGET_CORE cortex-m33)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi-cortex-m.cmake)

// SPDX-License-Identifier: MIT
// Exit through semihosting with the program's status: QEMU's own exit
// status becomes the status given here.
#include "board.h"

enum { application_exit = 0x20026, run_time_error = 0x20023 };

void board_exit(int32_t status) {
    uint32_t block[2] = {application_exit, (uint32_t)status};
    board_semihosting_call(board_sys_exit_extended, block);
    // Without the extended call, only success and failure can be told apart;
    // the plain call takes its reason code in place of a pointer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    board_semihosting_call(board_sys_exit, (void *)(uintptr_t)(status == 0 ? application_exit : run_time_error));
    for (;;) {
    }
}

/* SPDX-License-Identifier: MIT */
/* Board support shared by the target programs: semihosting calls and exit. */
#ifndef QUORVEL_BOARD_H
#define QUORVEL_BOARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The external interrupt that no device of the board raises, for software
 * to trigger through the NVIC (on the micro:bit, the nRF51's SWI5). */
#define BOARD_SOFTWARE_IRQ 25

/* Semihosting operation numbers (Arm semihosting, version 2). */
enum { board_sys_write0 = 0x04, board_sys_get_cmdline = 0x15, board_sys_exit = 0x18, board_sys_exit_extended = 0x20 };

/* The exit status of a program stopped by a fault, and by abort(). */
enum { board_fault_status = 2, board_abort_status = 3 };

/* One semihosting call: the operation in r0, its argument block in r1. */
static inline int32_t board_semihosting_call(int32_t operation, void *argument) {
    register int32_t r0 __asm("r0") = operation;
    register void *r1 __asm("r1") = argument;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

/* Ends the program with an exit status, whatever state the C library is in. */
__attribute__((noreturn)) void board_exit(int32_t status);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_BOARD_H */

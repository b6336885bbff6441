/* SPDX-License-Identifier: MIT */
/* Board support for quorvel's programs on an emulated AVR (simavr). */
#ifndef QUORVEL_BOARD_AVR_H
#define QUORVEL_BOARD_AVR_H

/* The byte that starts the exit marker line ("\x7f" "exit <status>\n"),
 * which board/avr/run-simavr turns into its own exit status. */
enum { board_exit_marker = 0x7f };

/* The exit status of a program stopped by an interrupt without a handler. */
enum { board_fault_status = 2 };

#endif /* QUORVEL_BOARD_AVR_H */

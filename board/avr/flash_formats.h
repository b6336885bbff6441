/* SPDX-License-Identifier: MIT */
/*
 * Forced into the AVR builds of C programs whose printf formats are all
 * string literals (-include flash_formats.h), such as examples/fanout.c.
 *
 * On AVR a string literal is copied to RAM at startup, since the core reads
 * flash with other instructions than RAM. On an ATmega328P (2 KiB of RAM)
 * the example's formats alone would take 875 bytes beside the router's
 * table, and leave the stack too little. This header turns every
 * printf(format, ...) into printf_P(PSTR(format), ...), which reads the
 * format from flash, without a change to the program.
 */
#ifndef QUORVEL_BOARD_AVR_FLASH_FORMATS_H
#define QUORVEL_BOARD_AVR_FLASH_FORMATS_H

/* Declared before the macro below, which would otherwise rename them. */
#include <avr/pgmspace.h>
#include <stdio.h>

/* The 0 gives the variadic part one argument even for printf("text"):
 * C11 asks for one, and printf ignores what its format does not use. */
#define board_flash_format(format, ...) PSTR(format), __VA_ARGS__
#define printf(...) printf_P(board_flash_format(__VA_ARGS__, 0))

#endif /* QUORVEL_BOARD_AVR_FLASH_FORMATS_H */

/* SPDX-License-Identifier: MIT */
/*
 * Constant data in flash, read the AVR way (avr-libc's <avr/pgmspace.h>:
 * PROGMEM, PSTR, printf_P, pgm_read_byte), so that the replay program
 * builds for other cores too (RISC-V with picolibc), where flash is read
 * like RAM and the same names are plain C.
 */
#ifndef QUORVEL_MODEL_REPLAY_FLASH_DATA_H
#define QUORVEL_MODEL_REPLAY_FLASH_DATA_H

#if defined(__AVR__)
#include <avr/pgmspace.h>
#else
#include <stdint.h>
#include <stdio.h>
#define PROGMEM
#define PSTR(text) (text)
#define printf_P printf
#define pgm_read_byte(address) (*(const uint8_t *)(address))
#endif

#endif

/* SPDX-License-Identifier: MIT */
/*
 * An AVR program that goes wrong on purpose, so that the tests can show
 * that a crash or a hang under simavr ends as a failed test, and that a
 * program's exit status reaches ctest:
 *   built with PROBE_CRASH   jumps to the last word of the flash, and runs
 *                            off its end (which simavr takes as a crash)
 *   built with PROBE_HANG    loops for ever
 *   built with PROBE_UNHANDLED_INTERRUPT
 *                            enables Timer1's compare interrupt, which it
 *                            has no handler for
 *   built with neither       prints lines of 600, 255 and 256 bytes (which
 *                            simavr's console cuts into 256-byte pieces, or
 *                            not) and exits 7
 * AVR programs take no arguments, so each probe is its own build.
 */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* The last word of the flash (FLASHEND is its last byte), as a code
 * address: a count of words, which fits a pointer up to 128 KiB. On larger
 * parts (the ATmega2560) it is the last word a pointer reaches, and the
 * erased flash from there runs to the end all the same. */
#define PROBE_LAST_FLASH_WORD ((uint16_t)(((FLASHEND + 1UL) / 2U) - 1U))

int main(void) {
    printf("probe started\n");
#if defined(PROBE_CRASH)
    /* NOLINTNEXTLINE(performance-no-int-to-ptr): a code address on purpose */
    ((void (*)(void))PROBE_LAST_FLASH_WORD)();
    printf("returned from the end of the flash\n");
#elif defined(PROBE_UNHANDLED_INTERRUPT)
    OCR1A = 100;
    TCCR1B = (uint8_t)((1 << WGM12) | (1 << CS10)); /* clear on compare, the core clock */
    TIMSK1 = (uint8_t)(1 << OCIE1A);
    sei();
    for (volatile int forever = 1; forever != 0;) {
    }
#elif defined(PROBE_HANG)
    for (volatile int forever = 1; forever != 0;) {
    }
#else
    static const unsigned lengths[] = {600, 255, 256};
    for (unsigned line = 0; line < sizeof lengths / sizeof lengths[0]; ++line) {
        for (unsigned n = 0; n < lengths[line]; ++n) {
            putchar('0' + (int)(n % 10U));
        }
        putchar('\n');
    }
    exit(7);
#endif
    return 0;
}

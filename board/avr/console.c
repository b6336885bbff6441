// SPDX-License-Identifier: MIT
// Board support for quorvel's programs on an emulated AVR (simavr): standard
// output and standard error go to USART0, whose bytes simavr prints on its
// console, and exit() ends the run where simavr sees it.
//
// The end of a run: exit() (main's return reaches it too) writes the exit
// marker, a DEL byte (0x7f, which text output never holds) followed by
// "exit <status>" and a line end, and then sleeps with interrupts off,
// which simavr takes as the end of the program. The launcher (run-simavr)
// strips the marker from the output and exits with the status; a run
// without it (a crash, a hang) fails.
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdio.h>
#include <stdlib.h>

#include "board_avr.h"

#ifndef F_CPU
#error "F_CPU (the clock in Hz) must be defined, for the UART's baud rate"
#endif

// Real boards need a baud rate; simavr ignores it.
#define BOARD_BAUD 115200UL

static void board_uart_write(char c) {
    while ((UCSR0A & (1 << UDRE0)) == 0) {
    }
    UDR0 = (uint8_t)c;
}

static int board_uart_put(char c, FILE *stream) {
    (void)stream;
    board_uart_write(c);
    return 0;
}

// avr-libc's streams are FILE objects that the program owns and sets up.
// NOLINTNEXTLINE(cert-fio38-c)
static FILE board_uart_stream = FDEV_SETUP_STREAM(board_uart_put, NULL, _FDEV_SETUP_WRITE);

// Runs before main() (avr-libc's .init sections call the constructors).
__attribute__((constructor)) static void board_console_open(void) {
    // U2X halves the divider, which keeps 115200 baud within 2 % at 16 MHz.
    UCSR0A = (uint8_t)(1 << U2X0);
    const uint16_t divider = (uint16_t)((F_CPU / (8UL * BOARD_BAUD)) - 1U);
    UBRR0H = (uint8_t)(divider >> 8U);
    UBRR0L = (uint8_t)divider;
    UCSR0B = (uint8_t)(1 << TXEN0);
    stdout = &board_uart_stream;
    stderr = &board_uart_stream;
}

// An interrupt that the program enabled but has no handler for: avr-libc
// sends every such vector here, by default to restart the program, which
// would run it again unnoticed. The part does not record which vector it
// was, so the line cannot name it.
ISR(BADISR_vect) {
    (void)fputs(
        "FAULT: no handler for an enabled interrupt (BADISR_vect; the part does not say which):"
        " program stopped\n",
        &board_uart_stream);
    exit(board_fault_status);
}

void exit(int status) {
    // fprintf with the board's stream alone: nothing of the program's state
    // is needed to end it.
    (void)fprintf(&board_uart_stream, "%cexit %d\n", (char)board_exit_marker, status);
    // The last byte leaves the UART before the core stops.
    while ((UCSR0A & (1 << TXC0)) == 0 && (UCSR0A & (1 << UDRE0)) == 0) {
    }
    cli();
    sleep_enable();
    for (;;) {
        sleep_cpu();
    }
}

/* SPDX-License-Identifier: MIT */
/* The first UART of QEMU's mps2 boards (AN385, AN386, AN500): Arm's CMSDK
 * APB UART at 0x40004000, its receive interrupt external interrupt 0, the
 * board's clock 25 MHz. For programs that talk over a serial line: the
 * registers, and the start of the UART with its receive interrupt going to
 * a handler of the program's. Not part of quorvel::board: a program that
 * uses it compiles cmsdk_uart.c with its own sources. */
#ifndef QUORVEL_BOARD_CMSDK_UART_H
#define QUORVEL_BOARD_CMSDK_UART_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The UART's registers, in order from its base address. */
typedef struct board_uart {
    volatile uint32_t data;      /* a byte to send, or the byte received */
    volatile uint32_t state;     /* board_uart_tx_full, board_uart_rx_full */
    volatile uint32_t ctrl;      /* board_uart_*_enable */
    volatile uint32_t intstatus; /* pending interrupts; write a bit to clear it */
    volatile uint32_t bauddiv;   /* the clock divided by the baud rate */
} board_uart;

#define BOARD_UART0 ((board_uart *)0x40004000UL) /* NOLINT(performance-no-int-to-ptr) */

enum { board_uart_tx_full = 1U, board_uart_rx_full = 2U };
enum { board_uart_tx_enable = 1U, board_uart_rx_enable = 2U, board_uart_rx_interrupt_enable = 8U };
enum { board_uart_rx_interrupt = 2U };

/* Starts UART0 at the baud rate, sending and receiving, with its receive
 * interrupt going to handler. The vector table is copied to RAM, with the
 * handler in the UART's entry, and the core pointed at the copy (VTOR), so
 * that the board's startup needs no entry for it. Call once. */
void board_uart0_start(uint32_t baud, void (*handler)(void));

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_BOARD_CMSDK_UART_H */

// SPDX-License-Identifier: MIT
// UART0 of QEMU's mps2 boards, started with its receive interrupt
// (cmsdk_uart.h).
#include "cmsdk_uart.h"

#include <stddef.h>

enum { board_clock_hz = 25000000, uart0_irq = 0, system_entries = 16 };

typedef void (*vector_entry)(void);

// The startup's table (board/startup.c) has the system entries and 32
// external interrupts; the copy in RAM has room for 64 entries, so that
// its alignment (the table's size rounded up to a power of two) is 256.
enum { table_entries = system_entries + 32 };
__attribute__((aligned(256))) static vector_entry ram_table[64];

#define BOARD_VTOR (*(volatile uint32_t *)0xE000ED08UL)       /* NOLINT(performance-no-int-to-ptr) */
#define BOARD_NVIC_ISER0 (*(volatile uint32_t *)0xE000E100UL) /* NOLINT(performance-no-int-to-ptr) */

void board_uart0_start(uint32_t baud, void (*handler)(void)) {
    const vector_entry *flash_table = (const vector_entry *)(uintptr_t)BOARD_VTOR;  // NOLINT(performance-no-int-to-ptr)
    for (size_t i = 0; i < table_entries; ++i) {
        ram_table[i] = flash_table[i];
    }
    ram_table[system_entries + uart0_irq] = handler;
    __asm volatile("dsb" ::: "memory");
    BOARD_VTOR = (uint32_t)(uintptr_t)ram_table;
    __asm volatile("dsb\n\tisb" ::: "memory");

    BOARD_UART0->bauddiv = board_clock_hz / baud;
    BOARD_UART0->intstatus = board_uart_rx_interrupt;
    BOARD_UART0->ctrl = board_uart_tx_enable | board_uart_rx_enable | board_uart_rx_interrupt_enable;
    BOARD_NVIC_ISER0 = 1U << uart0_irq;
}

/* SPDX-License-Identifier: MIT */
/* A firmware's own program on quorvel: a sensor port with two handlers,
 * readings posted by the SysTick interrupt (its handler under its CMSIS
 * name, SysTick_Handler) and dispatched by the main loop, and the check that
 * both handlers saw every one. Exits 0 when they did. */
#include <stdint.h>
#include <stdio.h>

#include "quorvel.h"
#include "quorvel_post.h"

#define SYST_CSR (*(volatile uint32_t *)0xE000E010U)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014U)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018U)

enum { readings_wanted = 3 };

static uint32_t sensor_port;
static volatile uint32_t sampled;
static volatile uint32_t pending; /* set by a post, cleared by the main loop */
static uint32_t logged;
static uint32_t averaged;

/* NOLINTBEGIN(readability-identifier-naming): CMSIS's name */
void SysTick_Handler(void);
void SysTick_Handler(void) {
    const uint8_t reading[4] = {(uint8_t)(21 + sampled), 22, 23, 24};
    if (sampled == readings_wanted) {
        SYST_CSR = 0;
    } else if (quorvel_post_sensor(sensor_port, reading, sizeof reading) == QUORVEL_POST_OK) {
        ++sampled;
        pending = 1;
    }
}
/* NOLINTEND(readability-identifier-naming) */

static void log_reading(uint32_t port, const void *data, size_t len) {
    (void)data;
    printf("log: port %lu, %lu bytes\n", (unsigned long)port, (unsigned long)len);
    ++logged;
}

static void average_reading(uint32_t port, const void *data, size_t len) {
    (void)port;
    const uint8_t *bytes = (const uint8_t *)data;
    printf("average: first byte %u of %lu\n", (unsigned)bytes[0], (unsigned long)len);
    ++averaged;
}

int main(void) {
    quorvel_init();
    const int32_t port = quorvel_port_create();
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(port, log_reading);
    quorvel_port_add_handler(port, average_reading);
    sensor_port = (uint32_t)port;
    SYST_RVR = 20000;
    SYST_CVR = 0;
    SYST_CSR = 0x7; /* enable, interrupt, processor clock */
    while (averaged < readings_wanted) {
        /* Sleep until an interrupt; masked around the test, so that a post
         * between the test and the sleep still ends the sleep. */
        __asm volatile("cpsid i" : : : "memory");
        if (pending == 0) {
            __asm volatile("wfi");
        }
        pending = 0;
        __asm volatile("cpsie i" : : : "memory");
        (void)quorvel_dispatch(UINT32_MAX);
    }
    printf("handlers called: %lu and %lu\n", (unsigned long)logged, (unsigned long)averaged);
    return logged == readings_wanted && averaged == readings_wanted ? 0 : 1;
}

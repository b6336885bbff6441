/* SPDX-License-Identifier: MIT */
/*
 * An interrupt handler posts, the main loop dispatches (Cortex-M).
 *
 * SysTick stands in for a sampling interrupt (an ADC's end of conversion,
 * say): each time it fires it posts one reading to the sensor port and
 * returns at once. The main loop owns the router: it sleeps until a post
 * says a frame is there, dispatches what the interrupt posted, and the
 * handler runs there, where it may take its time, print and send on. In a
 * CMSIS project the interrupt function is SysTick_Handler; this board's
 * startup file calls it board_systick_handler.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "quorvel.h"
#include "quorvel_post.h"

#define SYST_CSR (*(volatile uint32_t *)0xE000E010U)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014U)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018U)

enum { readings_wanted = 8 };

struct reading {
    uint32_t sequence;
    int32_t millivolts;
};

static uint32_t sensor_port;
static volatile uint32_t sampled; /* readings the interrupt took */

/* The interrupt: build the frame on the stack, post it, return. */
void board_systick_handler(void);
void board_systick_handler(void) {
    const uint32_t n = sampled;
    const struct reading r = {n, 1200 + (int32_t)(n * 25U)};
    if (quorvel_post_sensor(sensor_port, &r, sizeof r) == QUORVEL_POST_OK) {
        sampled = n + 1;
        if (n + 1 == readings_wanted) {
            SYST_CSR = 0; /* enough: stop the timer (no interrupt comes after the last post) */
        }
    } /* else the queue was full: the sample is dropped and counted */
}

/* Told by every post, in the interrupt that posted: there is a frame. */
static volatile bool frames_ready;
void quorvel_on_post_ready(void) {
    frames_ready = true;
}

/* The handler, on the main loop: prints each reading. */
static uint32_t printed;
static void on_reading(uint32_t port, const void *data, size_t len) {
    struct reading r;
    if (len != sizeof r) {
        return;
    }
    __builtin_memcpy(&r, data, sizeof r); /* the frame's bytes need not be aligned for a reading */
    printf("port %lu: reading %lu = %ld mV\n", (unsigned long)port, (unsigned long)r.sequence, (long)r.millivolts);
    ++printed;
}

int main(void) {
    quorvel_init();
    sensor_port = (uint32_t)quorvel_port_create();
    quorvel_port_set_type((int32_t)sensor_port, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler((int32_t)sensor_port, on_reading);

    SYST_RVR = 20000; /* about a millisecond at the board's clock */
    SYST_CVR = 0;
    SYST_CSR = 0x7; /* enable, interrupt, processor clock */

    while (printed < readings_wanted) {
        /* Sleep until a post: masked while it looks, so that a post between
         * the look and the wfi still wakes it (a pending interrupt ends wfi
         * even while masked, and runs once unmasked). */
        __asm volatile("cpsid i" ::: "memory");
        if (!frames_ready) {
            __asm volatile("wfi" ::: "memory");
        }
        frames_ready = false;
        __asm volatile("cpsie i" ::: "memory");
        quorvel_dispatch(UINT32_MAX); /* handlers run here, on the main loop */
    }

    quorvel_post_counters counters;
    quorvel_post_read_counters(&counters);
    printf("posted %lu, dispatched %lu, refused full %lu\n", (unsigned long)counters.posted,
           (unsigned long)counters.dispatched, (unsigned long)counters.refused_full);
    return 0;
}

/* SPDX-License-Identifier: MIT */
/* A firmware's own program on quorvel: a sensor port with two handlers, one
 * reading, and the check that both saw it. Exits 0 when they did. */
#include <stdint.h>
#include <stdio.h>

#include "quorvel.h"

static uint32_t logged;
static uint32_t averaged;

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
    const uint8_t reading[4] = {21, 22, 23, 24};
    const int32_t result = quorvel_send_sensor((uint32_t)port, reading, sizeof reading);
    printf("send: %ld, handlers called: %lu and %lu\n", (long)result, (unsigned long)logged, (unsigned long)averaged);
    return result == 0 && logged == 1 && averaged == 1 ? 0 : 1;
}

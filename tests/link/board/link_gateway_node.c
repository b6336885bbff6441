/* SPDX-License-Identifier: MIT */
/* The microcontroller of the gateway's test: over its UART (the firmware
 * recipe of docs/link.md) it sends FRAMES sensor frames "sensor N" on port
 * 0, one every EVERY_MS milliseconds and only while the link has room, and
 * sends every control frame that reaches its port 2 back unchanged on its
 * status port 1. Ports 0 and 1 are exported to the gateway's ports 0 and 1.
 * It runs until it is stopped.
 *
 *   link_gateway_node.elf FRAMES EVERY_MS
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "firmware_recipe.inc" /* docs/link.md, "Firmware recipe", as it stands */
#include "quorvel.h"

enum { sensor_port = 0, status_port = 1, control_port = 2, echoes_held = 256 };

/* Control frames received and not yet sent back: their delivery runs inside
 * the poll, where the link may have no room; the main loop sends them. */
static uint8_t echoes[echoes_held][QUORVEL_LINK_MAX_FRAME];
static size_t echo_lengths[echoes_held];
static uint32_t echoes_in;
static uint32_t echoes_out;
static uint32_t echoes_lost;

static void on_control(uint32_t port, const void *data, size_t len) {
    (void)port;
    if (echoes_in - echoes_out == echoes_held) {
        ++echoes_lost;
        return;
    }
    const uint8_t *bytes = (const uint8_t *)data;
    uint8_t *copy = echoes[echoes_in % echoes_held];
    for (size_t i = 0; i < len; ++i) {
        copy[i] = bytes[i];
    }
    echo_lengths[echoes_in % echoes_held] = len;
    ++echoes_in;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        printf("usage: link_gateway_node.elf FRAMES EVERY_MS\n");
        return 2;
    }
    const uint32_t frames = (uint32_t)strtoul(argv[1], NULL, 10);
    const uint32_t every_ms = (uint32_t)strtoul(argv[2], NULL, 10);
    quorvel_init();
    quorvel_port_set_type(quorvel_port_create(), QUORVEL_CHANNEL_SENSOR);
    quorvel_port_set_type(quorvel_port_create(), QUORVEL_CHANNEL_STATUS);
    quorvel_port_set_type(quorvel_port_create(), QUORVEL_CHANNEL_CONTROL);
    quorvel_port_add_handler(control_port, on_control);
    if (start_uart_link() != QUORVEL_LINK_OK || quorvel_link_export(uart_link, sensor_port, sensor_port) != 0 ||
        quorvel_link_export(uart_link, status_port, status_port) != 0) {
        printf("gateway node: cannot open the link\n");
        return 1;
    }
    uint32_t sent = 0;
    uint32_t reported_lost = 0;
    for (;;) {
        int32_t waiting = poll_uart_link();
        if (waiting < 0) {
            printf("gateway node: poll returned %ld\n", (long)waiting);
            return 1;
        }
        if (echoes_out != echoes_in && waiting < QUORVEL_LINK_WINDOW) {
            const uint32_t slot = echoes_out % echoes_held;
            quorvel_send_status(status_port, echoes[slot], echo_lengths[slot]);
            ++echoes_out;
            ++waiting;
        }
        if (sent < frames && milliseconds >= sent * every_ms && waiting < QUORVEL_LINK_WINDOW) {
            char text[24];
            const int length = snprintf(text, sizeof text, "sensor %lu", (unsigned long)sent);
            quorvel_send_sensor(sensor_port, text, (size_t)length);
            ++sent;
        }
        if (echoes_lost != reported_lost) {
            reported_lost = echoes_lost;
            printf("gateway node: %lu control frames found no room to be sent back\n", (unsigned long)echoes_lost);
        }
    }
}

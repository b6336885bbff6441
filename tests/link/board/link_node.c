/* SPDX-License-Identifier: MIT */
/* One of two boards joined by their UARTs (through a faulty byte proxy):
 * each sends FRAMES numbered frames on its own port, exported to port 1 of
 * the other, and checks that the other's frames reach its port 1 exactly
 * once, in order and unchanged, received from the UART's interrupt (the
 * firmware recipe of docs/link.md, included below as the manual gives it).
 * When both directions are complete it keeps answering until the line has
 * been quiet for a while, so that the peer's last acknowledgement is not
 * left unanswered, then prints its counters and exits: 0 when every frame
 * came as it should.
 *
 *   link_node.elf SIDE FRAMES     SIDE 0 sends sensor frames, 1 control
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "firmware_recipe.inc" /* docs/link.md, "Firmware recipe", as it stands */
#include "quorvel.h"

enum { out_port = 0, in_port = 1, longest = QUORVEL_LINK_MAX_FRAME };
enum { quiet_ms = 1500, limit_ms = 90000 };

static uint32_t side;
static uint32_t frames;
static uint32_t received;
static uint32_t wrong;

static uint32_t mix(uint32_t from, uint32_t number) {
    uint32_t value = number * 2654435761U + from * 40503U + 12345U;
    value ^= value >> 15U;
    return value * 2246822519U;
}

/* The from-th side's number-th frame: its number, then bytes that follow
 * from it (zeros among them), 4 to `longest` in all. */
static size_t frame_for(uint32_t from, uint32_t number, uint8_t *bytes) {
    const size_t length = 4 + mix(from, number) % (longest - 3);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = i < 4 ? (uint8_t)(number >> (8 * i))
                         : (uint8_t)(mix(from + 7, number + (uint32_t)i) % 5 == 0 ? 0 : number * 31 + i * 7 + from);
    }
    return length;
}

static void on_frame(uint32_t port, const void *data, size_t len) {
    uint8_t expected[longest];
    const size_t length = frame_for(1 - side, received, expected);
    const uint8_t *bytes = (const uint8_t *)data;
    (void)port;
    int same = len == length;
    for (size_t i = 0; same && i < len; ++i) {
        same = bytes[i] == expected[i];
    }
    if (!same) {
        if (wrong == 0) {
            printf("link node %lu: frame %lu of the other side is not as sent (%lu bytes)\n", (unsigned long)side,
                   (unsigned long)received, (unsigned long)len);
        }
        ++wrong;
    }
    ++received;
}

/* Every counter that a frame from the peer moves. */
static uint32_t peer_activity(void) {
    quorvel_link_counters c;
    quorvel_link_read_counters(uart_link, &c);
    return c.delivered + c.undeliverable + c.bad_frames + c.duplicates + c.out_of_order + c.stale;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        printf("usage: link_node.elf SIDE FRAMES\n");
        return 2;
    }
    side = (uint32_t)strtoul(argv[1], NULL, 10);
    frames = (uint32_t)strtoul(argv[2], NULL, 10);
    const int32_t own_channel = side == 0 ? QUORVEL_CHANNEL_SENSOR : QUORVEL_CHANNEL_CONTROL;
    quorvel_init();
    quorvel_port_set_type(quorvel_port_create(), own_channel); /* port 0 */
    quorvel_port_set_type(quorvel_port_create(), side == 0 ? QUORVEL_CHANNEL_CONTROL : QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(in_port, on_frame); /* port 1 */
    if (start_uart_link() != QUORVEL_LINK_OK || quorvel_link_export(uart_link, out_port, in_port) != QUORVEL_LINK_OK) {
        printf("link node %lu: cannot open the link\n", (unsigned long)side);
        return 1;
    }
    const quorvel_send_fn send = quorvel_channel_send(own_channel);
    uint32_t sent = 0;
    uint32_t activity = 0;
    uint32_t active_at = 0;
    int complete = 0;
    for (;;) {
        const int32_t waiting = poll_uart_link();
        if (waiting < 0) {
            printf("link node %lu: poll returned %ld\n", (unsigned long)side, (long)waiting);
            return 1;
        }
        if (sent < frames && waiting < QUORVEL_LINK_WINDOW) {
            uint8_t bytes[longest];
            const size_t length = frame_for(side, sent, bytes);
            send(out_port, bytes, length);
            ++sent;
        }
        const uint32_t now = milliseconds;
        if (peer_activity() != activity) {
            activity = peer_activity();
            active_at = now;
        }
        complete = sent == frames && waiting == 0 && received >= frames;
        if ((complete && now - active_at > quiet_ms) || now > limit_ms) {
            break;
        }
    }
    quorvel_link_counters c;
    quorvel_link_read_counters(uart_link, &c);
    printf(
        "link node %lu: sent %lu, received %lu, wrong %lu; counters: sent %lu, dropped %lu, retransmitted %lu, "
        "delivered %lu, bad frames %lu, duplicates %lu, out of order %lu, stale %lu, restarts %lu, overruns %lu\n",
        (unsigned long)side, (unsigned long)sent, (unsigned long)received, (unsigned long)wrong, (unsigned long)c.sent,
        (unsigned long)c.dropped, (unsigned long)c.retransmitted, (unsigned long)c.delivered,
        (unsigned long)c.bad_frames, (unsigned long)c.duplicates, (unsigned long)c.out_of_order, (unsigned long)c.stale,
        (unsigned long)c.restarts, (unsigned long)c.overruns);
    const int ok =
        complete && wrong == 0 && received == frames && c.sent == frames && c.dropped == 0 && c.delivered == frames;
    printf("link node %lu: %s\n", (unsigned long)side, ok ? "every frame once, in order, unchanged" : "FAILED");
    return ok ? 0 : 1;
}

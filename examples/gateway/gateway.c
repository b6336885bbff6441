/* SPDX-License-Identifier: MIT */
/*
 * gateway: a Linux gateway next to the sensors. Its local router has a
 * sensor port (fed here by a stand-in for a driver), a status port and a
 * control port. The bridge publishes the sensor and status ports under
 * node "gateway" and brings the control frames of node "console" to the
 * local control port, whose handler obeys them ("stop" ends the program).
 *
 *   gateway HOST PORT PREFIX
 *
 * It says "ready" once connected, and stops on the command "stop" or on
 * Ctrl-C (SIGINT) or SIGTERM, at any moment, within a second. Try it with
 * a broker on localhost (docs/bridge.md, "A complete gateway").
 */
/* sigaction(); POSIX's own name for the request, not ours to style. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming) */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel.h"
#include "quorvel_mqtt.h"

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

/* The control port's handler: runs inside quorvel_mqtt_poll(), on the
 * application's thread, like every handler. */
static void on_control(uint32_t port, const void *data, size_t len) {
    printf("control on port %u: %.*s\n", (unsigned)port, (int)len, (const char *)data);
    (void)fflush(stdout);
    if (len == 4 && memcmp(data, "stop", 4) == 0) {
        stop_requested = 1;
    }
}

/* The bridge's work for up to ms; false after a failure that retrying
 * cannot mend (a refused login, an untrusted certificate), said once. */
static int poll_bridge(quorvel_mqtt *bridge, int32_t ms) {
    const int32_t code = quorvel_mqtt_poll(bridge, ms);
    if (code != QUORVEL_MQTT_OK) {
        (void)fprintf(stderr, "gateway: giving up: %s\n", quorvel_mqtt_error_text(code));
        return 0;
    }
    return 1;
}

static void log_line(void *context, const char *line) {
    (void)context;
    (void)fprintf(stderr, "%s\n", line);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        (void)fprintf(stderr, "usage: gateway HOST PORT PREFIX\n");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = request_stop;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGINT, &action, NULL);
    (void)sigaction(SIGTERM, &action, NULL);

    quorvel_init();
    const int32_t sensor = quorvel_port_create();
    const int32_t status = quorvel_port_create();
    const int32_t control = quorvel_port_create();
    quorvel_port_set_type(sensor, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_set_type(status, QUORVEL_CHANNEL_STATUS);
    quorvel_port_set_type(control, QUORVEL_CHANNEL_CONTROL);
    quorvel_port_add_handler(control, on_control);

    quorvel_mqtt_config config;
    quorvel_mqtt_config_init(&config);
    config.host = argv[1];
    config.port = (int32_t)strtol(argv[2], NULL, 10); /* the bridge checks the range */
    config.prefix = argv[3];
    config.node = "gateway";
    config.client_id = "quorvel-example-gateway";
    config.log = log_line;
    quorvel_mqtt *bridge = NULL;
    if (quorvel_mqtt_create(&config, &bridge) != QUORVEL_MQTT_OK ||
        quorvel_mqtt_publish_port(bridge, sensor) != QUORVEL_MQTT_OK ||
        quorvel_mqtt_publish_port(bridge, status) != QUORVEL_MQTT_OK ||
        quorvel_mqtt_subscribe_node(bridge, "console") != QUORVEL_MQTT_OK) {
        (void)fprintf(stderr, "gateway: bad settings\n");
        return 2;
    }

    /* Frames sent before the connection is up are queued, but wait for it
     * here (in short polls, so that Ctrl-C is seen at once) so that the
     * console can rely on "ready": it is said only once connected. */
    while (stop_requested == 0 && quorvel_mqtt_ready(bridge) == 0) {
        if (!poll_bridge(bridge, 50)) {
            quorvel_mqtt_destroy(bridge);
            return 1;
        }
    }
    if (stop_requested == 0) {
        printf("ready\n");
        (void)fflush(stdout);
        quorvel_send_status((uint32_t)status, "online", 6);
    }

    /* The application's loop: the bridge's work, then the application's. */
    uint32_t reading = 0;
    for (int tick = 0; stop_requested == 0 && tick < 1200; ++tick) {
        if (!poll_bridge(bridge, 50)) {
            break;
        }
        if (tick % 4 == 0) {
            /* A stand-in for a driver: reading number and a temperature in
             * hundredths of a degree, little-endian. */
            const int16_t centi_degrees = (int16_t)(2150 + (int16_t)(reading % 10));
            const uint8_t frame[6] = {(uint8_t)reading,         (uint8_t)(reading >> 8),
                                      (uint8_t)(reading >> 16), (uint8_t)(reading >> 24),
                                      (uint8_t)centi_degrees,   (uint8_t)((uint16_t)centi_degrees >> 8)};
            quorvel_send_sensor((uint32_t)sensor, frame, sizeof frame);
            ++reading;
        }
    }

    /* Nothing more taken from the broker (what it still has comes to the
     * next run), then what is queued published: bounded, so that a stop
     * never waits long for a broker that is gone; what is still queued then
     * is counted as dropped. */
    quorvel_send_status((uint32_t)status, "offline", 7);
    quorvel_mqtt_stop_inbound(bridge);
    quorvel_mqtt_flush(bridge, quorvel_mqtt_ready(bridge) ? 5000 : 0);
    quorvel_mqtt_counters counters;
    quorvel_mqtt_get_counters(bridge, &counters);
    printf("published %llu, received %llu, refused %llu, dropped %llu\n", (unsigned long long)counters.published,
           (unsigned long long)counters.received, (unsigned long long)counters.refused,
           (unsigned long long)counters.dropped + (unsigned long long)counters.queued);
    quorvel_mqtt_destroy(bridge);
    return 0;
}

/* SPDX-License-Identifier: MIT */
/*
 * quorvel fan-out example: one temperature reading reaches four handlers.
 *
 * Three ports, one per channel:
 *   temperature (sensor)  log, peak tracker, overheat alarm, and a one-shot
 *                         "sensor online" notice that removes itself during
 *                         its first delivery
 *   health (status)       prints what the alarm reports
 *   motor (control)       applies commands
 * Commands arrive from outside the router through the application's own
 * quorvel_on_recv_control, which replaces the router's empty default when
 * the program is linked. The router never calls a hook: the code that
 * receives a frame (a UART or radio driver; here, main) calls it.
 *
 * Exit status 0 when every router call answered as expected.
 */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quorvel.h"

/* A reading as the sensor driver publishes it. */
struct reading {
    int32_t millicelsius;
};

enum {
    milli_per_unit = 1000,
    /* Longest status or control text accepted; longer frames are dropped. */
    text_max = 16
};

/* Above this the alarm reports on the health port. */
static const int32_t overheat_millicelsius = 60000;

/* What the sensor driver publishes, in order. */
static const int32_t readings_millicelsius[] = {20500, 41250, 83000, 35000};

static int32_t temperature_port = QUORVEL_INVALID;
static int32_t health_port = QUORVEL_INVALID;
static int32_t motor_port = QUORVEL_INVALID;

static int32_t peak_millicelsius = INT32_MIN;
static int failures;

/* Router calls in an example should still be checked. */
static void expect(int32_t result, int32_t expected, const char *what) {
    if (result != expected) {
        printf("unexpected: %s returned %" PRId32 ", expected %" PRId32 "\n", what, result, expected);
        ++failures;
    }
}

static void print_celsius(int32_t millicelsius) {
    const char *sign = millicelsius < 0 ? "-" : "";
    const int32_t magnitude = millicelsius < 0 ? -millicelsius : millicelsius;
    printf("%s%" PRId32 ".%03" PRId32 " C", sign, magnitude / milli_per_unit, magnitude % milli_per_unit);
}

/* Handlers get the sender's bytes untouched: check the size before use. */
static int read_reading(const void *data, size_t len, struct reading *out) {
    if (data == NULL || len != sizeof *out) {
        return 0;
    }
    memcpy(out, data, sizeof *out);
    return 1;
}

static void log_reading(uint32_t port, const void *data, size_t len) {
    struct reading sample;
    if (read_reading(data, len, &sample)) {
        printf("  log_reading: port %" PRIu32 " reads ", port);
        print_celsius(sample.millicelsius);
        printf("\n");
    }
}

static void track_peak(uint32_t port, const void *data, size_t len) {
    struct reading sample;
    (void)port;
    if (read_reading(data, len, &sample) && sample.millicelsius > peak_millicelsius) {
        peak_millicelsius = sample.millicelsius;
        printf("  track_peak: new peak ");
        print_celsius(peak_millicelsius);
        printf("\n");
    }
}

/* A handler may send on another port; that delivery runs to its end before
 * this handler goes on. */
static void raise_overheat_alarm(uint32_t port, const void *data, size_t len) {
    struct reading sample;
    (void)port;
    if (read_reading(data, len, &sample) && sample.millicelsius > overheat_millicelsius) {
        static const char alarm[] = "overheat";
        printf("  raise_overheat_alarm: reporting on port %" PRId32 "\n", health_port);
        expect(quorvel_send_status((uint32_t)health_port, alarm, sizeof alarm - 1), QUORVEL_SEND_OK,
               "send_status(alarm)");
    }
}

/* Registered last on purpose: removing a handler moves the port's last
 * handler into the freed slot, and a handler moved to or below the running
 * slot is skipped for the rest of this delivery. From the last slot nothing
 * moves, so this removal costs the other handlers nothing. */
static void announce_sensor_online(uint32_t port, const void *data, size_t len) {
    (void)data;
    (void)len;
    printf("  announce_sensor_online: first reading; removing itself\n");
    expect(quorvel_port_remove_handler((int32_t)port, announce_sensor_online), QUORVEL_REMOVE_OK,
           "remove announce_sensor_online");
}

/* Status and control payloads are short texts without a terminator. */
static void print_text(const char *handler, uint32_t port, const void *data, size_t len) {
    if (data == NULL || len > text_max) {
        return;
    }
    /* The bytes as they are, with fwrite: avr-libc's printf has no %.*s. */
    printf("    %s: port %" PRIu32 " says \"", handler, port);
    (void)fwrite(data, 1, len, stdout);
    printf("\"\n");
}

static void print_status(uint32_t port, const void *data, size_t len) {
    print_text("print_status", port, data, len);
}

static void apply_motor_command(uint32_t port, const void *data, size_t len) {
    print_text("apply_motor_command", port, data, len);
}

/* The application's control hook, in place of the router's weak default:
 * checks a received frame and routes it to the motor port. */
void quorvel_on_recv_control(uint32_t port, const void *data, size_t len) {
    printf("  quorvel_on_recv_control: %lu-byte frame for port %" PRIu32 "\n", (unsigned long)len, port);
    if (data == NULL || len == 0 || len > text_max) {
        printf("  quorvel_on_recv_control: frame dropped\n");
        return;
    }
    expect(quorvel_send_control(port, data, len), QUORVEL_SEND_OK, "send_control(frame)");
}

static void publish(int32_t millicelsius) {
    const struct reading sample = {millicelsius};
    printf("send_sensor on port %" PRId32 " to %" PRId32 " handlers\n", temperature_port,
           quorvel_port_handler_count(temperature_port));
    /* Port ids are created as int32_t and sent to as uint32_t. */
    expect(quorvel_send_sensor((uint32_t)temperature_port, &sample, sizeof sample), QUORVEL_SEND_OK, "send_sensor");
}

static int32_t open_port(const char *name, int32_t channel) {
    const int32_t port = quorvel_port_create();
    if (port == QUORVEL_INVALID) {
        printf("unexpected: no free port for %s\n", name);
        ++failures;
        return port;
    }
    quorvel_port_set_type(port, channel);
    printf("port %" PRId32 " (%s): %s channel, \"%s\"\n", port, name, quorvel_channel_name(channel),
           quorvel_channel_desc(channel));
    return port;
}

int main(void) {
    printf("quorvel %d.%d.%d fan-out example\n", QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR, QUORVEL_VERSION_PATCH);

    quorvel_init();
    temperature_port = open_port("temperature", QUORVEL_CHANNEL_SENSOR);
    health_port = open_port("health", QUORVEL_CHANNEL_STATUS);
    motor_port = open_port("motor", QUORVEL_CHANNEL_CONTROL);

    expect(quorvel_port_add_handler(temperature_port, log_reading), QUORVEL_ADD_OK, "add log_reading");
    expect(quorvel_port_add_handler(temperature_port, track_peak), QUORVEL_ADD_OK, "add track_peak");
    expect(quorvel_port_add_handler(temperature_port, raise_overheat_alarm), QUORVEL_ADD_OK,
           "add raise_overheat_alarm");
    expect(quorvel_port_add_handler(temperature_port, announce_sensor_online), QUORVEL_ADD_OK,
           "add announce_sensor_online");
    expect(quorvel_port_add_handler(health_port, print_status), QUORVEL_ADD_OK, "add print_status");
    expect(quorvel_port_add_handler(motor_port, apply_motor_command), QUORVEL_ADD_OK, "add apply_motor_command");

    for (size_t i = 0; i < sizeof readings_millicelsius / sizeof readings_millicelsius[0]; ++i) {
        publish(readings_millicelsius[i]);
    }

    /* A send must match the port's channel; a mismatch calls no handler. */
    const int32_t mismatch = quorvel_send_status((uint32_t)temperature_port, "x", 1);
    printf("send_status on port %" PRId32 ": %" PRId32 " (not a status port)\n", temperature_port, mismatch);
    expect(mismatch, QUORVEL_SEND_WRONG_CHANNEL, "send_status(temperature)");

    /* Frames as a driver would hand them over. */
    static const char stop[] = "stop";
    printf("frame received\n");
    quorvel_on_recv_control((uint32_t)motor_port, stop, sizeof stop - 1);
    printf("empty frame received\n");
    quorvel_on_recv_control((uint32_t)motor_port, stop, 0);

    quorvel_reset();
    printf("%s\n", failures == 0 ? "done" : "FAILED");
    return failures == 0 ? 0 : 1;
}

// SPDX-License-Identifier: MIT
// quorvel fan-out example for Arduino: one temperature reading reaches four
// handlers. The same program as examples/fanout.c in the quorvel tree, with
// the same output, on the serial port at 115200 baud.
//
// Three ports, one per channel:
//   temperature (sensor)  log, peak tracker, overheat alarm, and a one-shot
//                         "sensor online" notice that removes itself during
//                         its first delivery
//   health (status)       prints what the alarm reports
//   motor (control)       applies commands
// Commands arrive from outside the router through the sketch's own
// quorvel_on_recv_control, which replaces the router's empty default; the
// router never calls a hook itself.
//
// Texts are printed with printf_P from flash (PSTR): on an Uno's 2 KiB of
// RAM every string literal would otherwise be copied to RAM.
#include <avr/pgmspace.h>
#include <avr/sleep.h>
#include <stdio.h>
#include <string.h>

#include <quorvel.h>

namespace {

// A reading as the sensor driver publishes it.
struct reading {
    int32_t millicelsius;
};

const int32_t milli_per_unit = 1000;
// Longest status or control text accepted; longer frames are dropped.
const size_t text_max = 16;
// Above this the alarm reports on the health port.
const int32_t overheat_millicelsius = 60000;
// What the sensor driver publishes, in order.
const int32_t readings_millicelsius[] = {20500, 41250, 83000, 35000};

int32_t temperature_port = QUORVEL_INVALID;
int32_t health_port = QUORVEL_INVALID;
int32_t motor_port = QUORVEL_INVALID;
int32_t peak_millicelsius = INT32_MIN;
int failures = 0;

// printf's output goes to the serial port, with '\n' line ends as it is
// given them.
FILE serial_output;
int serial_put(char c, FILE *) {
    Serial.write(c);
    return 0;
}

// Router calls in an example should still be checked.
void expect(int32_t result, int32_t expected, const char *what) {
    if (result != expected) {
        printf_P(PSTR("unexpected: %S returned %ld, expected %ld\n"), what, (long)result, (long)expected);
        ++failures;
    }
}

void print_celsius(int32_t millicelsius) {
    const bool negative = millicelsius < 0;
    const int32_t magnitude = negative ? -millicelsius : millicelsius;
    printf_P(PSTR("%s%ld.%03ld C"), negative ? "-" : "", (long)(magnitude / milli_per_unit),
             (long)(magnitude % milli_per_unit));
}

// Handlers get the sender's bytes untouched: check the size before use.
bool read_reading(const void *data, size_t len, reading *out) {
    if (data == nullptr || len != sizeof *out) {
        return false;
    }
    memcpy(out, data, sizeof *out);
    return true;
}

void log_reading(uint32_t port, const void *data, size_t len) {
    reading sample;
    if (read_reading(data, len, &sample)) {
        printf_P(PSTR("  log_reading: port %lu reads "), (unsigned long)port);
        print_celsius(sample.millicelsius);
        printf_P(PSTR("\n"));
    }
}

void track_peak(uint32_t, const void *data, size_t len) {
    reading sample;
    if (read_reading(data, len, &sample) && sample.millicelsius > peak_millicelsius) {
        peak_millicelsius = sample.millicelsius;
        printf_P(PSTR("  track_peak: new peak "));
        print_celsius(peak_millicelsius);
        printf_P(PSTR("\n"));
    }
}

// A handler may send on another port; that delivery runs to its end before
// this handler goes on.
void raise_overheat_alarm(uint32_t, const void *data, size_t len) {
    reading sample;
    if (read_reading(data, len, &sample) && sample.millicelsius > overheat_millicelsius) {
        static const char alarm[] = "overheat";
        printf_P(PSTR("  raise_overheat_alarm: reporting on port %ld\n"), (long)health_port);
        expect(quorvel_send_status((uint32_t)health_port, alarm, sizeof alarm - 1), QUORVEL_SEND_OK,
               PSTR("send_status(alarm)"));
    }
}

// Registered last on purpose: removing a handler moves the port's last
// handler into the freed slot, and a handler moved to or below the running
// slot is skipped for the rest of this delivery. From the last slot nothing
// moves.
void announce_sensor_online(uint32_t port, const void *, size_t) {
    printf_P(PSTR("  announce_sensor_online: first reading; removing itself\n"));
    expect(quorvel_port_remove_handler((int32_t)port, announce_sensor_online), QUORVEL_REMOVE_OK,
           PSTR("remove announce_sensor_online"));
}

// Status and control payloads are short texts without a terminator.
void print_text(const char *handler, uint32_t port, const void *data, size_t len) {
    if (data == nullptr || len > text_max) {
        return;
    }
    printf_P(PSTR("    %S: port %lu says \""), handler, (unsigned long)port);
    fwrite(data, 1, len, stdout);
    printf_P(PSTR("\"\n"));
}

void print_status(uint32_t port, const void *data, size_t len) {
    print_text(PSTR("print_status"), port, data, len);
}

void apply_motor_command(uint32_t port, const void *data, size_t len) {
    print_text(PSTR("apply_motor_command"), port, data, len);
}

void publish(int32_t millicelsius) {
    const reading sample = {millicelsius};
    printf_P(PSTR("send_sensor on port %ld to %ld handlers\n"), (long)temperature_port,
             (long)quorvel_port_handler_count(temperature_port));
    // Port ids are created as int32_t and sent to as uint32_t.
    expect(quorvel_send_sensor((uint32_t)temperature_port, &sample, sizeof sample), QUORVEL_SEND_OK,
           PSTR("send_sensor"));
}

int32_t open_port(const char *name, int32_t channel) {
    const int32_t port = quorvel_port_create();
    if (port == QUORVEL_INVALID) {
        printf_P(PSTR("unexpected: no free port for %S\n"), name);
        ++failures;
        return port;
    }
    quorvel_port_set_type(port, channel);
    printf_P(PSTR("port %ld (%S): %s channel, \"%s\"\n"), (long)port, name, quorvel_channel_name(channel),
             quorvel_channel_desc(channel));
    return port;
}

}  // namespace

// The sketch's control hook, in place of the router's weak default: checks a
// received frame and routes it to the motor port.
void quorvel_on_recv_control(uint32_t port, const void *data, size_t len) {
    printf_P(PSTR("  quorvel_on_recv_control: %lu-byte frame for port %lu\n"), (unsigned long)len,
             (unsigned long)port);
    if (data == nullptr || len == 0 || len > text_max) {
        printf_P(PSTR("  quorvel_on_recv_control: frame dropped\n"));
        return;
    }
    expect(quorvel_send_control(port, data, len), QUORVEL_SEND_OK, PSTR("send_control(frame)"));
}

void setup() {
    Serial.begin(115200);
    fdev_setup_stream(&serial_output, serial_put, nullptr, _FDEV_SETUP_WRITE);
    stdout = &serial_output;

    printf_P(PSTR("quorvel %d.%d.%d fan-out example\n"), QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR,
             QUORVEL_VERSION_PATCH);

    quorvel_init();
    temperature_port = open_port(PSTR("temperature"), QUORVEL_CHANNEL_SENSOR);
    health_port = open_port(PSTR("health"), QUORVEL_CHANNEL_STATUS);
    motor_port = open_port(PSTR("motor"), QUORVEL_CHANNEL_CONTROL);

    expect(quorvel_port_add_handler(temperature_port, log_reading), QUORVEL_ADD_OK, PSTR("add log_reading"));
    expect(quorvel_port_add_handler(temperature_port, track_peak), QUORVEL_ADD_OK, PSTR("add track_peak"));
    expect(quorvel_port_add_handler(temperature_port, raise_overheat_alarm), QUORVEL_ADD_OK,
           PSTR("add raise_overheat_alarm"));
    expect(quorvel_port_add_handler(temperature_port, announce_sensor_online), QUORVEL_ADD_OK,
           PSTR("add announce_sensor_online"));
    expect(quorvel_port_add_handler(health_port, print_status), QUORVEL_ADD_OK, PSTR("add print_status"));
    expect(quorvel_port_add_handler(motor_port, apply_motor_command), QUORVEL_ADD_OK,
           PSTR("add apply_motor_command"));

    for (int32_t millicelsius : readings_millicelsius) {
        publish(millicelsius);
    }

    // A send must match the port's channel; a mismatch calls no handler.
    const int32_t mismatch = quorvel_send_status((uint32_t)temperature_port, "x", 1);
    printf_P(PSTR("send_status on port %ld: %ld (not a status port)\n"), (long)temperature_port, (long)mismatch);
    expect(mismatch, QUORVEL_SEND_WRONG_CHANNEL, PSTR("send_status(temperature)"));

    // Frames as a driver would hand them over.
    static const char stop[] = "stop";
    printf_P(PSTR("frame received\n"));
    quorvel_on_recv_control((uint32_t)motor_port, stop, sizeof stop - 1);
    printf_P(PSTR("empty frame received\n"));
    quorvel_on_recv_control((uint32_t)motor_port, stop, 0);

    quorvel_reset();
    printf_P(failures == 0 ? PSTR("done\n") : PSTR("FAILED\n"));

#if defined(QUORVEL_EXAMPLE_EXIT_MARKER)
    // Built to run under simavr (the library's own tests): the line that
    // ends the run there, with the exit status (see docs/targets.md).
    printf_P(PSTR("\x7f" "exit %d\n"), failures == 0 ? 0 : 1);
    Serial.flush();
    cli();
    sleep_enable();
    sleep_cpu();
#endif
}

void loop() {}

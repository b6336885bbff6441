// SPDX-License-Identifier: MIT
// quorvel interrupt example for Arduino: Timer1's compare interrupt posts a
// reading a hundred times a second, and loop() dispatches the readings to a
// bound handler, which keeps their count and sum. Between dispatches the
// board sleeps until the next interrupt. The result of each call is printed
// by its name, on the serial port at 115200 baud.
//
// An interrupt handler never calls a handler of the router itself: it posts
// (quorvel_post.h), which copies the frame and returns at once, and the
// main loop, which owns the router, dispatches.
#include <avr/interrupt.h>
#include <avr/pgmspace.h>
#include <avr/sleep.h>
#include <stdio.h>
#include <string.h>

#include <quorvel.h>
#include <quorvel_bind.h>
#include <quorvel_post.h>
#include <quorvel_result_names.h>

namespace {

// A reading as the interrupt takes it.
struct reading {
    uint16_t sequence;
    int16_t millivolts;
};

const uint16_t readings_wanted = 20;
const uint16_t ticks_per_second = 100;

// What the bound handler saw.
struct tally {
    uint16_t received;
    uint16_t out_of_order;
    int32_t millivolts;
};

tally readings_seen;
quorvel_handler_fn counter = nullptr;
uint32_t sensor_port;
volatile uint16_t sampled;  // written by the interrupt
volatile bool posted;       // set by the interrupt, cleared by loop()
bool reported = false;

FILE serial_output;
int serial_put(char c, FILE *) {
    Serial.write(c);
    return 0;
}

void print_result(const char *what, const char *name) {
    printf_P(PSTR("%S: %s\n"), what, name != nullptr ? name : "no name");
}

// The bound handler, with its context last (quorvel_bind_last).
void count_reading(uint32_t, const void *data, size_t len, void *context) {
    tally *seen = static_cast<tally *>(context);
    reading value;
    if (len != sizeof value) {
        return;
    }
    memcpy(&value, data, sizeof value);
    if (value.sequence != seen->received) {
        ++seen->out_of_order;
    }
    ++seen->received;
    seen->millivolts += value.millivolts;
}

}  // namespace

ISR(TIMER1_COMPA_vect) {
    const uint16_t n = sampled;
    if (n == readings_wanted) {
        TIMSK1 = 0;  // enough: no more interrupts
        return;
    }
    const reading value = {n, static_cast<int16_t>(1200 + 25 * n)};
    if (quorvel_post_sensor(sensor_port, &value, sizeof value) == QUORVEL_POST_OK) {
        sampled = n + 1;
        posted = true;
    }  // else the queue was full: the reading is taken again on the next tick
}

void setup() {
    Serial.begin(115200);
    fdev_setup_stream(&serial_output, serial_put, nullptr, _FDEV_SETUP_WRITE);
    stdout = &serial_output;
    printf_P(PSTR("quorvel %d.%d.%d interrupt example\n"), QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR,
             QUORVEL_VERSION_PATCH);

    quorvel_init();
    const int32_t port = quorvel_port_create();
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    sensor_port = static_cast<uint32_t>(port);
    print_result(PSTR("bind the counter"), quorvel_bind_result_name(quorvel_bind_last(count_reading, &readings_seen, &counter)));
    print_result(PSTR("add the counter"), quorvel_add_result_name(quorvel_port_add_handler(port, counter)));
    print_result(PSTR("a frame too long"), quorvel_post_result_name(quorvel_post_sensor(sensor_port, "", QUORVEL_POST_MAX_FRAME + 1)));

    // Timer1: clear on compare match, the clock divided by 64.
    OCR1A = F_CPU / 64 / ticks_per_second - 1;
    TCCR1A = 0;
    TCCR1B = (1 << WGM12) | (1 << CS11) | (1 << CS10);
    TIMSK1 = 1 << OCIE1A;
}

void loop() {
    // Sleep until an interrupt (idle: the timers run), unless one posted
    // since the last look: sei() lets the sleep instruction after it run
    // first, so an interrupt between the test and the sleep still wakes it.
    cli();
    if (!posted) {
        sleep_enable();
        sei();
        sleep_cpu();
        sleep_disable();
    }
    posted = false;
    sei();
    quorvel_dispatch(UINT32_MAX);

    if (readings_seen.received == readings_wanted && !reported) {
        reported = true;
        quorvel_post_counters counters;
        quorvel_post_read_counters(&counters);
        const bool passed = readings_seen.out_of_order == 0 && counters.posted == counters.dispatched;
        printf_P(PSTR("received %u readings in order: %s, average %ld mV\n"), readings_seen.received,
                 readings_seen.out_of_order == 0 ? "yes" : "no",
                 static_cast<long>(readings_seen.millivolts / readings_seen.received));
        printf_P(PSTR("posted %lu, dispatched %lu\n"), static_cast<unsigned long>(counters.posted),
                 static_cast<unsigned long>(counters.dispatched));
        print_result(PSTR("unbind the counter"), quorvel_bind_result_name(quorvel_unbind(counter)));
        printf_P(passed ? PSTR("done\n") : PSTR("FAILED\n"));
#if defined(QUORVEL_EXAMPLE_EXIT_MARKER)
        // Built to run under simavr (the library's own tests): the line that
        // ends the run there, with the exit status (see docs/targets.md).
        printf_P(PSTR("\x7f" "exit %d\n"), passed ? 0 : 1);
        Serial.flush();
        cli();
        sleep_enable();
        sleep_cpu();
#endif
    }
}

// SPDX-License-Identifier: MIT
//
// quorvel fan-out example in C++: the program of fanout.c written with the
// C++ layer (quorvel.hpp). One temperature reading reaches four handlers.
//
// Three ports, one per channel, owned by a monitor object:
//   temperature (sensor)  log and peak tracker (typed handlers: they only see
//                         whole readings), overheat alarm, and a one-shot
//                         "sensor online" notice that removes itself during
//                         its first delivery (member handlers of the monitor)
//   health (status)       prints what the alarm reports
//   motor (control)       applies commands
// Commands arrive from outside the router through the application's own
// quorvel_on_recv_control, which replaces the router's empty default when
// the program is linked.
//
// The output is the C example's, but for one line: the C program shows that
// a status send on the sensor port fails with -3 at run time; here that send
// cannot be written, which the program states instead.
//
// Exit status 0 when every router call answered as expected.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "quorvel.hpp"

namespace {

// A reading as the sensor driver publishes it.
struct reading {
    std::int32_t millicelsius;
};

constexpr std::int32_t milli_per_unit = 1000;
// Longest status or control text accepted; longer frames are dropped.
constexpr std::size_t text_max = 16;
// Above this the alarm reports on the health port.
constexpr std::int32_t overheat_millicelsius = 60000;
// What the sensor driver publishes, in order.
constexpr std::int32_t readings_millicelsius[] = {20500, 41250, 83000, 35000};

std::int32_t peak_millicelsius = INT32_MIN;
int failures = 0;

// Router calls in an example should still be checked; the enums cast back
// to the C codes for the message.
template <typename Result>
void expect(Result result, Result expected, const char *what) {
    if (result != expected) {
        std::printf("unexpected: %s returned %" PRId32 ", expected %" PRId32 "\n", what,
                    static_cast<std::int32_t>(result), static_cast<std::int32_t>(expected));
        ++failures;
    }
}

void print_celsius(std::int32_t millicelsius) {
    const char *sign = millicelsius < 0 ? "-" : "";
    const std::int32_t magnitude = millicelsius < 0 ? -millicelsius : millicelsius;
    std::printf("%s%" PRId32 ".%03" PRId32 " C", sign, magnitude / milli_per_unit, magnitude % milli_per_unit);
}

// Typed handlers: quorvel::typed_handler calls them with whole readings
// only, so they need no size check of their own.
void log_reading(std::uint32_t port, const reading &sample) {
    std::printf("  log_reading: port %" PRIu32 " reads ", port);
    print_celsius(sample.millicelsius);
    std::printf("\n");
}

void track_peak(std::uint32_t /*port*/, const reading &sample) {
    if (sample.millicelsius > peak_millicelsius) {
        peak_millicelsius = sample.millicelsius;
        std::printf("  track_peak: new peak ");
        print_celsius(peak_millicelsius);
        std::printf("\n");
    }
}

// Status and control payloads are short texts without a terminator.
void print_text(const char *handler, std::uint32_t port, const void *data, std::size_t len) {
    if (data == nullptr || len > text_max) {
        return;
    }
    std::printf("    %s: port %" PRIu32 " says \"%.*s\"\n", handler, port, static_cast<int>(len),
                static_cast<const char *>(data));
}

void print_status(std::uint32_t port, const void *data, std::size_t len) {
    print_text("print_status", port, data, len);
}

void apply_motor_command(std::uint32_t port, const void *data, std::size_t len) {
    print_text("apply_motor_command", port, data, len);
}

template <quorvel::channel C>
quorvel::port<C> open_port(const char *name) {
    auto port = quorvel::port<C>::open();
    if (!port) {
        std::printf("unexpected: no free port for %s\n", name);
        ++failures;
        return port;
    }
    const auto channel_id = static_cast<std::int32_t>(C);
    std::printf("port %" PRId32 " (%s): %s channel, \"%s\"\n", port.id(), name, quorvel_channel_name(channel_id),
                quorvel_channel_desc(channel_id));
    return port;
}

// The ports and the handlers that need them. Its handlers are member
// functions, reached through quorvel::handler_of on the one monitor object.
class monitor {
public:
    void open();
    void publish(std::int32_t millicelsius);
    void show_status_send_refused() const;
    [[nodiscard]] std::uint32_t motor_port() const {
        return static_cast<std::uint32_t>(motor_.id());
    }
    void route_command(std::uint32_t port, const void *data, std::size_t len);

    void raise_overheat_alarm(std::uint32_t port, const void *data, std::size_t len);
    void announce_sensor_online(std::uint32_t port, const void *data, std::size_t len);

private:
    quorvel::port<quorvel::channel::sensor> temperature_;
    quorvel::port<quorvel::channel::status> health_;
    quorvel::port<quorvel::channel::control> motor_;
};

// Static storage duration, as quorvel::handler_of requires.
monitor app;

void monitor::open() {
    temperature_ = open_port<quorvel::channel::sensor>("temperature");
    health_ = open_port<quorvel::channel::status>("health");
    motor_ = open_port<quorvel::channel::control>("motor");

    using quorvel::add_result;
    expect(temperature_.add(quorvel::typed_handler<reading, &log_reading>), add_result::ok, "add log_reading");
    expect(temperature_.add(quorvel::typed_handler<reading, &track_peak>), add_result::ok, "add track_peak");
    expect(temperature_.add(quorvel::handler_of<&monitor::raise_overheat_alarm, app>), add_result::ok,
           "add raise_overheat_alarm");
    expect(temperature_.add(quorvel::handler_of<&monitor::announce_sensor_online, app>), add_result::ok,
           "add announce_sensor_online");
    expect(health_.add(print_status), add_result::ok, "add print_status");
    expect(motor_.add(apply_motor_command), add_result::ok, "add apply_motor_command");
}

void monitor::publish(std::int32_t millicelsius) {
    std::printf("send_sensor on port %" PRId32 " to %" PRId32 " handlers\n", temperature_.id(),
                temperature_.handler_count());
    expect(temperature_.send(reading{millicelsius}), quorvel::send_result::ok, "send_sensor");
}

// The C example sends a status report on the temperature port here and gets
// -3. A sensor port has no status send, and no conversion makes it a status
// port, so that mistake is a compile error instead.
void monitor::show_status_send_refused() const {
    static_assert(!std::is_convertible_v<decltype(temperature_) &, decltype(health_) &>);
    std::printf("send_status on port %" PRId32 ": does not compile (not a status port)\n", temperature_.id());
}

// A handler may send on another port; that delivery runs to its end before
// this handler goes on. A member handler sees the raw frame, so it checks
// the size itself.
void monitor::raise_overheat_alarm(std::uint32_t /*port*/, const void *data, std::size_t len) {
    reading sample{};
    if (data == nullptr || len != sizeof sample) {
        return;
    }
    std::memcpy(&sample, data, sizeof sample);
    if (sample.millicelsius > overheat_millicelsius) {
        static const char alarm[] = "overheat";
        std::printf("  raise_overheat_alarm: reporting on port %" PRId32 "\n", health_.id());
        expect(health_.send(alarm, sizeof alarm - 1), quorvel::send_result::ok, "send_status(alarm)");
    }
}

// Registered last on purpose: removing a handler moves the port's last
// handler into the freed slot, and a handler moved to or below the running
// slot is skipped for the rest of this delivery. From the last slot nothing
// moves, so this removal costs the other handlers nothing.
void monitor::announce_sensor_online(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    std::printf("  announce_sensor_online: first reading; removing itself\n");
    expect(temperature_.remove(quorvel::handler_of<&monitor::announce_sensor_online, app>), quorvel::remove_result::ok,
           "remove announce_sensor_online");
}

void monitor::route_command(std::uint32_t port, const void *data, std::size_t len) {
    std::printf("  quorvel_on_recv_control: %zu-byte frame for port %" PRIu32 "\n", len, port);
    if (data == nullptr || len == 0 || len > text_max) {
        std::printf("  quorvel_on_recv_control: frame dropped\n");
        return;
    }
    expect(motor_.send(data, len), quorvel::send_result::ok, "send_control(frame)");
}

}  // namespace

// The application's control hook, in place of the router's weak default:
// checks a received frame and routes it to the motor port.
extern "C" void quorvel_on_recv_control(std::uint32_t port, const void *data, std::size_t len) {
    app.route_command(port, data, len);
}

int main() {
    std::printf("quorvel %d.%d.%d fan-out example\n", QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR,
                QUORVEL_VERSION_PATCH);

    quorvel::init();
    app.open();
    for (const std::int32_t millicelsius : readings_millicelsius) {
        app.publish(millicelsius);
    }
    app.show_status_send_refused();

    // Frames as a driver would hand them over.
    static const char stop[] = "stop";
    std::printf("frame received\n");
    quorvel_on_recv_control(app.motor_port(), stop, sizeof stop - 1);
    std::printf("empty frame received\n");
    quorvel_on_recv_control(app.motor_port(), stop, 0);

    // Empties the monitor's ports: their destructors, at exit, have nothing left to delete.
    quorvel::reset();
    std::printf("%s\n", failures == 0 ? "done" : "FAILED");
    return failures == 0 ? 0 : 1;
}

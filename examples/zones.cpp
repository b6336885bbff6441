// SPDX-License-Identifier: MIT
//
// quorvel bound-handler example in C++: handlers that carry their object.
//
// Two heating zones of one class, each with its own setpoint, listen on one
// sensor port through port::bind(object, &zone::on_reading): each reading
// reaches both, and each decides with its own state. A lambda that captures
// a pointer keeps the statistics, and a typed member handler logs whole
// readings only. None of these objects is static, and nothing is allocated:
// the bindings live in the router's fixed pool, and each one takes its
// handler off the port when it goes out of scope.
//
// Exit status 0 when every router call answered as expected.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "quorvel.hpp"

namespace {

// A reading as the sensor driver publishes it.
struct reading {
    std::int32_t millicelsius;
};

int failures = 0;

void expect(bool condition, const char *what) {
    if (!condition) {
        std::printf("unexpected: %s\n", what);
        ++failures;
    }
}

// A heating zone: heats while the temperature is below its setpoint.
class zone {
public:
    zone(const char *name, std::int32_t setpoint_millicelsius) : name_(name), setpoint_(setpoint_millicelsius) {}

    // A frame handler: (port, data, len) like every handler.
    void on_reading(std::uint32_t port, const void *data, std::size_t len) {
        reading value{};
        if (data == nullptr || len != sizeof value) {
            std::printf("  %s: port %" PRIu32 ", %zu-byte frame ignored\n", name_, port, len);
            return;
        }
        std::memcpy(&value, data, sizeof value);
        const bool heat = value.millicelsius < setpoint_;
        std::printf("  %s: %s (setpoint %" PRId32 " mC)\n", name_, heat ? "heating" : "idle", setpoint_);
        heating_ = heat;
    }

    [[nodiscard]] bool heating() const {
        return heating_;
    }

private:
    const char *name_;
    std::int32_t setpoint_;
    bool heating_ = false;
};

// Keeps the last whole reading; typed, so it never sees another frame.
class logbook {
public:
    void record(std::uint32_t port, const reading &value) {
        last_ = value.millicelsius;
        std::printf("  logbook: port %" PRIu32 " logged %" PRId32 " mC\n", port, last_);
    }

private:
    std::int32_t last_ = 0;
};

struct statistics {
    unsigned frames = 0;
    std::size_t bytes = 0;
};

}  // namespace

int main() {
    std::printf("quorvel %d.%d.%d bound-handler example\n", QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR,
                QUORVEL_VERSION_PATCH);
    quorvel::init();
    auto temperature = quorvel::port<quorvel::channel::sensor>::open();
    expect(static_cast<bool>(temperature), "open the temperature port");

    zone living("living room", 21000);
    zone cellar("cellar", 12000);
    logbook book;
    statistics stats;
    {
        const auto to_living = temperature.bind(living, &zone::on_reading);
        const auto to_cellar = temperature.bind(cellar, &zone::on_reading);
        const auto logged = temperature.bind(quorvel::typed<reading, &logbook::record>(book));
        const auto counted = temperature.bind([&stats](std::uint32_t, const void *, std::size_t len) {
            ++stats.frames;
            stats.bytes += len;
        });
        expect(to_living && to_cellar && logged && counted, "bind four handlers");
        std::printf("%" PRId32 " handlers on port %" PRId32 ", %" PRId32 " of %d bindings in use\n",
                    temperature.handler_count(), temperature.id(), quorvel_binding_count(), QUORVEL_MAX_BINDINGS);

        // A fifth handler: each bind is a handler of its own, and the port holds four.
        const auto fifth = temperature.bind(cellar, &zone::on_reading);
        expect(fifth.result() == quorvel::bind_result::port_full, "a fifth handler is refused");
        std::printf("a fifth handler: %s\n",
                    fifth.result() == quorvel::bind_result::port_full ? "refused, the port is full" : "bound");

        for (const std::int32_t millicelsius : {15500, 9000}) {
            std::printf("reading %" PRId32 " mC\n", millicelsius);
            expect(temperature.send(reading{millicelsius}) == quorvel::send_result::ok, "send a reading");
        }
        std::printf("a 2-byte frame\n");
        expect(temperature.send("x", 2) == quorvel::send_result::ok, "send a short frame");
        std::printf("%u frames, %zu bytes; living room %s, cellar %s\n", stats.frames, stats.bytes,
                    living.heating() ? "heating" : "idle", cellar.heating() ? "heating" : "idle");
    }
    std::printf("bindings gone: %" PRId32 " handlers, %" PRId32 " bindings in use\n", temperature.handler_count(),
                quorvel_binding_count());
    expect(temperature.send(reading{0}) == quorvel::send_result::no_handler, "send to no handler");
    quorvel::reset();
    std::printf("done\n");
    return failures == 0 ? 0 : 1;
}

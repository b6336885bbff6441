// SPDX-License-Identifier: MIT
// The C++ program of the route matrix: the C++ layer with bound handlers and
// posts, built through each route to the router (tests/routes/CMakeLists.txt)
// and run there; its whole output is compared with routes_cpp_expected.txt.
//
// Readings are posted to a sensor port and dispatched to two bound handlers,
// an object's member function and a lambda; the lambda sends an alarm on a
// status port, whose bound handler prints it. Every answer is printed by the
// name of its C constant. Exit status 0 when every call answered as expected.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "quorvel.hpp"
#include "quorvel_result_names.h"

namespace {

int failures = 0;

// Prints what a call answered and counts an answer other than the expected one.
void expect(const char *what, const char *name, const char *expected) {
    std::printf("%s: %s\n", what, name != nullptr ? name : "no name");
    if (name == nullptr || std::strcmp(name, expected) != 0) {
        std::printf("unexpected: %s, expected %s\n", what, expected);
        ++failures;
    }
}

template <typename Result>
std::int32_t code(Result result) {
    return static_cast<std::int32_t>(result);
}

struct reading {
    std::int32_t millivolts;
};

// Keeps the average of the readings it is given.
class averager {
public:
    void on_reading(std::uint32_t /*port*/, const void *data, std::size_t len) {
        reading value{};
        if (len != sizeof value) {
            ++failures;
            return;
        }
        std::memcpy(&value, data, sizeof value);
        sum_ += value.millivolts;
        ++count_;
    }

    [[nodiscard]] std::int32_t average() const {
        return count_ == 0 ? 0 : sum_ / count_;
    }

private:
    std::int32_t sum_ = 0;
    std::int32_t count_ = 0;
};

}  // namespace

int main() {
    std::printf("quorvel %d.%d.%d: the C++ layer, bound handlers, posts\n", QUORVEL_VERSION_MAJOR,
                QUORVEL_VERSION_MINOR, QUORVEL_VERSION_PATCH);
    quorvel::init();
    auto sensor = quorvel::port<quorvel::channel::sensor>::open();
    auto status = quorvel::port<quorvel::channel::status>::open();
    averager average;
    const std::int32_t alarm_millivolts = 3000;
    {
        const auto averaged = sensor.bind(average, &averager::on_reading);
        const auto watched = sensor.bind([&status](std::uint32_t, const void *data, std::size_t len) {
            reading value{};
            if (len == sizeof value) {
                std::memcpy(&value, data, sizeof value);
                if (value.millivolts > alarm_millivolts) {
                    static const char alarm[] = "over 3000 mV";
                    (void)status.send(alarm, sizeof alarm - 1);
                }
            }
        });
        const auto printed = status.bind([](std::uint32_t port, const void *data, std::size_t len) {
            std::printf("  status port %" PRIu32 ": %.*s\n", port, static_cast<int>(len),
                        static_cast<const char *>(data));
        });
        expect("bind a member function", quorvel_bind_result_name(code(averaged.result())), "QUORVEL_BIND_OK");
        expect("bind a lambda", quorvel_bind_result_name(code(watched.result())), "QUORVEL_BIND_OK");
        expect("bind the printer", quorvel_bind_result_name(code(printed.result())), "QUORVEL_BIND_OK");
        std::printf("%" PRId32 " handlers on the sensor port\n", sensor.handler_count());

        for (const std::int32_t millivolts : {1200, 2400, 3600, 2800}) {
            expect("post a reading", quorvel_post_result_name(code(sensor.post(reading{millivolts}))),
                   "QUORVEL_POST_OK");
        }
        static const char too_long[QUORVEL_POST_MAX_FRAME + 1] = {};
        expect("post a frame too long", quorvel_post_result_name(code(sensor.post(too_long, sizeof too_long))),
               "QUORVEL_POST_TOO_LONG");
        std::printf("dispatch took %" PRId32 " frames\n", quorvel::dispatch());
        std::printf("average %" PRId32 " mV\n", average.average());
        if (average.average() != 2500) {
            ++failures;
        }
    }
    std::printf("after the bindings' scope: %" PRId32 " handlers, %" PRId32 " bindings\n", sensor.handler_count(),
                quorvel_binding_count());
    expect("send on the empty port", quorvel_send_result_name(code(sensor.send(reading{1}))),
           "QUORVEL_SEND_NO_HANDLER");
    quorvel::reset();
    std::printf("%s\n", failures == 0 ? "done" : "FAILED");
    return failures == 0 ? 0 : 1;
}

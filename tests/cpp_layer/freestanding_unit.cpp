// SPDX-License-Identifier: MIT
// A firmware-style unit on the C++ layer: ports with static storage, a
// typed sensor handler, a member handler on a driver object, a bound
// handler on an object of its caller and typed sends. Built with -fno-exceptions -fno-rtti in every top-level build and
// in the Cortex-M cross build, whose script reports the object's size.
#include <cstddef>
#include <cstdint>

#include "quorvel.hpp"

namespace firmware {

bool start();
quorvel::send_result publish(std::int32_t millicelsius);
quorvel::send_result command(const void *frame, std::size_t len);
std::uint32_t refused_readings();
quorvel::binding watch_commands(std::uint32_t &seen);
void stop();

}  // namespace firmware

namespace {

struct reading {
    std::int32_t millicelsius;
};

class motor_driver {
public:
    void apply(std::uint32_t /*port*/, const void *frame, std::size_t len) {
        if (frame != nullptr && len > 0) {
            ++commands_applied_;
        }
    }

private:
    std::uint32_t commands_applied_ = 0;
};

motor_driver motor;
std::int32_t last_millicelsius;

void store_reading(std::uint32_t /*port*/, const reading &value) {
    last_millicelsius = value.millicelsius;
}

quorvel::port<quorvel::channel::sensor> temperature;
quorvel::port<quorvel::channel::control> motor_commands;

}  // namespace

namespace firmware {

bool start() {
    quorvel::init();
    temperature = quorvel::port<quorvel::channel::sensor>::open();
    motor_commands = quorvel::port<quorvel::channel::control>::open();
    return temperature && motor_commands &&
           temperature.add(quorvel::typed_handler<reading, &store_reading>) == quorvel::add_result::ok &&
           motor_commands.add(quorvel::handler_of<&motor_driver::apply, motor>) == quorvel::add_result::ok;
}

quorvel::send_result publish(std::int32_t millicelsius) {
    return temperature.send(reading{millicelsius});
}

quorvel::send_result command(const void *frame, std::size_t len) {
    return motor_commands.send(frame, len);
}

std::uint32_t refused_readings() {
    return quorvel::typed_handler<reading, &store_reading>.refused();
}

// The caller's counter, wherever it lives, counts the commands while the
// binding lasts.
quorvel::binding watch_commands(std::uint32_t &seen) {
    return motor_commands.bind([&seen](std::uint32_t, const void *, std::size_t) { ++seen; });
}

void stop() {
    quorvel::reset();
}

}  // namespace firmware

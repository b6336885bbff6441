// SPDX-License-Identifier: MIT
// A program whose hot loop sends on one port, for the link-time inlining
// checks: built with LTO against quorvel::lto, send_loop() must hold no call
// to quorvel_send_sensor (check_inlined.cmake reads its machine code);
// built without LTO, the same program must link and give the same output.
// Runs on the host and on the emulated boards.
#include <cstdint>
#include <cstdio>

#include "quorvel.h"

namespace {

volatile std::uint32_t deliveries[2];

void count_0(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    deliveries[0] = deliveries[0] + 1;
}

void count_1(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    deliveries[1] = deliveries[1] + 1;
}

}  // namespace

// The loop whose machine code the check reads; C linkage, so that its
// symbol has the same name everywhere.
extern "C" __attribute__((noinline)) std::uint32_t send_loop(std::uint32_t port, std::uint32_t sends) {
    static const char payload[] = "d";
    std::uint32_t refused = 0;
    for (std::uint32_t i = 0; i < sends; ++i) {
        if (quorvel_send_sensor(port, payload, sizeof payload - 1) != QUORVEL_SEND_OK) {
            ++refused;
        }
    }
    return refused;
}

int main() {
    constexpr std::uint32_t sends = 1000;
    // Refused before init, and on ids the loop never sees: the inlined
    // send keeps every documented result.
    const std::int32_t uninitialised = quorvel_send_sensor(0, nullptr, 0);
    quorvel_init();
    const std::int32_t port = quorvel_port_create();
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    const std::int32_t no_handler = quorvel_send_sensor(static_cast<std::uint32_t>(port), nullptr, 0);
    quorvel_port_add_handler(port, count_0);
    quorvel_port_add_handler(port, count_1);
    // Through volatile, so that no copy of the loop is made for these values.
    volatile std::uint32_t loop_port = static_cast<std::uint32_t>(port);
    volatile std::uint32_t loop_sends = sends;
    const std::uint32_t refused = send_loop(loop_port, loop_sends);
    const std::int32_t bad_id = quorvel_send_sensor(QUORVEL_MAX_PORTS, nullptr, 0);
    const std::int32_t wrong_channel = quorvel_send_status(static_cast<std::uint32_t>(port), nullptr, 0);

    std::printf("results before init, without handlers, on id 64, on another channel: %ld %ld %ld %ld\n",
                static_cast<long>(uninitialised), static_cast<long>(no_handler), static_cast<long>(bad_id),
                static_cast<long>(wrong_channel));
    std::printf("%lu sends, %lu refused, deliveries %lu and %lu\n", static_cast<unsigned long>(sends),
                static_cast<unsigned long>(refused), static_cast<unsigned long>(deliveries[0]),
                static_cast<unsigned long>(deliveries[1]));
    const bool right = uninitialised == QUORVEL_SEND_UNINITIALISED && no_handler == QUORVEL_SEND_NO_HANDLER &&
                       bad_id == QUORVEL_SEND_BAD_PORT && wrong_channel == QUORVEL_SEND_WRONG_CHANNEL && refused == 0 &&
                       deliveries[0] == sends && deliveries[1] == sends;
    return right ? 0 : 1;
}

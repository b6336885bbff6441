// SPDX-License-Identifier: MIT
// The remote node of the bridge tests, with a router of its own:
//   quorvel_test_node PORT PREFIX NODE FROM CLIENT_ID QOS
// Ports 0 (sensor), 1 (status) and 2 (control) each have a handler that
// prints "frame <port> <payload in hex, or ->". Prints "ready" once
// subscribed to PREFIX/FROM/+/+, and on SIGTERM (or after 60 s) its
// counters as "counters received R refused F connects C".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvel.h"
#include "quorvel_mqtt.h"
#include "support.h"

namespace {

constexpr long long longest_run_ms = 60000;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int /*signal*/) {
    stop_requested = 1;
}

void print_frame(uint32_t port, const void *data, size_t len) {
    const std::string bytes(static_cast<const char *>(data), len);
    std::printf("frame %u %s\n", port, bridge_test::to_hex(bytes).c_str());
    (void)std::fflush(stdout);
}

void log_to_stderr(void * /*context*/, const char *line) {
    (void)std::fprintf(stderr, "%s\n", line);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        (void)std::fprintf(stderr, "usage: quorvel_test_node PORT PREFIX NODE FROM CLIENT_ID QOS\n");
        return 2;
    }
    (void)std::signal(SIGTERM, request_stop);
    quorvel_init();
    const int32_t channels[] = {QUORVEL_CHANNEL_SENSOR, QUORVEL_CHANNEL_STATUS, QUORVEL_CHANNEL_CONTROL};
    for (const int32_t channel : channels) {
        const int32_t port = quorvel_port_create();
        quorvel_port_set_type(port, channel);
        quorvel_port_add_handler(port, print_frame);
    }
    quorvel_mqtt_config config;
    quorvel_mqtt_config_init(&config);
    config.host = "127.0.0.1";
    config.port = static_cast<int32_t>(std::strtol(argv[1], nullptr, 10));
    config.prefix = argv[2];
    config.node = argv[3];
    config.client_id = argv[5];
    config.qos = static_cast<int32_t>(std::strtol(argv[6], nullptr, 10));
    config.reconnect_min_ms = 50;
    config.reconnect_max_ms = 500;
    config.log = log_to_stderr;
    quorvel_mqtt *bridge = nullptr;
    if (quorvel_mqtt_create(&config, &bridge) != QUORVEL_MQTT_OK ||
        quorvel_mqtt_subscribe_node(bridge, argv[4]) != QUORVEL_MQTT_OK) {
        (void)std::fprintf(stderr, "quorvel_test_node: bad arguments\n");
        return 2;
    }
    const long long deadline = bridge_test::now_ms() + longest_run_ms;
    bool ready = false;
    while (stop_requested == 0 && bridge_test::now_ms() < deadline) {
        quorvel_mqtt_poll(bridge, 20);
        if (!ready && quorvel_mqtt_ready(bridge) != 0) {
            ready = true;
            std::printf("ready\n");
            (void)std::fflush(stdout);
        }
    }
    quorvel_mqtt_counters counters{};
    quorvel_mqtt_get_counters(bridge, &counters);
    std::printf("counters received %llu refused %llu connects %llu\n",
                static_cast<unsigned long long>(counters.received), static_cast<unsigned long long>(counters.refused),
                static_cast<unsigned long long>(counters.connects));
    quorvel_mqtt_destroy(bridge);
    return 0;
}

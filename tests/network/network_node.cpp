// SPDX-License-Identifier: MIT
// A fleet node on the library alone: the relay's forwarding (ports 0, 1
// and 2, frames of node A published again as node B) with the library's
// keepalive_s (network_test.py dead-link-said --node-for-dead-link):
//
//   quorvel_network_node --host H --port P --prefix X --from A --to B --keepalive S
//
// Output as the relay's: the bridge's log lines on standard error, and on
// SIGTERM, after waiting up to 5 s for the outstanding acknowledgements,
// "forwarded N, rejected M, dropped K" on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "quorvel.h"
#include "quorvel_mqtt.h"

namespace {

constexpr int32_t poll_slice_ms = 100;
constexpr int32_t final_flush_ms = 5000;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int /*signal*/) {
    stop_requested = 1;
}

void log_to_stderr(void * /*context*/, const char *line) {
    (void)std::fprintf(stderr, "%s\n", line);
}

int usage() {
    (void)std::fprintf(stderr,
                       "usage: quorvel_network_node --host H --port P --prefix X --from A --to B --keepalive S\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        options[argv[i]] = argv[i + 1];
    }
    for (const char *required : {"--host", "--port", "--prefix", "--from", "--to", "--keepalive"}) {
        if (options.count(required) == 0) {
            return usage();
        }
    }
    if (argc % 2 == 0 || options.size() != 6) {
        return usage();
    }
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    quorvel_init();
    const int32_t channels[] = {QUORVEL_CHANNEL_SENSOR, QUORVEL_CHANNEL_STATUS, QUORVEL_CHANNEL_CONTROL};
    for (const int32_t channel : channels) {
        quorvel_port_set_type(quorvel_port_create(), channel);
    }
    const std::string client_id = "quorvel-node-" + options["--to"];
    quorvel_mqtt_config config;
    quorvel_mqtt_config_init(&config);
    config.host = options["--host"].c_str();
    config.port = static_cast<int32_t>(std::strtol(options["--port"].c_str(), nullptr, 10));
    config.prefix = options["--prefix"].c_str();
    config.node = options["--to"].c_str();
    config.client_id = client_id.c_str();
    config.keepalive_s = static_cast<int32_t>(std::strtol(options["--keepalive"].c_str(), nullptr, 10));
    config.log = log_to_stderr;
    quorvel_mqtt *bridge = nullptr;
    if (quorvel_mqtt_create(&config, &bridge) != QUORVEL_MQTT_OK) {
        (void)std::fprintf(stderr, "quorvel_network_node: bad settings ('%s' invalid)\n",
                           quorvel_mqtt_config_error(&config));
        return 2;
    }
    if (quorvel_mqtt_subscribe_node(bridge, options["--from"].c_str()) != QUORVEL_MQTT_OK) {
        quorvel_mqtt_destroy(bridge);
        return usage();
    }
    for (int32_t port = 0; port < 3; ++port) {
        quorvel_mqtt_publish_port(bridge, port);
    }
    int status = 0;
    while (stop_requested == 0) {
        const int32_t polled = quorvel_mqtt_poll(bridge, poll_slice_ms);
        if (polled != QUORVEL_MQTT_OK) {
            (void)std::fprintf(stderr, "quorvel_network_node: giving up: %s\n", quorvel_mqtt_error_text(polled));
            status = 1;
            break;
        }
    }
    const bool flushed = status == 0 && quorvel_mqtt_flush(bridge, final_flush_ms) == QUORVEL_MQTT_OK;
    quorvel_mqtt_counters counters{};
    quorvel_mqtt_get_counters(bridge, &counters);
    if (!flushed) {
        (void)std::fprintf(stderr, "quorvel_network_node: %llu frames still unacknowledged, counted as dropped\n",
                           static_cast<unsigned long long>(counters.queued));
    }
    quorvel_mqtt_destroy(bridge);
    std::printf(
        "forwarded %llu, rejected %llu, dropped %llu\n", static_cast<unsigned long long>(counters.published),
        static_cast<unsigned long long>(counters.refused) + static_cast<unsigned long long>(counters.skipped_own),
        static_cast<unsigned long long>(counters.dropped) + static_cast<unsigned long long>(counters.queued));
    return status;
}

// SPDX-License-Identifier: MIT
// quorvel_mqtt_relay: forwards the frames of node A to node B through a
// local router, so that outside MQTT clients can drive the bridge.
//
//   quorvel_mqtt_relay --host H --port P --prefix X --from A --to B [--qos 0|1]
//       [--count N] [--idle-exit S] [--max-payload BYTES] [--client-id ID]
//
// Ports 0 (sensor), 1 (status) and 2 (control); subscribes to X/A/+/+ and
// publishes what those ports deliver on X/B/<channel>/<port>.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel.h"
#include "quorvel_mqtt.h"

namespace {

constexpr int exit_usage = 2;
constexpr int32_t poll_slice_ms = 100;
constexpr int32_t final_flush_ms = 5000;

constexpr const char *usage_line =
    "usage: quorvel_mqtt_relay --host H --port P --prefix X --from A --to B [--qos 0|1] [--count N] "
    "[--idle-exit S] [--max-payload BYTES] [--client-id ID]";

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int /*signal*/) {
    stop_requested = 1;
}

int usage(const char *reason) {
    (void)std::fprintf(stderr, "quorvel_mqtt_relay: %s\n%s\n", reason, usage_line);
    return exit_usage;
}

// A decimal without sign or other characters, within [low, high].
std::optional<uint64_t> parse_number(std::string_view text, uint64_t low, uint64_t high) {
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(digit - '0');
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

void log_to_stderr(void * /*context*/, const char *line) {
    (void)std::fprintf(stderr, "%s\n", line);
}

struct options {
    const char *host = nullptr;
    const char *prefix = nullptr;
    const char *from = nullptr;
    const char *to = nullptr;
    const char *client_id = nullptr;
    uint64_t port = 0;
    uint64_t qos = 1;
    uint64_t count = 0;   // 0: no limit
    uint64_t idle_s = 0;  // 0: no idle exit
    uint64_t max_payload = QUORVEL_MQTT_DEFAULT_MAX_PAYLOAD;
};

struct text_option {
    std::string_view name;
    const char *options::*field;
};

struct number_option {
    std::string_view name;
    uint64_t options::*field;
    uint64_t low;
    uint64_t high;
    const char *error;
};

constexpr std::array<text_option, 5> text_options = {{
    {"--host", &options::host},
    {"--prefix", &options::prefix},
    {"--from", &options::from},
    {"--to", &options::to},
    {"--client-id", &options::client_id},
}};

constexpr std::array<number_option, 5> number_options = {{
    {"--port", &options::port, 1, 65535, "--port takes 1 to 65535"},
    {"--qos", &options::qos, 0, 1, "--qos takes 0 or 1"},
    {"--count", &options::count, 1, UINT32_MAX, "--count takes a number of frames, 1 or more"},
    {"--idle-exit", &options::idle_s, 1, 86400, "--idle-exit takes 1 to 86400 seconds"},
    {"--max-payload", &options::max_payload, 0, QUORVEL_MQTT_MAX_PAYLOAD_LIMIT,
     "--max-payload takes 0 to 268435456 bytes"},
}};

// One option and its value: an error text, or null.
const char *parse_option(std::string_view name, const char *value, options &out) {
    for (const text_option &option : text_options) {
        if (name == option.name) {
            out.*option.field = value;
            return nullptr;
        }
    }
    for (const number_option &option : number_options) {
        if (name == option.name) {
            const auto number = parse_number(value, option.low, option.high);
            if (!number) {
                return option.error;
            }
            out.*option.field = *number;
            return nullptr;
        }
    }
    return "unknown option";
}

// Returns an error text, or null when the command line is complete.
const char *parse_options(int argc, char **argv, options &out) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return "option without a value";
        }
        if (const char *error = parse_option(argv[i], argv[i + 1], out)) {
            return error;
        }
    }
    if (out.host == nullptr || out.port == 0 || out.prefix == nullptr || out.from == nullptr || out.to == nullptr) {
        return "--host, --port, --prefix, --from and --to are required";
    }
    if (std::strcmp(out.from, out.to) == 0) {
        return "--from and --to must name different nodes";
    }
    return nullptr;
}

uint64_t inbound_total(const quorvel_mqtt_counters &counters) {
    return counters.received + counters.refused + counters.skipped_own;
}

}  // namespace

int main(int argc, char **argv) {
    options opts;
    if (const char *error = parse_options(argc, argv, opts)) {
        return usage(error);
    }

    quorvel_init();
    const int32_t channels[] = {QUORVEL_CHANNEL_SENSOR, QUORVEL_CHANNEL_STATUS, QUORVEL_CHANNEL_CONTROL};
    for (const int32_t channel : channels) {
        quorvel_port_set_type(quorvel_port_create(), channel);
    }

    const std::string client_id =
        opts.client_id != nullptr ? std::string(opts.client_id) : "quorvel-relay-" + std::string(opts.to);
    quorvel_mqtt_config config;
    quorvel_mqtt_config_init(&config);
    config.host = opts.host;
    config.port = static_cast<int32_t>(opts.port);
    config.prefix = opts.prefix;
    config.node = opts.to;
    config.client_id = client_id.c_str();
    config.qos = static_cast<int32_t>(opts.qos);
    config.max_payload = static_cast<std::size_t>(opts.max_payload);
    config.log = log_to_stderr;

    quorvel_mqtt *bridge = nullptr;
    if (quorvel_mqtt_create(&config, &bridge) != QUORVEL_MQTT_OK) {
        return usage("--host, --prefix, --to or --client-id is not a valid name");
    }
    if (quorvel_mqtt_subscribe_node(bridge, opts.from) != QUORVEL_MQTT_OK) {
        quorvel_mqtt_destroy(bridge);
        return usage("--from is not a valid node name");
    }
    for (int32_t port = 0; port < 3; ++port) {
        quorvel_mqtt_publish_port(bridge, port);
    }

    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    using clock = std::chrono::steady_clock;
    auto last_traffic = clock::now();
    uint64_t seen = 0;
    quorvel_mqtt_counters counters{};
    while (stop_requested == 0) {
        quorvel_mqtt_poll(bridge, poll_slice_ms);
        quorvel_mqtt_get_counters(bridge, &counters);
        if (opts.count != 0 && counters.received >= opts.count) {
            break;
        }
        const auto now = clock::now();
        if (inbound_total(counters) != seen) {
            seen = inbound_total(counters);
            last_traffic = now;
        } else if (opts.idle_s != 0 && now - last_traffic >= std::chrono::seconds(opts.idle_s)) {
            break;
        }
    }
    if (quorvel_mqtt_flush(bridge, final_flush_ms) != QUORVEL_MQTT_OK) {
        (void)std::fprintf(stderr, "quorvel_mqtt_relay: frames still unacknowledged after %d ms\n",
                           static_cast<int>(final_flush_ms));
    }
    quorvel_mqtt_get_counters(bridge, &counters);
    quorvel_mqtt_destroy(bridge);
    std::printf("forwarded %llu, rejected %llu, dropped %llu\n", static_cast<unsigned long long>(counters.received),
                static_cast<unsigned long long>(counters.refused), static_cast<unsigned long long>(counters.dropped));
    return 0;
}

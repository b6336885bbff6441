// SPDX-License-Identifier: MIT
// quorvel_mqtt_relay: forwards the frames of node A to node B through a
// local router, so that outside MQTT clients can drive the bridge. Its
// options, usage and help are the table in main(); docs/bridge.md shows
// its --help.
//
// Ports 0 (sensor), 1 (status) and 2 (control); subscribes to X/A/+/+ and
// publishes what those ports deliver on X/B/<channel>/<port>.
//
// The last line of standard output is "forwarded N, rejected M, dropped K":
// N frames published on X/B and acknowledged, M inbound frames refused, K
// frames taken and not handed on (at QoS 1 these were never acknowledged
// to the broker, which delivers them again to the next run). Every frame
// that arrived is in exactly one of the three.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "broker_options.h"
#include "config.h"
#include "quorvel.h"
#include "quorvel_mqtt.h"

namespace {

using namespace quorvel_mqtt_cli;

constexpr const char *program = "quorvel_mqtt_relay";
constexpr int32_t poll_slice_ms = 100;
constexpr int32_t final_flush_ms = 5000;
constexpr uint64_t default_connect_timeout_s = 30;
constexpr uint64_t longest_wait_s = 86400;
constexpr uint64_t most_queued = 10000000;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int /*signal*/) {
    stop_requested = 1;
}

void log_to_stderr(void * /*context*/, const char *line) {
    (void)std::fprintf(stderr, "%s\n", line);
}

struct relay_options {
    broker_options broker;
    const char *from = nullptr;
    const char *unsubscribe = nullptr;
    uint64_t qos = QUORVEL_MQTT_DEFAULT_QOS;
    uint64_t count = 0;   // 0: no limit
    uint64_t idle_s = 0;  // 0: no idle exit
    uint64_t max_payload = QUORVEL_MQTT_DEFAULT_MAX_PAYLOAD;
    uint64_t connect_timeout_s = default_connect_timeout_s;
    uint64_t max_queue = QUORVEL_MQTT_DEFAULT_MAX_QUEUE;
    uint64_t max_in_flight = QUORVEL_MQTT_MAX_IN_FLIGHT;
    uint64_t keepalive_s = QUORVEL_MQTT_DEFAULT_KEEPALIVE_S;
};

// The relay's command line, in the order of its usage line.
command_line relay_command_line(relay_options &opts) {
    using namespace quorvel_mqtt_detail;
    broker_options &broker = opts.broker;
    const auto number = [](std::string_view name, std::string_view value, std::string help, uint64_t &into,
                           uint64_t low, uint64_t high, std::string takes) {
        return option{name, value, std::move(help), nullptr, &into, low, high, std::move(takes)};
    };
    command_line line(program, "Forwards the frames of node A (X/A/<channel>/<port>) as node B.");
    line.add(broker_option("--host", broker, "--to"));
    line.add(broker_option("--port", broker, "--to"));
    line.add(broker_option("--prefix", broker, "--to"));
    line.add(
        option{"--from", "A", "the node whose frames are forwarded (X/A/+/+)", &opts.from, nullptr, 0, 0, {}, true});
    line.add(broker_option("--to", broker, "--to", "the node they are published as (X/B/<channel>/<port>)"));
    line.add(number("--qos", "0|1",
                    "QoS of publications and subscriptions (default " + std::to_string(QUORVEL_MQTT_DEFAULT_QOS) + ")",
                    opts.qos, qos_range.low, qos_range.high, range_text(qos_range.low, qos_range.high)));
    line.add(number("--count", "N", "end after N frames forwarded", opts.count, 1, UINT32_MAX,
                    "a number of frames, 1 or more"));
    line.add(number("--idle-exit", "S",
                    "end after S seconds with nothing to do: no inbound frame, none\nqueued or in flight", opts.idle_s,
                    1, longest_wait_s, range_text(1, longest_wait_s, "seconds")));
    line.add(number("--max-payload", "BYTES",
                    "largest payload in and out (default " + std::to_string(QUORVEL_MQTT_DEFAULT_MAX_PAYLOAD) + ")",
                    opts.max_payload, max_payload_range.low, max_payload_range.high,
                    range_text(max_payload_range.low, max_payload_range.high, "bytes")));
    option client_id = broker_option("--client-id", broker, "--to");
    client_id.help = "session id (default: quorvel-relay- and a hash of X, A and B)";
    line.add(client_id);
    line.add(number(
        "--connect-timeout", "S",
        "give up when not connected within S seconds (default " + std::to_string(default_connect_timeout_s) + ")",
        opts.connect_timeout_s, 1, longest_wait_s, range_text(1, longest_wait_s, "seconds")));
    line.add(number("--keepalive", "S",
                    "MQTT keepalive; a connection silent for S seconds is lost\n(default " +
                        std::to_string(QUORVEL_MQTT_DEFAULT_KEEPALIVE_S) + ")",
                    opts.keepalive_s, keepalive_range.low, keepalive_range.high,
                    range_text(keepalive_range.low, keepalive_range.high, "seconds")));
    for (const char *name : {"--username", "--password-file", "--cafile", "--cert", "--key"}) {
        line.add(broker_option(name, broker, "--to"));
    }
    line.add(number("--max-queue", "N",
                    "outbound frames held at most (default " + std::to_string(QUORVEL_MQTT_DEFAULT_MAX_QUEUE) +
                        "); while full, no\ninbound frame is read (the broker keeps them)",
                    opts.max_queue, 1, most_queued, range_text(1, most_queued, "frames")));
    line.add(number("--max-in-flight", "N",
                    "outbound frames unacknowledged at most (default " + std::to_string(QUORVEL_MQTT_MAX_IN_FLIGHT) +
                        "): at most N\nframes per round trip to the broker",
                    opts.max_in_flight, in_flight_range.low, in_flight_range.high,
                    range_text(in_flight_range.low, in_flight_range.high, "frames")));
    line.add(option{"--unsubscribe", "FILTER", "drop FILTER from the session (left by an earlier --from)",
                    &opts.unsubscribe});
    return line;
}

// Every arrived frame in one of the three: forwarded (published and, at
// QoS 1, acknowledged), rejected (refused, or on this relay's own topics),
// dropped (taken, not handed on: dropped by the bridge or still queued when
// the relay stops).
void print_summary(const quorvel_mqtt_counters &counters) {
    std::printf(
        "forwarded %llu, rejected %llu, dropped %llu\n", static_cast<unsigned long long>(counters.published),
        static_cast<unsigned long long>(counters.refused) + static_cast<unsigned long long>(counters.skipped_own),
        static_cast<unsigned long long>(counters.dropped) + static_cast<unsigned long long>(counters.queued));
}

// 64-bit FNV-1a, for a client id that tells configurations apart.
uint64_t fnv1a(std::string_view text, uint64_t hash) {
    for (const char byte : text) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3ULL;
    }
    return hash;
}

// "quorvel-relay-" and a hash of prefix, from and to: one session per
// configuration, so that two relays into one node do not share (and fight
// over) a session, nor a new --from inherit an old one's subscriptions.
std::string default_client_id(const relay_options &opts) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char *part : {opts.broker.prefix, opts.from, opts.broker.node}) {
        hash = fnv1a(part, hash);
        hash = fnv1a(std::string_view("\0", 1), hash);  // "ab"+"c" is not "a"+"bc"
    }
    std::array<char, 17> hex{};
    (void)std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
    return std::string("quorvel-relay-") + hex.data();
}

int usage(const command_line &line, const std::string &reason) {
    (void)std::fprintf(stderr, "%s: %s\n%s\n", program, reason.c_str(), line.usage().c_str());
    return exit_usage;
}

uint64_t inbound_total(const quorvel_mqtt_counters &counters) {
    return counters.received + counters.refused + counters.skipped_own;
}

// Polls until the end (count, idle, signal) or a failure; the exit status.
int relay_until_done(quorvel_mqtt *bridge, const relay_options &opts) {
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    auto last_traffic = started;
    uint64_t seen = 0;
    quorvel_mqtt_counters counters{};
    while (stop_requested == 0) {
        const int32_t polled = quorvel_mqtt_poll(bridge, poll_slice_ms);
        if (polled != QUORVEL_MQTT_OK) {
            // The bridge has logged the cause; this line says what it means.
            (void)std::fprintf(stderr, "%s: giving up: %s\n", program, quorvel_mqtt_error_text(polled));
            return exit_status_of(polled);
        }
        quorvel_mqtt_get_counters(bridge, &counters);
        if (opts.count != 0 && counters.received >= opts.count) {
            return exit_done;
        }
        const auto now = clock::now();
        if (counters.connects == 0) {
            // Idle time counts from the first connection: before it, a quiet
            // relay is a failing one.
            last_traffic = now;
            if (now - started >= std::chrono::seconds(opts.connect_timeout_s)) {
                const int32_t cause = quorvel_mqtt_last_error(bridge);
                const std::string brokers = quorvel_mqtt_detail::shown_brokers(
                    quorvel_mqtt_detail::parse_brokers(opts.broker.host, static_cast<int32_t>(opts.broker.port)));
                (void)std::fprintf(stderr, "%s: no connection to %s within %llu s (last: %s)\n", program,
                                   brokers.c_str(), static_cast<unsigned long long>(opts.connect_timeout_s),
                                   cause == QUORVEL_MQTT_OK ? "no answer yet" : quorvel_mqtt_error_text(cause));
                return exit_no_connection;
            }
        } else if (inbound_total(counters) != seen || counters.queued > 0) {
            // Busy: a frame came in, or one is still on its way out (its
            // inbound frame unacknowledged; flow control may be what keeps
            // more from coming in).
            seen = inbound_total(counters);
            last_traffic = now;
        } else if (opts.idle_s != 0 && now - last_traffic >= std::chrono::seconds(opts.idle_s)) {
            return exit_done;
        }
    }
    return exit_done;
}

}  // namespace

int main(int argc, char **argv) {
    relay_options opts;
    const command_line line = relay_command_line(opts);
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            std::printf("%s", line.help().c_str());
            return exit_done;
        }
    }
    if (const auto error = line.parse(argc, argv)) {
        return usage(line, *error);
    }
    if (std::strcmp(opts.from, opts.broker.node) == 0) {
        return usage(line, "--from and --to must name different nodes, not both " + quoted(opts.from));
    }
    if (const auto error = read_broker_files(opts.broker, program)) {
        return usage(line, *error);
    }

    quorvel_init();
    for (const int32_t channel : {QUORVEL_CHANNEL_SENSOR, QUORVEL_CHANNEL_STATUS, QUORVEL_CHANNEL_CONTROL}) {
        quorvel_port_set_type(quorvel_port_create(), channel);
    }

    const std::string client_id =
        opts.broker.client_id != nullptr ? std::string(opts.broker.client_id) : default_client_id(opts);
    quorvel_mqtt_config config;
    quorvel_mqtt_config_init(&config);
    apply(opts.broker, config);
    config.client_id = client_id.c_str();
    config.qos = static_cast<int32_t>(opts.qos);
    config.max_payload = static_cast<std::size_t>(opts.max_payload);
    config.max_queue = static_cast<std::size_t>(opts.max_queue);
    config.max_in_flight = static_cast<std::size_t>(opts.max_in_flight);
    config.keepalive_s = static_cast<int32_t>(opts.keepalive_s);
    config.log = log_to_stderr;
    if (const auto problem = config_problem(config, "--to")) {
        return usage(line, *problem);
    }
    // --from follows the rules of a node name; checked before anything
    // connects.
    quorvel_mqtt_config from_config = config;
    from_config.node = opts.from;
    if (const auto problem = config_problem(from_config, "--from")) {
        return usage(line, "--from " + quoted(opts.from) + " is not a valid node name");
    }

    quorvel_mqtt *bridge = nullptr;
    const int32_t created = quorvel_mqtt_create(&config, &bridge);
    if (created != QUORVEL_MQTT_OK) {
        (void)std::fprintf(stderr, "%s: cannot create the bridge: %s\n", program, quorvel_mqtt_error_text(created));
        return created == QUORVEL_MQTT_BAD_ARGUMENT ? exit_usage : exit_bridge_error;
    }
    if (opts.unsubscribe != nullptr && quorvel_mqtt_unsubscribe_filter(bridge, opts.unsubscribe) != QUORVEL_MQTT_OK) {
        quorvel_mqtt_destroy(bridge);
        return usage(line, "--unsubscribe " + quoted(opts.unsubscribe) + " is not a valid topic filter");
    }
    quorvel_mqtt_subscribe_node(bridge, opts.from);  // a valid node name, checked above
    for (int32_t port = 0; port < 3; ++port) {
        quorvel_mqtt_publish_port(bridge, port);
    }

    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const int status = relay_until_done(bridge, opts);
    // Nothing more taken from now on: the flush hands on what was, and the
    // broker keeps the rest for the next run.
    quorvel_mqtt_stop_inbound(bridge);
    // Bounded: a broker gone for good must not keep the relay from ending.
    const bool flushed = status != exit_done || quorvel_mqtt_flush(bridge, final_flush_ms) == QUORVEL_MQTT_OK;
    quorvel_mqtt_counters counters{};
    quorvel_mqtt_get_counters(bridge, &counters);
    if (!flushed) {
        (void)std::fprintf(stderr, "%s: %llu frames still unacknowledged after %d ms, counted as dropped\n", program,
                           static_cast<unsigned long long>(counters.queued), static_cast<int>(final_flush_ms));
    }
    quorvel_mqtt_destroy(bridge);
    print_summary(counters);
    return status;
}

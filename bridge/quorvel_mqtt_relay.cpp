// SPDX-License-Identifier: MIT
// quorvel_mqtt_relay: forwards the frames of node A to node B through a
// local router, so that outside MQTT clients can drive the bridge.
//
//   quorvel_mqtt_relay --host H --port P --prefix X --from A --to B [--qos 0|1]
//       [--count N] [--idle-exit S] [--max-payload BYTES] [--client-id ID]
//       [--connect-timeout S] [--username U [--password-file F]]
//       [--cafile F [--cert F --key F]] [--max-queue N] [--unsubscribe FILTER]
//
// Ports 0 (sensor), 1 (status) and 2 (control); subscribes to X/A/+/+ and
// publishes what those ports deliver on X/B/<channel>/<port>. The password
// comes from --password-file or the environment variable
// QUORVEL_MQTT_PASSWORD, never from the command line, where any user of
// the machine could read it.
//
// The last line of standard output is "forwarded N, rejected M, dropped K":
// N frames published on X/B and acknowledged, M inbound frames refused, K
// frames taken and not handed on (at QoS 1 these were never acknowledged
// to the broker, which delivers them again to the next run). Every frame
// that arrived is in exactly one of the three.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "quorvel.h"
#include "quorvel_mqtt.h"

namespace {

// Exit statuses, each failure its own (documented in docs/bridge.md).
constexpr int exit_done = 0;
constexpr int exit_bridge_error = 1;
constexpr int exit_usage = 2;
constexpr int exit_no_connection = 3;
constexpr int exit_not_authorised = 4;
constexpr int exit_bad_certificate = 5;
constexpr int exit_hostname_mismatch = 6;
constexpr int exit_rejected = 7;

constexpr int32_t poll_slice_ms = 100;
constexpr int32_t final_flush_ms = 5000;
constexpr uint64_t default_connect_timeout_s = 30;
constexpr const char *password_variable = "QUORVEL_MQTT_PASSWORD";

constexpr const char *usage_line =
    "usage: quorvel_mqtt_relay --host H --port P --prefix X --from A --to B [--qos 0|1] [--count N] "
    "[--idle-exit S] [--max-payload BYTES] [--client-id ID] [--connect-timeout S] "
    "[--username U [--password-file F]] [--cafile F [--cert F --key F]] [--max-queue N] [--unsubscribe FILTER]";

// A printf format: the defaults are filled in from where they are defined.
constexpr const char *help_format =
    "  Forwards the frames of node A (X/A/<channel>/<port>) as node B.\n"
    "  --connect-timeout S  give up when not connected within S seconds (default %llu)\n"
    "  --username U         log in as U; the password comes from --password-file F\n"
    "                       (its first line) or the environment variable QUORVEL_MQTT_PASSWORD\n"
    "  --cafile F           TLS: trust the CA certificate(s) in F; the broker's certificate\n"
    "                       must name H\n"
    "  --cert F --key F     TLS client certificate and its key\n"
    "  --max-queue N        outbound frames held at most (default %lu); while full, no\n"
    "                       inbound frame is read (the broker keeps them)\n"
    "  --client-id ID       session id (default: quorvel-relay- and a hash of X, A and B)\n"
    "  --unsubscribe FILTER drop FILTER from the session (left by an earlier --from)\n"
    "  --help               this text\n"
    "Exit status: 0 done, 1 bridge error, 2 bad command line, 3 no connection in time,\n"
    "4 not authorised, 5 certificate not trusted, 6 certificate does not name the host,\n"
    "7 client id or protocol rejected.";

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int /*signal*/) {
    stop_requested = 1;
}

int usage(const std::string &reason) {
    (void)std::fprintf(stderr, "quorvel_mqtt_relay: %s\n%s\n", reason.c_str(), usage_line);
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
    const char *username = nullptr;
    const char *password_file = nullptr;
    const char *cafile = nullptr;
    const char *cert = nullptr;
    const char *key = nullptr;
    const char *unsubscribe = nullptr;
    uint64_t port = 0;
    uint64_t qos = 1;
    uint64_t count = 0;   // 0: no limit
    uint64_t idle_s = 0;  // 0: no idle exit
    uint64_t max_payload = QUORVEL_MQTT_DEFAULT_MAX_PAYLOAD;
    uint64_t connect_timeout_s = default_connect_timeout_s;
    uint64_t max_queue = QUORVEL_MQTT_DEFAULT_MAX_QUEUE;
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
    const char *takes;
};

constexpr std::array<text_option, 11> text_options = {{
    {"--host", &options::host},
    {"--prefix", &options::prefix},
    {"--from", &options::from},
    {"--to", &options::to},
    {"--client-id", &options::client_id},
    {"--username", &options::username},
    {"--password-file", &options::password_file},
    {"--cafile", &options::cafile},
    {"--cert", &options::cert},
    {"--key", &options::key},
    {"--unsubscribe", &options::unsubscribe},
}};

constexpr std::array<number_option, 7> number_options = {{
    {"--port", &options::port, 1, 65535, "1 to 65535"},
    {"--qos", &options::qos, 0, 1, "0 or 1"},
    {"--count", &options::count, 1, UINT32_MAX, "a number of frames, 1 or more"},
    {"--idle-exit", &options::idle_s, 1, 86400, "1 to 86400 seconds"},
    {"--max-payload", &options::max_payload, 0, QUORVEL_MQTT_MAX_PAYLOAD_LIMIT, "0 to 268435456 bytes"},
    {"--connect-timeout", &options::connect_timeout_s, 1, 86400, "1 to 86400 seconds"},
    {"--max-queue", &options::max_queue, 1, 10000000, "1 to 10000000 frames"},
}};

// Values are the user's own, but may hold any byte: shown quoted, cut.
std::string quoted(std::string_view text) {
    constexpr std::size_t shown = 80;
    std::string out = "'";
    for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            out.push_back(static_cast<char>(byte));
        } else {
            std::array<char, 5> hex{};
            (void)std::snprintf(hex.data(), hex.size(), "\\x%02x", byte);
            out += hex.data();
        }
    }
    return out + (text.size() > shown ? "...'" : "'");
}

// One option and its value: an error text, or nothing. `given` marks the
// options seen so far, in the order of the two tables.
std::optional<std::string> parse_option(std::string_view name, const char *value, options &out,
                                        std::array<bool, text_options.size() + number_options.size()> &given) {
    std::size_t index = 0;
    for (const text_option &option : text_options) {
        if (name == option.name) {
            if (given[index]) {
                return std::string(option.name) + " given twice";
            }
            given[index] = true;
            out.*option.field = value;
            return std::nullopt;
        }
        ++index;
    }
    for (const number_option &option : number_options) {
        if (name == option.name) {
            if (given[index]) {
                return std::string(option.name) + " given twice";
            }
            given[index] = true;
            const auto number = parse_number(value, option.low, option.high);
            if (!number) {
                return std::string(option.name) + " takes " + option.takes + ", not " + quoted(value);
            }
            out.*option.field = *number;
            return std::nullopt;
        }
        ++index;
    }
    if (name == "--password") {
        return std::string(
                   "--password is not an option: a password on the command line can be read by any "
                   "user of the machine; use --password-file F or the environment variable ") +
               password_variable;
    }
    return "unknown option " + quoted(name);
}

// Returns an error text, or nothing when the command line is complete.
std::optional<std::string> parse_options(int argc, char **argv, options &out) {
    std::array<bool, text_options.size() + number_options.size()> given{};
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name(argv[i]);
        if (i + 1 >= argc) {
            const bool known = std::any_of(text_options.begin(), text_options.end(),
                                           [&](const text_option &option) { return option.name == name; }) ||
                               std::any_of(number_options.begin(), number_options.end(),
                                           [&](const number_option &option) { return option.name == name; });
            return known ? std::string(name) + " needs a value" : "unknown option " + quoted(name);
        }
        if (auto error = parse_option(name, argv[i + 1], out, given)) {
            return error;
        }
    }
    std::string missing;
    const std::array<std::pair<const char *, bool>, 5> required = {{{"--host", out.host != nullptr},
                                                                    {"--port", out.port != 0},
                                                                    {"--prefix", out.prefix != nullptr},
                                                                    {"--from", out.from != nullptr},
                                                                    {"--to", out.to != nullptr}}};
    for (const auto &[name, present] : required) {
        if (!present) {
            missing += missing.empty() ? name : std::string(", ") + name;
        }
    }
    if (!missing.empty()) {
        return "missing " + missing + " (--host, --port, --prefix, --from and --to are required)";
    }
    if (std::strcmp(out.from, out.to) == 0) {
        return "--from and --to must name different nodes, not both " + quoted(out.from);
    }
    if (out.password_file != nullptr && out.username == nullptr) {
        return "--password-file needs --username";
    }
    if ((out.cert != nullptr || out.key != nullptr) &&
        (out.cert == nullptr || out.key == nullptr || out.cafile == nullptr)) {
        return "--cert and --key go together, and with --cafile";
    }
    return std::nullopt;
}

// The option that sets a field of the bridge's configuration.
std::string option_of(std::string_view field) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 10> names = {{
        {"host", "--host"},
        {"port", "--port"},
        {"prefix", "--prefix"},
        {"node", "--to"},
        {"client_id", "--client-id"},
        {"username", "--username"},
        {"password", "--password-file or QUORVEL_MQTT_PASSWORD"},
        {"cafile", "--cafile"},
        {"certfile", "--cert"},
        {"keyfile", "--key"},
    }};
    for (const auto &[name, option] : names) {
        if (name == field) {
            return std::string(option);
        }
    }
    return std::string(field);
}

// Whether a file can be read; an error text naming the option otherwise.
std::optional<std::string> unreadable(const char *option, const char *path) {
    if (path == nullptr) {
        return std::nullopt;
    }
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        return std::string(option) + " " + quoted(path) + ": " + std::strerror(errno);
    }
    (void)std::fclose(file);
    return std::nullopt;
}

// The first line of the file, without its line end.
std::optional<std::string> read_password(const char *path, std::string &password) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::string("--password-file ") + quoted(path) + ": " + std::strerror(errno);
    }
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    // Said, not refused: the file is the user's to guard, but a password
    // other users can read is no secret.
    struct stat status {};
    if (stat(path, &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        (void)std::fprintf(stderr,
                           "quorvel_mqtt_relay: warning: --password-file %s can be read by other users (mode %03o); "
                           "chmod 600 it\n",
                           quoted(path).c_str(), static_cast<unsigned>(status.st_mode & 0777U));
    }
    return std::nullopt;
}

int exit_status_of(int32_t failure) {
    switch (failure) {
        case QUORVEL_MQTT_NOT_AUTHORISED:
            return exit_not_authorised;
        case QUORVEL_MQTT_BAD_CERTIFICATE:
            return exit_bad_certificate;
        case QUORVEL_MQTT_HOSTNAME_MISMATCH:
            return exit_hostname_mismatch;
        case QUORVEL_MQTT_REJECTED:
            return exit_rejected;
        default:
            return exit_bridge_error;
    }
}

uint64_t inbound_total(const quorvel_mqtt_counters &counters) {
    return counters.received + counters.refused + counters.skipped_own;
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
std::string default_client_id(const options &opts) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char *part : {opts.prefix, opts.from, opts.to}) {
        hash = fnv1a(part, hash);
        hash = fnv1a(std::string_view("\0", 1), hash);  // "ab"+"c" is not "a"+"bc"
    }
    std::array<char, 17> hex{};
    (void)std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
    return std::string("quorvel-relay-") + hex.data();
}

// The password from --password-file, or else from QUORVEL_MQTT_PASSWORD
// (only with --username); an error text, or nothing.
std::optional<std::string> find_password(const options &opts, std::optional<std::string> &password) {
    if (opts.password_file != nullptr) {
        std::string text;
        if (auto error = read_password(opts.password_file, text)) {
            return error;
        }
        password = std::move(text);
    } else if (const char *from_environment = std::getenv(password_variable);
               from_environment != nullptr && opts.username != nullptr) {
        password = std::string(from_environment);
    }
    return std::nullopt;
}

// The setting outside its rules, as the option that gave it; or nothing.
std::optional<std::string> config_problem(const quorvel_mqtt_config &config, const options &opts) {
    if (const char *field = quorvel_mqtt_config_error(&config)) {
        const std::string option = option_of(field);
        if (std::string_view(field) == "password") {
            return option + " is not valid (at most 65535 bytes)";
        }
        const std::array<std::pair<const char *, const char *>, 5> values = {{{"--to", config.node},
                                                                              {"--client-id", config.client_id},
                                                                              {"--prefix", config.prefix},
                                                                              {"--host", config.host},
                                                                              {"--username", config.username}}};
        std::string shown;
        for (const auto &[name, value] : values) {
            if (option == name && value != nullptr) {
                shown = " " + quoted(value);
            }
        }
        return option + shown + " is not valid (see --help)";
    }
    // --from follows the rules of a node name; checked before anything
    // connects.
    quorvel_mqtt_config from_config = config;
    from_config.node = opts.from;
    if (const char *field = quorvel_mqtt_config_error(&from_config);
        field != nullptr && std::strcmp(field, "node") == 0) {
        return "--from " + quoted(opts.from) + " is not a valid node name";
    }
    return std::nullopt;
}

// Polls until the end (count, idle, signal) or a failure; the exit status.
int relay_until_done(quorvel_mqtt *bridge, const options &opts) {
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    auto last_traffic = started;
    uint64_t seen = 0;
    quorvel_mqtt_counters counters{};
    while (stop_requested == 0) {
        const int32_t polled = quorvel_mqtt_poll(bridge, poll_slice_ms);
        if (polled != QUORVEL_MQTT_OK) {
            // The bridge has logged the cause; this line says what it means.
            (void)std::fprintf(stderr, "quorvel_mqtt_relay: giving up: %s\n", quorvel_mqtt_error_text(polled));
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
                (void)std::fprintf(stderr, "quorvel_mqtt_relay: no connection to %s:%llu within %llu s (last: %s)\n",
                                   opts.host, static_cast<unsigned long long>(opts.port),
                                   static_cast<unsigned long long>(opts.connect_timeout_s),
                                   cause == QUORVEL_MQTT_OK ? "no answer yet" : quorvel_mqtt_error_text(cause));
                return exit_no_connection;
            }
        } else if (inbound_total(counters) != seen) {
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
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            std::printf("%s\n", usage_line);
            std::printf(help_format, static_cast<unsigned long long>(default_connect_timeout_s),
                        static_cast<unsigned long>(QUORVEL_MQTT_DEFAULT_MAX_QUEUE));
            std::printf("\n");
            return exit_done;
        }
    }
    options opts;
    if (const auto error = parse_options(argc, argv, opts)) {
        return usage(*error);
    }
    for (const auto &[option, path] :
         {std::pair<const char *, const char *>{"--cafile", opts.cafile}, {"--cert", opts.cert}, {"--key", opts.key}}) {
        if (const auto error = unreadable(option, path)) {
            return usage(*error);
        }
    }
    std::optional<std::string> password;
    if (const auto error = find_password(opts, password)) {
        return usage(*error);
    }

    quorvel_init();
    const int32_t channels[] = {QUORVEL_CHANNEL_SENSOR, QUORVEL_CHANNEL_STATUS, QUORVEL_CHANNEL_CONTROL};
    for (const int32_t channel : channels) {
        quorvel_port_set_type(quorvel_port_create(), channel);
    }

    const std::string client_id = opts.client_id != nullptr ? std::string(opts.client_id) : default_client_id(opts);
    quorvel_mqtt_config config;
    quorvel_mqtt_config_init(&config);
    config.host = opts.host;
    config.port = static_cast<int32_t>(opts.port);
    config.prefix = opts.prefix;
    config.node = opts.to;
    config.client_id = client_id.c_str();
    config.username = opts.username;
    config.password = password ? password->c_str() : nullptr;
    config.cafile = opts.cafile;
    config.certfile = opts.cert;
    config.keyfile = opts.key;
    config.qos = static_cast<int32_t>(opts.qos);
    config.max_payload = static_cast<std::size_t>(opts.max_payload);
    config.max_queue = static_cast<std::size_t>(opts.max_queue);
    config.log = log_to_stderr;
    if (const auto problem = config_problem(config, opts)) {
        return usage(*problem);
    }

    quorvel_mqtt *bridge = nullptr;
    const int32_t created = quorvel_mqtt_create(&config, &bridge);
    if (created != QUORVEL_MQTT_OK) {
        (void)std::fprintf(stderr, "quorvel_mqtt_relay: cannot create the bridge: %s\n",
                           quorvel_mqtt_error_text(created));
        return created == QUORVEL_MQTT_BAD_ARGUMENT ? exit_usage : exit_bridge_error;
    }
    if (quorvel_mqtt_subscribe_node(bridge, opts.from) != QUORVEL_MQTT_OK) {
        quorvel_mqtt_destroy(bridge);
        return usage("--from " + quoted(opts.from) + " is not a valid node name");
    }
    if (opts.unsubscribe != nullptr && quorvel_mqtt_unsubscribe_filter(bridge, opts.unsubscribe) != QUORVEL_MQTT_OK) {
        quorvel_mqtt_destroy(bridge);
        return usage("--unsubscribe " + quoted(opts.unsubscribe) + " is not a valid topic filter");
    }
    for (int32_t port = 0; port < 3; ++port) {
        quorvel_mqtt_publish_port(bridge, port);
    }

    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const int status = relay_until_done(bridge, opts);
    // Bounded: a broker gone for good must not keep the relay from ending.
    const bool flushed = status != exit_done || quorvel_mqtt_flush(bridge, final_flush_ms) == QUORVEL_MQTT_OK;
    quorvel_mqtt_counters counters{};
    quorvel_mqtt_get_counters(bridge, &counters);
    if (!flushed) {
        (void)std::fprintf(stderr,
                           "quorvel_mqtt_relay: %llu frames still unacknowledged after %d ms, counted as dropped\n",
                           static_cast<unsigned long long>(counters.queued), static_cast<int>(final_flush_ms));
    }
    quorvel_mqtt_destroy(bridge);
    print_summary(counters);
    return status;
}

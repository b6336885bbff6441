// SPDX-License-Identifier: MIT
// The rules of a bridge's configuration, and the bridge's own copy of one.
// Internal to the bridge, its programs and their tests; not installed.
#ifndef QUORVEL_MQTT_CONFIG_H
#define QUORVEL_MQTT_CONFIG_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel_mqtt.h"

namespace quorvel_mqtt_detail {

// The ranges of quorvel_mqtt_config's numbers (quorvel_mqtt.h states them
// to users); the relay takes its options' ranges from here.
struct number_range {
    uint64_t low;
    uint64_t high;
};
constexpr number_range port_range{1, 65535};
constexpr number_range qos_range{0, 1};
constexpr number_range max_payload_range{0, QUORVEL_MQTT_MAX_PAYLOAD_LIMIT};
constexpr number_range in_flight_range{1, QUORVEL_MQTT_MAX_IN_FLIGHT_LIMIT};
constexpr number_range keepalive_range{5, 65535};
constexpr number_range reconnect_range{1, 600000};
// MQTT carries at most this many bytes of password.
constexpr std::size_t max_password_bytes = 65535;
// Topics and client ids in log lines are cut after this many bytes.
constexpr std::size_t logged_topic_bytes = 120;

// One broker of the host setting's list.
struct broker_address {
    std::string host;  // as the resolver takes it: an IPv6 address without brackets
    int32_t port = 0;
    std::string shown;  // "host:port", "[IPv6]:port": as log lines name it
};

// Why a host setting breaks the rules of a broker list (quorvel_mqtt.h,
// at quorvel_mqtt_config.host), as a phrase; null when it keeps them.
const char *brokers_error(std::string_view list);
// The brokers of a list that brokers_error() accepts, in order; each
// without a port of its own takes default_port.
std::vector<broker_address> parse_brokers(std::string_view list, int32_t default_port);
// The brokers' addresses as log lines name them, joined by commas.
std::string shown_brokers(const std::vector<broker_address> &brokers);

// The first setting outside its rules, by its field name; null when none.
const char *config_error(const quorvel_mqtt_config &config);
// A subscription filter as the bridge takes it.
bool valid_filter(const char *filter);
bool valid_utf8(std::string_view text);

// The configuration a bridge was created with, its strings the bridge's
// own; the password is overwritten when it goes.
struct bridge_settings {
    quorvel_mqtt_config config{};  // its strings point into the members below
    std::string host;
    std::vector<broker_address> brokers;  // host's list, at least one
    std::string prefix;
    std::string node;
    std::string client_id;  // of the session connection
    std::string username;
    std::string password;
    std::string cafile;  // empty: plain TCP
    std::string certfile;
    std::string keyfile;
    quorvel_mqtt_deliver_fn inbound_delivery = quorvel_mqtt_deliver_send;

    bridge_settings() = default;
    bridge_settings(const bridge_settings &) = delete;
    bridge_settings &operator=(const bridge_settings &) = delete;
    ~bridge_settings();

    // Copies a configuration that config_error() accepts.
    int32_t copy(const quorvel_mqtt_config &given);

    // A broker that has not answered within its keepalive (at most
    // QUORVEL_MQTT_ANSWER_WAIT_MS) would be dropped for silence once
    // connected too.
    int32_t answer_wait_ms() const;

    // One line to the configured log; snprintf's format rules, the text of
    // outside input through escape_for_log() first. A longer line is cut.
    template <typename... Values>
    void log(const char *format, Values... values) const {
        if (config.log == nullptr) {
            return;
        }
        std::array<char, 512> line{};
        static_cast<void>(std::snprintf(line.data(), line.size(), format, values...));
        config.log(config.log_context, line.data());
    }
};

}  // namespace quorvel_mqtt_detail

#endif

// SPDX-License-Identifier: MIT
// One connection to the broker: its state, its attempts and their causes,
// and the reconnect backoff. Internal to the bridge and its tests; not
// installed.
#ifndef QUORVEL_MQTT_CONNECTION_H
#define QUORVEL_MQTT_CONNECTION_H

#include <mosquitto.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

struct quorvel_mqtt;

namespace quorvel_mqtt_detail {

using steady_clock = std::chrono::steady_clock;

// A cause's detail, kept without allocating, so that a failure is recorded
// whatever memory is left.
class short_text {
public:
    void assign(std::string_view text);
    template <typename... Values>
    void format(const char *format, Values... values) {
        static_cast<void>(std::snprintf(bytes_.data(), bytes_.size(), format, values...));
    }
    const char *c_str() const {
        return bytes_.data();
    }
    bool empty() const {
        return bytes_[0] == '\0';
    }

private:
    std::array<char, 160> bytes_{};
};

// The reconnect backoff, the one place of its policy: the first delay is
// reconnect_min_ms, each failed attempt doubles it up to reconnect_max_ms,
// and a connection brings it back to the minimum, unless the broker closes
// that connection within QUORVEL_MQTT_TAKEOVER_WINDOW_MS (most likely a
// takeover by another client with the same id): then it goes on growing
// from where it was, so that two clients do not knock each other off ten
// times a second.
class backoff {
public:
    void set_bounds(int32_t min_ms, int32_t max_ms);
    // An attempt starts: when the next one is due, should this one fail.
    steady_clock::time_point next_after(steady_clock::time_point now);
    void connected(steady_clock::time_point now);
    // A connection ended at now; true when it was a short one, which then
    // counts in short_sessions() and sets the next attempt back.
    bool ended(steady_clock::time_point now, steady_clock::time_point &next_attempt);
    uint32_t short_sessions() const {
        return short_sessions_;
    }

private:
    int32_t min_ms_ = 0;
    int32_t max_ms_ = 0;
    int32_t delay_ms_ = 0;
    int32_t delay_before_connect_ms_ = 0;
    uint32_t short_sessions_ = 0;
    steady_clock::time_point connected_at_{};
};

// What one attempt learns before the broker's answer. Each attempt starts
// from a fresh one: nothing an earlier attempt saw may name a later one's
// cause.
struct attempt_state {
    // The attempt counts as unreachable when no CONNACK has come by then (a
    // silent host, or a TLS connect that libmosquitto never sees fail).
    steady_clock::time_point answer_deadline{};
    int32_t refusal = 0;  // a refusing CONNACK's cause, used when the connection then closes
    // libmosquitto tells why a TLS handshake failed only in its log.
    short_text tls_detail;
    bool hostname_failed = false;
    int connect_errno = 0;  // errno as the connect call left it
};

// Starts an attempt's state afresh, with the time its answer is due by.
void start_attempt(attempt_state &attempt, steady_clock::time_point answer_deadline);

// A line of libmosquitto's log during an attempt, kept for its cause.
void note_library_log(attempt_state &attempt, int level, const char *text);

// The cause of a connection that closed before the broker's CONNACK
// (reason: libmosquitto's; error_number: errno, where the reason is one),
// with its detail, if any, in detail.
int32_t cause_before_answer(const attempt_state &attempt, int reason, int error_number, bool over_tls,
                            int32_t answer_wait_ms, short_text &detail);

// The cause of a refusing CONNACK of MQTT 3.1.1.
int32_t connack_cause(int result);

// A cause the same settings would meet again.
bool permanent(int32_t code);

// keepalive.cpp: TCP keepalive probes on a connection's socket, paced by
// the keepalive; and how long ago the last segment from the peer came, in
// milliseconds (0 where the system does not tell).
void ask_for_answers(int socket_fd, int32_t keepalive_s);
int64_t silence_ms(int socket_fd);

enum class link_role { session, publisher };

struct client_deleter {
    void operator()(mosquitto *client) const {
        mosquitto_destroy(client);
    }
};

// One connection to the broker and its attempts.
struct mqtt_link {
    quorvel_mqtt *bridge = nullptr;
    link_role role = link_role::session;
    std::unique_ptr<mosquitto, client_deleter> client;
    std::string logged_id;         // the client id, as log lines show it
    bool connect_started = false;  // mosquitto_connect_async() was called once
    std::size_t broker = 0;        // the broker (of the host list) of its last attempt
    bool socket_open = false;      // a connection is up or being made
    bool connected = false;        // CONNACK accepted, not lost since
    bool answered_before = false;  // a CONNACK accepted once
    backoff retry;
    steady_clock::time_point next_attempt{};
    attempt_state attempt;
    // Connected: when the silence of the broker's host is next due to be
    // checked against the keepalive.
    steady_clock::time_point alive_check{};

    bool is_session() const {
        return role == link_role::session;
    }
    // Named in the log lines of the publishing connection only, so that the
    // session connection's lines read as they always have.
    const char *label() const {
        return is_session() ? "" : " (publishing connection)";
    }
    int socket() const {
        return mosquitto_socket(client.get());
    }
};

}  // namespace quorvel_mqtt_detail

#endif

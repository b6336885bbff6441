// SPDX-License-Identifier: MIT
// The MQTT bridge: libmosquitto driven from the application's own loop
// (mosquitto_loop() inside quorvel_mqtt_poll(); never a thread of its own).
#include "quorvel_mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <new>
#include <quorvel.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "quorvel.h"
#include "topic.h"

using quorvel_mqtt_detail::escape_for_log;
using quorvel_mqtt_detail::parse_topic;
using quorvel_mqtt_detail::topic_verdict;

namespace {

using steady_clock = std::chrono::steady_clock;

constexpr int32_t default_broker_port = 1883;
constexpr int32_t default_keepalive_s = 30;
constexpr int32_t default_reconnect_min_ms = 100;
constexpr int32_t default_reconnect_max_ms = 5000;
constexpr int32_t longest_reconnect_ms = 600000;
constexpr int32_t longest_poll_ms = 60000;
constexpr int32_t longest_flush_ms = 600000;
constexpr int32_t flush_slice_ms = 20;
constexpr std::size_t logged_topic_bytes = 120;

struct outbound_frame {
    std::string topic;
    std::vector<unsigned char> payload;
};

}  // namespace

struct quorvel_mqtt {
    std::string host;
    std::string prefix;
    std::string node;
    std::string client_id;
    std::string username;
    std::string password;
    bool has_login = false;
    int32_t broker_port = default_broker_port;
    int32_t qos = 1;
    bool clean_session = false;
    std::size_t max_payload = QUORVEL_MQTT_DEFAULT_MAX_PAYLOAD;
    std::size_t max_queue = QUORVEL_MQTT_DEFAULT_MAX_QUEUE;
    int32_t keepalive_s = default_keepalive_s;
    int32_t reconnect_min_ms = default_reconnect_min_ms;
    int32_t reconnect_max_ms = default_reconnect_max_ms;
    quorvel_mqtt_deliver_fn deliver = quorvel_mqtt_deliver_send;
    void *deliver_context = nullptr;
    quorvel_mqtt_log_fn log = nullptr;
    void *log_context = nullptr;

    mosquitto *client = nullptr;
    bool connect_started = false;  // mosquitto_connect_async() was called once
    bool socket_open = false;      // a connection is up or being made
    bool connected = false;        // CONNACK accepted, not lost since
    int32_t reconnect_delay_ms = default_reconnect_min_ms;
    steady_clock::time_point next_attempt{};

    // Frames accepted while not connected, or beyond the in-flight window,
    // in order; handed to libmosquitto as acknowledgements come in and after
    // the next CONNACK (once libmosquitto has resent its own).
    std::deque<outbound_frame> waiting;
    // Frames handed to libmosquitto and not yet acknowledged (QoS 1) or
    // written (QoS 0). libmosquitto keeps QoS 1 frames across reconnects and
    // resends them itself.
    uint64_t in_flight = 0;

    std::vector<std::string> filters;
    std::unordered_set<int> pending_subscriptions;  // SUBSCRIBE mids without SUBACK
    std::vector<int32_t> ports;

    quorvel_mqtt_counters counters{};

    // snprintf's format rules; the text of outside input goes through
    // escape_for_log() first.
    template <typename... Arguments>
    void log_line(const char *format, Arguments... values) const {
        if (log == nullptr) {
            return;
        }
        std::array<char, 512> line{};
        // A longer line is cut; the result needs no other check.
        static_cast<void>(std::snprintf(line.data(), line.size(), format, values...));
        log(log_context, line.data());
    }
    void on_outbound(uint32_t port, const void *data, std::size_t len);
    void on_inbound(const mosquitto_message &message);
    void publish_waiting();
    bool publish_now(const std::string &topic, const void *data, std::size_t len);
    void subscribe_all();
    bool subscribe_one(const std::string &filter);
    void attempt_connect(steady_clock::time_point now);
    void connection_lost(int reason);
    void schedule_reconnect(steady_clock::time_point now);
    uint64_t queued() const {
        return waiting.size() + in_flight;
    }
};

namespace {

// The router's handlers carry no context, so the bridge of each published
// port is found here. Written only from the application's thread.
std::array<quorvel_mqtt *, QUORVEL_MAX_PORTS> port_owner{};

void bridge_port_handler(uint32_t port, const void *data, size_t len) {
    if (port >= port_owner.size()) {
        return;
    }
    quorvel_mqtt *bridge = port_owner[port];
    if (bridge != nullptr) {
        bridge->on_outbound(port, data, len);
    }
}

const char *send_code_text(int32_t code) {
    switch (code) {
        case QUORVEL_SEND_UNINITIALISED:
            return "router not initialised";
        case QUORVEL_SEND_BAD_PORT:
            return "port free or above 63";
        case QUORVEL_SEND_WRONG_CHANNEL:
            return "port not bound to this channel";
        case QUORVEL_SEND_NO_HANDLER:
            return "port has no handler";
        default:
            return "refused by the delivery function";
    }
}

bool in_range(int32_t value, int32_t low, int32_t high) {
    return value >= low && value <= high;
}

bool valid_utf8(const std::string &text) {
    return mosquitto_validate_utf8(text.c_str(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

void on_connect_callback(mosquitto * /*client*/, void *context, int result) {
    auto *bridge = static_cast<quorvel_mqtt *>(context);
    if (result != 0) {
        bridge->log_line("quorvel_mqtt: broker %s:%d refused the connection: %s", bridge->host.c_str(),
                         static_cast<int>(bridge->broker_port), mosquitto_connack_string(result));
        return;
    }
    bridge->connected = true;
    bridge->counters.connects++;
    bridge->reconnect_delay_ms = bridge->reconnect_min_ms;
    bridge->log_line("quorvel_mqtt: connected to %s:%d as '%s'", bridge->host.c_str(),
                     static_cast<int>(bridge->broker_port),
                     escape_for_log(bridge->client_id, logged_topic_bytes).c_str());
    bridge->subscribe_all();
}

void on_disconnect_callback(mosquitto * /*client*/, void *context, int reason) {
    static_cast<quorvel_mqtt *>(context)->connection_lost(reason);
}

void on_publish_callback(mosquitto * /*client*/, void *context, int /*mid*/) {
    auto *bridge = static_cast<quorvel_mqtt *>(context);
    if (bridge->in_flight > 0) {
        bridge->in_flight--;
    }
    bridge->counters.published++;
}

void on_subscribe_callback(mosquitto * /*client*/, void *context, int mid, int /*count*/, const int * /*granted*/) {
    static_cast<quorvel_mqtt *>(context)->pending_subscriptions.erase(mid);
}

void on_message_callback(mosquitto * /*client*/, void *context, const mosquitto_message *message) {
    if (message != nullptr) {
        static_cast<quorvel_mqtt *>(context)->on_inbound(*message);
    }
}

int32_t check_config(const quorvel_mqtt_config &config) {
    const bool strings_ok =
        config.host != nullptr && config.host[0] != '\0' && config.prefix != nullptr && config.node != nullptr &&
        quorvel_mqtt_detail::valid_prefix(config.prefix) && quorvel_mqtt_detail::valid_level(config.node) &&
        (config.client_id == nullptr ||
         (config.client_id[0] != '\0' && std::string_view(config.client_id).size() <= QUORVEL_MQTT_MAX_NAME)) &&
        (config.password == nullptr || config.username != nullptr);
    const bool numbers_ok = in_range(config.port, 1, 65535) && in_range(config.qos, 0, 1) &&
                            config.max_payload <= QUORVEL_MQTT_MAX_PAYLOAD_LIMIT && config.max_queue >= 1 &&
                            in_range(config.keepalive_s, 5, 65535) &&
                            in_range(config.reconnect_min_ms, 1, longest_reconnect_ms) &&
                            in_range(config.reconnect_max_ms, config.reconnect_min_ms, longest_reconnect_ms);
    return strings_ok && numbers_ok ? QUORVEL_MQTT_OK : QUORVEL_MQTT_BAD_ARGUMENT;
}

}  // namespace

// ---- The bridge's work ----------------------------------------------------

void quorvel_mqtt::on_outbound(uint32_t port, const void *data, std::size_t len) {
    const char *channel_name = quorvel_channel_name(quorvel_port_get_type(static_cast<int32_t>(port)));
    if (channel_name == nullptr) {
        counters.dropped++;
        log_line("quorvel_mqtt: dropped frame on port %u: port no longer bound to a channel", port);
        return;
    }
    if (len > max_payload) {
        counters.dropped++;
        log_line("quorvel_mqtt: dropped frame on port %u: %zu bytes, above the maximum of %zu", port, len, max_payload);
        return;
    }
    if (queued() >= max_queue) {
        counters.dropped++;
        log_line("quorvel_mqtt: dropped frame on port %u: outbound queue full (%zu frames)", port, max_queue);
        return;
    }
    try {
        std::string topic = prefix + '/' + node + '/' + channel_name + '/' + std::to_string(port);
        if (connected && waiting.empty() && in_flight < QUORVEL_MQTT_MAX_IN_FLIGHT) {
            publish_now(topic, data, len);
            return;
        }
        const auto *bytes = static_cast<const unsigned char *>(data);
        waiting.push_back(outbound_frame{std::move(topic), std::vector<unsigned char>(bytes, bytes + len)});
    } catch (const std::bad_alloc &) {
        counters.dropped++;
        log_line("quorvel_mqtt: dropped frame on port %u: out of memory", port);
    }
}

bool quorvel_mqtt::publish_now(const std::string &topic, const void *data, std::size_t len) {
    // Counted before the call: a QoS 0 frame written at once reports its
    // on_publish from inside mosquitto_publish().
    in_flight++;
    const int result = mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(len), data, qos, false);
    if (result == MOSQ_ERR_SUCCESS) {
        return true;
    }
    // A QoS 1 frame that reached libmosquitto's queue stays there whatever
    // the socket did, and is resent after the reconnect; only the checks
    // made before queueing mean it was not taken.
    const bool taken = qos == 1 && (result == MOSQ_ERR_NO_CONN || result == MOSQ_ERR_CONN_LOST ||
                                    result == MOSQ_ERR_ERRNO || result == MOSQ_ERR_PROTOCOL);
    if (taken) {
        return true;
    }
    if (in_flight > 0) {
        in_flight--;
    }
    counters.dropped++;
    log_line("quorvel_mqtt: dropped frame on '%s': %s", escape_for_log(topic, logged_topic_bytes).c_str(),
             mosquitto_strerror(result));
    return false;
}

void quorvel_mqtt::publish_waiting() {
    while (connected && !waiting.empty() && in_flight < QUORVEL_MQTT_MAX_IN_FLIGHT) {
        const outbound_frame &frame = waiting.front();
        publish_now(frame.topic, frame.payload.data(), frame.payload.size());
        waiting.pop_front();
    }
}

void quorvel_mqtt::on_inbound(const mosquitto_message &message) {
    const std::string_view topic = message.topic != nullptr ? std::string_view(message.topic) : std::string_view();
    const quorvel_mqtt_detail::parsed_topic parsed = parse_topic(topic, prefix, node);
    const char *reason = nullptr;
    uint64_t *reason_counter = nullptr;
    switch (parsed.verdict) {
        case topic_verdict::own_node:
            counters.skipped_own++;
            return;
        case topic_verdict::bad_topic:
            reason = "topic is not <prefix>/<node>/<channel>/<port>";
            reason_counter = &counters.refused_topic;
            break;
        case topic_verdict::bad_channel:
            reason = "unknown channel name";
            reason_counter = &counters.refused_channel;
            break;
        case topic_verdict::bad_port:
            reason = "port id is not a decimal 0 to 63";
            reason_counter = &counters.refused_port;
            break;
        case topic_verdict::accepted:
            break;
    }
    const std::size_t len = message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0;
    if (reason == nullptr && len > max_payload) {
        reason = "payload above the maximum";
        reason_counter = &counters.refused_payload;
    }
    if (reason != nullptr) {
        (*reason_counter)++;
        counters.refused++;
        log_line("quorvel_mqtt: refused '%s' (%zu bytes): %s", escape_for_log(topic, logged_topic_bytes).c_str(), len,
                 reason);
        return;
    }
    const int32_t code =
        deliver(deliver_context, parsed.channel, parsed.port, len > 0 ? message.payload : nullptr, len);
    if (code == 0) {
        counters.received++;
        return;
    }
    counters.refused_deliver++;
    counters.refused++;
    log_line("quorvel_mqtt: refused '%s' (%zu bytes): send returned %d (%s)",
             escape_for_log(topic, logged_topic_bytes).c_str(), len, static_cast<int>(code), send_code_text(code));
}

bool quorvel_mqtt::subscribe_one(const std::string &filter) {
    int mid = 0;
    const int result = mosquitto_subscribe(client, &mid, filter.c_str(), qos);
    if (result != MOSQ_ERR_SUCCESS) {
        // The connection is going; the next CONNACK subscribes again.
        return false;
    }
    try {
        pending_subscriptions.insert(mid);
    } catch (const std::bad_alloc &) {
        return false;  // ready() may then report early; the subscription itself is made
    }
    return true;
}

void quorvel_mqtt::subscribe_all() {
    pending_subscriptions.clear();
    for (const std::string &filter : filters) {
        subscribe_one(filter);
    }
}

void quorvel_mqtt::schedule_reconnect(steady_clock::time_point now) {
    next_attempt = now + std::chrono::milliseconds(reconnect_delay_ms);
    reconnect_delay_ms = std::min(reconnect_delay_ms * 2, reconnect_max_ms);
}

void quorvel_mqtt::connection_lost(int reason) {
    const bool was_connected = connected;
    connected = false;
    socket_open = false;
    pending_subscriptions.clear();
    // libmosquitto discards QoS 0 packets it had not written yet, without an
    // on_publish; QoS 1 frames it keeps and resends.
    if (qos == 0 && in_flight > 0) {
        counters.dropped += in_flight;
        log_line("quorvel_mqtt: dropped %llu QoS 0 frames with the lost connection",
                 static_cast<unsigned long long>(in_flight));
        in_flight = 0;
    }
    if (was_connected && reason != MOSQ_ERR_SUCCESS) {  // success: our own disconnect
        log_line("quorvel_mqtt: connection to %s:%d lost (%s); reconnecting", host.c_str(),
                 static_cast<int>(broker_port), mosquitto_strerror(reason));
    }
}

void quorvel_mqtt::attempt_connect(steady_clock::time_point now) {
    int result = 0;
    if (!connect_started) {
        connect_started = true;
        result = mosquitto_connect_async(client, host.c_str(), broker_port, keepalive_s);
    } else {
        result = mosquitto_reconnect_async(client);
    }
    if (result == MOSQ_ERR_SUCCESS) {
        socket_open = true;
    }
    // Due again after the backoff if this attempt fails; a CONNACK resets
    // the delay.
    schedule_reconnect(now);
}

// ---- The C API -------------------------------------------------------------

extern "C" {

void quorvel_mqtt_config_init(quorvel_mqtt_config *config) {
    if (config == nullptr) {
        return;
    }
    *config = quorvel_mqtt_config{};
    config->port = default_broker_port;
    config->qos = 1;
    config->max_payload = QUORVEL_MQTT_DEFAULT_MAX_PAYLOAD;
    config->max_queue = QUORVEL_MQTT_DEFAULT_MAX_QUEUE;
    config->keepalive_s = default_keepalive_s;
    config->reconnect_min_ms = default_reconnect_min_ms;
    config->reconnect_max_ms = default_reconnect_max_ms;
}

int32_t quorvel_mqtt_create(const quorvel_mqtt_config *config, quorvel_mqtt **out) {
    if (out == nullptr) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    *out = nullptr;
    if (config == nullptr || check_config(*config) != QUORVEL_MQTT_OK) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    quorvel_mqtt *bridge = new (std::nothrow) quorvel_mqtt;
    if (bridge == nullptr) {
        return QUORVEL_MQTT_NO_MEMORY;
    }
    try {
        bridge->host = config->host;
        bridge->prefix = config->prefix;
        bridge->node = config->node;
        bridge->client_id = config->client_id != nullptr ? std::string(config->client_id) : "quorvel-" + bridge->node;
        if (config->username != nullptr) {
            bridge->has_login = true;
            bridge->username = config->username;
            bridge->password = config->password != nullptr ? config->password : "";
        }
    } catch (const std::bad_alloc &) {
        delete bridge;
        return QUORVEL_MQTT_NO_MEMORY;
    }
    if (!valid_utf8(bridge->prefix) || !valid_utf8(bridge->node) || !valid_utf8(bridge->client_id)) {
        delete bridge;
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    bridge->broker_port = config->port;
    bridge->qos = config->qos;
    bridge->clean_session = config->clean_session != 0;
    bridge->max_payload = config->max_payload;
    bridge->max_queue = config->max_queue;
    bridge->keepalive_s = config->keepalive_s;
    bridge->reconnect_min_ms = config->reconnect_min_ms;
    bridge->reconnect_max_ms = config->reconnect_max_ms;
    bridge->reconnect_delay_ms = config->reconnect_min_ms;
    if (config->deliver != nullptr) {
        bridge->deliver = config->deliver;
    }
    bridge->deliver_context = config->deliver_context;
    bridge->log = config->log;
    bridge->log_context = config->log_context;

    mosquitto_lib_init();
    bridge->client = mosquitto_new(bridge->client_id.c_str(), bridge->clean_session, bridge);
    if (bridge->client == nullptr) {
        mosquitto_lib_cleanup();
        delete bridge;
        return QUORVEL_MQTT_LIBRARY_ERROR;
    }
    mosquitto_int_option(bridge->client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (bridge->has_login && mosquitto_username_pw_set(bridge->client, bridge->username.c_str(),
                                                       bridge->password.c_str()) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(bridge->client);
        mosquitto_lib_cleanup();
        delete bridge;
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    mosquitto_connect_callback_set(bridge->client, on_connect_callback);
    mosquitto_disconnect_callback_set(bridge->client, on_disconnect_callback);
    mosquitto_publish_callback_set(bridge->client, on_publish_callback);
    mosquitto_subscribe_callback_set(bridge->client, on_subscribe_callback);
    mosquitto_message_callback_set(bridge->client, on_message_callback);
    bridge->attempt_connect(steady_clock::now());
    *out = bridge;
    return QUORVEL_MQTT_OK;
}

void quorvel_mqtt_destroy(quorvel_mqtt *bridge) {
    if (bridge == nullptr) {
        return;
    }
    for (const int32_t port : bridge->ports) {
        const auto index = static_cast<std::size_t>(port);
        if (port_owner[index] == bridge) {
            quorvel_port_remove_handler(port, bridge_port_handler);
            port_owner[index] = nullptr;
        }
    }
    if (bridge->socket_open) {
        mosquitto_disconnect(bridge->client);
    }
    mosquitto_destroy(bridge->client);
    mosquitto_lib_cleanup();
    delete bridge;
}

int32_t quorvel_mqtt_publish_port(quorvel_mqtt *bridge, int32_t port) {
    if (bridge == nullptr) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    if (port < 0 || port >= QUORVEL_MAX_PORTS || quorvel_channel_name(quorvel_port_get_type(port)) == nullptr) {
        return QUORVEL_MQTT_BAD_PORT;
    }
    try {
        bridge->ports.reserve(bridge->ports.size() + 1);
    } catch (const std::bad_alloc &) {
        return QUORVEL_MQTT_NO_MEMORY;
    }
    switch (quorvel_port_add_handler(port, bridge_port_handler)) {
        case QUORVEL_ADD_OK:
            break;
        case QUORVEL_ADD_BAD_PORT:
            return QUORVEL_MQTT_BAD_PORT;
        default:  // full, or a bridge's handler is already there
            return QUORVEL_MQTT_PORT_TAKEN;
    }
    // An entry left by a bridge whose handler went with quorvel_reset() is
    // simply taken over.
    port_owner[static_cast<std::size_t>(port)] = bridge;
    if (std::find(bridge->ports.begin(), bridge->ports.end(), port) == bridge->ports.end()) {
        bridge->ports.push_back(port);
    }
    return QUORVEL_MQTT_OK;
}

namespace {

int32_t add_filter(quorvel_mqtt *bridge, std::string filter) {
    if (bridge->filters.size() >= QUORVEL_MQTT_MAX_SUBSCRIPTIONS) {
        return QUORVEL_MQTT_FULL;
    }
    try {
        bridge->filters.push_back(std::move(filter));
    } catch (const std::bad_alloc &) {
        return QUORVEL_MQTT_NO_MEMORY;
    }
    if (bridge->connected) {
        bridge->subscribe_one(bridge->filters.back());
    }
    return QUORVEL_MQTT_OK;
}

}  // namespace

int32_t quorvel_mqtt_subscribe_node(quorvel_mqtt *bridge, const char *node) {
    if (bridge == nullptr || node == nullptr || !quorvel_mqtt_detail::valid_level(node)) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    try {
        std::string filter = bridge->prefix + '/' + node + "/+/+";
        if (!valid_utf8(filter)) {
            return QUORVEL_MQTT_BAD_ARGUMENT;
        }
        return add_filter(bridge, std::move(filter));
    } catch (const std::bad_alloc &) {
        return QUORVEL_MQTT_NO_MEMORY;
    }
}

int32_t quorvel_mqtt_subscribe_filter(quorvel_mqtt *bridge, const char *filter) {
    if (bridge == nullptr || filter == nullptr || filter[0] == '\0' ||
        std::string_view(filter).size() > QUORVEL_MQTT_MAX_NAME ||
        mosquitto_sub_topic_check(filter) != MOSQ_ERR_SUCCESS) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    try {
        std::string text(filter);
        if (!valid_utf8(text)) {
            return QUORVEL_MQTT_BAD_ARGUMENT;
        }
        return add_filter(bridge, std::move(text));
    } catch (const std::bad_alloc &) {
        return QUORVEL_MQTT_NO_MEMORY;
    }
}

int32_t quorvel_mqtt_poll(quorvel_mqtt *bridge, int32_t timeout_ms) {
    if (bridge == nullptr || !in_range(timeout_ms, 0, longest_poll_ms)) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    auto now = steady_clock::now();
    if (!bridge->socket_open && now >= bridge->next_attempt) {
        bridge->attempt_connect(now);
    }
    if (!bridge->socket_open) {
        // Nothing to wait on but the next attempt.
        const auto until_attempt =
            std::chrono::duration_cast<std::chrono::milliseconds>(bridge->next_attempt - now).count();
        const auto wait_ms = std::max<int64_t>(0, std::min<int64_t>(timeout_ms, until_attempt));
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        return QUORVEL_MQTT_OK;
    }
    bridge->publish_waiting();
    const int result = mosquitto_loop(bridge->client, timeout_ms, 1);
    if (result != MOSQ_ERR_SUCCESS) {
        bridge->connection_lost(result);
        return QUORVEL_MQTT_OK;
    }
    bridge->publish_waiting();
    return QUORVEL_MQTT_OK;
}

int32_t quorvel_mqtt_flush(quorvel_mqtt *bridge, int32_t timeout_ms) {
    if (bridge == nullptr || !in_range(timeout_ms, 0, longest_flush_ms)) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (bridge->queued() > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            return QUORVEL_MQTT_TIMEOUT;
        }
        quorvel_mqtt_poll(bridge, static_cast<int32_t>(std::min<int64_t>(left, flush_slice_ms)));
    }
    return QUORVEL_MQTT_OK;
}

int32_t quorvel_mqtt_ready(const quorvel_mqtt *bridge) {
    return bridge != nullptr && bridge->connected && bridge->pending_subscriptions.empty() ? 1 : 0;
}

int32_t quorvel_mqtt_get_counters(const quorvel_mqtt *bridge, quorvel_mqtt_counters *counters) {
    if (bridge == nullptr || counters == nullptr) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    *counters = bridge->counters;
    counters->queued = bridge->queued();
    return QUORVEL_MQTT_OK;
}

int32_t quorvel_mqtt_deliver_send(void * /*context*/, int32_t channel, uint32_t port, const void *data, size_t len) {
    return quorvel::send_on_channel(channel, port, data, len);
}

int32_t quorvel_mqtt_deliver_hook(void * /*context*/, int32_t channel, uint32_t port, const void *data, size_t len) {
    switch (channel) {
        case QUORVEL_CHANNEL_SENSOR:
            quorvel_on_recv_sensor(port, data, len);
            return 0;
        case QUORVEL_CHANNEL_STATUS:
            quorvel_on_recv_status(port, data, len);
            return 0;
        case QUORVEL_CHANNEL_CONTROL:
            quorvel_on_recv_control(port, data, len);
            return 0;
        default:
            return QUORVEL_SEND_WRONG_CHANNEL;
    }
}

}  // extern "C"

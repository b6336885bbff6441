// SPDX-License-Identifier: MIT
// The MQTT bridge: libmosquitto driven from the application's own loop
// (poll() and libmosquitto's read, write and keepalive steps inside
// quorvel_mqtt_poll(); never a thread of its own).
//
// Two connections. The session connection subscribes and receives; it
// runs in libmosquitto's "threaded" mode, in which every packet it sends
// waits in its queue until the bridge writes it, so that the PUBACK of an
// inbound QoS 1 frame can be held back until the outbound frames its
// delivery produced are acknowledged on the publishing connection. One
// connection for both would hold those outbound frames behind the same
// queue, and put their PUBACKs behind the inbound stream.
#include "quorvel_mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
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

constexpr int32_t longest_reconnect_ms = 600000;
constexpr int32_t longest_poll_ms = 60000;
constexpr int32_t longest_flush_ms = 600000;
constexpr int32_t flush_slice_ms = 20;
constexpr std::size_t logged_topic_bytes = 120;
constexpr std::size_t max_password_bytes = 65535;
// Inbound packets read in one round at most, so that a flood cannot keep
// poll() from returning to the application.
constexpr int read_budget = 256;

struct outbound_frame {
    std::string topic;
    std::vector<unsigned char> payload;
    bool from_inbound;  // produced by an inbound delivery: its PUBACK waits for it
};

// mosquitto_lib_init() for as long as the bridge lives (libmosquitto
// counts the calls).
struct library_use {
    library_use() {
        mosquitto_lib_init();
    }
    library_use(const library_use &) = delete;
    library_use &operator=(const library_use &) = delete;
    ~library_use() {
        mosquitto_lib_cleanup();
    }
};

struct client_deleter {
    void operator()(mosquitto *client) const {
        mosquitto_destroy(client);
    }
};
using client_ptr = std::unique_ptr<mosquitto, client_deleter>;

enum class link_role { session, publisher };

}  // namespace

struct quorvel_mqtt;

// One connection to the broker and its attempts.
struct mqtt_link {
    quorvel_mqtt *bridge = nullptr;
    link_role role = link_role::session;
    client_ptr client;
    std::string client_id;
    bool connect_started = false;  // mosquitto_connect_async() was called once
    bool socket_open = false;      // a connection is up or being made
    bool connected = false;        // CONNACK accepted, not lost since
    int32_t reconnect_delay_ms = 0;
    int32_t delay_before_connect = 0;  // the backoff a short-lived connection goes back to
    uint32_t short_sessions = 0;       // connections in a row closed within the takeover window
    steady_clock::time_point next_attempt{};
    steady_clock::time_point connected_at{};
    // The current attempt counts as unreachable when no CONNACK has come by
    // then (a silent host, or a TLS connect that libmosquitto never sees
    // fail).
    steady_clock::time_point answer_deadline{};
    // Set by a refusing CONNACK, used when the connection then closes.
    int32_t refusal = QUORVEL_MQTT_OK;
    // libmosquitto tells why a TLS handshake failed only in its log, which
    // the bridge reads only while an attempt is under way.
    std::string tls_detail;
    // errno as the last connect call left it (see attempt_connect()).
    int connect_errno = 0;
    bool tls_hostname_failed = false;

    // Named in the log lines of the publishing connection only, so that the
    // session connection's lines read as they always have.
    const char *label() const {
        return role == link_role::publisher ? " (publishing connection)" : "";
    }
    int socket() const {
        return mosquitto_socket(client.get());
    }
};

struct quorvel_mqtt {
    library_use library;
    // The configuration as given, its strings pointing into the copies
    // below.
    quorvel_mqtt_config settings{};
    std::string host;
    std::string prefix;
    std::string node;
    std::string username;
    std::string password;
    std::string cafile;  // empty: plain TCP
    std::string certfile;
    std::string keyfile;
    quorvel_mqtt_deliver_fn inbound_delivery = quorvel_mqtt_deliver_send;

    mqtt_link session;
    mqtt_link publisher;
    bool failed = false;  // a permanent failure: no more attempts
    int32_t last_error = QUORVEL_MQTT_OK;
    bool takeover_logged = false;

    // Frames accepted while the publishing connection is down, or beyond
    // the in-flight window, in order; handed to libmosquitto as
    // acknowledgements come in and after the next CONNACK (once
    // libmosquitto has resent its own).
    std::deque<outbound_frame> waiting;
    // Frames handed to libmosquitto and not yet acknowledged (QoS 1) or
    // written (QoS 0). libmosquitto keeps QoS 1 frames across reconnects and
    // resends them itself.
    uint64_t in_flight = 0;
    // Frames produced by inbound deliveries and not yet acknowledged: in
    // the waiting queue, and (their message ids) handed to libmosquitto.
    uint64_t from_inbound_waiting = 0;
    std::unordered_set<int> from_inbound_mids;
    // Inbound QoS 1 frames read on the current session connection whose
    // PUBACK may still be in libmosquitto's queue.
    uint64_t acks_held = 0;
    bool delivering = false;  // inside the inbound delivery function

    std::vector<std::string> filters;
    std::vector<std::string> dropped_filters;       // sent as UNSUBSCRIBE on every connect
    std::unordered_set<int> pending_subscriptions;  // SUBSCRIBE and UNSUBSCRIBE mids not yet acknowledged
    std::vector<int32_t> ports;

    quorvel_mqtt_counters counters{};

    quorvel_mqtt() = default;
    quorvel_mqtt(const quorvel_mqtt &) = delete;
    quorvel_mqtt &operator=(const quorvel_mqtt &) = delete;
    ~quorvel_mqtt();

    // snprintf's format rules; the text of outside input goes through
    // escape_for_log() first.
    template <typename... Arguments>
    void log_line(const char *format, Arguments... values) const {
        if (settings.log == nullptr) {
            return;
        }
        std::array<char, 512> line{};
        // A longer line is cut; the result needs no other check.
        static_cast<void>(std::snprintf(line.data(), line.size(), format, values...));
        settings.log(settings.log_context, line.data());
    }
    int32_t set_up(const quorvel_mqtt_config &config);
    int32_t set_up_link(mqtt_link &link, link_role role, std::string client_id, bool clean_session);
    void on_outbound(uint32_t port, const void *data, std::size_t len);
    void on_inbound(const mosquitto_message &message);
    void on_published(int mid);
    void on_connected(mqtt_link &link);
    void publish_waiting();
    void publish_now(const std::string &topic, const void *data, std::size_t len, bool from_inbound);
    void subscribe_all();
    bool subscribe_one(const std::string &filter);
    bool unsubscribe_one(const std::string &filter);
    bool subscribed(std::string_view topic) const;
    void attempt_connect(mqtt_link &link, steady_clock::time_point now);
    void attempt_failed(mqtt_link &link, int32_t code, const std::string &detail);
    void connection_ended(mqtt_link &link, int reason, int error_number);
    void session_ended_early(mqtt_link &link, steady_clock::time_point now);
    int32_t cause_before_answer(const mqtt_link &link, int reason, int error_number, std::string &detail) const;
    void check_answer(mqtt_link &link, steady_clock::time_point now);
    void schedule_reconnect(mqtt_link &link, steady_clock::time_point now) const;
    int32_t poll_once(int32_t timeout_ms);
    void start_due(steady_clock::time_point now);
    nfds_t watch(std::array<mqtt_link *, 2> &links, std::array<pollfd, 2> &fds, steady_clock::time_point &wait_until);
    void service(mqtt_link &link, short revents);
    void read_ready(mqtt_link &link, short revents);
    bool hung_up_before_answer(mqtt_link &link, short revents);
    void read_inbound();
    bool may_read_inbound() const;
    bool may_write_session() const;
    bool needs_publisher() const {
        return !ports.empty();
    }
    bool connected() const {
        return session.connected && (!needs_publisher() || publisher.connected);
    }
    int32_t state() const;
    // A broker that has not answered within its keepalive (at most
    // QUORVEL_MQTT_ANSWER_WAIT_MS) would be dropped for silence once
    // connected too.
    int32_t answer_wait_ms() const {
        return std::min<int32_t>(QUORVEL_MQTT_ANSWER_WAIT_MS, settings.keepalive_s * 1000);
    }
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

// Overwritten before the memory goes back, so that a later dump of the
// process's heap does not show it.
void wipe(std::string &secret) {
    volatile char *bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) {
        bytes[i] = '\0';
    }
}

// The CONNACK codes of MQTT 3.1.1 as the bridge's causes.
int32_t connack_cause(int result) {
    switch (result) {
        case CONNACK_REFUSED_SERVER_UNAVAILABLE:
            return QUORVEL_MQTT_CONNECTION_REFUSED;
        case CONNACK_REFUSED_BAD_USERNAME_PASSWORD:
        case CONNACK_REFUSED_NOT_AUTHORIZED:
            return QUORVEL_MQTT_NOT_AUTHORISED;
        default:  // protocol version, identifier rejected
            return QUORVEL_MQTT_REJECTED;
    }
}

bool permanent(int32_t code) {
    return code == QUORVEL_MQTT_BAD_CERTIFICATE || code == QUORVEL_MQTT_HOSTNAME_MISMATCH ||
           code == QUORVEL_MQTT_NOT_AUTHORISED || code == QUORVEL_MQTT_REJECTED;
}

mqtt_link &link_of(void *context) {
    return *static_cast<mqtt_link *>(context);
}

void on_log_callback(mosquitto * /*client*/, void *context, int level, const char *text) {
    if (level != MOSQ_LOG_ERR || text == nullptr) {
        return;
    }
    mqtt_link &link = link_of(context);
    const std::string_view line(text);
    if (line.find("host name verification failed") != std::string_view::npos) {
        link.tls_hostname_failed = true;
    }
    if (line.find("OpenSSL Error") != std::string_view::npos && link.tls_detail.empty()) {
        // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed": the last part says it.
        const std::size_t colon = line.rfind(':');
        try {
            link.tls_detail = std::string(colon == std::string_view::npos ? line : line.substr(colon + 1));
        } catch (const std::bad_alloc &) {
            // The cause is then told without the detail.
        }
    }
}

// An encrypted key would make OpenSSL ask for its passphrase on the
// terminal, from inside the application's loop: answer "none" instead, so
// that the handshake fails and says so.
int no_key_passphrase(char * /*buffer*/, int /*size*/, int /*rwflag*/, void * /*userdata*/) {
    return 0;
}

void on_connect_callback(mosquitto *client, void *context, int result) {
    mqtt_link &link = link_of(context);
    if (result != 0) {
        link.refusal = connack_cause(result);
        return;
    }
    // Not needed again until the next attempt; libmosquitto formats every
    // line for a log callback, publications included.
    mosquitto_log_callback_set(client, nullptr);
    link.bridge->on_connected(link);
}

void on_disconnect_callback(mosquitto * /*client*/, void *context, int reason) {
    mqtt_link &link = link_of(context);
    link.bridge->connection_ended(link, reason, errno);
}

void on_publish_callback(mosquitto * /*client*/, void *context, int mid) {
    link_of(context).bridge->on_published(mid);
}

void on_subscribe_callback(mosquitto * /*client*/, void *context, int mid, int /*count*/, const int * /*granted*/) {
    link_of(context).bridge->pending_subscriptions.erase(mid);
}

void on_unsubscribe_callback(mosquitto * /*client*/, void *context, int mid) {
    link_of(context).bridge->pending_subscriptions.erase(mid);
}

void on_message_callback(mosquitto * /*client*/, void *context, const mosquitto_message *message) {
    if (message != nullptr) {
        link_of(context).bridge->on_inbound(*message);
    }
}

bool valid_utf8(const char *text) {
    return mosquitto_validate_utf8(text, static_cast<int>(std::strlen(text))) == MOSQ_ERR_SUCCESS;
}

// A name of 1 to QUORVEL_MQTT_MAX_NAME bytes of valid UTF-8.
bool valid_name(const char *text) {
    return text[0] != '\0' && std::string_view(text).size() <= QUORVEL_MQTT_MAX_NAME && valid_utf8(text);
}

bool valid_file(const char *path) {
    return path == nullptr || path[0] != '\0';
}

// The rules of quorvel_mqtt_config's numbers; the field's name, or null.
const char *numbers_error(const quorvel_mqtt_config &config) {
    if (!in_range(config.port, 1, 65535)) {
        return "port";
    }
    if (!in_range(config.qos, 0, 1)) {
        return "qos";
    }
    if (config.max_payload > QUORVEL_MQTT_MAX_PAYLOAD_LIMIT) {
        return "max_payload";
    }
    if (config.max_queue < 1) {
        return "max_queue";
    }
    if (!in_range(config.keepalive_s, 5, 65535)) {
        return "keepalive_s";
    }
    if (!in_range(config.reconnect_min_ms, 1, longest_reconnect_ms)) {
        return "reconnect_min_ms";
    }
    if (!in_range(config.reconnect_max_ms, config.reconnect_min_ms, longest_reconnect_ms)) {
        return "reconnect_max_ms";
    }
    return nullptr;
}

// A subscription filter as the bridge takes it.
bool valid_filter(const char *filter) {
    return filter != nullptr && valid_name(filter) && mosquitto_sub_topic_check(filter) == MOSQ_ERR_SUCCESS;
}

// The rules of quorvel_mqtt_config, one line each; the field's name, or null.
const char *config_error(const quorvel_mqtt_config &config) {
    if (config.host == nullptr || config.host[0] == '\0') {
        return "host";
    }
    if (config.prefix == nullptr || !quorvel_mqtt_detail::valid_prefix(config.prefix) || !valid_utf8(config.prefix)) {
        return "prefix";
    }
    if (config.node == nullptr || !quorvel_mqtt_detail::valid_level(config.node) || !valid_utf8(config.node)) {
        return "node";
    }
    if (config.client_id != nullptr && !valid_name(config.client_id)) {
        return "client_id";
    }
    if (config.username != nullptr && !valid_name(config.username)) {
        return "username";
    }
    // MQTT carries at most 65535 bytes of password, and only after a name.
    if (config.password != nullptr &&
        (config.username == nullptr || std::string_view(config.password).size() > max_password_bytes)) {
        return "password";
    }
    if (!valid_file(config.cafile)) {
        return "cafile";
    }
    // A client certificate goes with its key, and only over TLS.
    if (!valid_file(config.certfile) ||
        (config.certfile != nullptr && (config.keyfile == nullptr || config.cafile == nullptr))) {
        return "certfile";
    }
    if (!valid_file(config.keyfile) || (config.keyfile != nullptr && config.certfile == nullptr)) {
        return "keyfile";
    }
    return numbers_error(config);
}

}  // namespace

// ---- Setting up ----------------------------------------------------------

quorvel_mqtt::~quorvel_mqtt() {
    wipe(password);
}

int32_t quorvel_mqtt::set_up(const quorvel_mqtt_config &config) {
    settings = config;
    try {
        host = config.host;
        prefix = config.prefix;
        node = config.node;
        if (config.username != nullptr) {
            username = config.username;
            password = config.password != nullptr ? config.password : "";
        }
        cafile = config.cafile != nullptr ? config.cafile : "";
        certfile = config.certfile != nullptr ? config.certfile : "";
        keyfile = config.keyfile != nullptr ? config.keyfile : "";
        const std::string client_id = config.client_id != nullptr ? std::string(config.client_id) : "quorvel-" + node;
        if (!valid_utf8(client_id)) {  // the default one, made of a checked node name
            return QUORVEL_MQTT_BAD_ARGUMENT;
        }
        // The copy's strings are the bridge's own from here on.
        settings.host = host.c_str();
        settings.prefix = prefix.c_str();
        settings.node = node.c_str();
        settings.client_id = nullptr;
        settings.username = config.username != nullptr ? username.c_str() : nullptr;
        settings.password = config.password != nullptr ? password.c_str() : nullptr;
        if (config.inbound_delivery != nullptr) {
            inbound_delivery = config.inbound_delivery;
        }
        // The session keeps what the application asked for; the publishing
        // connection needs none (libmosquitto itself resends its frames).
        const int32_t result = set_up_link(session, link_role::session, client_id, config.clean_session != 0);
        if (result != QUORVEL_MQTT_OK) {
            return result;
        }
        return set_up_link(publisher, link_role::publisher, client_id + "-out", true);
    } catch (const std::bad_alloc &) {
        return QUORVEL_MQTT_NO_MEMORY;
    }
}

int32_t quorvel_mqtt::set_up_link(mqtt_link &link, link_role role, std::string client_id, bool clean_session) {
    link.bridge = this;
    link.role = role;
    link.client_id = std::move(client_id);
    link.reconnect_delay_ms = settings.reconnect_min_ms;
    link.delay_before_connect = settings.reconnect_min_ms;
    link.client.reset(mosquitto_new(link.client_id.c_str(), clean_session, &link));
    mosquitto *client = link.client.get();
    if (client == nullptr) {
        return QUORVEL_MQTT_LIBRARY_ERROR;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Small packets (PUBACKs above all) go at once: Nagle's algorithm would
    // hold each behind the broker's delayed ACK, tens of milliseconds.
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    if (role == link_role::session) {
        // Every packet waits in libmosquitto's queue until the bridge writes
        // it: the held PUBACKs. (libmosquitto's "threaded" mode, without a
        // thread: it only stops writing on its own.)
        mosquitto_threaded_set(client, true);
    }
    // No login set: the CONNECT carries no user name (not an empty one).
    bool accepted = settings.username == nullptr ||
                    mosquitto_username_pw_set(client, username.c_str(), settings.password) == MOSQ_ERR_SUCCESS;
    if (accepted && !cafile.empty()) {
        // Peer verification and the host name check on, whatever
        // libmosquitto's defaults become.
        accepted =
            mosquitto_tls_set(client, cafile.c_str(), nullptr, certfile.empty() ? nullptr : certfile.c_str(),
                              keyfile.empty() ? nullptr : keyfile.c_str(), no_key_passphrase) == MOSQ_ERR_SUCCESS &&
            mosquitto_tls_opts_set(client, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr) == MOSQ_ERR_SUCCESS &&
            mosquitto_tls_insecure_set(client, false) == MOSQ_ERR_SUCCESS;
    }
    if (!accepted) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    mosquitto_connect_callback_set(client, on_connect_callback);
    mosquitto_disconnect_callback_set(client, on_disconnect_callback);
    if (role == link_role::publisher) {
        mosquitto_publish_callback_set(client, on_publish_callback);
    } else {
        mosquitto_subscribe_callback_set(client, on_subscribe_callback);
        mosquitto_unsubscribe_callback_set(client, on_unsubscribe_callback);
        mosquitto_message_callback_set(client, on_message_callback);
    }
    return QUORVEL_MQTT_OK;
}

// ---- Outbound ----------------------------------------------------------------

void quorvel_mqtt::on_outbound(uint32_t port, const void *data, std::size_t len) {
    const char *channel_name = quorvel_channel_name(quorvel_port_get_type(static_cast<int32_t>(port)));
    if (channel_name == nullptr) {
        counters.dropped++;
        log_line("quorvel_mqtt: dropped frame on port %u: port no longer bound to a channel", port);
        return;
    }
    if (len > settings.max_payload) {
        counters.dropped++;
        log_line("quorvel_mqtt: dropped frame on port %u: %zu bytes, above the maximum of %zu", port, len,
                 settings.max_payload);
        return;
    }
    // A frame of an inbound delivery was taken from the broker: it is kept,
    // and no more are read while the queue is full. Only the application's
    // own frames meet the limit here.
    const bool from_inbound = delivering && settings.qos == 1;
    if (!delivering && queued() >= settings.max_queue) {
        counters.dropped++;
        log_line("quorvel_mqtt: dropped frame on port %u: outbound queue full (%zu frames)", port, settings.max_queue);
        return;
    }
    try {
        std::string topic = prefix + '/' + node + '/' + channel_name + '/' + std::to_string(port);
        if (publisher.connected && waiting.empty() && in_flight < QUORVEL_MQTT_MAX_IN_FLIGHT) {
            publish_now(topic, data, len, from_inbound);
        } else {
            const auto *bytes = static_cast<const unsigned char *>(data);
            waiting.push_back(
                outbound_frame{std::move(topic), std::vector<unsigned char>(bytes, bytes + len), from_inbound});
            from_inbound_waiting += from_inbound ? 1 : 0;
        }
        counters.queued_most = std::max<uint64_t>(counters.queued_most, queued());
    } catch (const std::bad_alloc &) {
        counters.dropped++;
        log_line("quorvel_mqtt: dropped frame on port %u: out of memory", port);
    }
}

void quorvel_mqtt::publish_now(const std::string &topic, const void *data, std::size_t len, bool from_inbound) {
    // Counted before the call: a QoS 0 frame written at once reports its
    // on_publish from inside mosquitto_publish().
    in_flight++;
    int mid = 0;
    const int result = mosquitto_publish(publisher.client.get(), &mid, topic.c_str(), static_cast<int>(len), data,
                                         settings.qos, false);
    // A QoS 1 frame that reached libmosquitto's queue stays there whatever
    // the socket did, and is resent after the reconnect; only the checks
    // made before queueing mean it was not taken.
    const bool taken = result == MOSQ_ERR_SUCCESS ||
                       (settings.qos == 1 && (result == MOSQ_ERR_NO_CONN || result == MOSQ_ERR_CONN_LOST ||
                                              result == MOSQ_ERR_ERRNO || result == MOSQ_ERR_PROTOCOL));
    if (taken) {
        if (from_inbound) {
            try {
                from_inbound_mids.insert(mid);
            } catch (const std::bad_alloc &) {
                // Its inbound PUBACK may then leave before its own: the frame
                // is still sent, only the hold is lost.
            }
        }
        return;
    }
    if (in_flight > 0) {
        in_flight--;
    }
    counters.dropped++;
    log_line("quorvel_mqtt: dropped frame on '%s': %s", escape_for_log(topic, logged_topic_bytes).c_str(),
             mosquitto_strerror(result));
}

void quorvel_mqtt::publish_waiting() {
    while (publisher.connected && !waiting.empty() && in_flight < QUORVEL_MQTT_MAX_IN_FLIGHT) {
        const outbound_frame &frame = waiting.front();
        if (frame.from_inbound) {
            from_inbound_waiting--;
        }
        publish_now(frame.topic, frame.payload.data(), frame.payload.size(), frame.from_inbound);
        waiting.pop_front();
    }
}

void quorvel_mqtt::on_published(int mid) {
    if (in_flight > 0) {
        in_flight--;
    }
    counters.published++;
    from_inbound_mids.erase(mid);
}

// ---- Inbound -----------------------------------------------------------------

bool quorvel_mqtt::subscribed(std::string_view topic) const {
    const std::string text(topic);
    return std::any_of(filters.begin(), filters.end(), [&](const std::string &filter) {
        bool matches = false;
        return mosquitto_topic_matches_sub(filter.c_str(), text.c_str(), &matches) == MOSQ_ERR_SUCCESS && matches;
    });
}

void quorvel_mqtt::on_inbound(const mosquitto_message &message) {
    if (message.qos > 0) {
        acks_held++;  // libmosquitto has queued its PUBACK
    }
    const std::string_view topic = message.topic != nullptr ? std::string_view(message.topic) : std::string_view();
    const char *reason = nullptr;
    uint64_t *reason_counter = nullptr;
    quorvel_mqtt_detail::parsed_topic parsed;
    bool is_subscribed = false;
    try {
        is_subscribed = subscribed(topic);
    } catch (const std::bad_alloc &) {
        // Refused as not subscribed: the broker cannot be asked again.
    }
    if (!is_subscribed) {
        // What an earlier run of this session subscribed, the broker still
        // sends; this run did not ask for it.
        reason = "topic matches none of the bridge's subscriptions";
        reason_counter = &counters.refused_filter;
    } else {
        parsed = parse_topic(topic, prefix, node);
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
    }
    const std::size_t len = message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0;
    if (reason == nullptr && len > settings.max_payload) {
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
    delivering = true;
    const int32_t code = inbound_delivery(settings.inbound_delivery_context, parsed.channel, parsed.port,
                                          len > 0 ? message.payload : nullptr, len);
    delivering = false;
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
    if (mosquitto_subscribe(session.client.get(), &mid, filter.c_str(), settings.qos) != MOSQ_ERR_SUCCESS) {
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

bool quorvel_mqtt::unsubscribe_one(const std::string &filter) {
    // RabbitMQ (3.10) unbinds only what the same connection subscribed: an
    // UNSUBSCRIBE alone leaves an earlier connection's subscription in the
    // session. Subscribed first, it is this connection's.
    if (!subscribe_one(filter)) {
        return false;
    }
    int mid = 0;
    if (mosquitto_unsubscribe(session.client.get(), &mid, filter.c_str()) != MOSQ_ERR_SUCCESS) {
        return false;  // sent again after the next CONNACK
    }
    try {
        pending_subscriptions.insert(mid);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void quorvel_mqtt::subscribe_all() {
    pending_subscriptions.clear();
    for (const std::string &filter : dropped_filters) {
        unsubscribe_one(filter);
    }
    for (const std::string &filter : filters) {
        subscribe_one(filter);
    }
}

// ---- Connections ---------------------------------------------------------------

void quorvel_mqtt::on_connected(mqtt_link &link) {
    link.connected = true;
    link.connected_at = steady_clock::now();
    // Kept for a connection the broker closes at once (a takeover).
    link.delay_before_connect = link.reconnect_delay_ms;
    link.reconnect_delay_ms = settings.reconnect_min_ms;
    log_line("quorvel_mqtt: connected to %s:%d as '%s'%s", host.c_str(), static_cast<int>(settings.port),
             escape_for_log(link.client_id, logged_topic_bytes).c_str(),
             link.role == link_role::publisher ? " for publishing" : "");
    if (link.role == link_role::session) {
        counters.connects++;
        acks_held = 0;  // the held PUBACKs went with the last connection
        subscribe_all();
    }
}

void quorvel_mqtt::schedule_reconnect(mqtt_link &link, steady_clock::time_point now) const {
    link.next_attempt = now + std::chrono::milliseconds(link.reconnect_delay_ms);
    link.reconnect_delay_ms = std::min(link.reconnect_delay_ms * 2, settings.reconnect_max_ms);
}

// The cause of a connection that closed before the broker's CONNACK.
int32_t quorvel_mqtt::cause_before_answer(const mqtt_link &link, int reason, int error_number,
                                          std::string &detail) const {
    if (link.refusal != QUORVEL_MQTT_OK) {
        return link.refusal;
    }
    // libmosquitto gives up on a silent broker itself after the keepalive,
    // the same wait as check_answer()'s.
    if (reason == MOSQ_ERR_KEEPALIVE) {
        detail = "no answer within " + std::to_string(answer_wait_ms()) + " ms";
        return QUORVEL_MQTT_UNREACHABLE;
    }
    // With TLS 1.3 a refused client certificate shows only after the
    // handshake, as an alert the next read meets: the loop then reports a
    // lost connection, and libmosquitto's log the TLS cause.
    if (reason == MOSQ_ERR_TLS || !link.tls_detail.empty()) {
        detail = link.tls_detail;
        if (link.tls_hostname_failed) {
            return QUORVEL_MQTT_HOSTNAME_MISMATCH;
        }
        return link.tls_detail.find("certificate verify failed") != std::string::npos ? QUORVEL_MQTT_BAD_CERTIFICATE
                                                                                      : QUORVEL_MQTT_TLS_FAILED;
    }
    if (reason == MOSQ_ERR_EAI) {
        return QUORVEL_MQTT_NAME_NOT_RESOLVED;
    }
    switch (error_number) {
        case ECONNREFUSED:
            return QUORVEL_MQTT_CONNECTION_REFUSED;
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case ETIMEDOUT:
            detail = std::strerror(error_number);
            return QUORVEL_MQTT_UNREACHABLE;
        default:
            if (error_number != 0 && error_number != EAGAIN && reason != MOSQ_ERR_CONN_LOST) {
                detail = std::strerror(error_number);
            }
            // The same refusal sometimes arrives as a plain close or a
            // protocol error, before the alert is read: over TLS, a close
            // before the CONNACK is the handshake's.
            if (!cafile.empty()) {
                if (detail.empty()) {
                    detail = "closed by the broker before its answer";
                }
                return QUORVEL_MQTT_TLS_FAILED;
            }
            return QUORVEL_MQTT_CLOSED_BEFORE_ANSWER;
    }
}

void quorvel_mqtt::attempt_failed(mqtt_link &link, int32_t code, const std::string &detail) {
    last_error = code;
    link.socket_open = false;
    const std::string because = detail.empty() ? std::string() : " (" + detail + ")";
    if (permanent(code)) {
        failed = true;
        log_line("quorvel_mqtt: cannot connect to %s:%d%s: %s%s; not retrying", host.c_str(),
                 static_cast<int>(settings.port), link.label(), quorvel_mqtt_error_text(code), because.c_str());
        return;
    }
    const auto wait_ms = std::max<int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(link.next_attempt - steady_clock::now()).count());
    log_line("quorvel_mqtt: cannot connect to %s:%d%s: %s%s; next attempt in %lld ms", host.c_str(),
             static_cast<int>(settings.port), link.label(), quorvel_mqtt_error_text(code), because.c_str(),
             static_cast<long long>(wait_ms));
}

// A connection the broker closed right after accepting it: most likely
// another client connected with the same client id (MQTT 3.1.1 gives no
// reason). Reconnecting at once would knock that client off in turn, ten
// times a second; the backoff goes on growing instead.
void quorvel_mqtt::session_ended_early(mqtt_link &link, steady_clock::time_point now) {
    link.short_sessions++;
    link.reconnect_delay_ms = link.delay_before_connect;
    schedule_reconnect(link, now);
    if (link.short_sessions >= 2 && !takeover_logged) {
        takeover_logged = true;
        log_line(
            "quorvel_mqtt: the broker closed the connection as '%s' right after accepting it, %u times in a "
            "row: the client id is probably in use by another client; backing off",
            escape_for_log(link.client_id, logged_topic_bytes).c_str(), link.short_sessions);
    }
}

void quorvel_mqtt::connection_ended(mqtt_link &link, int reason, int error_number) {
    if (!link.socket_open) {
        return;  // already handled (the callback and the loop's result both report it)
    }
    const bool was_connected = link.connected;
    link.connected = false;
    link.socket_open = false;
    if (link.role == link_role::session) {
        pending_subscriptions.clear();
        acks_held = 0;  // unwritten PUBACKs are discarded; the broker sends those frames again
    } else if (settings.qos == 0 && in_flight > 0) {
        // libmosquitto discards QoS 0 packets it had not written yet,
        // without an on_publish; QoS 1 frames it keeps and resends.
        counters.dropped += in_flight;
        log_line("quorvel_mqtt: dropped %llu QoS 0 frames with the lost connection",
                 static_cast<unsigned long long>(in_flight));
        in_flight = 0;
    }
    if (reason == MOSQ_ERR_SUCCESS) {
        return;  // our own disconnect
    }
    if (!was_connected) {
        std::string detail;
        const int32_t cause = cause_before_answer(link, reason, error_number, detail);
        try {
            attempt_failed(link, cause, detail);
        } catch (const std::bad_alloc &) {
            attempt_failed(link, cause, std::string());
        }
        return;
    }
    last_error = QUORVEL_MQTT_CONNECTION_LOST;
    const auto now = steady_clock::now();
    if (now - link.connected_at < std::chrono::milliseconds(QUORVEL_MQTT_TAKEOVER_WINDOW_MS)) {
        session_ended_early(link, now);
    } else {
        link.short_sessions = 0;
    }
    std::array<char, 96> why{};
    if (reason == MOSQ_ERR_KEEPALIVE) {
        (void)std::snprintf(why.data(), why.size(), "no answer from the broker within the keepalive of %d s",
                            static_cast<int>(settings.keepalive_s));
    } else if (error_number != 0 && error_number != EAGAIN) {
        (void)std::snprintf(why.data(), why.size(), "%s", std::strerror(error_number));
    } else {
        (void)std::snprintf(why.data(), why.size(), "closed by the broker");
    }
    log_line("quorvel_mqtt: connection to %s:%d%s lost (%s); reconnecting", host.c_str(),
             static_cast<int>(settings.port), link.label(), why.data());
}

void quorvel_mqtt::check_answer(mqtt_link &link, steady_clock::time_point now) {
    if (!link.socket_open || link.connected || now < link.answer_deadline) {
        return;
    }
    // A refusal or a reset shows as a hang-up, which service() has taken
    // already: what is left is a peer that says nothing.
    const std::string detail = "no answer within " + std::to_string(answer_wait_ms()) + " ms";
    // The next mosquitto_reconnect_async() closes this socket.
    attempt_failed(link, QUORVEL_MQTT_UNREACHABLE, detail);
}

int32_t quorvel_mqtt::state() const {
    if (failed) {
        return QUORVEL_MQTT_STATE_FAILED;
    }
    if (connected()) {
        return QUORVEL_MQTT_STATE_CONNECTED;
    }
    return session.socket_open || publisher.socket_open ? QUORVEL_MQTT_STATE_CONNECTING : QUORVEL_MQTT_STATE_WAITING;
}

void quorvel_mqtt::attempt_connect(mqtt_link &link, steady_clock::time_point now) {
    link.refusal = QUORVEL_MQTT_OK;
    link.tls_detail.clear();
    link.tls_hostname_failed = false;
    mosquitto *client = link.client.get();
    mosquitto_log_callback_set(client, on_log_callback);
    int result = 0;
    // In its threaded mode libmosquitto reports even a refusal on loopback
    // only later, from the socket; the attempt itself runs as in the plain
    // mode, so that it fails (and is reported) at once where it can.
    mosquitto_threaded_set(client, false);
    errno = 0;
    if (!link.connect_started) {
        link.connect_started = true;
        result = mosquitto_connect_async(client, host.c_str(), settings.port, settings.keepalive_s);
    } else {
        result = mosquitto_reconnect_async(client);
    }
    const int error_number = errno;
    mosquitto_threaded_set(client, link.role == link_role::session);
    // Due again after the backoff if this attempt fails; a CONNACK resets
    // the delay.
    schedule_reconnect(link, now);
    if (result == MOSQ_ERR_SUCCESS) {
        link.socket_open = true;
        link.answer_deadline = now + std::chrono::milliseconds(answer_wait_ms());
        // Over TLS libmosquitto starts the handshake inside the call and
        // takes a refusal met by its first write for success.
        link.connect_errno = error_number;
        return;
    }
    std::string detail;
    const int32_t cause = cause_before_answer(link, result, result == MOSQ_ERR_ERRNO ? error_number : 0, detail);
    attempt_failed(link, cause, detail);
}

// ---- The loop ------------------------------------------------------------------

// Not while the outbound queue is full: the frames stay with the broker
// (and, unacknowledged, are its to resend). Nor while max_queue PUBACKs are
// held: under a steady stream some outbound frame is always on its way, so
// the held PUBACKs go out only once reading pauses and the frames they
// stand for are acknowledged; this bounds them (and what a crash makes the
// broker send again), whatever in-flight window the broker keeps. The
// CONNACK is read whatever the queue holds.
bool quorvel_mqtt::may_read_inbound() const {
    return !session.connected || (queued() < settings.max_queue && acks_held < settings.max_queue);
}

// The session connection's queue holds the PUBACKs of the frames read so
// far; they go once no frame an inbound delivery produced is still
// unacknowledged. Its other packets (CONNECT, SUBSCRIBE, PINGREQ) wait
// with them.
bool quorvel_mqtt::may_write_session() const {
    return acks_held == 0 || (from_inbound_waiting == 0 && from_inbound_mids.empty());
}

void quorvel_mqtt::read_inbound() {
    // libmosquitto reads one packet per call on a connection that
    // publishes nothing; the queue is checked before each.
    mosquitto *client = session.client.get();
    for (int i = 0; i < read_budget && session.socket_open && may_read_inbound(); ++i) {
        if (i > 0) {
            pollfd readable{session.socket(), POLLIN, 0};
            if (readable.fd < 0 || poll(&readable, 1, 0) <= 0 || (readable.revents & POLLIN) == 0) {
                return;
            }
        }
        errno = 0;
        const int result = mosquitto_loop_read(client, 1);
        if (result != MOSQ_ERR_SUCCESS) {
            connection_ended(session, result, errno);
            return;
        }
    }
}

void quorvel_mqtt::read_ready(mqtt_link &link, short revents) {
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return;
    }
    const bool is_session = link.role == link_role::session;
    if (is_session && may_read_inbound()) {
        read_inbound();
        return;
    }
    // The publishing connection, or a dead session socket (reported
    // whatever was asked for): one read, which finds the error where
    // waiting for room in the queue would spin on it.
    if (!is_session || (revents & (POLLHUP | POLLERR)) != 0) {
        errno = 0;
        const int result = mosquitto_loop_read(link.client.get(), 1);
        if (result != MOSQ_ERR_SUCCESS) {
            connection_ended(link, result, errno);
        }
    }
}

// A peer gone before the CONNACK that libmosquitto did not notice: it
// retries a TLS handshake on a refused socket, silently and at once, for
// ever. Whether it was, and then ended.
bool quorvel_mqtt::hung_up_before_answer(mqtt_link &link, short revents) {
    if (!link.socket_open || link.connected || (revents & (POLLHUP | POLLERR)) == 0) {
        return false;
    }
    int error_number = 0;
    socklen_t size = sizeof error_number;
    (void)getsockopt(link.socket(), SOL_SOCKET, SO_ERROR, &error_number, &size);
    connection_ended(link, MOSQ_ERR_ERRNO, error_number != 0 ? error_number : link.connect_errno);
    return true;
}

// A broker with Nagle's algorithm on (mosquitto's default) holds each small
// packet behind the acknowledgement of the one before, and Linux delays
// that acknowledgement (40 ms) while this side sends nothing back: what a
// held PUBACK makes the rule. Acknowledged at once after every read.
namespace {
void acknowledge_at_once(int socket) {
#ifdef TCP_QUICKACK
    const int on = 1;
    (void)setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    static_cast<void>(socket);
#endif
}
}  // namespace

void quorvel_mqtt::service(mqtt_link &link, short revents) {
    mosquitto *client = link.client.get();
    const bool is_session = link.role == link_role::session;
    read_ready(link, revents);
    if (link.socket_open && (revents & POLLIN) != 0) {
        acknowledge_at_once(link.socket());
    }
    if (hung_up_before_answer(link, revents)) {
        return;
    }
    if (link.socket_open && mosquitto_want_write(client) && (!is_session || may_write_session())) {
        errno = 0;
        const int result = mosquitto_loop_write(client, 1);
        if (result != MOSQ_ERR_SUCCESS) {
            connection_ended(link, result, errno);
        } else if (is_session && !mosquitto_want_write(client)) {
            acks_held = 0;
        }
    }
    if (link.socket_open) {
        errno = 0;
        const int result = mosquitto_loop_misc(client);
        if (result != MOSQ_ERR_SUCCESS) {
            connection_ended(link, result, errno);
        }
    }
}

void quorvel_mqtt::start_due(steady_clock::time_point now) {
    // The publishing connection follows the session connection, so that a
    // broker out of reach is tried (and reported) once per backoff step.
    if (!session.socket_open && now >= session.next_attempt) {
        attempt_connect(session, now);
    }
    if (needs_publisher() && session.connected && !publisher.socket_open && now >= publisher.next_attempt) {
        attempt_connect(publisher, now);
    }
}

// The open connections and what to wait for on each; wait_until is brought
// forward to the next attempt or answer deadline due.
nfds_t quorvel_mqtt::watch(std::array<mqtt_link *, 2> &links, std::array<pollfd, 2> &fds,
                           steady_clock::time_point &wait_until) {
    nfds_t count = 0;
    for (mqtt_link *link : {&session, &publisher}) {
        const bool is_session = link->role == link_role::session;
        if (!is_session && !needs_publisher()) {
            continue;
        }
        if (!link->socket_open) {
            if (is_session || session.connected) {
                wait_until = std::min(wait_until, link->next_attempt);
            }
            continue;
        }
        if (!link->connected) {
            wait_until = std::min(wait_until, link->answer_deadline);
        }
        short events = 0;
        if (!is_session || may_read_inbound()) {
            events |= POLLIN;
        }
        if (mosquitto_want_write(link->client.get()) && (!is_session || may_write_session())) {
            events |= POLLOUT;
        }
        links[count] = link;
        fds[count] = pollfd{link->socket(), events, 0};
        ++count;
    }
    return count;
}

int32_t quorvel_mqtt::poll_once(int32_t timeout_ms) {
    const auto now = steady_clock::now();
    start_due(now);
    if (failed) {
        return last_error;
    }
    publish_waiting();

    std::array<mqtt_link *, 2> links{};
    std::array<pollfd, 2> fds{};
    auto wait_until = now + std::chrono::milliseconds(timeout_ms);
    const nfds_t count = watch(links, fds, wait_until);
    const auto wait_ms =
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait_until - steady_clock::now()).count());
    if (count == 0) {
        // Nothing to wait on but the next attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        return QUORVEL_MQTT_OK;
    }
    if (poll(fds.data(), count, static_cast<int>(std::min<int64_t>(wait_ms, timeout_ms))) < 0 && errno != EINTR) {
        return QUORVEL_MQTT_OK;  // not expected for two valid sockets; the next round tries again
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (links[i]->socket_open) {
            service(*links[i], fds[i].revents);
        }
    }
    check_answer(session, steady_clock::now());
    check_answer(publisher, steady_clock::now());
    if (failed) {
        return last_error;
    }
    publish_waiting();
    // Acknowledgements that came in this round may have released the held
    // PUBACKs.
    if (session.socket_open && acks_held > 0 && may_write_session() && mosquitto_want_write(session.client.get())) {
        service(session, 0);
    }
    return QUORVEL_MQTT_OK;
}

// ---- The C API -------------------------------------------------------------

extern "C" {

void quorvel_mqtt_config_init(quorvel_mqtt_config *config) {
    if (config == nullptr) {
        return;
    }
    *config = quorvel_mqtt_config{};
    config->port = QUORVEL_MQTT_DEFAULT_PORT;
    config->qos = QUORVEL_MQTT_DEFAULT_QOS;
    config->max_payload = QUORVEL_MQTT_DEFAULT_MAX_PAYLOAD;
    config->max_queue = QUORVEL_MQTT_DEFAULT_MAX_QUEUE;
    config->keepalive_s = QUORVEL_MQTT_DEFAULT_KEEPALIVE_S;
    config->reconnect_min_ms = QUORVEL_MQTT_DEFAULT_RECONNECT_MIN_MS;
    config->reconnect_max_ms = QUORVEL_MQTT_DEFAULT_RECONNECT_MAX_MS;
}

int32_t quorvel_mqtt_create(const quorvel_mqtt_config *config, quorvel_mqtt **out) {
    if (out == nullptr) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    *out = nullptr;
    if (config == nullptr || config_error(*config) != nullptr) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    // Whatever fails below, the bridge and all it holds go with this
    // pointer.
    std::unique_ptr<quorvel_mqtt> bridge(new (std::nothrow) quorvel_mqtt);
    if (bridge == nullptr) {
        return QUORVEL_MQTT_NO_MEMORY;
    }
    const int32_t result = bridge->set_up(*config);
    if (result != QUORVEL_MQTT_OK) {
        return result;
    }
    bridge->attempt_connect(bridge->session, steady_clock::now());
    *out = bridge.release();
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
    if (bridge->publisher.socket_open) {
        mosquitto_disconnect(bridge->publisher.client.get());
    }
    // The session's DISCONNECT would follow the held PUBACKs out; while
    // frames they stand for are unacknowledged the socket is only closed,
    // and the broker delivers those frames again to the next run.
    if (bridge->session.socket_open && bridge->may_write_session()) {
        mosquitto *client = bridge->session.client.get();
        mosquitto_disconnect(client);
        mosquitto_loop_write(client, 1);
    }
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
    if (bridge->session.connected) {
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

int32_t quorvel_mqtt_unsubscribe_filter(quorvel_mqtt *bridge, const char *filter) {
    if (bridge == nullptr || !valid_filter(filter)) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    if (bridge->dropped_filters.size() >= QUORVEL_MQTT_MAX_SUBSCRIPTIONS) {
        return QUORVEL_MQTT_FULL;
    }
    try {
        const std::string text(filter);
        auto &filters = bridge->filters;
        filters.erase(std::remove(filters.begin(), filters.end(), text), filters.end());
        bridge->dropped_filters.push_back(text);
    } catch (const std::bad_alloc &) {
        return QUORVEL_MQTT_NO_MEMORY;
    }
    if (bridge->session.connected) {
        bridge->unsubscribe_one(bridge->dropped_filters.back());
    }
    return QUORVEL_MQTT_OK;
}

int32_t quorvel_mqtt_poll(quorvel_mqtt *bridge, int32_t timeout_ms) {
    if (bridge == nullptr || !in_range(timeout_ms, 0, longest_poll_ms)) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    if (bridge->failed) {
        return bridge->last_error;
    }
    return bridge->poll_once(timeout_ms);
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
    return bridge != nullptr && bridge->connected() && bridge->pending_subscriptions.empty() ? 1 : 0;
}

int32_t quorvel_mqtt_state(const quorvel_mqtt *bridge) {
    return bridge != nullptr ? bridge->state() : QUORVEL_MQTT_BAD_ARGUMENT;
}

int32_t quorvel_mqtt_last_error(const quorvel_mqtt *bridge) {
    return bridge != nullptr ? bridge->last_error : QUORVEL_MQTT_BAD_ARGUMENT;
}

const char *quorvel_mqtt_error_text(int32_t code) {
    switch (code) {
        case QUORVEL_MQTT_OK:
            return "no error";
        case QUORVEL_MQTT_BAD_ARGUMENT:
            return "bad argument";
        case QUORVEL_MQTT_NO_MEMORY:
            return "out of memory";
        case QUORVEL_MQTT_BAD_PORT:
            return "port not allocated or bound to no channel";
        case QUORVEL_MQTT_PORT_TAKEN:
            return "port already published or its handler list full";
        case QUORVEL_MQTT_FULL:
            return "subscription table full";
        case QUORVEL_MQTT_LIBRARY_ERROR:
            return "libmosquitto refused the call";
        case QUORVEL_MQTT_TIMEOUT:
            return "frames still unacknowledged";
        case QUORVEL_MQTT_CONNECTION_REFUSED:
            return "connection refused (is a broker listening on that port?)";
        case QUORVEL_MQTT_UNREACHABLE:
            return "broker unreachable";
        case QUORVEL_MQTT_NAME_NOT_RESOLVED:
            return "host name not resolved";
        case QUORVEL_MQTT_TLS_FAILED:
            return "TLS handshake failed";
        case QUORVEL_MQTT_CONNECTION_LOST:
            return "connection lost";
        case QUORVEL_MQTT_CLOSED_BEFORE_ANSWER:
            return "connection closed before the broker answered (a TLS listener reached without TLS?)";
        case QUORVEL_MQTT_BAD_CERTIFICATE:
            return "TLS failure: the broker's certificate is not trusted by the CA file";
        case QUORVEL_MQTT_HOSTNAME_MISMATCH:
            return "TLS failure: the broker's certificate does not name the host";
        case QUORVEL_MQTT_NOT_AUTHORISED:
            return "not authorised (user name or password refused)";
        case QUORVEL_MQTT_REJECTED:
            return "the broker rejected the client id or the protocol version";
        default:
            return "unknown code";
    }
}

const char *quorvel_mqtt_config_error(const quorvel_mqtt_config *config) {
    return config != nullptr ? config_error(*config) : "config";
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

// SPDX-License-Identifier: MIT
// The outbound path: the bridge's handler on its published ports, the
// queue, and the publishing connection's share of the frames.
#include <algorithm>

#include "bridge.h"
#include "quorvel_bind.h"
#include "text.h"

using namespace quorvel_mqtt_detail;

namespace {

// The live bridges, for the rule that one bridge publishes a port (each
// bridge's handler is a function of its own). Written only from the
// application's thread, like everything of the bridge.
quorvel_mqtt *live_bridges = nullptr;

void bridge_port_handler(uint32_t port, const void *data, size_t len, void *context) {
    auto *bridge = static_cast<quorvel_mqtt *>(context);
    guarded([&] { bridge->on_outbound(port, data, len); },
            [&] {
                bridge->counters.dropped++;
                bridge->settings.log("quorvel_mqtt: dropped frame on port %u: out of memory", port);
            });
}

// Whether the port has this handler. The router tells only by refusing it
// again; a handler that was not there is taken off at once, from the last
// slot, so that no other moves.
bool port_has(int32_t port, quorvel_handler_fn handler) {
    switch (quorvel_port_add_handler(port, handler)) {
        case QUORVEL_ADD_DUPLICATE:
            return true;
        case QUORVEL_ADD_OK:
            quorvel_port_remove_handler(port, handler);
            return false;
        default:
            return false;
    }
}

bool published_by_another(const quorvel_mqtt *bridge, int32_t port) {
    for (const quorvel_mqtt *other = live_bridges; other != nullptr; other = other->next_live) {
        if (other != bridge && other->outbound.handler != nullptr && port_has(port, other->outbound.handler)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void quorvel_mqtt::on_outbound(uint32_t port, const void *data, std::size_t len) {
    const char *channel_name = quorvel_channel_name(quorvel_port_get_type(static_cast<int32_t>(port)));
    if (channel_name == nullptr) {
        counters.dropped++;
        settings.log("quorvel_mqtt: dropped frame on port %u: port no longer bound to a channel", port);
        return;
    }
    if (len > settings.config.max_payload) {
        counters.dropped++;
        settings.log("quorvel_mqtt: dropped frame on port %u: %zu bytes, above the maximum of %zu", port, len,
                     settings.config.max_payload);
        return;
    }
    // A frame of an inbound delivery was taken from the broker: it is kept,
    // and no more are read while the queue is full. Only the application's
    // own frames meet the limit here.
    const bool from_inbound = inbound.delivering && settings.config.qos == 1;
    if (!inbound.delivering && outbound.queued() >= settings.config.max_queue) {
        counters.dropped++;
        settings.log("quorvel_mqtt: dropped frame on port %u: outbound queue full (%zu frames)", port,
                     settings.config.max_queue);
        return;
    }
    // Everything that allocates comes before the frame counts as taken.
    std::string topic = settings.prefix + '/' + settings.node + '/' + channel_name + '/' + std::to_string(port);
    if (publisher.connected && outbound.waiting.empty() && outbound.in_flight < settings.config.max_in_flight) {
        publish_now(topic, data, len, from_inbound);
    } else {
        const auto *bytes = static_cast<const unsigned char *>(data);
        outbound.waiting.push_back(
            outbound_frame{std::move(topic), std::vector<unsigned char>(bytes, bytes + len), from_inbound});
        outbound.from_inbound_waiting += from_inbound ? 1 : 0;
    }
    counters.queued_most = std::max<uint64_t>(counters.queued_most, outbound.queued());
}

void quorvel_mqtt::publish_now(const std::string &topic, const void *data, std::size_t len, bool from_inbound) {
    // Counted before the call: a QoS 0 frame written at once reports its
    // on_publish from inside mosquitto_publish().
    outbound.in_flight++;
    int mid = 0;
    const int result = mosquitto_publish(publisher.client.get(), &mid, topic.c_str(), static_cast<int>(len), data,
                                         settings.config.qos, false);
    // A QoS 1 frame that reached libmosquitto's queue stays there whatever
    // the socket did, and is resent after the reconnect; only the checks
    // made before queueing mean it was not taken.
    const bool taken = result == MOSQ_ERR_SUCCESS ||
                       (settings.config.qos == 1 && (result == MOSQ_ERR_NO_CONN || result == MOSQ_ERR_CONN_LOST ||
                                                     result == MOSQ_ERR_ERRNO || result == MOSQ_ERR_PROTOCOL));
    if (taken) {
        if (settings.config.qos == 1 && outbound.timed_mid == 0) {
            outbound.timed_mid = mid;
            outbound.timed_since = steady_clock::now();
        }
        // Its inbound PUBACK waits for its own.
        const auto id = static_cast<std::size_t>(mid) & 0xffffU;
        if (from_inbound && !outbound.from_inbound_mids.test(id)) {
            outbound.from_inbound_mids.set(id);
            outbound.from_inbound_mid_count++;
        }
        return;
    }
    if (outbound.in_flight > 0) {
        outbound.in_flight--;
    }
    counters.dropped++;
    settings.log("quorvel_mqtt: dropped frame on '%s': %s", escape_for_log(topic, logged_topic_bytes).c_str(),
                 mosquitto_strerror(result));
}

void quorvel_mqtt::publish_waiting() {
    while (publisher.connected && !outbound.waiting.empty() && outbound.in_flight < settings.config.max_in_flight) {
        const outbound_frame frame = std::move(outbound.waiting.front());
        outbound.waiting.pop_front();
        if (frame.from_inbound) {
            outbound.from_inbound_waiting--;
        }
        publish_now(frame.topic, frame.payload.data(), frame.payload.size(), frame.from_inbound);
    }
}

void quorvel_mqtt::on_published(int mid) {
    if (outbound.in_flight > 0) {
        outbound.in_flight--;
    }
    counters.published++;
    if (mid == outbound.timed_mid && mid != 0) {
        const auto sample =
            std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - outbound.timed_since).count();
        const int64_t smoothed = outbound.round_trip_us;
        outbound.round_trip_us = std::max<int64_t>(1, smoothed == 0 ? sample : (7 * smoothed + sample) / 8);
        outbound.timed_mid = 0;
    }
    const auto id = static_cast<std::size_t>(mid) & 0xffffU;
    if (outbound.from_inbound_mids.test(id)) {
        outbound.from_inbound_mids.reset(id);
        outbound.from_inbound_mid_count--;
    }
}

void quorvel_mqtt::drop_queued() {
    const uint64_t left = outbound.queued();
    if (left == 0) {
        return;
    }
    counters.dropped += left;
    settings.log("quorvel_mqtt: dropped %llu frames still queued when the bridge was destroyed",
                 static_cast<unsigned long long>(left));
}

// A frame resent after a reconnect would time the outage.
void quorvel_mqtt::connection_lost_frames() {
    outbound.timed_mid = 0;
    // libmosquitto discards QoS 0 packets it had not written yet, without
    // an on_publish; QoS 1 frames it keeps and resends.
    if (settings.config.qos == 0 && outbound.in_flight > 0) {
        const uint64_t lost = outbound.in_flight;
        counters.dropped += lost;
        outbound.in_flight = 0;
        settings.log("quorvel_mqtt: dropped %llu QoS 0 frames with the lost connection",
                     static_cast<unsigned long long>(lost));
    }
}

namespace quorvel_mqtt_detail {

void on_publish_callback(mosquitto * /*client*/, void *context, int mid) {
    link_of(context).bridge->on_published(mid);
}

void add_live(quorvel_mqtt *bridge) {
    bridge->next_live = live_bridges;
    live_bridges = bridge;
}

void remove_live(quorvel_mqtt *bridge) {
    for (quorvel_mqtt **at = &live_bridges; *at != nullptr; at = &(*at)->next_live) {
        if (*at == bridge) {
            *at = bridge->next_live;
            return;
        }
    }
}

// Takes the bridge's handler off every port and frees it.
void unbind_ports(quorvel_mqtt *bridge) {
    if (bridge->outbound.handler != nullptr) {
        quorvel_unbind(bridge->outbound.handler);
        bridge->outbound.handler = nullptr;
    }
}

}  // namespace quorvel_mqtt_detail

extern "C" int32_t quorvel_mqtt_publish_port(quorvel_mqtt *bridge, int32_t port) {
    if (bridge == nullptr) {
        return QUORVEL_MQTT_BAD_ARGUMENT;
    }
    if (port < 0 || port >= QUORVEL_MAX_PORTS || quorvel_channel_name(quorvel_port_get_type(port)) == nullptr) {
        return QUORVEL_MQTT_BAD_PORT;
    }
    return result_of([&] {
        auto &ports = bridge->outbound.ports;
        ports.reserve(ports.size() + 1);
        if (published_by_another(bridge, port)) {
            return QUORVEL_MQTT_PORT_TAKEN;
        }
        if (bridge->outbound.handler == nullptr &&
            quorvel_bind_last(bridge_port_handler, bridge, &bridge->outbound.handler) != QUORVEL_BIND_OK) {
            return QUORVEL_MQTT_NO_BINDING;
        }
        switch (quorvel_port_add_handler(port, bridge->outbound.handler)) {
            case QUORVEL_ADD_OK:
                break;
            case QUORVEL_ADD_BAD_PORT:
                return QUORVEL_MQTT_BAD_PORT;
            default:  // full, or this bridge publishes it already
                return QUORVEL_MQTT_PORT_TAKEN;
        }
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
            ports.push_back(port);
        }
        return QUORVEL_MQTT_OK;
    });
}

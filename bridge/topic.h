// SPDX-License-Identifier: MIT
// Topic scheme of the bridge: <prefix>/<node>/<channel name>/<port id>.
// Internal to the bridge (and its unit test); not installed.
#ifndef QUORVEL_MQTT_TOPIC_H
#define QUORVEL_MQTT_TOPIC_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text.h"

namespace quorvel_mqtt_detail {

enum class topic_verdict {
    accepted,     // channel and port are set
    own_node,     // a topic of this node: skipped, not refused
    bad_topic,    // not <prefix>/<node>/<channel>/<port>
    bad_channel,  // channel level is not a channel name
    bad_port,     // port level is not a decimal 0 to 63
};

struct parsed_topic {
    topic_verdict verdict = topic_verdict::bad_topic;
    int32_t channel = -1;
    uint32_t port = 0;
};

// Checks, in this order: shape (prefix, then exactly three non-empty
// levels), own node, channel name, port id.
parsed_topic parse_topic(std::string_view topic, std::string_view prefix, std::string_view own_node);

// A port id as the bridge writes it: "0" to "63", no sign, no leading zero,
// no other character.
bool parse_port_id(std::string_view text, uint32_t &port);

// The channel id of a channel name ("sensor", "status", "control"), or -1.
int32_t channel_from_name(std::string_view name);

// A prefix is one or more non-empty levels without wildcards; a node name
// is one such level.
bool valid_prefix(std::string_view prefix);
bool valid_level(std::string_view level);

}  // namespace quorvel_mqtt_detail

#endif

// SPDX-License-Identifier: MIT
#include "topic.h"

#include <algorithm>
#include <array>

#include "quorvel.h"
#include "quorvel_mqtt.h"

namespace quorvel_mqtt_detail {

namespace {

constexpr std::size_t level_count = 3;  // node, channel, port after the prefix

}  // namespace

// Writes port only on success, so a refused text leaves the caller's value as it was. The
// leading-zero test has to be here because parse_decimal reads "07" as 7.
bool parse_port_id(std::string_view text, uint32_t &port) {
    // One spelling per port: "7", never "07".
    if (text.size() > 1 && text[0] == '0') {
        return false;
    }
    const auto value = parse_decimal(text, 0, QUORVEL_MAX_PORTS - 1);
    if (!value) {
        return false;
    }
    port = static_cast<uint32_t>(*value);
    return true;
}

int32_t channel_from_name(std::string_view name) {
    for (int32_t channel = 0; channel < quorvel_channel_count(); ++channel) {
        const char *channel_name = quorvel_channel_name(channel);
        // The null test comes first, since comparing a string_view with a null pointer is
        // undefined. The match is exact, including case.
        if (channel_name != nullptr && name == channel_name) {
            return channel;
        }
    }
    return -1;
}

parsed_topic parse_topic(std::string_view topic, std::string_view prefix, std::string_view own_node) {
    parsed_topic result;
    // The size test guarantees that a character follows the prefix, so the index is in range.
    // Requiring a slash there keeps prefix "home" from matching "homes/n/sensor/7".
    if (topic.size() <= prefix.size() || topic.substr(0, prefix.size()) != prefix || topic[prefix.size()] != '/') {
        return result;
    }
    std::string_view rest = topic.substr(prefix.size() + 1);
    std::array<std::string_view, level_count> levels;
    for (std::size_t i = 0; i < level_count; ++i) {
        const std::size_t slash = rest.find('/');
        const bool last = i + 1 == level_count;
        // A slash must be present in the first two rounds and absent in the last. "n/sensor" fails
        // in round two, "n/sensor/7/x" in round three.
        if (last != (slash == std::string_view::npos)) {
            return result;  // too few or too many levels
        }
        levels[i] = last ? rest : rest.substr(0, slash);
        if (levels[i].empty()) {
            return result;
        }
        if (!last) {
            rest = rest.substr(slash + 1);
        }
    }
    // Compared before channel and port are read, so a topic of this node with an unknown channel
    // still counts as own_node, not bad_channel.
    if (levels[0] == own_node) {
        result.verdict = topic_verdict::own_node;
        return result;
    }
    result.channel = channel_from_name(levels[1]);
    if (result.channel < 0) {
        result.verdict = topic_verdict::bad_channel;
        return result;
    }
    // On bad_port the channel found above stays in the result, so a channel of 0 or more alone
    // doesn't mean the topic was accepted.
    if (!parse_port_id(levels[2], result.port)) {
        result.verdict = topic_verdict::bad_port;
        return result;
    }
    result.verdict = topic_verdict::accepted;
    return result;
}

bool valid_level(std::string_view level) {
    if (level.empty() || level.size() > QUORVEL_MQTT_MAX_NAME) {
        return false;
    }
    return std::none_of(level.begin(), level.end(), [](char character) {
        return character == '/' || character == '+' || character == '#' || character == '\0';
    });
}

bool valid_prefix(std::string_view prefix) {
    if (prefix.empty() || prefix.size() > QUORVEL_MQTT_MAX_NAME) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = prefix.find('/', start);
        // With no slash left, the count is npos and substr takes the rest. After a trailing slash,
        // as in "a/", start equals the size, which gives an empty level that valid_level refuses.
        const std::string_view level = prefix.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!valid_level(level)) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

}  // namespace quorvel_mqtt_detail

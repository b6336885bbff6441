// SPDX-License-Identifier: MIT
// The texts the bridge and its programs read and write: outside input made
// fit for a line, and decimal numbers. Internal to the bridge, its programs
// and their tests; not installed.
#ifndef QUORVEL_MQTT_TEXT_H
#define QUORVEL_MQTT_TEXT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel_mqtt_detail {

// Outside input made fit for one log line: printable ASCII kept, any other
// byte (and '\\' and '\'') as \xNN, cut after max_bytes input bytes with
// "...".
std::string escape_for_log(std::string_view text, std::size_t max_bytes);

// A decimal of digits only (no sign, no space), within low to high.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t low, uint64_t high);

}  // namespace quorvel_mqtt_detail

#endif

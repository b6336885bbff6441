// SPDX-License-Identifier: MIT
#include "text.h"

#include <limits>

namespace quorvel_mqtt_detail {

std::string escape_for_log(std::string_view text, std::size_t max_bytes) {
    static constexpr std::string_view hex_digits = "0123456789abcdef";
    std::string out;
    // The limit counts input bytes, not output: an escaped byte becomes four characters, so the
    // result can grow to four times max_bytes plus the three dots.
    const std::size_t shown = text.size() < max_bytes ? text.size() : max_bytes;
    out.reserve(shown + 8);
    for (std::size_t i = 0; i < shown; ++i) {
        // As plain char, a byte above 0x7f may be negative, and the shift below would then give an
        // index outside hex_digits.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '\'') {
            out.push_back(static_cast<char>(byte));
        } else {
            out += "\\x";
            out.push_back(hex_digits[byte >> 4U]);
            out.push_back(hex_digits[byte & 0x0fU]);
        }
    }
    if (shown < text.size()) {
        out += "...";
    }
    return out;
}

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t low, uint64_t high) {
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        const auto next = static_cast<uint64_t>(digit - '0');
        // Tested before multiplying, because unsigned overflow would wrap unnoticed. After
        // 1844674407370955161 a final 5 still fits and gives the maximum; a final 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (value > (most - next) / 10) {
            return std::nullopt;  // beyond any range
        }
        value = value * 10 + next;
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace quorvel_mqtt_detail

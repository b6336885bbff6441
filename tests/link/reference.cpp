// SPDX-License-Identifier: MIT
#include "reference.h"

namespace link_reference {

namespace {
constexpr std::uint8_t version = 1;
constexpr std::size_t crc_bytes = 4;
}  // namespace

// Bits leave at the low end, so 0x82F63B78 is the Castagnoli polynomial bit-reversed. Starting
// from all ones and inverting at the end, an empty input gives 0.
std::uint32_t crc32c(const std::uint8_t *data, std::size_t len) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? (crc >> 1U) ^ 0x82F63B78U : crc >> 1U;
        }
    }
    return ~crc;
}

// Each block starts with a placeholder at code_at, filled in once the block's length, counting the
// code itself, is known: 11 00 22 becomes 02 11 02 22, and an empty body becomes 01.
bytes cobs_encode(const bytes &body) {
    bytes out;
    std::size_t code_at = 0;
    out.push_back(0);
    std::uint8_t code = 1;
    for (const std::uint8_t byte : body) {
        if (byte == 0) {
            out[code_at] = code;
            code_at = out.size();
            out.push_back(0);
            code = 1;
            continue;
        }
        out.push_back(byte);
        // 254 non-zero bytes fill a block, and its code 0xFF implies no zero after it. A body
        // ending right here still gets a final 01, which decodes to nothing.
        if (++code == 0xFF) {
            out[code_at] = code;
            code_at = out.size();
            out.push_back(0);
            code = 1;
        }
    }
    out[code_at] = code;
    return out;
}

std::optional<bytes> cobs_decode(const bytes &encoded) {
    bytes out;
    std::size_t at = 0;
    while (at < encoded.size()) {
        const std::uint8_t code = encoded[at++];
        // at is already past the code, so code - 1 bytes must remain; this bounds the reads below.
        if (code == 0 || at + code - 1 > encoded.size()) {
            return std::nullopt;
        }
        for (std::size_t i = 1; i < code; ++i) {
            if (encoded[at] == 0) {
                return std::nullopt;
            }
            out.push_back(encoded[at++]);
        }
        // The last block implies no zero either: 02 11 02 22 gives back 11 00 22, without a
        // trailing 00.
        if (code != 0xFF && at < encoded.size()) {
            out.push_back(0);
        }
    }
    return out;
}

bytes body_of(const frame &value) {
    bytes body = {static_cast<std::uint8_t>(version << 4U | value.type), value.source, value.destination,
                  value.type == hello ? std::uint8_t{0} : value.ack};
    if (value.type == data) {
        body.push_back(value.sequence);
        // Channel 1, port 5 gives 0x45. Nothing is masked, so a port above 63 would alter the
        // channel bits.
        body.push_back(static_cast<std::uint8_t>(value.channel << 6U | value.port));
        body.insert(body.end(), value.payload.begin(), value.payload.end());
    } else if (value.type == hello) {
        body.push_back(value.max_frame);
    }
    const std::uint32_t crc = crc32c(body.data(), body.size());
    for (unsigned shift = 0; shift < 32; shift += 8) {
        body.push_back(static_cast<std::uint8_t>(crc >> shift));
    }
    return body;
}

bytes wire_of(const frame &value) {
    bytes out;
    // Ends whatever partial frame the receiver still holds, so that the HELLO is not read as its
    // tail.
    if (value.type == hello) {
        out.push_back(0);
    }
    const bytes encoded = cobs_encode(body_of(value));
    out.insert(out.end(), encoded.begin(), encoded.end());
    out.push_back(0);
    return out;
}

std::optional<frame> parse_body(const bytes &body, std::size_t max_frame) {
    // Four header bytes and the CRC; with fewer, the reads below would pass the end.
    if (body.size() < 4 + crc_bytes) {
        return std::nullopt;
    }
    const std::size_t covered = body.size() - crc_bytes;
    std::uint32_t carried = 0;
    for (std::size_t i = 0; i < crc_bytes; ++i) {
        carried |= static_cast<std::uint32_t>(body[covered + i]) << (8 * i);
    }
    if (carried != crc32c(body.data(), covered) || body[0] >> 4U != version) {
        return std::nullopt;
    }
    frame value;
    value.type = body[0] & 0xFU;
    value.source = body[1];
    value.destination = body[2];
    value.ack = body[3];
    switch (value.type) {
        case data:
            // The length test comes first because covered - 6 is unsigned and would wrap, and
            // body[5] would be a CRC byte.
            if (covered < 6 || covered - 6 > max_frame || body[5] >> 6U == 3) {
                return std::nullopt;
            }
            value.sequence = body[4];
            value.channel = body[5] >> 6U;
            value.port = body[5] & 0x3FU;
            value.payload.assign(body.begin() + 6, body.begin() + static_cast<std::ptrdiff_t>(covered));
            return value;
        case ack:
        case nak:
            return covered == 4 ? std::optional<frame>(value) : std::nullopt;
        case hello:
            if (covered != 5) {
                return std::nullopt;
            }
            value.max_frame = body[4];
            return value;
        default:
            return std::nullopt;
    }
}

// pending_ outlives the call, so a frame may arrive in pieces, even byte by byte; nothing is
// parsed before its closing zero.
void reader::feed(const std::uint8_t *data, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        if (data[i] != 0) {
            pending_.push_back(data[i]);
            continue;
        }
        // Zeros in a row enclose no frame and do not count as bad.
        if (pending_.empty()) {
            continue;
        }
        const auto body = cobs_decode(pending_);
        const auto parsed = body ? parse_body(*body, max_frame_) : std::nullopt;
        if (parsed) {
            frames.push_back(*parsed);
        } else {
            ++bad;
        }
        pending_.clear();
    }
}

}  // namespace link_reference

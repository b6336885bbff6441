// SPDX-License-Identifier: MIT
// The wire format of docs/link.md written a second time, plainly and apart
// from the link unit (a bitwise CRC, COBS on whole buffers), so that the
// tests compare the unit's bytes with the document's rules rather than with
// themselves; and a scripted peer's frames.
#ifndef QUORVEL_TEST_LINK_REFERENCE_H
#define QUORVEL_TEST_LINK_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace link_reference {

using bytes = std::vector<std::uint8_t>;

enum frame_type : std::uint8_t { data = 0, ack = 1, nak = 2, hello = 3 };

// One frame's fields (docs/link.md, "The body"); those of other types unused.
struct frame {
    std::uint8_t type = data;
    std::uint8_t source = 0;
    std::uint8_t destination = 0;
    std::uint8_t ack = 0;
    std::uint8_t sequence = 0;   // DATA
    std::uint8_t channel = 0;    // DATA
    std::uint8_t port = 0;       // DATA
    std::uint8_t max_frame = 0;  // HELLO
    bytes payload;               // DATA
};

std::uint32_t crc32c(const std::uint8_t *data, std::size_t len);
bytes cobs_encode(const bytes &body);
std::optional<bytes> cobs_decode(const bytes &encoded);

// The body with its CRC, and the frame as written (COBS, the delimiter, a
// zero in front of a HELLO).
bytes body_of(const frame &value);
bytes wire_of(const frame &value);

// A body's frame, if every rule of docs/link.md holds for it.
std::optional<frame> parse_body(const bytes &body, std::size_t max_frame);

// Splits a byte stream at its zeros into frames.
class reader {
public:
    explicit reader(std::size_t max_frame) : max_frame_(max_frame) {}
    void feed(const std::uint8_t *data, std::size_t len);
    std::vector<frame> frames;
    std::size_t bad = 0;

private:
    std::size_t max_frame_;
    bytes pending_;
};

}  // namespace link_reference

#endif

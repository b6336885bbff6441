/* SPDX-License-Identifier: MIT */
// Operations as bytes: the fuzzer's input format. Decoding accepts any bytes
// (missing ones read as zero); encoding writes operations such that decoding
// gives them back, which is how the committed seed corpus is made.
//
// Each operation is a kind byte (mod 16, in op_kind order) and then:
//   port operations     port
//   set_type            port, type
//   add/remove_handler  port, handler
//   sends               port, data, length, reaction count (mod 4), and per
//                       reaction: reacting handler, kind (mod 10), flags
//                       (bit 0 own port, bits 1-2 budget - 1), port,
//                       handler, value (the channel of a nested send mod 3)
//   channel name/desc   channel id
// A number (port, type, channel id) is one byte 0-127 for itself, 128-254 for
// an entry of a table of odd values, or 255 and four bytes little endian. A
// handler byte is mod 9, 8 meaning null. A data byte is 255 for null, else an
// offset into the data buffer. A length is like a number with eight raw bytes.
#ifndef QUORVEL_MODEL_BYTE_CODEC_H
#define QUORVEL_MODEL_BYTE_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "operations.h"

namespace quorvel_model {

// At most this many operations are decoded from one input.
constexpr size_t max_decoded_ops = 2048;

std::vector<operation> decode_ops(const uint8_t *bytes, size_t size);
std::vector<uint8_t> encode_ops(const std::vector<operation> &ops);

}  // namespace quorvel_model

#endif

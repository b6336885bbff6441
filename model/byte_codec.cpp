// SPDX-License-Identifier: MIT
#include "byte_codec.h"

#include <limits>

namespace quorvel_model {

namespace {

// Turns a list of operations into bytes and back, so that a byte string can stand for a sequence
// of calls. Decoding accepts any input: each choice is reduced by a modulo to a valid one, and
// reads past the end give zeros. Encoding walks the same switch and writes the fields in the order
// the decoder reads them, in the shortest form the decoder knows. A field added, dropped or moved
// on one side must change on the other, or every byte after it is misread.
constexpr uint8_t kRawNumber = 255;
// Codes 0 to 127 are the value itself, 128 to 254 pick a table entry, and 255 announces a raw
// little-endian value.
constexpr uint8_t kFirstTableCode = 128;
constexpr uint8_t kNullData = 255;
// One past the last handler index, which is why handler codes are taken modulo the pool size plus
// one.
constexpr int kNullHandlerCode = kHandlerPoolSize;

// An entry's position is its code, so reordering or inserting changes what existing byte strings
// decode to. The table must stay below 128 entries, or the writer's code would run into 255.
const int32_t kOddNumbers[] = {-1,
                               -2,
                               -64,
                               -256,
                               std::numeric_limits<int32_t>::min(),
                               std::numeric_limits<int32_t>::max(),
                               255,
                               256,
                               257,
                               258,
                               320,
                               999,
                               9999,
                               65536,
                               65537,
                               static_cast<int32_t>(0x80000001U)};
constexpr size_t kOddNumberCount = sizeof(kOddNumbers) / sizeof(kOddNumbers[0]);

// The lengths past 32 bits wrap to small ones where size_t has 32 bits.
const size_t kOddLengths[] = {std::numeric_limits<size_t>::max(), static_cast<size_t>(uint64_t{1} << 40),
                              size_t{1} << 31, static_cast<size_t>(uint64_t{1} << 32),
                              static_cast<size_t>((uint64_t{1} << 32) + 1)};
constexpr size_t kOddLengthCount = sizeof(kOddLengths) / sizeof(kOddLengths[0]);

// A cursor over bytes it does not own; they must outlive it.
class Reader {
public:
    Reader(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool done() const {
        return position_ >= size_;
    }
    uint8_t byte() {
        // Zero past the end, without advancing, lets an operation cut short still decode, with its
        // missing fields read as 0.
        return position_ < size_ ? bytes_[position_++] : 0;
    }
    uint64_t raw(int count) {
        uint64_t value = 0;
        for (int n = 0; n < count; ++n) {
            // Widened before the shift, because the upper bytes of an 8-byte length move by up to
            // 56 bits.
            value |= static_cast<uint64_t>(byte()) << (8 * n);
        }
        return value;
    }
    int32_t number() {
        const uint8_t code = byte();
        if (code < kFirstTableCode) {
            return code;
        }
        if (code == kRawNumber) {
            return static_cast<int32_t>(static_cast<uint32_t>(raw(4)));
        }
        // The modulo gives every code from 128 to 254 an entry: with 16 numbers, 128 and 144 both
        // mean -1.
        return kOddNumbers[(code - kFirstTableCode) % kOddNumberCount];
    }
    size_t length() {
        const uint8_t code = byte();
        if (code < kFirstTableCode) {
            return code;
        }
        if (code == kRawNumber) {
            return static_cast<size_t>(raw(8));
        }
        return kOddLengths[(code - kFirstTableCode) % kOddLengthCount];
    }
    HandlerId handler() {
        const int code = byte() % (kHandlerPoolSize + 1);
        return code == kNullHandlerCode ? kNullHandler : code;
    }

private:
    const uint8_t *bytes_;
    size_t size_;
    size_t position_ = 0;
};

// The reader's counterpart: each method writes what the reader's method of the same name turns
// back into the same value.
class Writer {
public:
    void byte(uint8_t value) {
        bytes.push_back(value);
    }
    void raw(uint64_t value, int count) {
        for (int n = 0; n < count; ++n) {
            byte(static_cast<uint8_t>(value >> (8 * n)));
        }
    }
    void number(int32_t value) {
        if (value >= 0 && value < kFirstTableCode) {
            byte(static_cast<uint8_t>(value));
            return;
        }
        // The table is tried before the raw form: 256 takes the single byte 135, while 200, which
        // is not in it, takes five: 255, 200, 0, 0, 0.
        for (size_t index = 0; index < kOddNumberCount; ++index) {
            if (kOddNumbers[index] == value) {
                byte(static_cast<uint8_t>(kFirstTableCode + index));
                return;
            }
        }
        byte(kRawNumber);
        raw(static_cast<uint32_t>(value), 4);
    }
    void length(size_t value) {
        if (value < kFirstTableCode) {
            byte(static_cast<uint8_t>(value));
            return;
        }
        for (size_t index = 0; index < kOddLengthCount; ++index) {
            if (kOddLengths[index] == value) {
                byte(static_cast<uint8_t>(kFirstTableCode + index));
                return;
            }
        }
        byte(kRawNumber);
        raw(value, 8);
    }
    void handler(HandlerId value) {
        byte(static_cast<uint8_t>(value == kNullHandler ? kNullHandlerCode : value));
    }

    std::vector<uint8_t> bytes;
};

void encode_send(Writer &out, const Op &op) {
    out.number(static_cast<int32_t>(op.send_port));
    out.byte(op.null_data ? kNullData : static_cast<uint8_t>(op.data_offset));
    out.length(op.len);
    std::vector<size_t> reacting;
    // Only handlers that react are written, each with its index, so an empty reactions vector
    // simply gives a count of 0.
    for (size_t handler = 0; handler < op.reactions.size(); ++handler) {
        if (op.reactions[handler].kind != ReactionKind::kNone) {
            reacting.push_back(handler);
        }
    }
    // Four reactions and more do not fit the count byte; keep three.
    if (reacting.size() > 3) {
        reacting.resize(3);
    }
    out.byte(static_cast<uint8_t>(reacting.size()));
    for (size_t handler : reacting) {
        const Reaction &reaction = op.reactions[handler];
        out.byte(static_cast<uint8_t>(handler));
        out.byte(static_cast<uint8_t>(reaction.kind));
        // Bit 0 is own_port and bits 1 and 2 hold the budget less one, so budgets 1 to 4 fit. Own
        // port with budget 3 gives 1 | 2 << 1 = 5, which decodes to the same pair.
        out.byte(static_cast<uint8_t>((reaction.own_port ? 1 : 0) | ((reaction.budget - 1) & 3) << 1));
        out.number(reaction.own_port ? 0 : reaction.port);
        out.handler(reaction.handler);
        out.number(reaction.value);
    }
}

}  // namespace

std::vector<Op> decode_ops(const uint8_t *bytes, size_t size) {
    Reader in(bytes, size);
    std::vector<Op> ops;
    // Each round consumes at least the kind byte, so the loop ends. The end of input is tested
    // only between operations, never inside one.
    while (!in.done() && ops.size() < kMaxDecodedOps) {
        Op op;
        op.kind = static_cast<OpKind>(in.byte() % kOpKindCount);
        switch (op.kind) {
            case OpKind::kDelete:
            case OpKind::kGetType:
            case OpKind::kHandlerCount:
            case OpKind::kClearHandlers:
                op.port = in.number();
                break;
            case OpKind::kSetType:
                op.port = in.number();
                op.value = in.number();
                break;
            case OpKind::kAddHandler:
            case OpKind::kRemoveHandler:
                op.port = in.number();
                op.handler = in.handler();
                break;
            case OpKind::kSendSensor:
            case OpKind::kSendStatus:
            case OpKind::kSendControl: {
                op.send_port = static_cast<uint32_t>(in.number());
                const uint8_t data = in.byte();
                op.null_data = data == kNullData;
                // 255 was taken for null above, so an offset is at most 254 before the modulo
                // keeps it inside the buffer.
                op.data_offset = op.null_data ? 0 : data % kDataBufferSize;
                op.len = in.length();
                const int reaction_count = in.byte() % 4;
                for (int n = 0; n < reaction_count; ++n) {
                    const int reacting = in.byte() % kHandlerPoolSize;
                    Reaction reaction;
                    reaction.kind = static_cast<ReactionKind>(in.byte() % kReactionKindCount);
                    const uint8_t flags = in.byte();
                    reaction.own_port = (flags & 1) != 0;
                    reaction.budget = 1 + ((flags >> 1) & 3);
                    reaction.port = in.number();
                    reaction.handler = in.handler();
                    reaction.value = in.number();
                    // Cleared only after the port number has been read, so that the layout is the
                    // same with or without own_port. The encoder writes 0 here, too.
                    if (reaction.own_port) {
                        reaction.port = 0;
                    }
                    if (reaction.kind == ReactionKind::kSend) {
                        // The value of a send names a channel. The remainder is taken unsigned,
                        // since a negative value would otherwise leave a negative one.
                        reaction.value = static_cast<int32_t>(static_cast<uint32_t>(reaction.value) % kChannelCount);
                    }
                    // Sized on the first reaction only; without any, the vector stays empty.
                    if (op.reactions.empty()) {
                        op.reactions.assign(kHandlerPoolSize, Reaction{});
                    }
                    // When two reactions name the same handler, the later one replaces the
                    // earlier.
                    op.reactions[static_cast<size_t>(reacting)] = reaction;
                }
                break;
            }
            case OpKind::kChannelName:
            case OpKind::kChannelDesc:
                op.value = in.number();
                break;
            default:
                break;
        }
        ops.push_back(op);
    }
    return ops;
}

std::vector<uint8_t> encode_ops(const std::vector<Op> &ops) {
    Writer out;
    // The list is written whole, whatever its length, but decoding stops after kMaxDecodedOps
    // operations.
    for (const Op &op : ops) {
        out.byte(static_cast<uint8_t>(op.kind));
        switch (op.kind) {
            case OpKind::kDelete:
            case OpKind::kGetType:
            case OpKind::kHandlerCount:
            case OpKind::kClearHandlers:
                out.number(op.port);
                break;
            case OpKind::kSetType:
                out.number(op.port);
                out.number(op.value);
                break;
            case OpKind::kAddHandler:
            case OpKind::kRemoveHandler:
                out.number(op.port);
                out.handler(op.handler);
                break;
            case OpKind::kSendSensor:
            case OpKind::kSendStatus:
            case OpKind::kSendControl:
                encode_send(out, op);
                break;
            case OpKind::kChannelName:
            case OpKind::kChannelDesc:
                out.number(op.value);
                break;
            default:
                break;
        }
    }
    return out.bytes;
}

}  // namespace quorvel_model

// SPDX-License-Identifier: MIT
#include "byte_codec.h"

#include <limits>

namespace quorvel_model {

namespace {

// Turns byte strings into lists of operations and back. decode_ops() pulls kinds and operands
// through a byte_reader, whose position is all that carries over from one operation to the next,
// and folds codes by remainder or table lookup so that arbitrary input still decodes. encode_ops()
// walks the same kinds with a byte_writer, whose methods mirror the reader's. Both sides must
// handle the fields in the same order, since nothing in the stream marks where a field or an
// operation starts.
constexpr uint8_t raw_number = 255;
constexpr uint8_t first_table_code = 128;
constexpr uint8_t null_data_code = 255;
// Pool handlers take the codes below this one and binding names those above it: with a pool of 8,
// null is 8 and the first name 9. Resizing the pool shifts these codes and so changes what stored
// inputs mean.
constexpr int null_handler_code = handler_pool_size;
// Past the null code: the binding names' handlers.
constexpr int handler_code_count = handler_pool_size + 1 + binding_name_count;

// Cut to their low 8 bits, 256 and 257 become 0 and 1, so code that narrows too early takes them
// for small ids. Entry n is written as 128 + n, so reordering entries changes what existing inputs
// decode to.
const int32_t odd_numbers[] = {-1,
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
// Must stay at 127 or less, as entry 127 would be written as 255, the raw marker. It is also the
// reader's modulus: with 16 entries code 144 wraps to entry 0.
constexpr size_t odd_number_count = sizeof(odd_numbers) / sizeof(odd_numbers[0]);

// The lengths past 32 bits wrap to small ones where size_t has 32 bits.
const size_t odd_lengths[] = {std::numeric_limits<size_t>::max(), static_cast<size_t>(uint64_t{1} << 40),
                              size_t{1} << 31, static_cast<size_t>(uint64_t{1} << 32),
                              static_cast<size_t>((uint64_t{1} << 32) + 1)};
constexpr size_t odd_length_count = sizeof(odd_lengths) / sizeof(odd_lengths[0]);

// A cursor over a borrowed buffer, which must outlive it. The other reads go through byte(), the
// one place that checks for the end.
class byte_reader {
public:
    byte_reader(const uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool done() const {
        return position_ >= size_;
    }
    // Past the end it answers 0 and leaves the position alone, so done() stays true and a null
    // buffer of size 0 is not dereferenced.
    uint8_t byte() {
        return position_ < size_ ? bytes_[position_++] : 0;
    }
    uint64_t raw(int count) {
        uint64_t value = 0;
        for (int n = 0; n < count; ++n) {
            // Widened before the shift, as a shift by 32 or more would overflow an int. With count
            // 2, the bytes 01 02 give 0x0201.
            value |= static_cast<uint64_t>(byte()) << (8 * n);
        }
        return value;
    }
    // Code 5 is 5 itself, code 130 is entry 2 or -64, and code 146 wraps to that same entry, 18 %
    // 16 being 2.
    int32_t number() {
        const uint8_t code = byte();
        if (code < first_table_code) {
            return code;
        }
        // Tested before the table lookup, which would otherwise take 255 for entry 127 % 16 = 15.
        if (code == raw_number) {
            return static_cast<int32_t>(static_cast<uint32_t>(raw(4)));
        }
        return odd_numbers[(code - first_table_code) % odd_number_count];
    }
    size_t length() {
        const uint8_t code = byte();
        if (code < first_table_code) {
            return code;
        }
        if (code == raw_number) {
            // Eight bytes are consumed whatever the width of size_t, so the fields after it stay
            // aligned; a 32-bit size_t keeps the low half.
            return static_cast<size_t>(raw(8));
        }
        return odd_lengths[(code - first_table_code) % odd_length_count];
    }
    handler_id handler() {
        // The remainder makes each byte a valid code, so a handler is a pool id, null or a name
        // reference and nothing else.
        const int code = byte() % handler_code_count;
        if (code > null_handler_code) {
            return name_ref(code - null_handler_code - 1);
        }
        return code == null_handler_code ? null_handler : code;
    }
    handler_id name() {
        return name_ref(byte() % binding_name_count);
    }

private:
    const uint8_t *bytes_;
    size_t size_;
    size_t position_ = 0;
};

class byte_writer {
public:
    void byte(uint8_t value) {
        bytes.push_back(value);
    }
    void raw(uint64_t value, int count) {
        for (int n = 0; n < count; ++n) {
            byte(static_cast<uint8_t>(value >> (8 * n)));
        }
    }
    // Takes the shortest form that reads back the same: 255 is entry 6 and goes out as the single
    // byte 134, while 128 is in no table and takes five bytes, 255 128 0 0 0.
    void number(int32_t value) {
        if (value >= 0 && value < first_table_code) {
            byte(static_cast<uint8_t>(value));
            return;
        }
        for (size_t index = 0; index < odd_number_count; ++index) {
            if (odd_numbers[index] == value) {
                byte(static_cast<uint8_t>(first_table_code + index));
                return;
            }
        }
        byte(raw_number);
        raw(static_cast<uint32_t>(value), 4);
    }
    void length(size_t value) {
        if (value < first_table_code) {
            byte(static_cast<uint8_t>(value));
            return;
        }
        for (size_t index = 0; index < odd_length_count; ++index) {
            if (odd_lengths[index] == value) {
                byte(static_cast<uint8_t>(first_table_code + index));
                return;
            }
        }
        byte(raw_number);
        raw(value, 8);
    }
    void handler(handler_id value) {
        if (is_name_ref(value)) {
            // With a pool of 8 the third name becomes 8 + 1 + 2 = 11, and the reader gets back 11
            // - 8 - 1 = 2.
            byte(static_cast<uint8_t>(null_handler_code + 1 + (value - first_name_ref)));
            return;
        }
        byte(static_cast<uint8_t>(value == null_handler ? null_handler_code : value));
    }
    void name(handler_id value) {
        byte(static_cast<uint8_t>(is_name_ref(value) ? value - first_name_ref : 0));
    }

    std::vector<uint8_t> bytes;
};

// One reaction of a send, kept within what the interpreter can carry out.
handler_reaction decode_reaction(byte_reader &in) {
    handler_reaction reaction;
    // The fields are read whatever the kind, because encode_reactions() writes them all; skipping
    // one here would shift the rest of the stream.
    reaction.kind = static_cast<reaction_kind>(in.byte() % reaction_kind_count);
    const uint8_t flags = in.byte();
    reaction.own_port = (flags & 1) != 0;
    // Budget runs from 1 to 4: flags 5 means own port and (5 >> 1) & 3 = 2, so a budget of 3.
    reaction.budget = 1 + ((flags >> 1) & 3);
    reaction.port = in.number();
    reaction.handler = in.handler();
    reaction.value = in.number();
    if (reaction.own_port) {
        reaction.port = 0;
    }
    if (reaction.kind == reaction_kind::sends || reaction.kind == reaction_kind::posts) {
        // The remainder is taken unsigned because a signed one could be negative: with three
        // channels, -1 becomes 4294967295 % 3 = 0.
        reaction.value = static_cast<int32_t>(static_cast<uint32_t>(reaction.value) % channel_total);
    }
    if (reaction.kind == reaction_kind::bind) {
        reaction.handler = is_name_ref(reaction.handler) ? reaction.handler : name_ref(0);
        reaction.value = static_cast<int32_t>(static_cast<uint32_t>(reaction.value) % bind_form_count);
    }
    return reaction;
}

// Up to three reactions of a send's or a dispatch's handlers.
void read_reactions(byte_reader &in, operation &op) {
    const int reaction_count = in.byte() % 4;
    for (int n = 0; n < reaction_count; ++n) {
        const int reacting = in.byte() % reaction_slot_count;
        // The slots are allocated with the first reaction, so an operation without any keeps an
        // empty vector. Two reactions for one slot leave the later one.
        if (op.reactions.empty()) {
            op.reactions.assign(reaction_slot_count, handler_reaction{});
        }
        op.reactions[static_cast<size_t>(reacting)] = decode_reaction(in);
    }
}

void encode_reactions(byte_writer &out, const operation &op);

void encode_send(byte_writer &out, const operation &op) {
    out.number(static_cast<int32_t>(op.send_port));
    // An offset of 255 would read back as null data, so offsets have to stay below it.
    out.byte(op.null_data ? null_data_code : static_cast<uint8_t>(op.data_offset));
    out.length(op.len);
    encode_reactions(out, op);
}

void encode_reactions(byte_writer &out, const operation &op) {
    std::vector<size_t> reacting;
    for (size_t handler = 0; handler < op.reactions.size(); ++handler) {
        // Slots of kind none are left out, so a decoded operation that holds such reactions
        // encodes to fewer bytes than it came from.
        if (op.reactions[handler].kind != reaction_kind::none) {
            reacting.push_back(handler);
        }
    }
    // Four reactions and more do not fit the count byte; keep three.
    if (reacting.size() > 3) {
        reacting.resize(3);
    }
    out.byte(static_cast<uint8_t>(reacting.size()));
    for (size_t handler : reacting) {
        const handler_reaction &reaction = op.reactions[handler];
        out.byte(static_cast<uint8_t>(handler));
        out.byte(static_cast<uint8_t>(reaction.kind));
        // The shift binds tighter than the or: own port with budget 3 gives 1 | 2 << 1 = 5. A
        // budget outside 1 to 4 would wrap.
        out.byte(static_cast<uint8_t>((reaction.own_port ? 1 : 0) | ((reaction.budget - 1) & 3) << 1));
        out.number(reaction.own_port ? 0 : reaction.port);
        out.handler(reaction.handler);
        out.number(reaction.value);
    }
}

}  // namespace

std::vector<operation> decode_ops(const uint8_t *bytes, size_t size) {
    byte_reader in(bytes, size);
    std::vector<operation> ops;
    // The end is tested between operations only, so one cut short is completed with zeros. Each
    // round consumes at least the kind byte while input remains, so the loop ends.
    while (!in.done() && ops.size() < max_decoded_ops) {
        operation op;
        op.kind = static_cast<op_kind>(in.byte() % op_kind_count);
        switch (op.kind) {
            case op_kind::delete_port:
            case op_kind::get_type:
            case op_kind::handler_count:
            case op_kind::clear_handlers:
                op.port = in.number();
                break;
            case op_kind::set_type:
                op.port = in.number();
                op.value = in.number();
                break;
            case op_kind::add_handler:
            case op_kind::remove_handler:
                op.port = in.number();
                op.handler = in.handler();
                break;
            case op_kind::send_sensor:
            case op_kind::send_status:
            case op_kind::send_control: {
                op.send_port = static_cast<uint32_t>(in.number());
                const uint8_t data = in.byte();
                // Compared before the remainder is taken, which would turn the null code into an
                // ordinary offset.
                op.null_data = data == null_data_code;
                op.data_offset = op.null_data ? 0 : data % data_buffer_size;
                op.len = in.length();
                read_reactions(in, op);
                break;
            }
            // Posts have no reactions in the stream; the dispatch operation carries its own.
            case op_kind::post_sensor:
            case op_kind::post_status:
            case op_kind::post_control: {
                op.send_port = static_cast<uint32_t>(in.number());
                const uint8_t data = in.byte();
                op.null_data = data == null_data_code;
                op.data_offset = op.null_data ? 0 : data % data_buffer_size;
                op.len = in.length();
                break;
            }
            case op_kind::dispatch:
                op.value = in.number();
                read_reactions(in, op);
                break;
            case op_kind::channel_name:
            case op_kind::channel_desc:
                op.value = in.number();
                break;
            case op_kind::bind:
                op.handler = in.name();
                op.value = in.byte() % bind_form_count;
                break;
            case op_kind::unbind:
                op.handler = in.handler();
                break;
            // These kinds have no operands: the kind byte is the whole operation and the other
            // fields keep their defaults.
            default:
                break;
        }
        ops.push_back(op);
    }
    return ops;
}

// Applies no cap, so operations past max_decoded_ops are written but not decoded again. Values
// that the decoder reduces, such as a bind form, come back unchanged only if already in range.
std::vector<uint8_t> encode_ops(const std::vector<operation> &ops) {
    byte_writer out;
    for (const operation &op : ops) {
        out.byte(static_cast<uint8_t>(op.kind));
        switch (op.kind) {
            case op_kind::delete_port:
            case op_kind::get_type:
            case op_kind::handler_count:
            case op_kind::clear_handlers:
                out.number(op.port);
                break;
            case op_kind::set_type:
                out.number(op.port);
                out.number(op.value);
                break;
            case op_kind::add_handler:
            case op_kind::remove_handler:
                out.number(op.port);
                out.handler(op.handler);
                break;
            case op_kind::send_sensor:
            case op_kind::send_status:
            case op_kind::send_control:
                encode_send(out, op);
                break;
            case op_kind::post_sensor:
            case op_kind::post_status:
            case op_kind::post_control:
                out.number(static_cast<int32_t>(op.send_port));
                out.byte(op.null_data ? null_data_code : static_cast<uint8_t>(op.data_offset));
                out.length(op.len);
                break;
            case op_kind::dispatch:
                out.number(op.value);
                encode_reactions(out, op);
                break;
            case op_kind::channel_name:
            case op_kind::channel_desc:
                out.number(op.value);
                break;
            case op_kind::bind:
                out.name(op.handler);
                out.byte(static_cast<uint8_t>(op.value));
                break;
            case op_kind::unbind:
                out.handler(op.handler);
                break;
            default:
                break;
        }
    }
    return out.bytes;
}

}  // namespace quorvel_model

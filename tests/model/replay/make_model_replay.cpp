// SPDX-License-Identifier: MIT
// Host side of the model test on AVR, where the model itself cannot run
// (avr-gcc has no C++ library for its containers). Generates the model
// test's random sequences with its generator, steps them through the
// lockstep interpreter (host router against the model: they must agree),
// and writes
//   - the operations, encoded for the AVR program (trace_format.h), as a
//     C array to include;
//   - the model's trace of them, which the AVR program must print byte for
//     byte when it runs the same operations on the router;
//   - a listing of the operations, to read beside a difference.
// Lengths are cut to 16 bits first, as an AVR's size_t holds them.
//
//   make_model_replay --seeds COUNT --length L OPS.inc EXPECTED.txt LISTING.txt
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "generator.h"
#include "interpreter.h"
#include "trace_format.h"

namespace {

using namespace quorvel_model;

// Draws a sequence of operations for each seed, runs each accepted one through the lockstep
// interpreter, and in the same loop pass appends it to three outputs: encoded bytes, expected
// trace and listing. An operation is filtered by replayable and has its length cut before the
// interpreter steps it, so the model runs exactly what encode then writes. The trace line is taken
// right after the step, while the interpreter still holds that step's events and result. The files
// are written only after all sequences have agreed. Kinds go out as raw enum numbers, which is why
// the asserts here tie the enums to the constants the target decodes with.
static_assert(static_cast<int>(op_kind::channel_desc) == replay_op_channel_desc, "op kinds as the AVR reads them");
static_assert(static_cast<int>(op_kind::send_sensor) == replay_op_send_sensor, "op kinds as the AVR reads them");
// Reactions are encoded by enum number too. A kind inserted ahead of sends would shift that number
// away from the constant and stop the build here.
static_assert(static_cast<int>(reaction_kind::sends) == replay_reaction_sends, "reactions as the AVR reads them");
// Offsets are chosen against the host's buffer but added to the target's, so the two must be
// equally long.
static_assert(data_buffer_size == replay_data_buffer_size, "one data buffer size");

// Keeps the low eight bits only, so callers may pass a wider value and pick a byte by shifting:
// 0x012C stores 0x2C.
void put_u8(std::vector<uint8_t> &out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value & 0xFFU));
}

// Low byte first, the order in which reader::word() rebuilds it: 300 becomes 2C 01 00 00. Signed
// values come in cast to unsigned, so -1 becomes four FF bytes.
void put_32(std::vector<uint8_t> &out, uint32_t value) {
    for (unsigned shift = 0; shift < 32; shift += 8) {
        put_u8(out, value >> shift);
    }
}

// The replay registers the eight pool handlers and null only, and sends:
// the bound handlers (quorvel_bind.h) and the post queue (quorvel_post.h)
// have tests of their own. Their operations are left out, and so are
// reactions that bind, post or dispatch or name a handler of another
// kind; what remains is replayed as it is.
bool pool_or_null(handler_id handler) {
    return handler == null_handler || (handler >= 0 && handler < handler_pool_size);
}

// Besides deciding, this edits the operation in place, so it has to run before the interpreter
// steps it; otherwise the model would carry out reactions that the encoded record lacks.
bool replayable(operation &op) {
    switch (op.kind) {
        case op_kind::bind:
        case op_kind::unbind:
        case op_kind::binding_count:
        case op_kind::post_sensor:
        case op_kind::post_status:
        case op_kind::post_control:
        case op_kind::dispatch:
            return false;
        case op_kind::add_handler:
        case op_kind::remove_handler:
            return pool_or_null(op.handler);
        default:
            break;
    }
    // Slots from index 8 upward belong to binding names. Cutting them off also keeps each
    // remaining index within the three bits the target uses to pick a slot.
    if (op.reactions.size() > static_cast<size_t>(handler_pool_size)) {
        op.reactions.resize(static_cast<size_t>(handler_pool_size));
    }
    for (handler_reaction &reaction : op.reactions) {
        // The handler field matters only for these two kinds. Other kinds keep whatever it holds,
        // since the target ignores it for them.
        const bool names_a_handler =
            reaction.kind == reaction_kind::add_handler || reaction.kind == reaction_kind::remove_handler;
        if (reaction.kind == reaction_kind::bind || reaction.kind == reaction_kind::unbind ||
            reaction.kind == reaction_kind::posts || reaction.kind == reaction_kind::dispatches ||
            (names_a_handler && !pool_or_null(reaction.handler))) {
            // The slot is blanked rather than erased, because its position says which handler it
            // belongs to: erasing slot 2 would hand slot 3's reaction to handler 2.
            reaction = handler_reaction{};
        }
    }
    return true;
}

// A record is a head byte followed by the fields its kind needs, with no length in front. The
// target's run_operation must read the same fields in the same order; one byte more or less and it
// would take operand bytes for the next head.
void encode(const operation &op, std::vector<uint8_t> &out) {
    const auto kind = static_cast<unsigned>(op.kind);
    // The null-data flag shares the head byte with the kind. It is set for sends only, so the head
    // of another operation is its plain kind number.
    put_u8(out, kind | (is_send(op.kind) && op.null_data ? unsigned{replay_null_data} : 0U));
    switch (op.kind) {
        case op_kind::delete_port:
        case op_kind::get_type:
        case op_kind::handler_count:
        case op_kind::clear_handlers:
            put_32(out, static_cast<uint32_t>(op.port));
            break;
        case op_kind::set_type:
            put_32(out, static_cast<uint32_t>(op.port));
            put_32(out, static_cast<uint32_t>(op.value));
            break;
        case op_kind::add_handler:
        case op_kind::remove_handler:
            put_32(out, static_cast<uint32_t>(op.port));
            // One byte is enough: the target reads it back as int8_t, and pool_function turns a
            // negative number into a null function.
            put_u8(out, static_cast<unsigned>(op.handler));
            break;
        case op_kind::send_sensor:
        case op_kind::send_status:
        case op_kind::send_control: {
            put_32(out, op.send_port);
            put_u8(out, static_cast<unsigned>(op.data_offset));
            // Two bytes, low one first, hold the whole length because main has already cut it to
            // 16 bits: 300 goes out as 2C 01.
            put_u8(out, static_cast<unsigned>(op.len));
            put_u8(out, static_cast<unsigned>(op.len >> 8U));
            // The count goes ahead of the entries because the target loops on it. Its condition
            // has to stay the exact opposite of the skip in the loop below, or the target would
            // read too many or too few entries.
            unsigned count = 0;
            for (const handler_reaction &reaction : op.reactions) {
                count += reaction.kind != reaction_kind::none && reaction.budget > 0 ? 1 : 0;
            }
            put_u8(out, count);
            for (size_t index = 0; index < op.reactions.size(); ++index) {
                const handler_reaction &reaction = op.reactions[index];
                if (reaction.kind == reaction_kind::none || reaction.budget <= 0) {
                    continue;
                }
                // Inactive slots are skipped, so each entry carries its own index, with the
                // own-port flag in the same byte.
                put_u8(out, static_cast<unsigned>(index) | (reaction.own_port ? unsigned{replay_own_port} : 0U));
                put_u8(out, static_cast<unsigned>(reaction.kind));
                // The port is left out when the handler's own port is meant; the target tests the
                // flag before deciding whether to read these four bytes.
                if (!reaction.own_port) {
                    put_32(out, static_cast<uint32_t>(reaction.port));
                }
                put_u8(out, static_cast<unsigned>(reaction.handler));
                put_32(out, static_cast<uint32_t>(reaction.value));
                put_u8(out, static_cast<unsigned>(reaction.budget));
            }
            break;
        }
        case op_kind::channel_name:
        case op_kind::channel_desc:
            put_32(out, static_cast<uint32_t>(op.value));
            break;
        // These write the head byte alone. With the kinds listed and no default, a compiler's
        // switch warning can point out a kind added later.
        case op_kind::init:
        case op_kind::reset:
        case op_kind::create:
        case op_kind::channel_count:
        case op_kind::bind:  // never replayed
        case op_kind::unbind:
        case op_kind::binding_count:
        case op_kind::post_sensor:
        case op_kind::post_status:
        case op_kind::post_control:
        case op_kind::dispatch:
            break;
    }
}

// The quotes keep an empty text, printed as two quote marks, apart from a null one, printed as the
// bare word null.
std::string result_text(const op_result &result) {
    switch (result.kind) {
        case op_result::result_kind::none:
            return "_";
        case op_result::result_kind::code:
            return std::to_string(result.code);
        case op_result::result_kind::text:
            return result.text_null ? std::string("null") : "\"" + result.text + "\"";
    }
    return "?";
}

// Prints an offset, not an address, since the buffer lies elsewhere on the target: a pointer five
// bytes in gives b5. The pointer must be null or point into data_buffer().
std::string data_text(const void *data) {
    if (data == nullptr) {
        return "n";
    }
    return "b" + std::to_string(static_cast<const unsigned char *>(data) - data_buffer());
}

// The port an operation names, for its T field; -1 for none.
int64_t named_port(const operation &op) {
    const int64_t port = is_send(op.kind) ? int64_t{op.send_port} : int64_t{op.port};
    switch (op.kind) {
        case op_kind::init:
        case op_kind::reset:
        case op_kind::create:
        case op_kind::channel_count:
        case op_kind::channel_name:
        case op_kind::channel_desc:
            return -1;
        default:
            return port >= 0 && port < max_ports ? port : -1;
    }
}

// Has to be called after a step and before the next. The text must match the target's printf
// formats character for character: a send_sensor (kind 10) at step 4 of sequence 1 starts "1:4
// k10", and a call of handler 2 on port 5 with offset 3 and length 16 at depth 1 adds "
// C1,h2,p5,b3,l16".
std::string trace_line(unsigned long sequence, unsigned long step, const operation &op,
                       const lockstep_interpreter &interpreter) {
    std::ostringstream out;
    out << sequence << ":" << step << " k" << static_cast<int>(op.kind);
    for (const delivery_event &event : interpreter.last_events()) {
        if (event.kind == delivery_event::event_kind::call) {
            out << " C" << event.depth << ",h" << event.handler << ",p" << event.port << "," << data_text(event.data)
                << ",l" << event.len;
        } else {
            out << " R" << event.depth << ",h" << event.handler << ",k" << static_cast<int>(event.reaction) << "="
                << event.result;
        }
    }
    out << " =" << result_text(interpreter.last_result());
    // The type and handler count are read after the step, so they include what reactions did to
    // the port during a send.
    const int64_t port = named_port(op);
    if (port >= 0) {
        const auto id = static_cast<int32_t>(port);
        out << " T" << interpreter.model().port_get_type(id) << "/" << interpreter.model().port_handler_count(id);
    }
    out << "\n";
    return out.str();
}

// Covers the whole port table, so it also shows ports that only a reaction touched. The inner loop
// does not check max_ports, so replay_ports_per_line must divide it evenly.
std::string table_lines(unsigned long sequence, const router_model &model) {
    std::ostringstream out;
    for (int32_t first = 0; first < max_ports; first += replay_ports_per_line) {
        out << sequence << " ports " << first << "-" << first + replay_ports_per_line - 1 << ":";
        for (int32_t port = first; port < first + replay_ports_per_line; ++port) {
            out << " " << model.port_get_type(port) << "/" << model.port_handler_count(port);
        }
        out << "\n";
    }
    return out.str();
}

// Binary mode keeps line ends as they are for the byte comparison. Closing before the check
// flushes the buffer, so a late failure such as a full disk is noticed as well as a failed open.
bool write_file(const char *path, const std::string &text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    if (!file) {
        (void)std::fprintf(stderr, "make_model_replay: cannot write %s\n", path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 8 || std::strcmp(argv[1], "--seeds") != 0 || std::strcmp(argv[3], "--length") != 0) {
        (void)std::fprintf(stderr,
                           "usage: make_model_replay --seeds COUNT --length L OPS.inc EXPECTED.txt LISTING.txt\n");
        return 2;
    }
    const unsigned long seeds = std::strtoul(argv[2], nullptr, 10);
    const unsigned long length = std::strtoul(argv[4], nullptr, 10);

    std::vector<uint8_t> bytes;
    std::string expected;
    std::string listing_text;
    // Shared by the interpreters of all seeds, so the closing line can give one total.
    run_stats stats;
    // Seeds count from 1 because the target numbers its sequences from 1, and the number labels
    // each trace line.
    for (unsigned long seed = 1; seed <= seeds; ++seed) {
        op_generator generator(seed);
        lockstep_interpreter interpreter;
        interpreter.set_stats(&stats);
        interpreter.begin();
        // Operations the replay cannot carry out are drawn again; a bounded
        // number of draws, since they come from the model's state.
        unsigned long draws = 0;
        // Only an accepted operation advances step, so the labels have no gaps, while a rejected
        // one still uses up a draw. With length 100 the loop ends after 5000 draws at the latest,
        // even if the sequence is then shorter.
        for (unsigned long step = 1; step <= length && draws < 50 * length; ++draws) {
            operation op = generator.next(interpreter.model());
            if (!replayable(op)) {
                continue;
            }
            // A length of 65541 becomes 5 here, before the step, so the model sees the same number
            // the target will.
            op.len = static_cast<uint16_t>(op.len);
            if (!interpreter.step(op)) {
                (void)std::fprintf(stderr, "make_model_replay: the host router and the model disagree at %lu:%lu\n%s\n",
                                   seed, step, interpreter.mismatch().c_str());
                return 1;
            }
            encode(op, bytes);
            expected += trace_line(seed, step, op, interpreter);
            listing_text += std::to_string(seed) + ":" + std::to_string(step) + " " + describe(op) + "\n";
            ++step;
        }
        if (!interpreter.finish()) {
            (void)std::fprintf(stderr, "make_model_replay: the host router's table differs after sequence %lu\n", seed);
            return 1;
        }
        // The target prints its port table when it meets this byte, so the expected table is
        // appended at the same point.
        put_u8(bytes, replay_end_of_sequence);
        expected += table_lines(seed, interpreter.model());
    }
    put_u8(bytes, replay_end_of_data);
    expected += std::to_string(stats.operations) + " operations in " + std::to_string(seeds) + " sequences replayed\n";

    std::ostringstream array;
    array << "// Generated by make_model_replay --seeds " << seeds << " --length " << length << "\n";
    // The comma after the last value is allowed in an array initializer.
    for (size_t index = 0; index < bytes.size(); ++index) {
        array << static_cast<unsigned>(bytes[index]) << (index % 24 == 23 ? ",\n" : ",");
    }
    array << "\n";
    return write_file(argv[5], array.str()) && write_file(argv[6], expected) && write_file(argv[7], listing_text) ? 0
                                                                                                                  : 1;
}

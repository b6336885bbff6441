// SPDX-License-Identifier: MIT
// Target side of the model test where the compiler has no C++ library to
// run the model (AVR; RISC-V with Debian's bare-metal GCC): replays on the
// router the operations that make_model_replay generated on the host
// (model_ops.inc, in flash; flash_data.h reads it on either) and
// prints the same trace that the model gave for them there (trace_format.h).
// Its pool handlers carry out each send's reactions as the model
// interpreter's do: one reaction per call while the handler's budget
// lasts, reported after any send the reaction made. The output is compared
// with the model's trace byte for byte; any difference is a router that
// behaves otherwise on this part than the documented model.
#include <stdint.h>
#include <stdio.h>

#include "flash_data.h"
#include "quorvel.h"
#include "trace_format.h"

namespace {

// Walks the encoded operations byte by byte, performs each on the router and prints the trace as
// it goes, so the order of calls is the order of the output. main takes a head byte, and
// run_operation reads the rest of the record and makes the call. A send goes through send_on into
// the router, which calls back into pool_handler; that looks up its entry in plan and may call the
// router again through react. plan and depth are the state shared across these nested calls:
// run_operation fills plan before a send, and send_on keeps depth.
const uint8_t operations[] PROGMEM = {
#include "model_ops.inc"
};
#if defined(__AVR__)
// On AVR pgm_read_byte takes a 16-bit address. The bound also keeps the array's size within a
// 16-bit ptrdiff_t.
static_assert(sizeof operations < 32768U, "read with near flash addresses");
#endif

// The bytes that sends point into; handlers never read them.
const uint8_t data_buffer[replay_data_buffer_size] = {};

// Must stay a power of two, because run_operation masks with pool_size - 1, and must match the
// number of functions listed in pool_function.
constexpr int pool_size = 8;

// A zeroed entry does nothing, since pool_handler stops at budget 0 whatever the kind.
struct reaction {
    uint8_t kind;
    bool own_port;
    int32_t port;
    int8_t handler;
    int32_t value;
    uint8_t budget;
};

// The running operation's reactions, one per pool handler.
reaction plan[pool_size];
// Sends in progress: the depth of a handler call.
int depth;

// A forward-only cursor with no end check: it relies on main stopping at the end-of-data byte and
// on each record being read in full.
class reader {
public:
    uint8_t byte() {
        // Only the address is formed here. On AVR a plain array read would fetch from RAM at that
        // address instead of flash.
        return pgm_read_byte(&operations[position_++]);
    }
    // Low byte first, so 2C 01 00 00 gives 300. The cast comes before the shift because int has 16
    // bits on AVR, too few for shifts up to 24.
    uint32_t word() {
        uint32_t value = 0;
        for (unsigned shift = 0; shift < 32; shift += 8) {
            value |= static_cast<uint32_t>(byte()) << shift;
        }
        return value;
    }
    int32_t signed_word() {
        return static_cast<int32_t>(word());
    }

private:
    size_t position_ = 0;
};

// The router passes a handler only port, data and length, so a handler could not tell which one it
// is. One instantiation per index gives each a function of its own with the number built in.
template <int Index>
void pool_handler(uint32_t port, const void *data, size_t len);

// Declared early because react needs it, while its table needs the pool_handler instantiations,
// which call react.
quorvel_handler_fn pool_function(int handler);

// depth goes up before the router calls any handler, so handlers of an operation's send see 1 and
// those of a send made by a reaction see 2. The cases break rather than return so that the
// decrement is reached.
int32_t send_on(int32_t channel, uint32_t port, const void *data, size_t len) {
    ++depth;
    int32_t result = 0;  // reactions only ever name the three channels
    switch (channel) {
        case QUORVEL_CHANNEL_SENSOR:
            result = quorvel_send_sensor(port, data, len);
            break;
        case QUORVEL_CHANNEL_STATUS:
            result = quorvel_send_status(port, data, len);
            break;
        case QUORVEL_CHANNEL_CONTROL:
            result = quorvel_send_control(port, data, len);
            break;
        default:
            break;
    }
    --depth;
    return result;
}

// Router calls that return nothing are reported as 0, which pool_handler prints in the R field.
int32_t react(const reaction &act, uint32_t own_port, const void *data, size_t len) {
    const int32_t port = act.own_port ? static_cast<int32_t>(own_port) : act.port;
    switch (act.kind) {
        case replay_reaction_add_handler:
            return quorvel_port_add_handler(port, pool_function(act.handler));
        case replay_reaction_remove_handler:
            return quorvel_port_remove_handler(port, pool_function(act.handler));
        case replay_reaction_clear_handlers:
            quorvel_port_clear_handlers(port);
            return 0;
        case replay_reaction_delete_port:
            quorvel_port_delete(port);
            return 0;
        case replay_reaction_set_type:
            quorvel_port_set_type(port, act.value);
            return 0;
        case replay_reaction_create:
            return quorvel_port_create();
        case replay_reaction_reset:
            quorvel_reset();
            return 0;
        case replay_reaction_reset_init:
            quorvel_reset();
            quorvel_init();
            return 0;
        case replay_reaction_sends:
            // The own port is passed on in its original unsigned form; a planned port of -1
            // becomes 4294967295.
            return send_on(act.value, act.own_port ? own_port : static_cast<uint32_t>(act.port), data, len);
        default:
            return 0;
    }
}

void print_data(const void *data) {
    if (data == nullptr) {
        printf_P(PSTR("n"));
    } else {
        printf_P(PSTR("b%d"), static_cast<int>(static_cast<const uint8_t *>(data) - data_buffer));
    }
}

// Prints the C field on entry and the R field once the reaction is over. A call with no reaction
// or no budget left prints only C.
template <int Index>
void pool_handler(uint32_t port, const void *data, size_t len) {
    const int call_depth = depth;
    printf_P(PSTR(" C%d,h%d,p%lu,"), call_depth, Index, static_cast<unsigned long>(port));
    print_data(data);
    printf_P(PSTR(",l%u"), static_cast<unsigned>(len));
    reaction &act = plan[Index];
    if (act.kind == replay_reaction_none || act.budget == 0) {
        return;
    }
    // Spent before reacting, because a reaction that sends can reach this same handler again. With
    // budget 1 the inner call finds 0 and returns; counting down afterwards would let it recurse
    // without end.
    --act.budget;
    const int32_t result = react(act, port, data, len);
    // Anything a nested send printed already stands between C and R: handler 0 sending once to its
    // own port, while registered there, gives C1,h0 then C2,h0 then R1,h0.
    printf_P(PSTR(" R%d,h%d,k%d=%ld"), call_depth, Index, static_cast<int>(act.kind), static_cast<long>(result));
}

// The table order must follow the template index, so that the function registered as number 3
// prints h3. Numbers outside 0 to 7 give null, which is how a null handler reaches the router.
quorvel_handler_fn pool_function(int handler) {
    static const quorvel_handler_fn pool[pool_size] = {pool_handler<0>, pool_handler<1>, pool_handler<2>,
                                                       pool_handler<3>, pool_handler<4>, pool_handler<5>,
                                                       pool_handler<6>, pool_handler<7>};
    return handler >= 0 && handler < pool_size ? pool[handler] : nullptr;
}

void print_result(int32_t code) {
    printf_P(PSTR(" =%ld"), static_cast<long>(code));
}

// On AVR %s reads the text from RAM, even though the format itself lies in flash.
void print_text(const char *text) {
    if (text == nullptr) {
        printf_P(PSTR(" =null"));
    } else {
        printf_P(PSTR(" =\"%s\""), text);
    }
}

// 64 bits take both signed ports and the unsigned port of a send, so 4294967295 fails the range
// check as itself instead of turning into -1.
void print_port_state(int64_t port) {
    if (port >= 0 && port < QUORVEL_MAX_PORTS) {
        const auto id = static_cast<int32_t>(port);
        printf_P(PSTR(" T%ld/%ld"), static_cast<long>(quorvel_port_get_type(id)),
                 static_cast<long>(quorvel_port_handler_count(id)));
    }
}

// Runs one operation record and prints its line, less the line end.
void run_operation(unsigned sequence, unsigned step, reader &in, uint8_t head) {
    const uint8_t kind = head & replay_kind_mask;
    printf_P(PSTR("%u:%u k%d"), sequence, step, static_cast<int>(kind));
    // Records list only active reactions, so the other slots rely on this clearing; without it,
    // budget left from an earlier send would carry over.
    for (reaction &act : plan) {
        act = reaction{};
    }
    switch (kind) {
        case replay_op_init:
            quorvel_init();
            printf_P(PSTR(" =_"));
            break;
        case replay_op_reset:
            quorvel_reset();
            printf_P(PSTR(" =_"));
            break;
        case replay_op_create:
            print_result(quorvel_port_create());
            break;
        case replay_op_delete_port:
        case replay_op_clear_handlers: {
            const int32_t port = in.signed_word();
            if (kind == replay_op_delete_port) {
                quorvel_port_delete(port);
            } else {
                quorvel_port_clear_handlers(port);
            }
            printf_P(PSTR(" =_"));
            print_port_state(port);
            break;
        }
        case replay_op_set_type: {
            // Each operand is read in a statement of its own, because C++ does not fix the order
            // in which function arguments are evaluated.
            const int32_t port = in.signed_word();
            const int32_t type = in.signed_word();
            quorvel_port_set_type(port, type);
            printf_P(PSTR(" =_"));
            print_port_state(port);
            break;
        }
        case replay_op_get_type:
        case replay_op_handler_count: {
            const int32_t port = in.signed_word();
            print_result(kind == replay_op_get_type ? quorvel_port_get_type(port) : quorvel_port_handler_count(port));
            print_port_state(port);
            break;
        }
        case replay_op_add_handler:
        case replay_op_remove_handler: {
            const int32_t port = in.signed_word();
            // The cast restores the sign: byte 255 becomes -1, and pool_function then gives null.
            const quorvel_handler_fn handler = pool_function(static_cast<int8_t>(in.byte()));
            print_result(kind == replay_op_add_handler ? quorvel_port_add_handler(port, handler)
                                                       : quorvel_port_remove_handler(port, handler));
            print_port_state(port);
            break;
        }
        case replay_op_send_sensor:
        case replay_op_send_status:
        case replay_op_send_control: {
            const uint32_t port = in.word();
            const uint8_t offset = in.byte();
            const uint8_t low = in.byte();
            // The high byte is widened before the shift, since 0xFF shifted by 8 does not fit a
            // 16-bit int. Low 2C and high 01 give 300.
            const auto len = static_cast<size_t>(low | (static_cast<size_t>(in.byte()) << 8U));
            const uint8_t reactions = in.byte();
            for (uint8_t n = 0; n < reactions; ++n) {
                const uint8_t index = in.byte();
                // The low three bits choose the slot; the own-port flag shares the byte.
                reaction &act = plan[index & (pool_size - 1)];
                act.own_port = (index & replay_own_port) != 0;
                act.kind = in.byte();
                // Reads the port only when the flag is clear, the same condition under which the
                // host wrote it.
                act.port = act.own_port ? 0 : in.signed_word();
                act.handler = static_cast<int8_t>(in.byte());
                act.value = in.signed_word();
                act.budget = in.byte();
            }
            const void *data = (head & replay_null_data) != 0 ? nullptr : data_buffer + offset;
            // Turns the kind into a channel number by subtraction, so the three send kinds must be
            // consecutive and in the order of the channel constants, starting at 0.
            const int32_t result = send_on(kind - replay_op_send_sensor, port, data, len);
            // Printed once the send has returned, so the result follows all C and R fields.
            print_result(result);
            print_port_state(port);
            break;
        }
        case replay_op_channel_count:
            print_result(quorvel_channel_count());
            break;
        case replay_op_channel_name:
            print_text(quorvel_channel_name(in.signed_word()));
            break;
        case replay_op_channel_desc:
            print_text(quorvel_channel_desc(in.signed_word()));
            break;
        // The record's length is unknown here, so no operands are skipped; the printed text makes
        // the output differ from the expected trace.
        default:
            printf_P(PSTR("? unknown operation record %d"), static_cast<int>(head));
            break;
    }
    printf_P(PSTR("\n"));
}

void print_table(unsigned sequence) {
    for (int32_t first = 0; first < QUORVEL_MAX_PORTS; first += replay_ports_per_line) {
        printf_P(PSTR("%u ports %ld-%ld:"), sequence, static_cast<long>(first),
                 static_cast<long>(first + replay_ports_per_line - 1));
        for (int32_t port = first; port < first + replay_ports_per_line; ++port) {
            printf_P(PSTR(" %ld/%ld"), static_cast<long>(quorvel_port_get_type(port)),
                     static_cast<long>(quorvel_port_handler_count(port)));
        }
        printf_P(PSTR("\n"));
    }
}

}  // namespace

int main() {
    reader in;
    unsigned sequence = 1;
    unsigned step = 1;
    unsigned long operations_run = 0;
    quorvel_reset();
    for (uint8_t head = in.byte(); head != replay_end_of_data; head = in.byte()) {
        // End marks are compared as whole bytes, before the head is split into kind and flag. The
        // table is printed ahead of the reset, which would otherwise clear what it is to show.
        if (head == replay_end_of_sequence) {
            print_table(sequence);
            ++sequence;
            step = 1;
            quorvel_reset();
            continue;
        }
        run_operation(sequence, step, in, head);
        ++step;
        ++operations_run;
    }
    // sequence has already moved past the last one: after three end marks it is 4, and 3 is
    // printed.
    printf_P(PSTR("%lu operations in %u sequences replayed\n"), operations_run, sequence - 1);
    return 0;
}

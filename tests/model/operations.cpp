// SPDX-License-Identifier: MIT
#include "operations.h"

#include <sstream>

#include "quorvel_post.h"

namespace quorvel_model {

// Distinct bytes, so that a post that copies the wrong ones shows.
const unsigned char *data_buffer() {
    // The function-local static is filled on the first call and keeps one address for the whole
    // run, so both sides of a step get the same pointer for the same operation. The
    // QUORVEL_POST_MAX_FRAME bytes past data_buffer_size keep a frame of the maximum length inside
    // the array even when it starts at offset data_buffer_size.
    static const struct filled {
        unsigned char bytes[data_buffer_size + QUORVEL_POST_MAX_FRAME];
        filled() : bytes() {
            for (size_t i = 0; i < sizeof bytes; ++i) {
                // Byte 0 is 1, byte 1 is 8, byte 36 is 253 and byte 37 wraps from 260 to 4. As 7
                // and 256 share no factor, the pattern repeats only after 256 bytes, so a copy
                // taken from a start that is off by less than that differs in each byte.
                bytes[i] = static_cast<unsigned char>(i * 7 + 1);
            }
        }
    } buffer;
    return buffer.bytes;
}

bool is_send(op_kind kind) {
    return kind == op_kind::send_sensor || kind == op_kind::send_status || kind == op_kind::send_control;
}

// Posts carry the same port, data and length fields as sends, but they count as a separate group
// because a posted frame waits in the queue until a dispatch delivers it.
bool is_post(op_kind kind) {
    return kind == op_kind::post_sensor || kind == op_kind::post_status || kind == op_kind::post_control;
}

// A post is left out on purpose: the handler calls it leads to belong to the later dispatch
// operation.
bool runs_handlers(op_kind kind) {
    return is_send(kind) || kind == op_kind::dispatch;
}

// A send and a post on the same channel give the same number. The default covers the two sensor
// kinds and also kinds that have no channel, so 0 means a channel only once is_send or is_post
// holds.
int32_t send_channel(op_kind kind) {
    switch (kind) {
        case op_kind::send_status:
        case op_kind::post_status:
            return 1;
        case op_kind::send_control:
        case op_kind::post_control:
            return 2;
        default:
            return 0;
    }
}

const void *op_data(const operation &op) {
    return op.null_data ? nullptr : data_buffer() + op.data_offset;
}

// These names open the text that describe() builds, and the byte encoding check in the model test
// compares that text, so two kinds must not share a name.
const char *op_kind_name(op_kind kind) {
    switch (kind) {
        case op_kind::init:
            return "init";
        case op_kind::reset:
            return "reset";
        case op_kind::create:
            return "create";
        case op_kind::delete_port:
            return "delete";
        case op_kind::set_type:
            return "set_type";
        case op_kind::get_type:
            return "get_type";
        case op_kind::handler_count:
            return "handler_count";
        case op_kind::add_handler:
            return "add_handler";
        case op_kind::remove_handler:
            return "remove_handler";
        case op_kind::clear_handlers:
            return "clear_handlers";
        case op_kind::send_sensor:
            return "send_sensor";
        case op_kind::send_status:
            return "send_status";
        case op_kind::send_control:
            return "send_control";
        case op_kind::channel_count:
            return "channel_count";
        case op_kind::channel_name:
            return "channel_name";
        case op_kind::channel_desc:
            return "channel_desc";
        case op_kind::bind:
            return "bind";
        case op_kind::unbind:
            return "unbind";
        case op_kind::binding_count:
            return "binding_count";
        case op_kind::post_sensor:
            return "post_sensor";
        case op_kind::post_status:
            return "post_status";
        case op_kind::post_control:
            return "post_control";
        case op_kind::dispatch:
            return "dispatch";
    }
    // Reached only by a value that matches no enumerator above. With no default in the switch,
    // compilers that warn about unhandled enumerators can point out a newly added kind.
    return "?";
}

const char *reaction_kind_name(reaction_kind kind) {
    switch (kind) {
        case reaction_kind::none:
            return "none";
        case reaction_kind::add_handler:
            return "add_handler";
        case reaction_kind::remove_handler:
            return "remove_handler";
        case reaction_kind::clear_handlers:
            return "clear_handlers";
        case reaction_kind::delete_port:
            return "delete";
        case reaction_kind::set_type:
            return "set_type";
        case reaction_kind::create:
            return "create";
        case reaction_kind::reset:
            return "reset";
        case reaction_kind::reset_init:
            return "reset+init";
        case reaction_kind::sends:
            return "send";
        case reaction_kind::bind:
            return "bind";
        case reaction_kind::unbind:
            return "unbind";
        case reaction_kind::posts:
            return "post";
        case reaction_kind::dispatches:
            return "dispatch";
    }
    return "?";
}

std::string handler_name(handler_id handler) {
    if (handler == null_handler) {
        return "null";
    }
    if (is_name_ref(handler)) {
        return "b" + std::to_string(handler - first_name_ref);  // a binding name's handler
    }
    if (is_bound_address(handler)) {
        // The bound addresses form two runs of max_bindings ids each, one per bind form. Offset 0
        // gives "first[0]", offset max_bindings gives "last[0]" and offset max_bindings + 2 gives
        // "last[2]".
        const int offset = handler - first_bound_address;
        return std::string(offset >= max_bindings ? "last" : "first") + "[" + std::to_string(offset % max_bindings) +
               "]";
    }
    // This range has no upper end, so special ids numbered above first_bound_call have to be
    // recognised before this test.
    if (handler >= first_bound_call) {
        return "bound#" + std::to_string(handler - first_bound_call);  // the binding made by that bind
    }
    return "h" + std::to_string(handler);
}

namespace {

// Takes a plain integer because the form travels in the general value field of an operation or
// reaction. Values other than the two context forms all read as "null-function".
const char *bind_form_name(int32_t form) {
    switch (form) {
        case static_cast<int32_t>(bind_form::context_first):
            return "first";
        case static_cast<int32_t>(bind_form::context_last):
            return "last";
        default:
            return "null-function";
    }
}

}  // namespace

std::string describe(const handler_reaction &reaction) {
    std::ostringstream out;
    out << reaction_kind_name(reaction.kind);
    // With own_port set the stored port number is not shown, so two reactions that differ only in
    // that unused number read the same.
    const std::string port = reaction.own_port ? std::string("own") : std::to_string(reaction.port);
    switch (reaction.kind) {
        case reaction_kind::add_handler:
        case reaction_kind::remove_handler:
            out << "(" << port << ", " << handler_name(reaction.handler) << ")";
            break;
        case reaction_kind::clear_handlers:
        case reaction_kind::delete_port:
            out << "(" << port << ")";
            break;
        case reaction_kind::set_type:
            out << "(" << port << ", type=" << reaction.value << ")";
            break;
        case reaction_kind::sends:
        case reaction_kind::posts:
            out << "(channel=" << reaction.value << ", " << port << ")";
            break;
        case reaction_kind::dispatches:
            out << "(max=" << reaction.value << ")";
            break;
        case reaction_kind::bind:
            out << "(" << handler_name(reaction.handler) << ", " << bind_form_name(reaction.value) << ")";
            break;
        case reaction_kind::unbind:
            out << "(" << handler_name(reaction.handler) << ")";
            break;
        default:
            break;
    }
    // The budget follows every kind, so adding h3 to the handler's own port with a budget of 2
    // reads "add_handler(own, h3) x2".
    out << " x" << reaction.budget;
    return out.str();
}

// The model test compares this text before and after byte encoding, so a field that is not printed
// for a kind is not covered by that check. A new field that matters to a kind needs to be printed
// here.
std::string describe(const operation &op) {
    std::ostringstream out;
    out << op_kind_name(op.kind);
    switch (op.kind) {
        case op_kind::delete_port:
        case op_kind::get_type:
        case op_kind::handler_count:
        case op_kind::clear_handlers:
            out << " port=" << op.port;
            break;
        case op_kind::set_type:
            out << " port=" << op.port << " type=" << op.value;
            break;
        case op_kind::add_handler:
        case op_kind::remove_handler:
            out << " port=" << op.port << " handler=" << handler_name(op.handler);
            break;
        case op_kind::dispatch:
            // The limit is shown as unsigned, so a stored -1 reads as 4294967295.
            out << " max=" << static_cast<uint32_t>(op.value);
            for (size_t handler = 0; handler < op.reactions.size(); ++handler) {
                if (op.reactions[handler].kind != reaction_kind::none) {
                    out << " | " << handler_name(static_cast<handler_id>(handler)) << ": "
                        << describe(op.reactions[handler]);
                }
            }
            break;
        case op_kind::post_sensor:
        case op_kind::post_status:
        case op_kind::post_control:
        case op_kind::send_sensor:
        case op_kind::send_status:
        case op_kind::send_control:
            out << " port=" << op.send_port;
            if (op.send_port >= 0x80000000U) {
                // Ids with the top bit set are shown in hex as well, such as 2147483648
                // (0x80000000). The hex flag stays on the stream, so without the switch back to
                // decimal the offset and length after it would print in hex.
                out << " (0x" << std::hex << op.send_port << std::dec << ")";
            }
            if (op.null_data) {
                out << " data=null";
            } else {
                out << " data=buf+" << op.data_offset;
            }
            out << " len=" << op.len;
            for (size_t handler = 0; handler < op.reactions.size(); ++handler) {
                if (op.reactions[handler].kind != reaction_kind::none) {
                    const auto reacting = static_cast<handler_id>(handler);
                    // Reaction slots below handler_pool_size are pool handlers and share their
                    // ids. Later slots stand for binding names, so slot handler_pool_size becomes
                    // name_ref(0).
                    out << " | "
                        << handler_name(reacting < handler_pool_size ? reacting
                                                                     : name_ref(reacting - handler_pool_size))
                        << ": " << describe(op.reactions[handler]);
                }
            }
            break;
        case op_kind::channel_name:
        case op_kind::channel_desc:
            out << " id=" << op.value;
            break;
        case op_kind::bind:
            out << " " << handler_name(op.handler) << " " << bind_form_name(op.value);
            break;
        case op_kind::unbind:
            out << " handler=" << handler_name(op.handler);
            break;
        // The remaining kinds, such as init, create and binding_count, take no argument, so the
        // name alone describes them.
        default:
            break;
    }
    return out.str();
}

}  // namespace quorvel_model

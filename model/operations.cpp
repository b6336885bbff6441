// SPDX-License-Identifier: MIT
#include "operations.h"

#include <sstream>

namespace quorvel_model {

// Supplies the pointers and channel numbers that sends work with, and turns operations and their
// handlers' reactions into one-line text. The text is built from the outside in: describing an
// operation writes its kind, then the fields that kind uses, and for a send it describes each
// active reaction in turn. The functions keep no state between calls; the one shared object is a
// constant zeroed buffer with a fixed address, so the same operation yields the same data pointer
// whenever it is applied during a run.
const unsigned char *data_buffer() {
    static const unsigned char buffer[kDataBufferSize] = {};
    return buffer;
}

bool is_send(OpKind kind) {
    return kind == OpKind::kSendSensor || kind == OpKind::kSendStatus || kind == OpKind::kSendControl;
}

// The numbers match the order of the router's channel name table: sensor 0, status 1, control 2.
// Kinds that are not sends also land on 0, so a caller must check is_send() before trusting a 0.
int32_t send_channel(OpKind kind) {
    switch (kind) {
        case OpKind::kSendStatus:
            return 1;
        case OpKind::kSendControl:
            return 2;
        default:
            return 0;
    }
}

// null_data wins over data_offset. The offset is not checked here and must not exceed
// kDataBufferSize, since even forming a pointer further out is undefined; len plays no part.
const void *op_data(const Op &op) {
    return op.null_data ? nullptr : data_buffer() + op.data_offset;
}

const char *op_kind_name(OpKind kind) {
    switch (kind) {
        case OpKind::kInit:
            return "init";
        case OpKind::kReset:
            return "reset";
        case OpKind::kCreate:
            return "create";
        case OpKind::kDelete:
            return "delete";
        case OpKind::kSetType:
            return "set_type";
        case OpKind::kGetType:
            return "get_type";
        case OpKind::kHandlerCount:
            return "handler_count";
        case OpKind::kAddHandler:
            return "add_handler";
        case OpKind::kRemoveHandler:
            return "remove_handler";
        case OpKind::kClearHandlers:
            return "clear_handlers";
        case OpKind::kSendSensor:
            return "send_sensor";
        case OpKind::kSendStatus:
            return "send_status";
        case OpKind::kSendControl:
            return "send_control";
        case OpKind::kChannelCount:
            return "channel_count";
        case OpKind::kChannelName:
            return "channel_name";
        case OpKind::kChannelDesc:
            return "channel_desc";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators will point at a kind added without a name.
    return "?";
}

const char *reaction_kind_name(ReactionKind kind) {
    switch (kind) {
        case ReactionKind::kNone:
            return "none";
        case ReactionKind::kAddHandler:
            return "add_handler";
        case ReactionKind::kRemoveHandler:
            return "remove_handler";
        case ReactionKind::kClearHandlers:
            return "clear_handlers";
        case ReactionKind::kDelete:
            return "delete";
        case ReactionKind::kSetType:
            return "set_type";
        case ReactionKind::kCreate:
            return "create";
        case ReactionKind::kReset:
            return "reset";
        case ReactionKind::kResetInit:
            return "reset+init";
        case ReactionKind::kSend:
            return "send";
    }
    return "?";
}

std::string handler_name(HandlerId handler) {
    return handler == kNullHandler ? std::string("null") : "h" + std::to_string(handler);
}

std::string describe(const Reaction &reaction) {
    std::ostringstream out;
    out << reaction_kind_name(reaction.kind);
    // With own_port set, the number in reaction.port is ignored and does not show.
    const std::string port = reaction.own_port ? std::string("own") : std::to_string(reaction.port);
    switch (reaction.kind) {
        case ReactionKind::kAddHandler:
        case ReactionKind::kRemoveHandler:
            out << "(" << port << ", " << handler_name(reaction.handler) << ")";
            break;
        case ReactionKind::kClearHandlers:
        case ReactionKind::kDelete:
            out << "(" << port << ")";
            break;
        case ReactionKind::kSetType:
            out << "(" << port << ", type=" << reaction.value << ")";
            break;
        case ReactionKind::kSend:
            out << "(channel=" << reaction.value << ", " << port << ")";
            break;
        default:
            break;
    }
    // Written for every kind, so a status send on the handler's own port with a budget of 2 reads
    // "send(channel=1, own) x2".
    out << " x" << reaction.budget;
    return out.str();
}

// Fields the kind does not use are left out, so two operations that differ only there give the
// same text.
std::string describe(const Op &op) {
    std::ostringstream out;
    out << op_kind_name(op.kind);
    switch (op.kind) {
        case OpKind::kDelete:
        case OpKind::kGetType:
        case OpKind::kHandlerCount:
        case OpKind::kClearHandlers:
            out << " port=" << op.port;
            break;
        case OpKind::kSetType:
            out << " port=" << op.port << " type=" << op.value;
            break;
        case OpKind::kAddHandler:
        case OpKind::kRemoveHandler:
            out << " port=" << op.port << " handler=" << handler_name(op.handler);
            break;
        case OpKind::kSendSensor:
        case OpKind::kSendStatus:
        case OpKind::kSendControl:
            out << " port=" << op.send_port;
            if (op.send_port >= 0x80000000U) {
                // std::hex sticks to the stream; without std::dec the offset and length below
                // would come out in hexadecimal.
                out << " (0x" << std::hex << op.send_port << std::dec << ")";
            }
            if (op.null_data) {
                out << " data=null";
            } else {
                // The offset is printed rather than the address, which can change from run to run.
                out << " data=buf+" << op.data_offset;
            }
            out << " len=" << op.len;
            // The index is the handler's id, so skipped entries do not shift the names: a lone
            // reaction at index 2 is listed as h2. An empty vector adds nothing.
            for (size_t handler = 0; handler < op.reactions.size(); ++handler) {
                if (op.reactions[handler].kind != ReactionKind::kNone) {
                    out << " | " << handler_name(static_cast<HandlerId>(handler)) << ": "
                        << describe(op.reactions[handler]);
                }
            }
            break;
        case OpKind::kChannelName:
        case OpKind::kChannelDesc:
            out << " id=" << op.value;
            break;
        default:
            break;
    }
    return out.str();
}

}  // namespace quorvel_model

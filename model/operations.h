/* SPDX-License-Identifier: MIT */
// The operations the interpreter applies to the router and to the model, and
// the reactions that pool handlers carry out when a send calls them.
#ifndef QUORVEL_MODEL_OPERATIONS_H
#define QUORVEL_MODEL_OPERATIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "router_model.h"

namespace quorvel_model {

// Number of distinct handler functions the interpreter can register.
constexpr int kHandlerPoolSize = 8;

// Sends point their data into this buffer (or pass null); handlers never read
// it, so lengths far beyond its size are fine.
constexpr size_t kDataBufferSize = 32;
const unsigned char *data_buffer();

enum class OpKind : uint8_t {
    kInit,
    kReset,
    kCreate,
    kDelete,
    kSetType,
    kGetType,
    kHandlerCount,
    kAddHandler,
    kRemoveHandler,
    kClearHandlers,
    kSendSensor,
    kSendStatus,
    kSendControl,
    kChannelCount,
    kChannelName,
    kChannelDesc,
};
constexpr int kOpKindCount = static_cast<int>(OpKind::kChannelDesc) + 1;

enum class ReactionKind : uint8_t {
    kNone,
    kAddHandler,
    kRemoveHandler,
    kClearHandlers,
    kDelete,
    kSetType,
    kCreate,
    kReset,
    kResetInit,
    kSend,  // a nested send with the same data and length
};
constexpr int kReactionKindCount = static_cast<int>(ReactionKind::kSend) + 1;

// What one pool handler does each time it is called, while budget lasts.
struct Reaction {
    ReactionKind kind = ReactionKind::kNone;
    bool own_port = true;  // act on the port the handler was called with
    int32_t port = 0;      // otherwise on this one
    HandlerId handler = 0;
    int32_t value = 0;  // the type for kSetType, the channel for kSend
    int budget = 1;     // calls that still carry out the reaction
};

struct Op {
    OpKind kind = OpKind::kInit;
    int32_t port = 0;  // signed id for port operations
    uint32_t send_port = 0;
    int32_t value = 0;  // type for set_type, channel id for the catalogue
    HandlerId handler = 0;
    bool null_data = false;
    size_t data_offset = 0;  // into data_buffer()
    size_t len = 0;
    // Per pool handler, indexed by HandlerId; only sends use it.
    std::vector<Reaction> reactions;
};

bool is_send(OpKind kind);
int32_t send_channel(OpKind kind);
const void *op_data(const Op &op);

std::string describe(const Op &op);
std::string describe(const Reaction &reaction);
const char *op_kind_name(OpKind kind);
const char *reaction_kind_name(ReactionKind kind);
std::string handler_name(HandlerId handler);

}  // namespace quorvel_model

#endif

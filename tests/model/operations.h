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
constexpr int handler_pool_size = 8;

// Reactions are planned per pool handler and per binding name.
constexpr int reaction_slot_count = handler_pool_size + binding_name_count;

// Sends and posts point their data into this buffer (or pass null), at an
// offset below data_buffer_size. Handlers never read it, so a send's length
// may go far beyond; a post copies up to the queue's largest frame, which
// the buffer holds past every offset.
constexpr size_t data_buffer_size = 32;
const unsigned char *data_buffer();

enum class op_kind : uint8_t {
    init,
    reset,
    create,
    delete_port,
    set_type,
    get_type,
    handler_count,
    add_handler,
    remove_handler,
    clear_handlers,
    send_sensor,
    send_status,
    send_control,
    channel_count,
    channel_name,
    channel_desc,
    // Appended, so that the byte codes of the kinds above stay as they were.
    bind,    // handler: a name_ref; value: a bind_form
    unbind,  // handler: any handler reference
    binding_count,
    post_sensor,
    post_status,
    post_control,
    dispatch,  // value: max frames; reactions as a send's
};
constexpr int op_kind_count = static_cast<int>(op_kind::dispatch) + 1;

enum class reaction_kind : uint8_t {
    none,
    add_handler,
    remove_handler,
    clear_handlers,
    delete_port,
    set_type,
    create,
    reset,
    reset_init,
    sends,  // a nested send with the same data and length
    bind,   // handler: a name_ref; value: a bind_form
    unbind,
    posts,       // a post with the same data and length
    dispatches,  // a dispatch from the handler (refused while one runs)
};
constexpr int reaction_kind_count = static_cast<int>(reaction_kind::dispatches) + 1;

// What one pool handler does each time it is called, while budget lasts.
struct handler_reaction {
    reaction_kind kind = reaction_kind::none;
    bool own_port = true;  // act on the port the handler was called with
    int32_t port = 0;      // otherwise on this one
    handler_id handler = 0;
    int32_t value = 0;  // the type for set_type, the channel for sends and posts, max frames for dispatches
    int budget = 1;     // calls that still carry out the reaction
};

struct operation {
    op_kind kind = op_kind::init;
    int32_t port = 0;  // signed id for port operations
    uint32_t send_port = 0;
    int32_t value = 0;  // type for set_type, channel id for the catalogue, max frames for dispatch
    handler_id handler = 0;
    bool null_data = false;
    size_t data_offset = 0;  // into data_buffer()
    size_t len = 0;
    // Per pool handler (indexed by handler_id), then per binding name
    // (handler_pool_size + name); only sends and dispatches use it.
    std::vector<handler_reaction> reactions;
};

bool is_send(op_kind kind);
bool is_post(op_kind kind);
// Sends and dispatches: the operations during which handlers run and react.
bool runs_handlers(op_kind kind);
// The channel of a send or a post.
int32_t send_channel(op_kind kind);
const void *op_data(const operation &op);

std::string describe(const operation &op);
std::string describe(const handler_reaction &reaction);
const char *op_kind_name(op_kind kind);
const char *reaction_kind_name(reaction_kind kind);
std::string handler_name(handler_id handler);

}  // namespace quorvel_model

#endif

/* SPDX-License-Identifier: MIT */
// Reference model of the quorvel router: the documented behaviour written as
// plainly as possible, with standard containers. The interpreter runs it side
// by side with the real router and treats any difference as a router fault.
#ifndef QUORVEL_MODEL_ROUTER_MODEL_H
#define QUORVEL_MODEL_ROUTER_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorvel_bind.h"

namespace quorvel_model {

// Handlers are named by their index in the interpreter's pool; null_handler
// stands for a null function pointer.
using handler_id = int;
constexpr handler_id null_handler = -1;

constexpr int max_ports = 64;
constexpr int max_handlers = 4;
constexpr int channel_total = 3;
constexpr int max_bindings = QUORVEL_MAX_BINDINGS;

// Bound handlers (quorvel_bind.h). Operations bind under a few names, like
// a program's handler variables: binding a name again leaves the binding it
// held live but unnamed, so the pool can run out. Operations refer to a
// name's handler as name_ref(name); the handler a name last held stays its
// handler after an unbind, as a program's stale copy would.
constexpr int binding_name_count = 8;
constexpr handler_id first_name_ref = 100;
constexpr handler_id name_ref(int name) {
    return first_name_ref + name;
}
constexpr bool is_name_ref(handler_id handler) {
    return handler >= first_name_ref && handler < first_name_ref + binding_name_count;
}
// The forms a bind operation uses: quorvel_bind(), quorvel_bind_last(), or
// quorvel_bind() with a null function.
enum class bind_form : int32_t { context_first = 0, context_last = 1, null_function = 2 };
constexpr int bind_form_count = 3;

// A bound handler is told apart by its address, which is the pool entry and
// the form it was bound in: these ids stand for those addresses in the
// model's port lists. A call of one reaches the entry's live binding, named
// by the serial number of its bind in the sequence, as first_bound_call +
// serial; an address whose entry is free or bound in the other form calls
// nothing.
constexpr handler_id first_bound_address = 200;
constexpr handler_id first_bound_call = 1000;
constexpr handler_id bound_address(int entry, bool context_last) {
    return first_bound_address + (context_last ? max_bindings : 0) + entry;
}
constexpr bool is_bound_address(handler_id handler) {
    return handler >= first_bound_address && handler < first_bound_address + 2 * max_bindings;
}

class router_model {
public:
    // Called once per handler call of a delivery, before the next slot is
    // looked at, so that it may change the model like a real handler would.
    using call_handler = std::function<void(handler_id handler, uint32_t port, const void *data, size_t len)>;

    void init();
    void reset();
    int32_t port_create();
    void port_delete(int32_t port);
    void port_set_type(int32_t port, int32_t type);
    int32_t port_get_type(int32_t port) const;
    int32_t port_handler_count(int32_t port) const;
    int32_t port_add_handler(int32_t port, handler_id handler);
    int32_t port_remove_handler(int32_t port, handler_id handler);
    void port_clear_handlers(int32_t port);
    int32_t send(int32_t channel, uint32_t port, const void *data, size_t len, const call_handler &call);

    // Bound handlers: the pool, and the handler each name holds (null_handler
    // before its first bind). The pool outlives reset().
    int32_t bind(int name, bind_form form, int serial);
    int32_t unbind(handler_id handler);
    int32_t binding_count() const;
    // A handler reference as the router sees it: a name_ref becomes the
    // address its name holds; other ids stay as they are.
    handler_id resolve(handler_id handler) const;
    // The serial of the binding a bound address calls, or -1 when it calls nothing.
    int bound_serial(handler_id address) const;

    static int32_t channel_count();
    static const char *channel_name(int32_t channel);
    static const char *channel_desc(int32_t channel);

    // Read-only views for the operation generator.
    bool initialized() const {
        return initialized_;
    }
    bool in_use(int port) const {
        return ports_[static_cast<size_t>(port)].in_use;
    }
    int32_t type_of(int port) const {
        return ports_[static_cast<size_t>(port)].type;
    }
    const std::vector<handler_id> &handlers_of(int port) const {
        return ports_[static_cast<size_t>(port)].handlers;
    }
    // The name_ref of a name that holds this handler, or null_handler.
    handler_id name_holding(handler_id handler) const {
        for (int name = 0; name < binding_name_count; ++name) {
            if (names_[static_cast<size_t>(name)] == handler && handler != null_handler) {
                return name_ref(name);
            }
        }
        return null_handler;
    }
    // Whether a name holds a live binding.
    bool name_live(int name) const {
        return bound_serial(names_[static_cast<size_t>(name)]) >= 0;
    }

private:
    struct model_port {
        bool in_use = false;
        int32_t type = 0;
        // Registered handlers in slot order; size() is the handler count.
        std::vector<handler_id> handlers;
    };

    // The validity rule shared by every port operation except delete.
    bool valid(int32_t port) const;
    model_port &entry(int32_t port) {
        return ports_[static_cast<size_t>(port)];
    }
    const model_port &entry(int32_t port) const {
        return ports_[static_cast<size_t>(port)];
    }

    struct binding_entry {
        bool live = false;
        bool context_last = false;
        int serial = -1;
    };

    bool initialized_ = false;
    std::array<model_port, max_ports> ports_{};
    std::array<binding_entry, max_bindings> bindings_{};
    static std::array<handler_id, binding_name_count> unnamed() {
        std::array<handler_id, binding_name_count> names{};
        names.fill(null_handler);
        return names;
    }
    std::array<handler_id, binding_name_count> names_ = unnamed();
};

// The post queue as documented (quorvel_post.h, docs/interrupts.md): a ring
// of `capacity` bytes in which a frame takes 8 bytes plus its length rounded
// up to 8, and a frame that does not fit before the ring's end takes the
// rest as padding; a dispatch sends, oldest first, the frames queued when it
// began, each one leaving the ring once its send returns (the padding before
// it already when the dispatch reaches it). Counters as
// quorvel_post_counters, less the high-water mark (a property of the whole
// process).
class post_queue_model {
public:
    struct counters {
        uint32_t posted = 0;
        uint32_t dispatched = 0;
        uint32_t refused_full = 0;
        uint32_t refused_too_long = 0;
        uint32_t refused_null_data = 0;
        std::array<uint32_t, 4> failed{};
    };
    // Sends one dispatched frame; returns the send's result.
    using send_frame = std::function<int32_t(int32_t channel, uint32_t port, const void *data, size_t len)>;

    post_queue_model(uint32_t capacity, uint32_t max_frame) : capacity_(capacity), max_frame_(max_frame) {}

    // The ring's next record goes at this offset (the real queue's, found by
    // the interpreter); the queue is empty and the counters zero.
    void start_at(uint32_t offset) {
        head_ = offset;
        tail_ = offset;
        frames_.clear();
        counts_ = counters{};
        dispatching_ = false;
    }
    int32_t post(int32_t channel, uint32_t port, const void *data, size_t len);
    int32_t dispatch(uint32_t max_frames, const send_frame &send);
    const counters &counts() const {
        return counts_;
    }
    size_t queued() const {
        return frames_.size();
    }

private:
    struct frame {
        int32_t channel;
        uint32_t port;
        std::string bytes;
        uint32_t padding;  // the ring's end before it, skipped
        uint32_t record;
    };

    uint32_t capacity_;
    uint32_t max_frame_;
    uint32_t head_ = 0;
    uint32_t tail_ = 0;
    bool dispatching_ = false;
    std::vector<frame> frames_;  // oldest first; few, so erasing the first is cheap
    counters counts_;
};

}  // namespace quorvel_model

#endif

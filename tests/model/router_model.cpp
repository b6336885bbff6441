// SPDX-License-Identifier: MIT
#include "router_model.h"

#include <algorithm>

namespace quorvel_model {

void router_model::init() {
    if (initialized_) {
        return;  // A second init keeps every port.
    }
    ports_ = {};
    initialized_ = true;
}

void router_model::reset() {
    initialized_ = false;
    // Emptying the lists also ends a send that is still looping over one: its next size check sees
    // 0 unless a handler has added entries again. The binding pool and the names are left as they
    // are.
    ports_ = {};
}

bool router_model::valid(int32_t port) const {
    // The range tests must come first, because entry() indexes the array without a check.
    return initialized_ && port >= 0 && port < max_ports && entry(port).in_use;
}

int32_t router_model::port_create() {
    if (!initialized_) {
        return -1;
    }
    // The lowest free id wins, so a deleted id is handed out again as soon as no lower one is
    // free.
    for (int32_t id = 0; id < max_ports; ++id) {
        model_port &port = entry(id);
        if (!port.in_use) {
            port.in_use = true;
            // Channel ids run from 0 to 2, so sends on those channels get -3 until port_set_type()
            // gives the port a matching type.
            port.type = -1;
            // port_delete() leaves the old list in place, so it has to be dropped here, when the
            // id is reused.
            port.handlers.clear();
            return id;
        }
    }
    return -1;
}

void router_model::port_delete(int32_t port) {
    // Only in_use changes: a delivery already running on this entry keeps
    // reading its handlers.
    if (initialized_ && port >= 0 && port < max_ports) {
        entry(port).in_use = false;
    }
}

void router_model::port_set_type(int32_t port, int32_t type) {
    if (valid(port)) {
        entry(port).type = type;
    }
}

int32_t router_model::port_get_type(int32_t port) const {
    // -1 can mean an unusable port or a port whose type was not set since its creation.
    return valid(port) ? entry(port).type : -1;
}

int32_t router_model::port_handler_count(int32_t port) const {
    return valid(port) ? static_cast<int32_t>(entry(port).handlers.size()) : -1;
}

int32_t router_model::port_add_handler(int32_t port, handler_id handler) {
    if (!valid(port)) {
        return -1;
    }
    if (handler == null_handler) {
        return -4;
    }
    std::vector<handler_id> &handlers = entry(port).handlers;
    // The full check comes before the duplicate check: adding a handler again to a port that
    // already holds max_handlers gives -2, not -3.
    if (handlers.size() >= static_cast<size_t>(max_handlers)) {
        return -2;
    }
    if (std::find(handlers.begin(), handlers.end(), handler) != handlers.end()) {
        return -3;
    }
    handlers.push_back(handler);
    return 0;
}

int32_t router_model::port_remove_handler(int32_t port, handler_id handler) {
    if (!valid(port)) {
        return -1;
    }
    std::vector<handler_id> &handlers = entry(port).handlers;
    auto found = std::find(handlers.begin(), handlers.end(), handler);
    if (found == handlers.end()) {
        return -2;
    }
    // The last handler moves into the freed slot; order is not kept.
    *found = handlers.back();
    handlers.pop_back();
    return 0;
}

void router_model::port_clear_handlers(int32_t port) {
    if (valid(port)) {
        entry(port).handlers.clear();
    }
}

int32_t router_model::send(int32_t channel, uint32_t port, const void *data, size_t len, const call_handler &call) {
    if (!initialized_) {
        return -1;
    }
    // Compared unsigned, before the cast: 4294967295 is refused here instead of becoming index -1.
    if (port >= static_cast<uint32_t>(max_ports)) {
        return -2;
    }
    const auto id = static_cast<int32_t>(port);
    if (!entry(id).in_use) {
        return -2;
    }
    // The type is checked before the list, so a wrong channel on a port without handlers gives -3,
    // not -4.
    if (entry(id).type != channel) {
        return -3;
    }
    if (entry(id).handlers.empty()) {
        return -4;
    }
    // Handlers may change the entry (or the whole table) while they run:
    // the count and the next slot are read afresh before every call.
    for (size_t slot = 0; slot < entry(id).handlers.size(); ++slot) {
        // With handlers A, B, C, if A removes itself in slot 0 the list becomes C, B; slot 1 then
        // calls B, and this delivery misses C. A handler added during the loop is still reached.
        call(entry(id).handlers[slot], port, data, len);
    }
    return 0;
}

int32_t router_model::bind(int name, bind_form form, int serial) {
    if (form == bind_form::null_function) {
        return QUORVEL_BIND_NULL_FUNCTION;
    }
    // The lowest free entry; the name then holds that entry's handler of the form.
    for (int index = 0; index < max_bindings; ++index) {
        binding_entry &entry = bindings_[static_cast<size_t>(index)];
        if (!entry.live) {
            entry.live = true;
            entry.context_last = form == bind_form::context_last;
            entry.serial = serial;
            names_[static_cast<size_t>(name)] = bound_address(index, entry.context_last);
            return QUORVEL_BIND_OK;
        }
    }
    // A full pool leaves the name with the handler it held before.
    return QUORVEL_BIND_FULL;
}

int32_t router_model::unbind(handler_id handler) {
    if (bound_serial(handler) < 0) {
        return QUORVEL_BIND_NOT_BOUND;
    }
    // Off every port first, by the removal rule, then freed.
    for (int32_t port = 0; port < max_ports; ++port) {
        // The result is ignored on purpose: ports that are unused or do not hold the handler just
        // return an error.
        port_remove_handler(port, handler);
    }
    const int index = (handler - first_bound_address) % max_bindings;
    // names_ is not touched, so a stale name becomes live again once a later bind fills this entry
    // in the same form.
    bindings_[static_cast<size_t>(index)] = binding_entry{};
    return QUORVEL_BIND_OK;
}

int32_t router_model::binding_count() const {
    return static_cast<int32_t>(
        std::count_if(bindings_.begin(), bindings_.end(), [](const binding_entry &entry) { return entry.live; }));
}

handler_id router_model::resolve(handler_id handler) const {
    // A name that was never bound resolves to null_handler, which port_add_handler() refuses with
    // -4. The port methods do not resolve names themselves.
    return is_name_ref(handler) ? names_[static_cast<size_t>(handler - first_name_ref)] : handler;
}

int router_model::bound_serial(handler_id address) const {
    if (!is_bound_address(address)) {
        return -1;
    }
    // Offsets below max_bindings are the context-first form, the rest context-last. If
    // max_bindings were 4, address 205 would give offset 5: entry 1, bound context-last.
    const int offset = address - first_bound_address;
    const binding_entry &entry = bindings_[static_cast<size_t>(offset % max_bindings)];
    const bool context_last = offset >= max_bindings;
    return entry.live && entry.context_last == context_last ? entry.serial : -1;
}

int32_t router_model::channel_count() {
    return channel_total;
}

const char *router_model::channel_name(int32_t channel) {
    static const char *const names[channel_total] = {"sensor", "status", "control"};
    return channel >= 0 && channel < channel_total ? names[channel] : nullptr;
}

const char *router_model::channel_desc(int32_t channel) {
    static const char *const descs[channel_total] = {"Sensor data", "Status report", "Control command"};
    return channel >= 0 && channel < channel_total ? descs[channel] : nullptr;
}

int32_t post_queue_model::post(int32_t channel, uint32_t port, const void *data, size_t len) {
    // Length is tested before the null pointer, so a frame that is both too long and null counts
    // only as too long.
    if (len > max_frame_) {
        ++counts_.refused_too_long;
        return -2;
    }
    if (data == nullptr && len != 0) {
        ++counts_.refused_null_data;
        return -3;
    }
    const uint32_t record = 8 + (static_cast<uint32_t>(len) + 7) / 8 * 8;
    const uint32_t offset = head_ % capacity_;
    // In a 64-byte ring at offset 56, a 5-byte frame needs a record of 8 + 8 = 16 bytes; 72
    // exceeds 64, so 8 bytes are padding and head_ moves by 24.
    const uint32_t padding = offset + record > capacity_ ? capacity_ - offset : 0;
    if ((head_ - tail_) + padding + record > capacity_) {
        ++counts_.refused_full;
        return -1;
    }
    const char *bytes = static_cast<const char *>(data);
    frames_.push_back(frame{channel, port, len != 0 ? std::string(bytes, len) : std::string(), padding, record});
    head_ += padding + record;
    ++counts_.posted;
    return 0;
}

int32_t post_queue_model::dispatch(uint32_t max_frames, const send_frame &send) {
    if (dispatching_) {
        return -1;
    }
    dispatching_ = true;
    // Fixed before the loop, so frames posted by handlers wait for the next dispatch and cannot
    // keep this one running.
    const size_t queued_at_start = frames_.size();
    int32_t taken = 0;
    while (static_cast<uint32_t>(taken) < max_frames && static_cast<size_t>(taken) < queued_at_start) {
        // Still in the queue while its send runs: posts from its handlers
        // find that much less room. Sent from a copy, which their posts
        // cannot move.
        const frame next = frames_.front();
        tail_ += next.padding;
        const int32_t result = send(next.channel, next.port, next.bytes.data(), next.bytes.size());
        // Results -1 to -4 map to failed[0] to failed[3]. A failed frame is still removed and
        // counted as dispatched.
        if (result < 0 && result >= -4) {
            ++counts_.failed[static_cast<size_t>(-1 - result)];
        }
        tail_ += next.record;
        frames_.erase(frames_.begin());
        ++counts_.dispatched;
        ++taken;
    }
    dispatching_ = false;
    return taken;
}

}  // namespace quorvel_model

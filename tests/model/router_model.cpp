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
    ports_ = {};
}

bool router_model::valid(int32_t port) const {
    return initialized_ && port >= 0 && port < max_ports && entry(port).in_use;
}

int32_t router_model::port_create() {
    if (!initialized_) {
        return -1;
    }
    for (int32_t id = 0; id < max_ports; ++id) {
        model_port &port = entry(id);
        if (!port.in_use) {
            port.in_use = true;
            port.type = -1;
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
    if (port >= static_cast<uint32_t>(max_ports)) {
        return -2;
    }
    const auto id = static_cast<int32_t>(port);
    if (!entry(id).in_use) {
        return -2;
    }
    if (entry(id).type != channel) {
        return -3;
    }
    if (entry(id).handlers.empty()) {
        return -4;
    }
    // Handlers may change the entry (or the whole table) while they run:
    // the count and the next slot are read afresh before every call.
    for (size_t slot = 0; slot < entry(id).handlers.size(); ++slot) {
        call(entry(id).handlers[slot], port, data, len);
    }
    return 0;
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

}  // namespace quorvel_model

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
#include <vector>

namespace quorvel_model {

// Handlers are named by their index in the interpreter's pool; null_handler
// stands for a null function pointer.
using handler_id = int;
constexpr handler_id null_handler = -1;

constexpr int max_ports = 64;
constexpr int max_handlers = 4;
constexpr int channel_total = 3;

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

    bool initialized_ = false;
    std::array<model_port, max_ports> ports_{};
};

}  // namespace quorvel_model

#endif

// SPDX-License-Identifier: MIT
// quorvel router: the port table, the handler lists, the typed sends, the
// default receive hooks and the channel catalogue. All state is static and
// private to this unit.
#include "quorvel.h"

namespace {

struct port_entry {
    int32_t type;                                       // channel id, or -1 when unbound; stored unchecked
    quorvel_handler_fn handlers[QUORVEL_MAX_HANDLERS];  // first handler_count are live
    int32_t handler_count;
    bool in_use;
};

port_entry ports[QUORVEL_MAX_PORTS];
bool initialized;

const char *const channel_names[QUORVEL_CHANNEL_COUNT] = {"sensor", "status", "control"};
const char *const channel_descs[QUORVEL_CHANNEL_COUNT] = {"Sensor data", "Status report", "Control command"};

void clear_table() {
    for (port_entry &entry : ports) {
        entry = port_entry{};
    }
}

// The validity rule shared by every port operation: initialised, id in
// range, port allocated. The entry is touched only once the id is in range.
port_entry *valid_port(int32_t port) {
    if (!initialized || port < 0 || port >= QUORVEL_MAX_PORTS) {
        return nullptr;
    }
    port_entry *entry = &ports[port];
    return entry->in_use ? entry : nullptr;
}

// A failing send is the exception: saying so lets the compiler lay out the
// way to the handlers as one straight run, with no taken branch.
// QUORVEL_OUT_OF_LINE keeps deliver() a single shared copy.
#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_SEND_FAILS(condition) __builtin_expect(!!(condition), 0)
#define QUORVEL_OUT_OF_LINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define QUORVEL_SEND_FAILS(condition) (condition)
#define QUORVEL_OUT_OF_LINE __declspec(noinline)
#else
#define QUORVEL_SEND_FAILS(condition) (condition)
#define QUORVEL_OUT_OF_LINE
#endif

// The last test of a send and the delivery. send_on() reaches it by a tail
// call, so that the tests in front of it need no stack frame.
//
// A handler may change this port (or reset the router) while it runs, so
// the count and the slot are read afresh before every call and the index
// only grows: an added handler is reached later, and a clear or a reset
// ends the delivery.
//
// Two choices keep a send close to one indirect call per handler:
// - The loop over the slots is written out. The count never exceeds
//   QUORVEL_MAX_HANDLERS, so a delivery ends after slot 3 in any case; no
//   register goes to the index, and each slot gets a call site of its own,
//   which the branch predictor learns separately.
// - What is needed after a handler returns is kept in a volatile record on
//   the stack rather than in callee-saved registers, which would cost a
//   move, a push and a pop each on every send: here it is one store each,
//   and a load when the next step uses the value.
static_assert(QUORVEL_MAX_HANDLERS == 4, "deliver() is written out for four slots");

QUORVEL_OUT_OF_LINE int32_t deliver(uint32_t port, const void *data, size_t len, const port_entry &entry) {
    if (QUORVEL_SEND_FAILS(entry.handler_count == 0)) {
        return QUORVEL_SEND_NO_HANDLER;
    }
    struct pending_send {
        uint32_t port;
        const void *data;
        size_t len;
        const port_entry *entry;
    };
    volatile pending_send pending;
    pending.port = port;
    pending.data = data;
    pending.len = len;
    pending.entry = &entry;

    entry.handlers[0](port, data, len);
    const port_entry *current = pending.entry;
    if (current->handler_count <= 1) {
        return QUORVEL_SEND_OK;
    }
    current->handlers[1](pending.port, pending.data, pending.len);
    current = pending.entry;
    if (current->handler_count <= 2) {
        return QUORVEL_SEND_OK;
    }
    current->handlers[2](pending.port, pending.data, pending.len);
    current = pending.entry;
    if (current->handler_count <= 3) {
        return QUORVEL_SEND_OK;
    }
    current->handlers[3](pending.port, pending.data, pending.len);
    return QUORVEL_SEND_OK;
}

// One body for the three typed sends; each inlines it with its channel id.
// The tests run in their documented order; the handler count, the last of
// them, is made by deliver().
inline int32_t send_on(int32_t channel, uint32_t port, const void *data, size_t len) {
    if (QUORVEL_SEND_FAILS(!initialized)) {
        return QUORVEL_SEND_UNINITIALISED;
    }
    if (QUORVEL_SEND_FAILS(port >= QUORVEL_MAX_PORTS)) {
        return QUORVEL_SEND_BAD_PORT;
    }
    const port_entry &entry = ports[port];
    if (QUORVEL_SEND_FAILS(!entry.in_use)) {
        return QUORVEL_SEND_BAD_PORT;
    }
    if (QUORVEL_SEND_FAILS(entry.type != channel)) {
        return QUORVEL_SEND_WRONG_CHANNEL;
    }
    return deliver(port, data, len, entry);
}

#undef QUORVEL_SEND_FAILS
#undef QUORVEL_OUT_OF_LINE

}  // namespace

extern "C" {

void quorvel_init(void) {
    if (initialized) {
        return;
    }
    clear_table();
    initialized = true;
}

void quorvel_reset(void) {
    initialized = false;
    clear_table();
}

int32_t quorvel_port_create(void) {
    if (!initialized) {
        return QUORVEL_INVALID;
    }
    for (int32_t id = 0; id < QUORVEL_MAX_PORTS; ++id) {
        port_entry &entry = ports[id];
        if (!entry.in_use) {
            // The handler slots keep stale values; the zero count hides them.
            entry.in_use = true;
            entry.type = QUORVEL_CHANNEL_NONE;
            entry.handler_count = 0;
            return id;
        }
    }
    return QUORVEL_INVALID;
}

void quorvel_port_delete(int32_t port) {
    // Deliberately not valid_port(): deleting a free port is allowed and
    // simply leaves it free.
    if (!initialized || port < 0 || port >= QUORVEL_MAX_PORTS) {
        return;
    }
    ports[port].in_use = false;
}

void quorvel_port_set_type(int32_t port, int32_t type) {
    port_entry *entry = valid_port(port);
    if (entry == nullptr) {
        return;
    }
    entry->type = type;
}

int32_t quorvel_port_get_type(int32_t port) {
    const port_entry *entry = valid_port(port);
    return entry != nullptr ? entry->type : QUORVEL_CHANNEL_NONE;
}

int32_t quorvel_port_handler_count(int32_t port) {
    const port_entry *entry = valid_port(port);
    return entry != nullptr ? entry->handler_count : QUORVEL_INVALID;
}

int32_t quorvel_port_add_handler(int32_t port, quorvel_handler_fn handler) {
    port_entry *entry = valid_port(port);
    if (entry == nullptr) {
        return QUORVEL_ADD_BAD_PORT;
    }
    // A null handler would be called, and crash, on the next send.
    if (handler == nullptr) {
        return QUORVEL_ADD_NULL_HANDLER;
    }
    // Full before duplicate: re-adding a handler to a full port answers -2.
    if (entry->handler_count >= QUORVEL_MAX_HANDLERS) {
        return QUORVEL_ADD_FULL;
    }
    for (int32_t i = 0; i < entry->handler_count; ++i) {
        if (entry->handlers[i] == handler) {
            return QUORVEL_ADD_DUPLICATE;
        }
    }
    entry->handlers[entry->handler_count] = handler;
    ++entry->handler_count;
    return QUORVEL_ADD_OK;
}

int32_t quorvel_port_remove_handler(int32_t port, quorvel_handler_fn handler) {
    port_entry *entry = valid_port(port);
    if (entry == nullptr) {
        return QUORVEL_REMOVE_BAD_PORT;
    }
    for (int32_t i = 0; i < entry->handler_count; ++i) {
        if (entry->handlers[i] == handler) {
            // Constant-time removal: the last handler fills the gap. When the
            // match is the last slot it is copied onto itself.
            --entry->handler_count;
            entry->handlers[i] = entry->handlers[entry->handler_count];
            return QUORVEL_REMOVE_OK;
        }
    }
    return QUORVEL_REMOVE_NOT_FOUND;
}

void quorvel_port_clear_handlers(int32_t port) {
    port_entry *entry = valid_port(port);
    if (entry == nullptr) {
        return;
    }
    entry->handler_count = 0;
}

int32_t quorvel_send_sensor(uint32_t port, const void *data, size_t len) {
    return send_on(QUORVEL_CHANNEL_SENSOR, port, data, len);
}

int32_t quorvel_send_status(uint32_t port, const void *data, size_t len) {
    return send_on(QUORVEL_CHANNEL_STATUS, port, data, len);
}

int32_t quorvel_send_control(uint32_t port, const void *data, size_t len) {
    return send_on(QUORVEL_CHANNEL_CONTROL, port, data, len);
}

#if !defined(QUORVEL_NO_DEFAULT_HOOKS)
// Empty weak defaults; a program's own definitions take their place.
QUORVEL_WEAK void quorvel_on_recv_sensor(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {}

QUORVEL_WEAK void quorvel_on_recv_status(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {}

QUORVEL_WEAK void quorvel_on_recv_control(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {}
#endif

int32_t quorvel_channel_count(void) {
    return QUORVEL_CHANNEL_COUNT;
}

const char *quorvel_channel_name(int32_t channel) {
    if (channel < 0 || channel >= QUORVEL_CHANNEL_COUNT) {
        return nullptr;
    }
    return channel_names[channel];
}

const char *quorvel_channel_desc(int32_t channel) {
    if (channel < 0 || channel >= QUORVEL_CHANNEL_COUNT) {
        return nullptr;
    }
    return channel_descs[channel];
}

}  // extern "C"

// SPDX-License-Identifier: MIT
// quorvel router: the port table, the handler lists, the typed sends, the
// default receive hooks and the channel catalogue. All state is static and
// private to this unit.
#include "quorvel.h"

namespace {

// The facts a send tests (allocated, bound to the send's channel, at least
// one handler) are also kept folded into one byte per port, `ready`. A send then
// makes one range test and one compare before it delivers; the documented
// tests run only when that compare fails. Zero means "no send delivers", so
// the all-zero table of process start and of a reset sends every call to
// the documented tests, the uninitialised router included. The byte sits in
// the entry's padding after in_use: the table does not grow.
//
// The count (0 to 4) is one byte, so that the three bytes after the
// handlers share one word on 32-bit cores (24 bytes an entry, not 28) and
// the table leaves room on an 8-bit part with 2 KiB of RAM (15 bytes an
// entry, not 18, on AVR); 64-bit hosts keep their 48 bytes. Reading it is
// one byte load where a word load was.
struct port_entry {
    int32_t type;                                       // channel id, or -1 when unbound; stored unchecked
    quorvel_handler_fn handlers[QUORVEL_MAX_HANDLERS];  // first handler_count are live
    uint8_t handler_count;
    bool in_use;
    uint8_t ready;  // channel + 1 when a send on that channel delivers now, else 0
};
static_assert(QUORVEL_MAX_HANDLERS <= UINT8_MAX, "handler_count holds every count");

port_entry ports[QUORVEL_MAX_PORTS];
bool initialized;

// One bit per port, set while the port is free, so that create finds the
// lowest free port in the same few instructions whatever the table holds.
// All zero while uninitialised (process start, reset), which also makes
// create fail then. The words are as wide as the target's registers, so
// that no operation on them is a library call or a two-word shift.
#if UINTPTR_MAX > 0xFFFFFFFFU
using free_word = uint64_t;
#else
using free_word = uint32_t;
#endif
constexpr uint32_t free_word_bits = sizeof(free_word) * 8;
constexpr uint32_t free_word_count = QUORVEL_MAX_PORTS / free_word_bits;
static_assert(QUORVEL_MAX_PORTS % free_word_bits == 0, "free_ports holds one bit per port");
free_word free_ports[free_word_count];

const char *const channel_names[QUORVEL_CHANNEL_COUNT] = {"sensor", "status", "control"};
const char *const channel_descs[QUORVEL_CHANNEL_COUNT] = {"Sensor data", "Status report", "Control command"};

constexpr uint8_t ready_code(int32_t channel) {
    return static_cast<uint8_t>(channel + 1);
}

// THE RULE OF THE TABLE: every operation that changes an entry (init,
// reset, create, delete, set_type, add, remove, clear) ends with
// refresh_ready() on it, and nothing else writes `ready`. A stale byte
// would make sends refuse a deliverable port (or deliver to one they must
// refuse); the checked test build traps on the first kind
// (QUORVEL_TRAP_STALE_READY), the model test finds the second.
void refresh_ready(port_entry &entry) {
    const bool delivers =
        entry.in_use && entry.handler_count > 0 && entry.type >= 0 && entry.type < QUORVEL_CHANNEL_COUNT;
    entry.ready = delivers ? ready_code(entry.type) : uint8_t{0};
}

// The index of the lowest set bit of a non-zero word. The compiler's
// count-trailing-zeros builtin where the target does it in a few
// instructions; elsewhere (cores without CLZ such as Armv6-M, and AVR), where
// the builtin would become a library call, a De Bruijn multiply on 32-bit
// halves: a multiply, a shift and a table load each. QUORVEL_NO_CTZ_BUILTIN
// (configuration options, quorvel.h) forces the portable form.
#if !defined(QUORVEL_NO_CTZ_BUILTIN) && (defined(__GNUC__) || defined(__clang__)) &&                      \
    !(defined(__arm__) && !defined(__ARM_FEATURE_CLZ)) && !(defined(__riscv) && !defined(__riscv_zbb)) && \
    !defined(__AVR__)
// The builtin as wide as the word: uint32_t is an unsigned long where int
// has 16 bits (AVR), and __builtin_ctz would see only its low half there.
// The conditions are constants, so one builtin remains.
uint32_t lowest_set_bit(free_word bits) {
    if (sizeof(free_word) > sizeof(unsigned long)) {
        return static_cast<uint32_t>(__builtin_ctzll(static_cast<unsigned long long>(bits)));
    }
    if (sizeof(free_word) > sizeof(unsigned int)) {
        return static_cast<uint32_t>(__builtin_ctzl(static_cast<unsigned long>(bits)));
    }
    return static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned int>(bits)));
}
#else
uint32_t lowest_set_bit_32(uint32_t bits) {
    // bits & -bits keeps the lowest set bit; its product with a De Bruijn
    // sequence has a distinct top five bits for each position.
    static const uint8_t positions[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                                          31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};
    const uint32_t lowest = bits & (0U - bits);
    return positions[static_cast<uint32_t>(lowest * 0x077CB531U) >> 27U];
}

uint32_t lowest_set_bit(free_word bits) {
    const auto low = static_cast<uint32_t>(bits);
    if (sizeof(free_word) == sizeof(uint32_t) || low != 0) {
        return lowest_set_bit_32(low);
    }
    return 32 + lowest_set_bit_32(static_cast<uint32_t>(static_cast<uint64_t>(bits) >> 32U));
}
#endif

// Takes the lowest free port out of free_ports.
int32_t take_lowest_free_port() {
    for (uint32_t word = 0; word < free_word_count; ++word) {
        const free_word bits = free_ports[word];
        if (bits != 0) {
            free_ports[word] = bits & (bits - 1);  // clears the lowest set bit
            return static_cast<int32_t>(word * free_word_bits + lowest_set_bit(bits));
        }
    }
    return QUORVEL_INVALID;
}

void set_free_ports(free_word bits) {
    for (free_word &word : free_ports) {
        word = bits;
    }
}

void clear_table() {
    for (port_entry &entry : ports) {
        entry = port_entry{};
        refresh_ready(entry);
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

// Each send carries its own copy of the delivery, so that its common path
// is one function with no jump to another; at -Os (__OPTIMIZE_SIZE__) the
// three share one out-of-line copy instead.
#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_INLINE inline __attribute__((always_inline))
#define QUORVEL_LIKELY(condition) __builtin_expect(!!(condition), 1)
#define QUORVEL_COLD __attribute__((noinline, cold))
#if defined(__OPTIMIZE_SIZE__)
#define QUORVEL_DELIVERY inline __attribute__((noinline))
#else
#define QUORVEL_DELIVERY inline __attribute__((always_inline))
#endif
#elif defined(_MSC_VER)
#define QUORVEL_INLINE __forceinline
#define QUORVEL_LIKELY(condition) (condition)
#define QUORVEL_COLD __declspec(noinline)
#define QUORVEL_DELIVERY __forceinline
#else
#define QUORVEL_INLINE inline
#define QUORVEL_LIKELY(condition) (condition)
#define QUORVEL_COLD
#define QUORVEL_DELIVERY inline
#endif

// The delivery, entered only for a port that delivers, so slot 0 is called
// at once.
//
// The delivery rules (a handler changing its port while it runs) are the
// send's contract, stated at quorvel_send_sensor() in quorvel.h; they
// follow from this: the count and the slot are read afresh before every
// later call, the index only grows, and `ready` is not looked at here.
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

QUORVEL_DELIVERY int32_t deliver(uint32_t port, const void *data, size_t len, const port_entry &entry) {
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

// A send whose port is not ready: the documented tests in their documented
// order, out of the common path's way (the id test again, so that this
// function alone gives every send's result).
QUORVEL_COLD int32_t send_refused(uint32_t port, const void *data, size_t len, int32_t channel) {
    if (!initialized) {
        return QUORVEL_SEND_UNINITIALISED;
    }
    if (port >= QUORVEL_MAX_PORTS) {
        return QUORVEL_SEND_BAD_PORT;
    }
    const port_entry &entry = ports[port];
    if (!entry.in_use) {
        return QUORVEL_SEND_BAD_PORT;
    }
    if (entry.type != channel) {
        return QUORVEL_SEND_WRONG_CHANNEL;
    }
    if (entry.handler_count == 0) {
        return QUORVEL_SEND_NO_HANDLER;
    }
    // Every test passed, so `ready` should have let this send through: an
    // operation failed to refresh it. Delivering is still right, only slower;
    // QUORVEL_TRAP_STALE_READY (configuration options, quorvel.h) catches it.
#if defined(QUORVEL_TRAP_STALE_READY)
    __builtin_trap();
#endif
    return deliver(port, data, len, entry);
}

// The way from a send to send_refused(): the channel is set up here, out of
// line, so that the send's refusal branch is a bare jump.
template <int32_t Channel>
QUORVEL_COLD int32_t send_refused_on(uint32_t port, const void *data, size_t len) {
    return send_refused(port, data, len, Channel);
}

// A send whose port id is above 63: the first two documented tests, which
// need none of the send's arguments.
QUORVEL_COLD int32_t send_refused_id() {
    return initialized ? QUORVEL_SEND_BAD_PORT : QUORVEL_SEND_UNINITIALISED;
}

// One body for the three typed sends; each inlines it with its channel id
// (forced, so that a link-time inliner that takes a send into its caller
// gets the whole send, not a call of a shared copy of this body).
//
// The two refusals leave by separate jumps, and the one for an id above 63
// passes no argument on. With one exit for both, which hands the send's three
// arguments on, GCC for Arm copies the arguments into callee-saved registers
// on entry and back before that jump, so the common path pays for the rare
// one: three moves per send on a Cortex-M4 at -O2 and at -Os, and the
// registers they need saved. The id test stays first, so no entry outside
// the table is read.
template <int32_t Channel>
QUORVEL_INLINE int32_t send_on(uint32_t port, const void *data, size_t len) {
    if (QUORVEL_LIKELY(port < QUORVEL_MAX_PORTS)) {
        const port_entry &entry = ports[port];
        if (QUORVEL_LIKELY(entry.ready == ready_code(Channel))) {
            return deliver(port, data, len, entry);
        }
        return send_refused_on<Channel>(port, data, len);
    }
    return send_refused_id();
}

#undef QUORVEL_INLINE
#undef QUORVEL_LIKELY
#undef QUORVEL_COLD
#undef QUORVEL_DELIVERY

}  // namespace

extern "C" {

void quorvel_init(void) {
    if (initialized) {
        return;
    }
    clear_table();
    set_free_ports(~free_word{0});
    initialized = true;
}

void quorvel_reset(void) {
    initialized = false;
    set_free_ports(0);
    clear_table();
}

int32_t quorvel_port_create(void) {
    // No bit is set while uninitialised: this covers both refusals.
    const int32_t id = take_lowest_free_port();
    if (id == QUORVEL_INVALID) {
        return QUORVEL_INVALID;
    }
    port_entry &entry = ports[id];
    // The handler slots keep stale values; the zero count hides them.
    entry.in_use = true;
    entry.type = QUORVEL_CHANNEL_NONE;
    entry.handler_count = 0;
    refresh_ready(entry);
    return id;
}

void quorvel_port_delete(int32_t port) {
    // Deliberately not valid_port(): deleting a free port is allowed and
    // simply leaves it free.
    if (!initialized || port < 0 || port >= QUORVEL_MAX_PORTS) {
        return;
    }
    // Only in_use and ready change: a delivery already running on this
    // entry keeps reading its handlers.
    ports[port].in_use = false;
    refresh_ready(ports[port]);
    const auto id = static_cast<uint32_t>(port);
    free_ports[id / free_word_bits] |= free_word{1} << (id % free_word_bits);
}

void quorvel_port_set_type(int32_t port, int32_t type) {
    port_entry *entry = valid_port(port);
    if (entry == nullptr) {
        return;
    }
    entry->type = type;
    refresh_ready(*entry);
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
    // An int index here and in remove: a register on every target (a byte
    // costs a zero-extension per step on Arm, an int32_t four registers on
    // AVR).
    for (int i = 0; i < entry->handler_count; ++i) {
        if (entry->handlers[i] == handler) {
            return QUORVEL_ADD_DUPLICATE;
        }
    }
    entry->handlers[entry->handler_count] = handler;
    ++entry->handler_count;
    refresh_ready(*entry);
    return QUORVEL_ADD_OK;
}

int32_t quorvel_port_remove_handler(int32_t port, quorvel_handler_fn handler) {
    port_entry *entry = valid_port(port);
    if (entry == nullptr) {
        return QUORVEL_REMOVE_BAD_PORT;
    }
    for (int i = 0; i < entry->handler_count; ++i) {
        if (entry->handlers[i] == handler) {
            // Constant-time removal: the last handler fills the gap. When the
            // match is the last slot it is copied onto itself.
            --entry->handler_count;
            entry->handlers[i] = entry->handlers[entry->handler_count];
            refresh_ready(*entry);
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
    refresh_ready(*entry);
}

// QUORVEL_INLINE_SENDS (configuration options, quorvel.h), defined by the
// build of quorvel::lto: a link with link-time optimisation then puts each
// send into its caller. Unasked, Clang
// weighs a send's four handler calls above its inlining threshold and keeps
// the call, and so does GCC at -O2 for a send called from more than one
// place. Nothing calls a send in this unit, so without link-time
// optimisation the attribute changes nothing. (GCC warns that a function
// not declared inline might not be inlinable: these must stay out of line
// too, for the programs that link them without LTO.)
#if defined(QUORVEL_INLINE_SENDS) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_SEND_DEFINITION __attribute__((always_inline))
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#define QUORVEL_SEND_DIAGNOSTIC_PUSHED
#endif
#else
#define QUORVEL_SEND_DEFINITION
#endif

QUORVEL_SEND_DEFINITION int32_t quorvel_send_sensor(uint32_t port, const void *data, size_t len) {
    return send_on<QUORVEL_CHANNEL_SENSOR>(port, data, len);
}

QUORVEL_SEND_DEFINITION int32_t quorvel_send_status(uint32_t port, const void *data, size_t len) {
    return send_on<QUORVEL_CHANNEL_STATUS>(port, data, len);
}

QUORVEL_SEND_DEFINITION int32_t quorvel_send_control(uint32_t port, const void *data, size_t len) {
    return send_on<QUORVEL_CHANNEL_CONTROL>(port, data, len);
}

#undef QUORVEL_SEND_DEFINITION
#if defined(QUORVEL_SEND_DIAGNOSTIC_PUSHED)
#pragma GCC diagnostic pop
#undef QUORVEL_SEND_DIAGNOSTIC_PUSHED
#endif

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

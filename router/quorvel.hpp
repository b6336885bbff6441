// SPDX-License-Identifier: MIT
/**
 * @file quorvel.hpp
 * @brief The C++17 face of quorvel: owned ports, typed channels and results, member-function and
 *        typed handlers, and handlers that carry their state (port::bind()), at no cost per send.
 *
 * Header-only, C++17, no exceptions, RTTI, heap or start-up code of its own; not
 * thread-safe, like the router. The guide, with examples: docs/cpp.md.
 *
 * Ownership rule: a quorvel::port owns its port id until it is closed,
 * destroyed, moved from, or until quorvel::reset(), which empties every port
 * object first, so that none acts on an id handed out later. The C
 * quorvel_reset() or quorvel_port_delete() on an owned id is outside this
 * rule; builds without NDEBUG assert where they can tell (QUORVEL_CPP_ASSERT).
 */
#ifndef QUORVEL_HPP
#define QUORVEL_HPP

#if !(__cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))
#error "quorvel.hpp needs C++17 or later"
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "quorvel.h"
#include "quorvel_bind.h"
#include "quorvel_post.h"
#include "quorvel_result_names.h"

/*
 * ---- Configuration options -------------------------------------------------
 *
 * Every build switch of the C++ layer, its default and its effect; define
 * one before including this header (the router's are at the top of
 * quorvel.h). A new switch gets an entry here, and its default a block after.
 *
 * QUORVEL_CPP_ASSERT(condition, message)
 *   Default: assert((condition) && (message)), gone under NDEBUG. Checks the
 *   ownership rule above where the layer can tell it was broken.
 */
#if !defined(QUORVEL_CPP_ASSERT)
#include <cassert>
/**
 * @brief Checks the ownership rule where a program broke it from outside the
 *        layer; define it first to route the checks elsewhere (a firmware's
 *        fault handler), for any expression convertible to bool and a literal.
 * @param condition true when the rule holds.
 * @param message what went wrong, for the reader of the failure.
 */
#define QUORVEL_CPP_ASSERT(condition, message) assert((condition) && (message))
#endif

/** @brief The C++ layer over the C interface of quorvel.h. */
namespace quorvel {

/** @brief A typed channel; each value is the C channel id, which quorvel_port_set_type() takes. */
enum class channel : std::int32_t {
    sensor = QUORVEL_CHANNEL_SENSOR,   /**< Sensor data. */
    status = QUORVEL_CHANNEL_STATUS,   /**< Status report. */
    control = QUORVEL_CHANNEL_CONTROL, /**< Control command. */
};
static_assert(QUORVEL_CHANNEL_COUNT == 3, "quorvel::channel names three channels");

/**
 * @brief The result of a send; each value is the C code of quorvel_send_sensor()
 *        named in quorvel.h, which `static_cast<int32_t>(r)` gives back.
 */
enum class send_result : std::int32_t {
    ok = QUORVEL_SEND_OK,                       /**< Every handler was called. */
    uninitialised = QUORVEL_SEND_UNINITIALISED, /**< The router is not initialised. */
    bad_port = QUORVEL_SEND_BAD_PORT,           /**< No such port (an empty port object included). */
    wrong_channel = QUORVEL_SEND_WRONG_CHANNEL, /**< The port is bound to another channel. */
    no_handler = QUORVEL_SEND_NO_HANDLER,       /**< The port has no handler. */
};

/**
 * @brief The result of a post; each value is the C code of quorvel_post_sensor()
 *        named in quorvel_post.h.
 */
enum class post_result : std::int32_t {
    ok = QUORVEL_POST_OK,               /**< Queued. */
    full = QUORVEL_POST_FULL,           /**< No room in the queue now, not taken. */
    too_long = QUORVEL_POST_TOO_LONG,   /**< Longer than QUORVEL_POST_MAX_FRAME. */
    null_data = QUORVEL_POST_NULL_DATA, /**< Null data with a length. */
};

/** @brief The result of port::add(); each value is the C code of quorvel_port_add_handler(). */
enum class add_result : std::int32_t {
    ok = QUORVEL_ADD_OK,                     /**< Added. */
    bad_port = QUORVEL_ADD_BAD_PORT,         /**< Router uninitialised, or no such port. */
    null_handler = QUORVEL_ADD_NULL_HANDLER, /**< The handler is null. */
    full = QUORVEL_ADD_FULL,                 /**< The port has QUORVEL_MAX_HANDLERS handlers. */
    duplicate = QUORVEL_ADD_DUPLICATE,       /**< Already registered on this port. */
};

/** @brief The result of port::remove(); each value is the C code of quorvel_port_remove_handler(). */
enum class remove_result : std::int32_t {
    ok = QUORVEL_REMOVE_OK,               /**< Removed. */
    bad_port = QUORVEL_REMOVE_BAD_PORT,   /**< Router uninitialised, or no such port. */
    not_found = QUORVEL_REMOVE_NOT_FOUND, /**< Not registered on this port. */
};

/**
 * @brief The result of port::bind(), read through binding::result(): the C codes of quorvel_bind(),
 *        and the layer's own (the port refused the binding, which was undone), apart from any C code.
 */
enum class bind_result : std::int32_t {
    ok = QUORVEL_BIND_OK,                       /**< Bound and added. */
    pool_full = QUORVEL_BIND_FULL,              /**< QUORVEL_MAX_BINDINGS bindings are live. */
    null_function = QUORVEL_BIND_NULL_FUNCTION, /**< A null function pointer or member pointer. */
    bad_port = -4,                              /**< The router is not initialised, or the port object is empty. */
    port_full = -5,                             /**< The port already has QUORVEL_MAX_HANDLERS handlers. */
    empty = -6,                                 /**< A default-constructed, moved-from or unbound binding. */
};

/**
 * @brief The name of a send result, for logs: its C constant's, by quorvel_send_result_name().
 * @param result any send_result. @return "QUORVEL_SEND_BAD_PORT" and so on; nullptr for no enumerator.
 */
[[nodiscard]] inline const char *result_name(send_result result) noexcept {
    return quorvel_send_result_name(static_cast<std::int32_t>(result));
}

/**
 * @brief The name of a post result, for logs: its C constant's, by quorvel_post_result_name().
 * @param result any post_result. @return "QUORVEL_POST_FULL" and so on; nullptr for no enumerator.
 */
[[nodiscard]] inline const char *result_name(post_result result) noexcept {
    return quorvel_post_result_name(static_cast<std::int32_t>(result));
}

/**
 * @brief The name of an add result, for logs: its C constant's, by quorvel_add_result_name().
 * @param result any add_result. @return "QUORVEL_ADD_FULL" and so on; nullptr for no enumerator.
 */
[[nodiscard]] inline const char *result_name(add_result result) noexcept {
    return quorvel_add_result_name(static_cast<std::int32_t>(result));
}

/**
 * @brief The name of a remove result, for logs: its C constant's, by quorvel_remove_result_name().
 * @param result any remove_result. @return "QUORVEL_REMOVE_NOT_FOUND" and so on; nullptr for no enumerator.
 */
[[nodiscard]] inline const char *result_name(remove_result result) noexcept {
    return quorvel_remove_result_name(static_cast<std::int32_t>(result));
}

/**
 * @brief The name of a bind result, for logs: its C constant's for the C codes, the enumerator's own
 *        for the layer's values. @param result any bind_result.
 * @return "QUORVEL_BIND_OK", "QUORVEL_BIND_FULL", "QUORVEL_BIND_NULL_FUNCTION", "bad_port", "port_full"
 *         or "empty"; nullptr for no enumerator.
 */
[[nodiscard]] inline const char *result_name(bind_result result) noexcept {
    const char *const own[] = {"bad_port", "port_full", "empty"};  // the layer's own values, from -4 down
    const auto code = static_cast<std::int32_t>(result);
    const auto first_own = static_cast<std::int32_t>(bind_result::bad_port);
    if (code <= first_own && code >= static_cast<std::int32_t>(bind_result::empty)) {
        return own[first_own - code];
    }
    return code == QUORVEL_BIND_NOT_BOUND ? nullptr : quorvel_bind_result_name(code);
}

// Internals: not part of the interface, and left out of the reference.
namespace detail {

// What a port object holds: its id and its place in the list of the port
// objects that own an id, which quorvel::reset() empties. An object owns
// an id exactly when id is not QUORVEL_INVALID, and then it is in the list,
// whose head is an inline variable: one per program, constant-initialised.
struct port_link {
    port_link *previous = nullptr;
    port_link *next = nullptr;
    std::int32_t id = QUORVEL_INVALID;
};
inline port_link *owners = nullptr;

// GCC 12 and later warn that a port object's address in the list may dangle: it cannot, as
// every owner leaves the list in close() (its destructor's) or is emptied by reset().
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

// The links that point at `link` point at `to` instead (null: out of the list).
inline void relink(port_link &link, port_link *to) noexcept {
    (link.previous != nullptr ? link.previous->next : owners) = to != nullptr ? to : link.next;
    if (link.next != nullptr) {
        link.next->previous = to != nullptr ? to : link.previous;
    }
}

inline void take_ownership(port_link &link, std::int32_t id) noexcept {
    link = port_link{nullptr, owners, id};
    if (owners != nullptr) {
        owners->previous = &link;
    }
    owners = &link;
}

inline void give_up_ownership(port_link &link) noexcept {
    relink(link, nullptr);
    link = port_link{};
}

// An empty target takes the source's place in the list in O(1).
inline void transfer_ownership(port_link &target, port_link &source) noexcept {
    if (source.id != QUORVEL_INVALID) {
        target = source;
        relink(source, &target);
        source = port_link{};
    }
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

inline void empty_every_owner() noexcept {
    for (port_link *link = owners; link != nullptr;) {
        port_link *const next = link->next;
        *link = port_link{};
        link = next;
    }
    owners = nullptr;
}

inline bool has_owner(std::int32_t id) noexcept {
    for (const port_link *link = owners; link != nullptr; link = link->next) {
        if (link->id == id) {
            return true;
        }
    }
    return false;
}

// The state of a callable bound by port::bind(): three pointers, aligned for pointers, 64-bit
// integers and doubles, one per pool entry; a program that binds no callable has none.
union bound_state {
    void *pointer;
    long long integer;
    double real;
    unsigned char bytes[3 * sizeof(void *)];
};
inline bound_state bound_states[QUORVEL_MAX_BINDINGS];
inline bool bound_state_taken[QUORVEL_MAX_BINDINGS];

inline bound_state *take_bound_state() noexcept {
    for (std::size_t index = 0; index < QUORVEL_MAX_BINDINGS; ++index) {
        if (!bound_state_taken[index]) {
            bound_state_taken[index] = true;
            return &bound_states[index];
        }
    }
    return nullptr;
}

template <typename F>
F *store_in(bound_state &state, const F &callable) noexcept {
    void *const room = state.bytes;
    return ::new (room) F(callable);
}

inline void give_back_bound_state(const bound_state *state) noexcept {
    if (state != nullptr) {
        bound_state_taken[state - bound_states] = false;
    }
}

// The adapters behind every way to attach a handler: one function per
// target named at compile time (call_fixed), or a bound callable reached in
// quorvel_bind_last()'s form, the send's arguments left where they arrived.
template <typename Target, typename... Parts>
void call_fixed(std::uint32_t port, const void *data, std::size_t len) {
    Target(Parts{}...)(port, data, len);
}

template <typename F>
void call_stored(std::uint32_t port, const void *data, std::size_t len, void *state) {
    (*static_cast<F *>(state))(port, data, len);
}

// Function(arguments...), or (Object.*Function)(arguments...).
template <auto Function, auto &...Object>
struct fixed_target {
    template <typename... Arguments>
    void operator()(Arguments... arguments) const {
        if constexpr (sizeof...(Object) == 0) {
            Function(arguments...);
        } else {
            ((Object.*Function)(arguments...), ...);
        }
    }
};

// A member given at run time, called through its pointer (the portable form).
template <typename T, typename Member>
struct member_call {
    T *object;
    Member member;
    void operator()(std::uint32_t port, const void *data, std::size_t len) const {
        (object->*member)(port, data, len);
    }
};

// Under the Itanium C++ ABI (GCC and Clang; not Windows, whose 32-bit x86
// passes a member's object in a register) a non-virtual member is a function
// taking its object first, and a member pointer is its address and the
// object's adjustment: decoded once at bind time, the pool calls the member
// itself instead of decoding the pointer at every call. Only for a member
// called exactly as a bound function; a virtual one keeps the pointer, its
// override being that of the object's type at each call. ARM's variant keeps
// the virtual flag in the adjustment (Thumb code addresses are odd).
#if defined(__GNUC__) && !defined(_WIN32) && (defined(__x86_64__) || defined(__i386__) || defined(__arm__))
constexpr bool members_resolve = true;
#else
constexpr bool members_resolve = false;
#endif

template <typename Member>
struct member_of {
    static constexpr bool exact = false;
};
template <typename Function, typename Object>
struct member_of<Function Object::*> {
    static constexpr bool exact =
        std::is_same_v<Function, void(std::uint32_t, const void *, std::size_t)> ||
        std::is_same_v<Function, void(std::uint32_t, const void *, std::size_t) const> ||
        std::is_same_v<Function, void(std::uint32_t, const void *, std::size_t) noexcept> ||
        std::is_same_v<Function, void(std::uint32_t, const void *, std::size_t) const noexcept>;
    using owner = Object;
};

// A member given at compile time, the object as context (the portable form of bind<&Type::member>).
template <auto Member, typename T>
void call_member(void *object, std::uint32_t port, const void *data, std::size_t len) {
    // Through the member's class: GCC warns of type punning on a base's member applied to T.
    using owner = typename member_of<decltype(Member)>::owner;
    std::conditional_t<std::is_const_v<T>, const owner, owner> &self = *static_cast<T *>(object);
    (self.*Member)(port, data, len);
}

template <typename T, typename Member>
bool resolve_member(T &object, Member member, quorvel_bound_fn &function, void *&context) noexcept {
    if constexpr (!members_resolve || !member_of<Member>::exact) {
        return false;
    } else {
        struct {
            std::uintptr_t address;
            std::ptrdiff_t adjustment;
        } words{};
        static_assert(sizeof words == sizeof member, "a member pointer of the Itanium C++ ABI");
        std::memcpy(&words, &member, sizeof words);
#if defined(__arm__)
        const bool is_virtual = (words.adjustment & 1) != 0;
        const std::ptrdiff_t adjustment = words.adjustment >> 1;
#else
        const bool is_virtual = (words.address & 1U) != 0;
        const std::ptrdiff_t adjustment = words.adjustment;
#endif
        if (is_virtual) {
            return false;
        }
        // The member's class first (a base's offset in T), then the member's adjustment.
        const typename member_of<Member>::owner *const self = std::addressof(object);
        context = static_cast<char *>(const_cast<void *>(static_cast<const void *>(self))) + adjustment;
        function = reinterpret_cast<quorvel_bound_fn>(words.address);  // NOLINT(performance-no-int-to-ptr)
        return true;
    }
}

}  // namespace detail

/** @brief quorvel_init(): an empty port table, or nothing while initialised (ports survive). */
inline void init() noexcept {
    quorvel_init();
}

/**
 * @brief Empties every quorvel::port object (as if moved from: its sends
 *        then answer uninitialised, or bad_port after init(), and never reach
 *        a port handed out later), then does quorvel_reset(). Safe in either
 *        state and from a handler; one step per port object that owns a port.
 */
inline void reset() noexcept {
    detail::empty_every_owner();
    quorvel_reset();
}

/**
 * @brief Sends queued frames on the router's thread: quorvel_dispatch(), with its rules.
 * @param max_frames the most frames to take (default: every frame queued when the call began).
 * @return the number of frames taken, delivered or failed; QUORVEL_DISPATCH_BUSY (-1) from a
 *         handler during a dispatch.
 */
inline std::int32_t dispatch(std::uint32_t max_frames = UINT32_MAX) noexcept {
    return quorvel_dispatch(max_frames);
}

/**
 * @brief Owns one handler made by port::bind(), an entry of the pool of quorvel_bind.h; move-only.
 *
 * Destroying it, reset() or assigning to it unbinds the handler (off every port first), after
 * which its callable is never called; the callable's object must outlive it. It outlives
 * quorvel::reset() and its port's close, and still frees its entry then. Its handler must not go to
 * the C quorvel_unbind(): the entry could be bound again elsewhere, and unbound by this binding.
 */
class [[nodiscard]] binding {
public:
    /** @brief An empty binding: false, result() is bind_result::empty. */
    constexpr binding() noexcept = default;
    /** @brief Not copyable: one object owns a pool entry. */
    binding(const binding &) = delete;
    /** @brief Not copyable: one object owns a pool entry. */
    binding &operator=(const binding &) = delete;

    /** @brief Takes the handler and the result of other, which is left empty. @param other any binding. */
    binding(binding &&other) noexcept : handler_(other.handler_), state_(other.state_), result_(other.result_) {
        other.forget();
    }

    /**
     * @brief Unbinds this binding's handler, then takes the handler and the
     *        result of other, which is left empty; a self-move changes nothing.
     * @param other any binding, this one included. @return *this.
     */
    binding &operator=(binding &&other) noexcept {
        if (this != &other) {
            reset();
            handler_ = other.handler_;
            state_ = other.state_;
            result_ = other.result_;
            other.forget();
        }
        return *this;
    }

    /** @brief reset(): unbinds the handler, if any. */
    ~binding() {
        reset();
    }

    /** @brief Whether the binding owns a handler (bound and added); result() says why not. @return that. */
    explicit operator bool() const noexcept {
        return handler_ != nullptr;
    }

    /**
     * @brief Why the binding is what it is.
     * @return bind_result::ok while it owns a handler; the refusal of its bind (pool_full,
     *         null_function, bad_port, port_full); empty when default-constructed, moved from or reset().
     */
    [[nodiscard]] bind_result result() const noexcept {
        return result_;
    }

    /**
     * @brief The bound handler, for more ports or the C interface, until this binding unbinds it.
     * @return the handler, or null when the binding is empty.
     */
    [[nodiscard]] quorvel_handler_fn handler() const noexcept {
        return handler_;
    }

    /**
     * @brief Unbinds the handler now, as quorvel_unbind() (off every port,
     *        then freed), and empties the binding; nothing when it is empty.
     *        Allowed from the bound callable itself: that call finishes, but
     *        the callable's copy in the pool goes with the binding, so the
     *        reset must be its last use of its captures.
     */
    void reset() noexcept {
        if (handler_ != nullptr) {
            (void)quorvel_unbind(handler_);
            detail::give_back_bound_state(state_);
        }
        forget();
    }

private:
    template <channel>
    friend class port;

    binding(quorvel_handler_fn handler, const detail::bound_state *state, bind_result result) noexcept
        : handler_(handler), state_(state), result_(result) {}

    void forget() noexcept {
        handler_ = nullptr;
        state_ = nullptr;
        result_ = bind_result::empty;
    }

    quorvel_handler_fn handler_ = nullptr;
    const detail::bound_state *state_ = nullptr;
    bind_result result_ = bind_result::empty;
};

/**
 * @brief Sends on a channel known only at run time (read from data: a
 *        topic, a recorded operation), through quorvel_channel_send();
 *        where the channel is known when the code is written, port<C>::send()
 *        cannot name the wrong one.
 * @param channel a channel id; any value but QUORVEL_CHANNEL_* sends nothing.
 * @param port the port id, as for the C sends.
 * @param data the bytes to hand to each handler; may be null.
 * @param len the byte count.
 * @retval QUORVEL_SEND_WRONG_CHANNEL @p channel is no channel, whatever the router's state.
 * @retval other the C send's result (quorvel_send_sensor()).
 */
inline std::int32_t send_on_channel(std::int32_t channel, std::uint32_t port, const void *data,
                                    std::size_t len) noexcept {
    const quorvel_send_fn send = quorvel_channel_send(channel);
    return send != nullptr ? send(port, data, len) : QUORVEL_SEND_WRONG_CHANNEL;
}

/**
 * @brief Owns one router port bound to channel C (from open() to close(), its destructor, a move
 *        from it or quorvel::reset()); move-only, three words. Every member may be called on an
 *        empty object: it gives the router's answer for the id QUORVEL_INVALID, which no port has.
 *
 * @tparam C the channel every port of this type is bound to.
 */
template <channel C>
class port {
    static_assert(C == channel::sensor || C == channel::status || C == channel::control,
                  "quorvel::port<C>: C must be channel::sensor, channel::status or channel::control");

public:
    /** @brief The channel of this port type. */
    static constexpr channel bound_channel = C;

    /** @brief An empty port object; constexpr, so a static one needs no constructor at start-up. */
    constexpr port() noexcept = default;

    /**
     * @brief Creates a port (the lowest free id) and binds it to C. Builds
     *        without NDEBUG assert that no port object already owns the id,
     *        which only the C quorvel_reset() or quorvel_port_delete() under
     *        a port object can bring about.
     * @return the owner of the new port, with no handler; an empty object
     *         (false, id() QUORVEL_INVALID) when the router is not
     *         initialised or all QUORVEL_MAX_PORTS ports are in use.
     */
    [[nodiscard]] static port open() noexcept {
        const std::int32_t id = quorvel_port_create();
        if (id == QUORVEL_INVALID) {
            return port{};
        }
        QUORVEL_CPP_ASSERT(!detail::has_owner(id),
                           "quorvel::port::open: a port object still owns the new id; the C quorvel_reset() or "
                           "quorvel_port_delete() freed it under its owner (use quorvel::reset())");
        quorvel_port_set_type(id, static_cast<std::int32_t>(C));
        return port{id};
    }

    /** @brief Not copyable: one object owns a port. */
    port(const port &) = delete;
    /** @brief Not copyable: one object owns a port. */
    port &operator=(const port &) = delete;

    /** @brief Takes the port of other, which is left empty. @param other any port object of this channel. */
    port(port &&other) noexcept {
        detail::transfer_ownership(link_, other.link_);
    }

    /**
     * @brief Closes this object's port, then takes the port of other, which is left empty; a
     *        self-move changes nothing. @param other any port object of this channel. @return *this.
     */
    port &operator=(port &&other) noexcept {
        if (this != &other) {
            close();
            detail::transfer_ownership(link_, other.link_);
        }
        return *this;
    }

    /** @brief close(): deletes the port it owns, if any. */
    ~port() {
        close();
    }

    /** @brief Whether the object owns a port (not when open() failed, or closed, moved from, reset). @return that. */
    explicit operator bool() const noexcept {
        return link_.id != QUORVEL_INVALID;
    }

    /** @brief The owned port's id, for the C interface. @return 0 to 63; QUORVEL_INVALID when empty. */
    [[nodiscard]] std::int32_t id() const noexcept {
        return link_.id;
    }

    /**
     * @brief Registers a handler in the first slot past the current ones: quorvel_port_add_handler().
     * @param handler any handler function, handler_of or typed_handler; not null.
     * @return add_result::ok, or the first failing test's, in this order: bad_port (router not initialised,
     *         or empty object), null_handler, full (QUORVEL_MAX_HANDLERS handlers), duplicate.
     */
    add_result add(quorvel_handler_fn handler) noexcept {
        return static_cast<add_result>(quorvel_port_add_handler(link_.id, handler));
    }

    /**
     * @brief Unregisters a handler, the last one moving into its slot: quorvel_port_remove_handler().
     * @param handler the handler, written as when it was added.
     * @return remove_result::ok; bad_port (router not initialised, or empty object); not_found.
     */
    remove_result remove(quorvel_handler_fn handler) noexcept {
        return static_cast<remove_result>(quorvel_port_remove_handler(link_.id, handler));
    }

    /**
     * @brief Adds, as add() does, a handler that calls `callable(port, data, len)` from a copy in the
     *        bound handler pool (no heap); each bind() is a handler of its own, even of one callable.
     * @tparam F trivially copyable, of at most three pointers of state (a lambda capturing a pointer
     *         or two, a function pointer, a small function object); any other does not compile.
     * @param callable invocable as (uint32_t, const void *, size_t); its result is ignored.
     * @return the binding that owns the handler; when false, nothing is bound and result() says
     *         why: pool_full, null_function (a null function pointer), bad_port or port_full.
     */
    template <typename F>
    [[nodiscard]] binding bind(F callable) noexcept {
        static_assert(std::is_invocable_v<F &, std::uint32_t, const void *, std::size_t>,
                      "quorvel::port::bind(callable): callable(port, data, len) must be callable with (uint32_t, "
                      "const void *, size_t)");
        static_assert(std::is_trivially_copyable_v<F>,
                      "quorvel::port::bind(callable): the callable must be trivially copyable (capture pointers or "
                      "plain values, not a std::string or a std::function): it is copied into the bound handler pool");
        static_assert(sizeof(F) <= sizeof(detail::bound_state::bytes),
                      "quorvel::port::bind(callable): the callable's state must fit in three pointers; capture a "
                      "pointer to the rest");
        static_assert(alignof(F) <= alignof(detail::bound_state),
                      "quorvel::port::bind(callable): the callable's state is over-aligned for the bound handler pool");
        if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>) {
            if (callable == nullptr) {
                return binding(nullptr, nullptr, bind_result::null_function);
            }
        }
        detail::bound_state *const state = detail::take_bound_state();
        if (state == nullptr) {
            return binding(nullptr, nullptr, bind_result::pool_full);
        }
        F *const stored = detail::store_in(*state, callable);
        quorvel_handler_fn handler = nullptr;
        const std::int32_t bound = quorvel_bind_last(&detail::call_stored<F>, stored, &handler);
        return add_bound(bound, handler, state);
    }

    /**
     * @brief Adds a handler that calls `object.member(port, data, len)` on any object, as
     *        bind(callable): `status.bind(front, &display::show)`. With GCC and Clang on x86 and Arm
     *        (not Windows), a non-virtual member that returns nothing and takes exactly (uint32_t,
     *        const void *, size_t) is found at bind time and called directly, with no state in the
     *        C++ layer; any other member, or elsewhere, through the member pointer at each call.
     * @tparam T the object's class; a const object takes const members only.
     * @tparam Member the member function pointer's type.
     * @param object the object; must outlive the binding (a temporary is refused).
     * @param member a member function callable as (uint32_t, const void *, size_t).
     * @return the binding, as bind(callable); bind_result::null_function for a null member.
     */
    template <typename T, typename Member>
    [[nodiscard]] binding bind(T &object, Member member) noexcept {
        static_assert(std::is_member_function_pointer_v<Member>,
                      "quorvel::port::bind(object, &Type::member): the second argument must name a member function");
        static_assert(std::is_invocable_v<Member, T &, std::uint32_t, const void *, std::size_t>,
                      "quorvel::port::bind(object, &Type::member): object.member(port, data, len) must be callable "
                      "with (uint32_t, const void *, size_t)");
        if (member == nullptr) {
            return binding(nullptr, nullptr, bind_result::null_function);
        }
        quorvel_bound_fn function = nullptr;
        void *context = nullptr;
        if (!detail::resolve_member(object, member, function, context)) {
            return bind(detail::member_call<T, Member>{std::addressof(object), member});
        }
        quorvel_handler_fn handler = nullptr;
        const std::int32_t bound = quorvel_bind(function, context, &handler);
        return add_bound(bound, handler, nullptr);
    }

    /** @brief Refused: a temporary object would be gone before the first send. */
    template <typename T, typename Member>
    binding bind(const T &&object, Member member) = delete;

    /**
     * @brief bind(object, &Type::member) with the member named at compile time,
     *        `port.bind<&display::show>(front)`: no state in the C++ layer whatever the member (one
     *        not found at bind time is called by a function of its own, with the object as context).
     * @tparam Member a member function callable as (uint32_t, const void *, size_t).
     * @tparam T the object's class (deduced); a const object takes const members only.
     * @param object the object; must outlive the binding (a temporary is refused).
     * @return the binding, as bind(callable).
     */
    template <auto Member, typename T>
    [[nodiscard]] binding bind(T &object) noexcept {
        static_assert(std::is_member_function_pointer_v<decltype(Member)>,
                      "quorvel::port::bind<&Type::member>(object): the template argument must name a member function");
        static_assert(std::is_invocable_v<decltype(Member), T &, std::uint32_t, const void *, std::size_t>,
                      "quorvel::port::bind<&Type::member>(object): object.member(port, data, len) must be callable "
                      "with (uint32_t, const void *, size_t)");
        if constexpr (Member == nullptr) {
            return binding(nullptr, nullptr, bind_result::null_function);
        } else {
            quorvel_bound_fn function = &detail::call_member<Member, T>;
            // The context is non-const; a const object is only ever passed back to a const member.
            void *context = const_cast<void *>(static_cast<const void *>(std::addressof(object)));
            (void)detail::resolve_member(object, Member, function, context);
            quorvel_handler_fn handler = nullptr;
            const std::int32_t bound = quorvel_bind(function, context, &handler);
            return add_bound(bound, handler, nullptr);
        }
    }

    /** @brief Refused: a temporary object would be gone before the first send. */
    template <auto Member, typename T>
    binding bind(const T &&object) = delete;

    /** @brief Unregisters every handler; does nothing on an empty object or an uninitialised router. */
    void clear() noexcept {
        quorvel_port_clear_handlers(link_.id);
    }

    /** @brief The number of handlers. @return 0 to 4; -1 for an empty object or uninitialised router. */
    [[nodiscard]] std::int32_t handler_count() const noexcept {
        return quorvel_port_handler_count(link_.id);
    }

    /**
     * @brief Calls every handler with (id(), data, len), in slot order, through the send of channel C
     *        (quorvel_send_sensor() and its delivery rules); a failed send calls no handler.
     * @param data the bytes, handed on unread and uncopied; may be null.
     * @param len their count; may be 0.
     * @return send_result::ok, or the first failing test's, in this order: uninitialised, bad_port
     *         (empty object), wrong_channel (rebound by the C quorvel_port_set_type()), no_handler.
     */
    send_result send(const void *data, std::size_t len) const noexcept {
        // An empty object's QUORVEL_INVALID arrives as an id above 63. With C
        // a constant, the mapping folds into the direct call of the send.
        const quorvel_send_fn send_of_c = quorvel_channel_send(static_cast<std::int32_t>(C));
        return static_cast<send_result>(send_of_c(static_cast<std::uint32_t>(link_.id), data, len));
    }

    /**
     * @brief send(&value, sizeof value): an array sends all its elements, a string literal its terminator too.
     * @tparam T trivially copyable, not a pointer (its bytes would be an address).
     * @param value the object; handlers see its address and sizeof(T). @return as send(data, len).
     */
    template <typename T>
    send_result send(const T &value) const noexcept {
        static_assert(std::is_trivially_copyable_v<T>,
                      "quorvel::port::send(value): T must be trivially copyable, so that its bytes are its value");
        static_assert(!std::is_pointer_v<T> && !std::is_null_pointer_v<T>,
                      "quorvel::port::send(value): T is a pointer; send(data, len) sends the bytes it points to");
        return send(std::addressof(value), sizeof value);
    }

    /**
     * @brief Queues a copy of a frame (quorvel_post.h) that quorvel::dispatch() sends through the send of
     *        channel C; from interrupts and other threads too, while the object stays open.
     * @param data the bytes to copy; may be null only when len is 0.
     * @param len the byte count, 0 to QUORVEL_POST_MAX_FRAME.
     * @return post_result::ok (queued); too_long; null_data (null data, len not 0); full (no room now).
     */
    post_result post(const void *data, std::size_t len) const noexcept {
        const quorvel_post_fn post_of_c = quorvel_channel_post(static_cast<std::int32_t>(C));
        return static_cast<post_result>(post_of_c(static_cast<std::uint32_t>(link_.id), data, len));
    }

    /**
     * @brief post(&value, sizeof value). @tparam T as for send(value), of at most QUORVEL_POST_MAX_FRAME bytes.
     * @param value the object to copy. @return post_result::ok (queued), or full (no room now).
     */
    template <typename T>
    post_result post(const T &value) const noexcept {
        static_assert(std::is_trivially_copyable_v<T>,
                      "quorvel::port::post(value): T must be trivially copyable, so that its bytes are its value");
        static_assert(!std::is_pointer_v<T> && !std::is_null_pointer_v<T>,
                      "quorvel::port::post(value): T is a pointer; post(data, len) copies the bytes it points to");
        static_assert(sizeof(T) <= QUORVEL_POST_MAX_FRAME,
                      "quorvel::port::post(value): T is larger than QUORVEL_POST_MAX_FRAME");
        return post(std::addressof(value), sizeof value);
    }

    /**
     * @brief Deletes the owned port and empties the object (nothing when empty); allowed from a handler of
     *        the port. Builds without NDEBUG assert that the port still exists.
     */
    void close() noexcept {
        if (link_.id == QUORVEL_INVALID) {
            return;
        }
        QUORVEL_CPP_ASSERT(quorvel_port_handler_count(link_.id) >= 0,
                           "quorvel::port::close: the port is gone; the C quorvel_reset() or quorvel_port_delete() "
                           "removed it under its owner (use quorvel::reset())");
        quorvel_port_delete(link_.id);
        detail::give_up_ownership(link_);
    }

private:
    explicit port(std::int32_t id) noexcept {
        detail::take_ownership(link_, id);
    }

    // Every bind ends here with the C pool's answer: a refused bind keeps
    // nothing, and a fresh handler that the port refuses (for its state:
    // a fresh handler is neither null nor a duplicate) is unbound again.
    binding add_bound(std::int32_t bound, quorvel_handler_fn handler, const detail::bound_state *state) noexcept {
        if (bound != QUORVEL_BIND_OK) {
            detail::give_back_bound_state(state);
            return binding(nullptr, nullptr, static_cast<bind_result>(bound));
        }
        const std::int32_t added = quorvel_port_add_handler(link_.id, handler);
        if (added != QUORVEL_ADD_OK) {
            (void)quorvel_unbind(handler);
            detail::give_back_bound_state(state);
            return binding(nullptr, nullptr,
                           added == QUORVEL_ADD_FULL ? bind_result::port_full : bind_result::bad_port);
        }
        return binding(handler, state, bind_result::ok);
    }

    detail::port_link link_;
};

/**
 * @brief The typed adapter of typed_handler and quorvel::typed(): a frame of exactly sizeof(T) bytes
 *        with non-null data is copied into a T (the sender's buffer need not be aligned) and handed to
 *        `function(port, value)`; any other is refused and counted, once per T and Function type.
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Function a callable `void(uint32_t port, const T &value)`; trivially copyable to be bound.
 */
template <typename T, typename Function>
class typed_call {
    static_assert(std::is_trivially_copyable_v<T>,
                  "quorvel::typed_handler<T, ...>, quorvel::typed<T>(...): T must be trivially copyable, so that a "
                  "frame's bytes are a T");
    static_assert(std::is_default_constructible_v<T>,
                  "quorvel::typed_handler<T, ...>, quorvel::typed<T>(...): T must be default-constructible; the frame "
                  "is copied into one");
    static_assert(std::is_invocable_v<Function &, std::uint32_t, const T &>,
                  "quorvel::typed<T>(callable): callable(port, value) must be callable with (uint32_t, const T &)");

public:
    /** @param function the callable that receives each whole frame. */
    constexpr explicit typed_call(Function function) noexcept : function_(function) {}

    /**
     * @brief Calls the function with the frame as a T, or counts the frame as refused.
     * @param port the port id as given to the send.
     * @param data the frame's bytes (may be null).
     * @param len their count.
     */
    void operator()(std::uint32_t port, const void *data, std::size_t len) {
        if (data == nullptr || len != sizeof(T)) {
            ++refused_frames;
            return;
        }
        T value;
        std::memcpy(std::addressof(value), data, sizeof(T));
        function_(port, value);
    }

    /**
     * @brief The frames refused (null data, or another size than sizeof(T))
     *        since start-up or clear_refused(), by every object of this type.
     * @return the count, modulo 2^32.
     */
    // Members, not static: they are read through the object.
    // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
    [[nodiscard]] std::uint32_t refused() const noexcept {
        return refused_frames;
    }

    /** @brief Sets refused() back to 0. */
    // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
    void clear_refused() const noexcept {
        refused_frames = 0;
    }

private:
    Function function_;
    static inline std::uint32_t refused_frames = 0;
};

/**
 * @brief A handler that calls `Object.method(port, data, len)`: `status.add(quorvel::handler_of<&display::show,
 *        front>)`, one function per method and object, which remove() finds by the same expression.
 * @tparam Method a member function callable as (uint32_t, const void *, size_t); const members too.
 * @tparam Object an object with static storage duration (the language refuses a local or temporary one).
 */
template <auto Method, auto &Object>
inline constexpr quorvel_handler_fn handler_of = [] {
    static_assert(std::is_member_function_pointer_v<decltype(Method)>,
                  "quorvel::handler_of<&Type::method, object>: the first argument must name a member function");
    static_assert(std::is_invocable_v<decltype(Method), decltype(Object), std::uint32_t, const void *, std::size_t>,
                  "quorvel::handler_of<&Type::method, object>: object.method(port, data, len) must be callable with "
                  "(uint32_t, const void *, size_t)");
    return &detail::call_fixed<detail::fixed_target<Method, Object>>;
}();

/**
 * @brief The type of quorvel::typed_handler: a typed_call of its function that converts to a handler.
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Function the function, or a member function of Object.
 * @tparam Object none, or one object with static storage duration.
 */
template <typename T, auto Function, auto &...Object>
class typed_handler_type : public typed_call<T, detail::fixed_target<Function, Object...>> {
    using target = detail::fixed_target<Function, Object...>;
    static_assert(Function != nullptr, "quorvel::typed_handler<T, &function>: the function must not be null");
    static_assert(sizeof...(Object) <= 1,
                  "quorvel::typed_handler<T, &Type::member, object>: one object, whose member the handler calls");
    static_assert(sizeof...(Object) == 0
                      ? std::is_invocable_v<decltype(Function), std::uint32_t, const T &>
                      : std::is_member_function_pointer_v<decltype(Function)> &&
                            (std::is_invocable_v<decltype(Function), decltype(Object), std::uint32_t, const T &> &&
                             ...),
                  "quorvel::typed_handler<T, ...>: function(port, value), or object.member(port, value), must be "
                  "callable with (uint32_t, const T &)");

public:
    /** @brief The object that quorvel::typed_handler names. */
    constexpr typed_handler_type() noexcept : typed_call<T, target>(target{}) {}

    /** @brief The handler, one per T, Function and Object (remove() finds it so). @return the handler. */
    constexpr operator quorvel_handler_fn() const noexcept {  // NOLINT(google-explicit-constructor)
        return &detail::call_fixed<typed_call<T, target>, target>;
    }
};

/**
 * @brief A handler (it converts to quorvel_handler_fn) that hands each frame of sizeof(T) bytes to
 *        `Function(port, value)`, or `Object.Function(port, value)`, as a typed_call; its count reads
 *        through the same expression: `quorvel::typed_handler<reading, &on_reading>.refused()`.
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Function a function `void(uint32_t port, const T &value)` (or a
 *         constexpr pointer to one, such as a captureless lambda's), or a
 *         member function of Object taking `(uint32_t port, const T &value)`.
 * @tparam Object none, or one object with static storage duration.
 */
template <typename T, auto Function, auto &...Object>
inline constexpr typed_handler_type<T, Function, Object...> typed_handler{};

/**
 * @brief A member of one object as a callable `void(uint32_t port, const T &value)`, for quorvel::typed().
 * @tparam Member a member function pointer callable as (uint32_t, const T &).
 * @tparam Object the object's class.
 */
template <auto Member, typename Object>
struct typed_member {
    Object *object; /**< The object the member is called on. */

    /** @brief (object->*Member)(port, value). @tparam T the frame's type. @param port the port. @param value the frame.
     */
    template <typename T>
    void operator()(std::uint32_t port, const T &value) const {
        (object->*Member)(port, value);
    }
};

/**
 * @brief A typed callable for port::bind(): `port.bind(quorvel::typed<reading>(
 *        [&log](uint32_t, const reading &r) { log.add(r); }))`.
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Function the callable's type (deduced).
 * @param callable a trivially copyable callable `void(uint32_t port, const T &value)`.
 * @return the typed_call to bind; its refused() counts the frames it refused.
 */
template <typename T, typename Function>
[[nodiscard]] constexpr typed_call<T, Function> typed(Function callable) noexcept {
    return typed_call<T, Function>(callable);
}

/**
 * @brief A typed callable for port::bind() that calls `object.member(port,
 *        value)` on any object: `quorvel::typed<reading, &logger::on_reading>(log)`.
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Member a member function callable as (uint32_t, const T &); not null.
 * @tparam Object the object's class (deduced).
 * @param object the object; must outlive the binding.
 * @return the typed_call to bind; its state is one pointer.
 */
template <typename T, auto Member, typename Object>
[[nodiscard]] constexpr typed_call<T, typed_member<Member, Object>> typed(Object &object) noexcept {
    static_assert(std::is_member_function_pointer_v<decltype(Member)>,
                  "quorvel::typed<T, &Type::member>(object): the second argument must name a member function");
    static_assert(std::is_invocable_v<decltype(Member), Object &, std::uint32_t, const T &>,
                  "quorvel::typed<T, &Type::member>(object): object.member(port, value) must be callable with "
                  "(uint32_t, const T &)");
    return typed_call<T, typed_member<Member, Object>>(typed_member<Member, Object>{std::addressof(object)});
}

}  // namespace quorvel

#endif  // QUORVEL_HPP

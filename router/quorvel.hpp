// SPDX-License-Identifier: MIT
/**
 * @file quorvel.hpp
 * @brief The C++17 face of quorvel: owned ports, typed channels and results,
 *        member-function and typed handlers, and handlers that carry their
 *        state (port::bind()), over the C interfaces of quorvel.h and
 *        quorvel_bind.h at no cost per send.
 *
 * Header-only. Needs C++17 and nothing else: no exceptions, no RTTI, no heap
 * and no start-up code of its own, so it builds for bare-metal targets with
 * `-fno-exceptions -fno-rtti`. Like the router, it is not thread-safe: use
 * it from one thread at a time.
 *
 * @code
 * #include "quorvel.hpp"
 *
 * struct reading { int32_t millicelsius; };
 * void on_reading(uint32_t port, const reading &value);
 *
 * void sample() {
 *     quorvel::init();
 *     auto temperature = quorvel::port<quorvel::channel::sensor>::open();
 *     temperature.add(quorvel::typed_handler<reading, &on_reading>);
 *     temperature.send(reading{20500});  // quorvel::send_result::ok
 * }                                      // the destructor deletes the port
 * @endcode
 *
 * Ownership rule: a quorvel::port owns its port id until it is closed,
 * destroyed, moved from, or until quorvel::reset(). quorvel::reset() empties
 * every port object first, so a port object never acts on an id that a later
 * quorvel_port_create() gave to someone else. Calling the C quorvel_reset()
 * or quorvel_port_delete() on an id that a quorvel::port owns is outside
 * this rule; builds without NDEBUG assert where they can tell (see
 * QUORVEL_CPP_ASSERT).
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

/*
 * ---- Configuration options -------------------------------------------------
 *
 * Every build switch of the C++ layer, its default and its effect; define
 * one before including this header. The router's own switches are listed
 * in the same kind of block at the top of quorvel.h. A new switch gets an
 * entry here and, where it has a default, a block after it.
 *
 * QUORVEL_CPP_ASSERT(condition, message)
 *   Default: assert((condition) && (message)), gone under NDEBUG. Checks the
 *   ownership rule above where the layer can tell it was broken.
 */
#if !defined(QUORVEL_CPP_ASSERT)
#include <cassert>
/**
 * @brief Checks a rule of the C++ layer that a program broke from outside it
 *        (the C quorvel_reset() or quorvel_port_delete() under an owned port).
 *
 * Defaults to assert(), so the checks and their cost go away under NDEBUG.
 * Define it before including this header to route them elsewhere (a
 * firmware's fault handler, for instance); it must accept any expression
 * convertible to bool and a string literal.
 *
 * @param condition true when the rule holds.
 * @param message what went wrong, for the reader of the failure.
 */
#define QUORVEL_CPP_ASSERT(condition, message) assert((condition) && (message))
#endif

/** @brief The C++ layer over the C interface of quorvel.h. */
namespace quorvel {

/**
 * @brief A typed channel. The values are the C channel ids, so
 *        `static_cast<int32_t>(c)` is the id that quorvel_port_set_type() takes.
 */
enum class channel : std::int32_t {
    sensor = 0,  /**< Sensor data: QUORVEL_CHANNEL_SENSOR. */
    status = 1,  /**< Status report: QUORVEL_CHANNEL_STATUS. */
    control = 2, /**< Control command: QUORVEL_CHANNEL_CONTROL. */
};

/**
 * @brief The result of a send. The values are the C codes, so
 *        `static_cast<int32_t>(r)` gives what quorvel_send_sensor() returns.
 */
enum class send_result : std::int32_t {
    ok = 0,             /**< Every handler was called: QUORVEL_SEND_OK. */
    uninitialised = -1, /**< The router is not initialised: QUORVEL_SEND_UNINITIALISED. */
    bad_port = -2,      /**< No such port (an empty port object included): QUORVEL_SEND_BAD_PORT. */
    wrong_channel = -3, /**< The port is bound to another channel: QUORVEL_SEND_WRONG_CHANNEL. */
    no_handler = -4,    /**< The port has no handler: QUORVEL_SEND_NO_HANDLER. */
};

/**
 * @brief The result of a post. The values are the C codes, so
 *        `static_cast<int32_t>(r)` gives what quorvel_post_sensor() returns.
 */
enum class post_result : std::int32_t {
    ok = 0,         /**< Queued: QUORVEL_POST_OK. */
    full = -1,      /**< No room in the queue now, not taken: QUORVEL_POST_FULL. */
    too_long = -2,  /**< Longer than QUORVEL_POST_MAX_FRAME: QUORVEL_POST_TOO_LONG. */
    null_data = -3, /**< Null data with a length: QUORVEL_POST_NULL_DATA. */
};

/** @brief The result of port::add(); the values are the C codes of quorvel_port_add_handler(). */
enum class add_result : std::int32_t {
    ok = 0,            /**< Added: QUORVEL_ADD_OK. */
    bad_port = -1,     /**< Router uninitialised, or no such port: QUORVEL_ADD_BAD_PORT. */
    null_handler = -4, /**< The handler is null: QUORVEL_ADD_NULL_HANDLER. */
    full = -2,         /**< The port has QUORVEL_MAX_HANDLERS handlers: QUORVEL_ADD_FULL. */
    duplicate = -3,    /**< Already registered on this port: QUORVEL_ADD_DUPLICATE. */
};

/** @brief The result of port::remove(); the values are the C codes of quorvel_port_remove_handler(). */
enum class remove_result : std::int32_t {
    ok = 0,         /**< Removed: QUORVEL_REMOVE_OK. */
    bad_port = -1,  /**< Router uninitialised, or no such port: QUORVEL_REMOVE_BAD_PORT. */
    not_found = -2, /**< Not registered on this port: QUORVEL_REMOVE_NOT_FOUND. */
};

/**
 * @brief The result of port::bind(), read through binding::result().
 *
 * ok, pool_full and null_function are the C codes of quorvel_bind(); the
 * others are the C++ layer's own (the binding was made, but the port
 * refused it, so it was undone).
 */
enum class bind_result : std::int32_t {
    ok = 0,             /**< Bound and added: QUORVEL_BIND_OK. */
    pool_full = -1,     /**< QUORVEL_MAX_BINDINGS bindings are live: QUORVEL_BIND_FULL. */
    null_function = -2, /**< A null function pointer or member pointer: QUORVEL_BIND_NULL_FUNCTION. */
    bad_port = -4,      /**< The router is not initialised, or the port object is empty. */
    port_full = -5,     /**< The port already has QUORVEL_MAX_HANDLERS handlers. */
    empty = -6,         /**< A default-constructed, moved-from or unbound binding. */
};

// The C++ values are fixed for programs built against this header; these
// keep them and the C codes from drifting apart.
static_assert(static_cast<std::int32_t>(channel::sensor) == QUORVEL_CHANNEL_SENSOR);
static_assert(static_cast<std::int32_t>(channel::status) == QUORVEL_CHANNEL_STATUS);
static_assert(static_cast<std::int32_t>(channel::control) == QUORVEL_CHANNEL_CONTROL);
static_assert(QUORVEL_CHANNEL_COUNT == 3, "quorvel::channel names three channels");
static_assert(static_cast<std::int32_t>(send_result::ok) == QUORVEL_SEND_OK);
static_assert(static_cast<std::int32_t>(send_result::uninitialised) == QUORVEL_SEND_UNINITIALISED);
static_assert(static_cast<std::int32_t>(send_result::bad_port) == QUORVEL_SEND_BAD_PORT);
static_assert(static_cast<std::int32_t>(send_result::wrong_channel) == QUORVEL_SEND_WRONG_CHANNEL);
static_assert(static_cast<std::int32_t>(send_result::no_handler) == QUORVEL_SEND_NO_HANDLER);
static_assert(static_cast<std::int32_t>(post_result::ok) == QUORVEL_POST_OK);
static_assert(static_cast<std::int32_t>(post_result::full) == QUORVEL_POST_FULL);
static_assert(static_cast<std::int32_t>(post_result::too_long) == QUORVEL_POST_TOO_LONG);
static_assert(static_cast<std::int32_t>(post_result::null_data) == QUORVEL_POST_NULL_DATA);
static_assert(static_cast<std::int32_t>(add_result::ok) == QUORVEL_ADD_OK);
static_assert(static_cast<std::int32_t>(add_result::bad_port) == QUORVEL_ADD_BAD_PORT);
static_assert(static_cast<std::int32_t>(add_result::null_handler) == QUORVEL_ADD_NULL_HANDLER);
static_assert(static_cast<std::int32_t>(add_result::full) == QUORVEL_ADD_FULL);
static_assert(static_cast<std::int32_t>(add_result::duplicate) == QUORVEL_ADD_DUPLICATE);
static_assert(static_cast<std::int32_t>(remove_result::ok) == QUORVEL_REMOVE_OK);
static_assert(static_cast<std::int32_t>(remove_result::bad_port) == QUORVEL_REMOVE_BAD_PORT);
static_assert(static_cast<std::int32_t>(remove_result::not_found) == QUORVEL_REMOVE_NOT_FOUND);
static_assert(static_cast<std::int32_t>(bind_result::ok) == QUORVEL_BIND_OK);
static_assert(static_cast<std::int32_t>(bind_result::pool_full) == QUORVEL_BIND_FULL);
static_assert(static_cast<std::int32_t>(bind_result::null_function) == QUORVEL_BIND_NULL_FUNCTION);

/** @brief Implementation details; not part of the interface, may change. */
namespace detail {

/**
 * @brief What a port object holds: its id, and its place in the list of port
 *        objects that own an id, which quorvel::reset() empties.
 *
 * An object owns an id exactly when id is not QUORVEL_INVALID, and then it
 * is in the list.
 */
struct port_link {
    port_link *previous = nullptr;     /**< The owner before this one, or null at the head. */
    port_link *next = nullptr;         /**< The owner after this one, or null at the end. */
    std::int32_t id = QUORVEL_INVALID; /**< The owned port id, or QUORVEL_INVALID when empty. */
};

/** @brief Head of the list of port objects that own an id; constant-initialised. */
inline port_link *owners = nullptr;

// GCC 12 and later, optimising, see a port object's address stored in the
// list and warn that it may dangle. It cannot: every owner takes itself out
// in close() (its destructor's) or is emptied by reset(), which the warning
// does not follow through the list.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif

/**
 * @brief Makes an empty link the owner of an id, at the head of the list.
 * @param link an empty link.
 * @param id a port id that no link owns.
 */
inline void take_ownership(port_link &link, std::int32_t id) noexcept {
    link.id = id;
    link.previous = nullptr;
    link.next = owners;
    if (owners != nullptr) {
        owners->previous = &link;
    }
    owners = &link;
}

/**
 * @brief Takes a link out of the list and empties it; the router is not touched.
 * @param link a link that owns an id.
 */
inline void give_up_ownership(port_link &link) noexcept {
    if (link.previous != nullptr) {
        link.previous->next = link.next;
    } else {
        owners = link.next;
    }
    if (link.next != nullptr) {
        link.next->previous = link.previous;
    }
    link = port_link{};
}

/**
 * @brief Moves ownership from one link to another in O(1): the target takes
 *        the source's place in the list, and the source is left empty.
 * @param target an empty link, other than source.
 * @param source any link; when empty, nothing changes.
 */
inline void transfer_ownership(port_link &target, port_link &source) noexcept {
    if (source.id == QUORVEL_INVALID) {
        return;
    }
    target = source;
    if (target.previous != nullptr) {
        target.previous->next = &target;
    } else {
        owners = &target;
    }
    if (target.next != nullptr) {
        target.next->previous = &target;
    }
    source = port_link{};
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

/** @brief Empties every link in the list, and the list; the router is not touched. */
inline void empty_every_owner() noexcept {
    port_link *link = owners;
    owners = nullptr;
    while (link != nullptr) {
        port_link *const next = link->next;
        *link = port_link{};
        link = next;
    }
}

/**
 * @brief Whether a port object owns an id; for debug checks only (O(owners)).
 * @param id a port id.
 * @return true when a link in the list holds id.
 */
inline bool has_owner(std::int32_t id) noexcept {
    for (const port_link *link = owners; link != nullptr; link = link->next) {
        if (link->id == id) {
            return true;
        }
    }
    return false;
}

/**
 * @brief The function behind quorvel::handler_of: one class, and so one
 *        function, per method and object.
 * @tparam Method a pointer to a member function of Object's class.
 * @tparam Object an object with static storage duration.
 */
template <auto Method, auto &Object>
struct member_handler {
    static_assert(std::is_member_function_pointer_v<decltype(Method)>,
                  "quorvel::handler_of<&Type::method, object>: the first argument must name a member function");
    static_assert(std::is_invocable_v<decltype(Method), decltype(Object), std::uint32_t, const void *, std::size_t>,
                  "quorvel::handler_of<&Type::method, object>: object.method(port, data, len) must be callable with "
                  "(uint32_t, const void *, size_t)");

    /**
     * @brief Calls Object.*Method with the send's arguments, unchanged.
     * @param port the port id as given to the send.
     * @param data the sender's data pointer (may be null).
     * @param len the sender's byte count.
     */
    static void call(std::uint32_t port, const void *data, std::size_t len) {
        (Object.*Method)(port, data, len);
    }
};

/**
 * @brief Room for the state of one callable bound by port::bind(): three
 *        pointers (a member pointer and its object, or a lambda's captures),
 *        aligned for pointers, 64-bit integers and doubles.
 */
union bound_state {
    void *pointer;                           /**< For alignment only. */
    long long integer;                       /**< For alignment only. */
    double real;                             /**< For alignment only. */
    unsigned char bytes[3 * sizeof(void *)]; /**< The callable's bytes. */
};

/**
 * @brief The states of port::bind()'s callables, one per entry of the C pool
 *        at most, with whether each is taken. Static storage, no heap; a
 *        program that never calls port::bind() does not use them, so they
 *        take no room in it.
 */
inline bound_state bound_states[QUORVEL_MAX_BINDINGS];
/** @brief Whether each of bound_states holds a live callable. */
inline bool bound_state_taken[QUORVEL_MAX_BINDINGS];

/**
 * @brief Takes a free state; the binding that gets it gives it back.
 * @return a free state, or null when every one is taken.
 */
inline bound_state *take_bound_state() noexcept {
    for (std::size_t index = 0; index < QUORVEL_MAX_BINDINGS; ++index) {
        if (!bound_state_taken[index]) {
            bound_state_taken[index] = true;
            return &bound_states[index];
        }
    }
    return nullptr;
}

/**
 * @brief Gives a state taken by take_bound_state() back.
 * @param state the state; null is ignored.
 */
inline void give_back_bound_state(const bound_state *state) noexcept {
    if (state != nullptr) {
        bound_state_taken[state - bound_states] = false;
    }
}

/**
 * @brief Copies a callable into a state, as a new object there.
 * @tparam F the callable's type: trivially copyable, and fits the state.
 * @param state a state taken by take_bound_state().
 * @param callable the callable.
 * @return the new object, whose address the bound function gets.
 */
template <typename F>
F *store_in(bound_state &state, const F &callable) noexcept {
    void *const room = state.bytes;
    return ::new (room) F(callable);
}

/**
 * @brief The bound function of a callable of type F, stored in a
 *        bound_state: quorvel_bind_last()'s form, so that the send's
 *        arguments reach the callable where the handler received them.
 * @tparam F the callable's type.
 * @param port the port id as given to the send.
 * @param data the sender's data pointer (may be null).
 * @param len the sender's byte count.
 * @param state the callable, in its bound_state.
 */
template <typename F>
void call_bound(std::uint32_t port, const void *data, std::size_t len, void *state) {
    (*static_cast<F *>(state))(port, data, len);
}

/**
 * @brief The bound function of a member given at compile time: the context
 *        is the object itself (quorvel_bind()'s form), so the send's
 *        arguments are already where the member takes them.
 * @tparam Member the member function pointer.
 * @tparam T the object's class.
 * @param object the object, as quorvel_bind()'s context.
 * @param port the port id as given to the send.
 * @param data the sender's data pointer (may be null).
 * @param len the sender's byte count.
 */
template <auto Member, typename T>
void call_member(void *object, std::uint32_t port, const void *data, std::size_t len) {
    (static_cast<T *>(object)->*Member)(port, data, len);
}

/**
 * @brief A member function of one object, as a callable.
 * @tparam T the object's class (const for a const member).
 * @tparam Member the member function pointer's type.
 */
template <typename T, typename Member>
struct member_call {
    T *object;     /**< The object the member is called on. */
    Member member; /**< The member function. */

    /**
     * @brief Calls (object->*member)(port, data, len); its result is ignored.
     * @param port the port id as given to the send.
     * @param data the sender's data pointer (may be null).
     * @param len the sender's byte count.
     */
    void operator()(std::uint32_t port, const void *data, std::size_t len) const {
        (object->*member)(port, data, len);
    }
};

/**
 * @brief Whether typed_handler can call its target with a port and a T:
 *        Function(port, value) with no object, or (object.*Function)(port,
 *        value) with one.
 * @tparam T the frame's type.
 * @tparam Function the function or member function.
 * @tparam Object none, or the object.
 * @return true when the call is well-formed.
 */
template <typename T, auto Function, auto &...Object>
constexpr bool typed_target_fits() {
    if constexpr (sizeof...(Object) == 0) {
        return std::is_invocable_v<decltype(Function), std::uint32_t, const T &>;
    } else {
        return std::is_member_function_pointer_v<decltype(Function)> &&
               (std::is_invocable_v<decltype(Function), decltype(Object), std::uint32_t, const T &> && ...);
    }
}

/**
 * @brief Copies a frame into a T when it is exactly one: non-null data of
 *        sizeof(T) bytes. The copy makes no assumption on the sender's alignment.
 * @param data the frame's bytes.
 * @param len their count.
 * @param value receives the frame.
 * @return whether the frame was a T.
 */
template <typename T>
bool read_frame(const void *data, std::size_t len, T &value) noexcept {
    if (data == nullptr || len != sizeof(T)) {
        return false;
    }
    std::memcpy(std::addressof(value), data, sizeof(T));
    return true;
}

}  // namespace detail

/**
 * @brief Initialises the router with an empty port table; does nothing while
 *        it is initialised (existing ports survive). Same as quorvel_init().
 */
inline void init() noexcept {
    quorvel_init();
}

/**
 * @brief Empties every quorvel::port object, then frees every port and
 *        uninitialises the router, as quorvel_reset() does.
 *
 * Afterwards each port object is empty, as if moved from: its destructor
 * and close() do nothing, its sends answer send_result::uninitialised (or
 * send_result::bad_port once the router is initialised again) and never
 * reach a port that a later open() or quorvel_port_create() hands out.
 * Safe in either state and from a handler (the running delivery ends after
 * that handler). Costs one step per port object that owns a port.
 */
inline void reset() noexcept {
    detail::empty_every_owner();
    quorvel_reset();
}

/**
 * @brief Sends queued frames on the router's thread: quorvel_dispatch(), with
 *        its rules (what it takes, frames posted meanwhile, failed sends).
 * @param max_frames the most frames to take (default: every frame queued
 *        when the call began).
 * @return the number of frames taken, delivered or failed.
 * @retval QUORVEL_DISPATCH_BUSY (-1) called from a handler during a dispatch.
 */
inline std::int32_t dispatch(std::uint32_t max_frames = UINT32_MAX) noexcept {
    return quorvel_dispatch(max_frames);
}

/**
 * @brief Owns one handler made by port::bind(); move-only.
 *
 * A binding is either empty or the owner of one live entry of the bound
 * handler pool (quorvel_bind.h), whose handler is on the port it was bound
 * to. Destroying it, reset() or assigning to it unbinds the handler, which
 * removes it from every port that has it first, so its callable is never
 * called after that; moving it hands the handler over and leaves the source
 * empty. Its callable's object must outlive it.
 *
 * The binding outlives quorvel::reset() and the port object: the reset and
 * the port's close take the handler off the port, and the binding still
 * frees its pool entry when it goes. Unbinding its handler through the C
 * quorvel_unbind() is outside this rule: the entry may then be bound again
 * by someone else, whose handler this binding would unbind when it goes.
 */
class [[nodiscard]] binding {
public:
    /** @brief An empty binding: false, result() is bind_result::empty. */
    constexpr binding() noexcept = default;

    /** @brief Not copyable: one object owns a pool entry. */
    binding(const binding &) = delete;
    /** @brief Not copyable: one object owns a pool entry. */
    binding &operator=(const binding &) = delete;

    /**
     * @brief Takes the handler of other, which is left empty.
     * @param other any binding; may be empty.
     */
    binding(binding &&other) noexcept : handler_(other.handler_), state_(other.state_), result_(other.result_) {
        other.forget();
    }

    /**
     * @brief Unbinds this binding's handler, then takes the handler of other,
     *        which is left empty. A self-move changes nothing.
     * @param other any binding; may be empty, or this one.
     * @return *this.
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

    /**
     * @brief Whether the binding owns a handler.
     * @retval true the handler is bound and was added to its port.
     * @retval false the binding is empty; result() says why.
     */
    explicit operator bool() const noexcept {
        return handler_ != nullptr;
    }

    /**
     * @brief Why the binding is what it is.
     * @retval bind_result::ok it owns a handler.
     * @retval bind_result::pool_full QUORVEL_MAX_BINDINGS bindings were live.
     * @retval bind_result::null_function a null function or member pointer was given.
     * @retval bind_result::bad_port the router was not initialised, or the port object was empty.
     * @retval bind_result::port_full the port had QUORVEL_MAX_HANDLERS handlers.
     * @retval bind_result::empty default-constructed, moved from, or reset().
     */
    [[nodiscard]] bind_result result() const noexcept {
        return result_;
    }

    /**
     * @brief The bound handler, to add to further ports or to hand to the C
     *        interface; it stays bound until this binding unbinds it.
     * @return the handler, or null when the binding is empty.
     */
    [[nodiscard]] quorvel_handler_fn handler() const noexcept {
        return handler_;
    }

    /**
     * @brief Unbinds the handler now, as quorvel_unbind() (off every port,
     *        then freed), and empties the binding; does nothing when it is
     *        empty. Allowed from the bound callable itself: that call
     *        finishes, but the callable's copy in the pool is freed with the
     *        binding, so it must not touch its own captures after the reset.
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

    explicit binding(bind_result refusal) noexcept : result_(refusal) {}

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
 * @brief Sends on a channel known only at run time: quorvel_send_sensor(),
 *        quorvel_send_status() or quorvel_send_control(), by @p channel.
 *
 * For code that reads the channel from data (a bridge's topic, a recorded
 * operation); code that knows the channel when it is written uses
 * port<C>::send(), which cannot name the wrong one.
 *
 * @param channel QUORVEL_CHANNEL_SENSOR, QUORVEL_CHANNEL_STATUS or
 *                QUORVEL_CHANNEL_CONTROL; any other value sends nothing.
 * @param port    the port id, as for the C sends.
 * @param data    the bytes to hand to each handler; may be null.
 * @param len     the byte count.
 * @retval QUORVEL_SEND_WRONG_CHANNEL @p channel is none of the three
 *         channels; checked first, so whatever the router's state.
 * @retval other the C send's result (QUORVEL_SEND_OK, ..._UNINITIALISED,
 *         ..._BAD_PORT, ..._WRONG_CHANNEL, ..._NO_HANDLER).
 */
inline std::int32_t send_on_channel(std::int32_t channel, std::uint32_t port, const void *data,
                                    std::size_t len) noexcept {
    switch (channel) {
        case QUORVEL_CHANNEL_SENSOR:
            return quorvel_send_sensor(port, data, len);
        case QUORVEL_CHANNEL_STATUS:
            return quorvel_send_status(port, data, len);
        case QUORVEL_CHANNEL_CONTROL:
            return quorvel_send_control(port, data, len);
        default:
            return QUORVEL_SEND_WRONG_CHANNEL;
    }
}

/**
 * @brief Owns one router port bound to channel C; move-only.
 *
 * A port object is either empty or the owner of one port id. It becomes an
 * owner through open(), and empty again through close(), its destructor
 * (both delete the port), a move from it, or quorvel::reset(). Every member
 * may be called on an empty object: the calls go to the router with the id
 * QUORVEL_INVALID, which no port has, and get its answer for a missing port.
 *
 * send() calls the send of channel C itself, so a send on the wrong channel
 * cannot be written. Each object holds its id and two list pointers (three
 * words); a send costs what the C call costs.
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
     * @brief Creates a port (the lowest free id) and binds it to C.
     *
     * In builds without NDEBUG it asserts that no port object already owns
     * the new id, which happens only after the C quorvel_reset() or
     * quorvel_port_delete() acted under a port object.
     *
     * @return the owner of the new port, with no handler; or an empty object
     *         (false, id() is QUORVEL_INVALID) when the router is not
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

    /**
     * @brief Takes the port of other, which is left empty (its destructor
     *        then does nothing).
     * @param other any port object of this channel; may be empty.
     */
    port(port &&other) noexcept {
        detail::transfer_ownership(link_, other.link_);
    }

    /**
     * @brief Closes this object's port, then takes the port of other, which
     *        is left empty. A self-move changes nothing: the object keeps its port.
     * @param other any port object of this channel; may be empty, or this object.
     * @return *this.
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

    /**
     * @brief Whether the object owns a port.
     * @retval true it owns the port id().
     * @retval false it is empty: open() failed, or it was closed, moved from or reset.
     */
    explicit operator bool() const noexcept {
        return link_.id != QUORVEL_INVALID;
    }

    /**
     * @brief The id of the owned port, for the C interface (port operations
     *        take it as it is, sends as uint32_t).
     * @return 0 to QUORVEL_MAX_PORTS - 1.
     * @retval QUORVEL_INVALID the object is empty.
     */
    [[nodiscard]] std::int32_t id() const noexcept {
        return link_.id;
    }

    /**
     * @brief Registers a handler in the first slot past the current ones, as
     *        quorvel_port_add_handler(); the tests are made in the order below.
     * @param handler any handler function, or the result of handler_of or
     *        typed_handler; must not be null.
     * @retval add_result::ok added.
     * @retval add_result::bad_port the router is not initialised, or the object is empty.
     * @retval add_result::null_handler handler is null; nothing is stored.
     * @retval add_result::full the port already has QUORVEL_MAX_HANDLERS handlers.
     * @retval add_result::duplicate handler is already registered on this port.
     */
    add_result add(quorvel_handler_fn handler) noexcept {
        return static_cast<add_result>(quorvel_port_add_handler(link_.id, handler));
    }

    /**
     * @brief Unregisters a handler, as quorvel_port_remove_handler(): the last
     *        handler moves into the freed slot.
     * @param handler the handler, written as when it was added (each
     *        handler_of and typed_handler expression is one function).
     * @retval remove_result::ok removed.
     * @retval remove_result::bad_port the router is not initialised, or the object is empty.
     * @retval remove_result::not_found handler is not registered on this port.
     */
    remove_result remove(quorvel_handler_fn handler) noexcept {
        return static_cast<remove_result>(quorvel_port_remove_handler(link_.id, handler));
    }

    /**
     * @brief Adds a handler that calls `callable(port, data, len)`, with the
     *        callable's state kept in the bound handler pool: no heap.
     *
     * The callable is copied into the pool; it may be any trivially copyable
     * callable of at most three pointers of state (a lambda capturing a
     * pointer or two, a function pointer, a small function object). A larger
     * or not trivially copyable one is refused at compile time. Each bind()
     * is a handler of its own: binding the same callable twice gives two
     * handlers. The handler goes in the first slot past the current ones,
     * as port::add().
     *
     * @code
     * auto on_frame = port.bind([&totals](uint32_t, const void *, size_t len) { totals.bytes += len; });
     * @endcode
     *
     * @tparam F the callable's type.
     * @param callable invocable as (uint32_t, const void *, size_t); its result is ignored.
     * @return the binding that owns the handler; when it is false, nothing is
     *         bound and result() says why: bind_result::pool_full,
     *         bind_result::null_function (a null function pointer),
     *         bind_result::bad_port or bind_result::port_full.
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
                return binding(bind_result::null_function);
            }
        }
        detail::bound_state *const state = detail::take_bound_state();
        if (state == nullptr) {
            return binding(bind_result::pool_full);
        }
        F *const stored = detail::store_in(*state, callable);
        quorvel_handler_fn handler = nullptr;
        const std::int32_t bound = quorvel_bind_last(&detail::call_bound<F>, stored, &handler);
        if (bound != QUORVEL_BIND_OK) {
            detail::give_back_bound_state(state);
            return binding(static_cast<bind_result>(bound));
        }
        return add_bound(handler, state);
    }

    /**
     * @brief Adds a handler that calls `object.member(port, data, len)`, on
     *        any object (not only static ones), as bind(callable).
     *
     * @code
     * display front, back;  // any storage duration; they outlive the bindings
     * auto to_front = status.bind(front, &display::show);
     * auto to_back = status.bind(back, &display::show);
     * @endcode
     *
     * @tparam T the object's class; a const object takes const members only.
     * @tparam Member the member function pointer's type.
     * @param object the object; must outlive the binding (a temporary is refused).
     * @param member a member function callable as (uint32_t, const void *, size_t).
     * @return the binding, as bind(callable); bind_result::null_function for
     *         a null member.
     */
    template <typename T, typename Member>
    [[nodiscard]] binding bind(T &object, Member member) noexcept {
        static_assert(std::is_member_function_pointer_v<Member>,
                      "quorvel::port::bind(object, &Type::member): the second argument must name a member function");
        static_assert(std::is_invocable_v<Member, T &, std::uint32_t, const void *, std::size_t>,
                      "quorvel::port::bind(object, &Type::member): object.member(port, data, len) must be callable "
                      "with (uint32_t, const void *, size_t)");
        if (member == nullptr) {
            return binding(bind_result::null_function);
        }
        return bind(detail::member_call<T, Member>{std::addressof(object), member});
    }

    /** @brief Refused: a temporary object would be gone before the first send. */
    template <typename T, typename Member>
    binding bind(const T &&object, Member member) = delete;

    /**
     * @brief Adds a handler that calls `object.Member(port, data, len)`, with
     *        the member named at compile time: `port.bind<&display::show>(front)`.
     *
     * The same as bind(object, &Type::member), but the handler reaches the
     * member directly, with the object as its context and no state in the
     * C++ layer: the cheaper form (see docs/bind-performance.md).
     *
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
            return binding(bind_result::null_function);
        } else {
            // The context is non-const; a const object is only ever passed back to a const member.
            void *const context = const_cast<void *>(static_cast<const void *>(std::addressof(object)));
            quorvel_handler_fn handler = nullptr;
            const std::int32_t bound = quorvel_bind(&detail::call_member<Member, T>, context, &handler);
            if (bound != QUORVEL_BIND_OK) {
                return binding(static_cast<bind_result>(bound));
            }
            return add_bound(handler, nullptr);
        }
    }

    /** @brief Refused: a temporary object would be gone before the first send. */
    template <auto Member, typename T>
    binding bind(const T &&object) = delete;

    /** @brief Unregisters every handler; does nothing on an empty object or an uninitialised router. */
    void clear() noexcept {
        quorvel_port_clear_handlers(link_.id);
    }

    /**
     * @brief The number of handlers on the port.
     * @return 0 to QUORVEL_MAX_HANDLERS.
     * @retval -1 the object is empty, or the router is not initialised.
     */
    [[nodiscard]] std::int32_t handler_count() const noexcept {
        return quorvel_port_handler_count(link_.id);
    }

    /**
     * @brief Calls every handler of the port with (id(), data, len), in slot
     *        order, through the send of channel C (quorvel_send_sensor(),
     *        quorvel_send_status() or quorvel_send_control()); the tests are
     *        made in the order below, and a failed send calls no handler.
     * @param data the bytes, handed on unread and uncopied; may be null.
     * @param len their count; may be 0.
     * @retval send_result::ok every handler was called once.
     * @retval send_result::uninitialised the router is not initialised.
     * @retval send_result::bad_port the object is empty.
     * @retval send_result::wrong_channel the port was rebound to another
     *         channel through the C quorvel_port_set_type().
     * @retval send_result::no_handler the port has no handler.
     */
    send_result send(const void *data, std::size_t len) const noexcept {
        // An empty object's QUORVEL_INVALID arrives as an id above 63.
        const auto port_id = static_cast<std::uint32_t>(link_.id);
        if constexpr (C == channel::sensor) {
            return static_cast<send_result>(quorvel_send_sensor(port_id, data, len));
        } else if constexpr (C == channel::status) {
            return static_cast<send_result>(quorvel_send_status(port_id, data, len));
        } else {
            return static_cast<send_result>(quorvel_send_control(port_id, data, len));
        }
    }

    /**
     * @brief Sends the bytes of one object: send(&value, sizeof value).
     *
     * Refused at compile time when T is not trivially copyable (its bytes
     * would not be the value) or is a pointer (its bytes would be an
     * address; use send(data, len) for a buffer). An array sends all its
     * elements; a string literal includes its terminator.
     *
     * @tparam T a trivially copyable type, not a pointer.
     * @param value the object; handlers see its address and sizeof(T).
     * @retval send_result::ok every handler was called once.
     * @retval send_result::uninitialised the router is not initialised.
     * @retval send_result::bad_port the object is empty.
     * @retval send_result::wrong_channel the port was rebound to another
     *         channel through the C quorvel_port_set_type().
     * @retval send_result::no_handler the port has no handler.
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
     * @brief Queues a frame for this port (quorvel_post.h): the bytes are
     *        copied, and quorvel::dispatch() sends them later on the
     *        router's thread through the send of channel C.
     *
     * Callable from interrupts and other threads, on a port object that
     * stays open while they use it (the object itself is not guarded). An
     * empty object's frame is queued too and fails at dispatch with
     * send_result::bad_port, as the send would.
     *
     * @param data the bytes to copy; may be null only when len is 0.
     * @param len the byte count, 0 to QUORVEL_POST_MAX_FRAME.
     * @retval post_result::ok the frame is queued.
     * @retval post_result::too_long len is above QUORVEL_POST_MAX_FRAME.
     * @retval post_result::null_data data is null and len is not zero.
     * @retval post_result::full the queue has no room for the frame now.
     */
    post_result post(const void *data, std::size_t len) const noexcept {
        const auto port_id = static_cast<std::uint32_t>(link_.id);
        if constexpr (C == channel::sensor) {
            return static_cast<post_result>(quorvel_post_sensor(port_id, data, len));
        } else if constexpr (C == channel::status) {
            return static_cast<post_result>(quorvel_post_status(port_id, data, len));
        } else {
            return static_cast<post_result>(quorvel_post_control(port_id, data, len));
        }
    }

    /**
     * @brief Queues the bytes of one object: post(&value, sizeof value).
     *
     * Refused at compile time as send(value) is (T not trivially copyable,
     * or a pointer), and when sizeof(T) is above QUORVEL_POST_MAX_FRAME, so
     * that post_result::too_long cannot happen here.
     *
     * @tparam T a trivially copyable type, not a pointer, of at most
     *           QUORVEL_POST_MAX_FRAME bytes.
     * @param value the object to copy.
     * @retval post_result::ok the frame is queued.
     * @retval post_result::full the queue has no room for the frame now.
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
     * @brief Deletes the owned port and empties the object; does nothing on
     *        an empty object. Also allowed from a handler of this port (the
     *        running delivery goes on, as after quorvel_port_delete()).
     *
     * In builds without NDEBUG it asserts that the port still exists, which
     * fails when the C quorvel_reset() or quorvel_port_delete() removed it
     * under its owner.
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

    // Adds a fresh bound handler; on a refusal undoes the binding (and gives
    // its state back), as if bind() had never been called.
    binding add_bound(quorvel_handler_fn handler, const detail::bound_state *state) noexcept {
        const std::int32_t added = quorvel_port_add_handler(link_.id, handler);
        if (added != QUORVEL_ADD_OK) {
            // A fresh handler is neither null nor a duplicate: the port
            // refused it for its state.
            (void)quorvel_unbind(handler);
            detail::give_back_bound_state(state);
            return binding(added == QUORVEL_ADD_FULL ? bind_result::port_full : bind_result::bad_port);
        }
        return binding(handler, state, bind_result::ok);
    }

    detail::port_link link_;
};

/**
 * @brief A handler that calls `Object.method(port, data, len)`.
 *
 * Each pair of method and object is a function of its own: two objects give
 * two distinct handlers (both may be on one port), and remove() finds each
 * by writing the same expression again. The method's return value, if any,
 * is ignored.
 *
 * @code
 * struct display { void show(uint32_t port, const void *data, size_t len); };
 * display front, back;                       // static storage duration
 * status.add(quorvel::handler_of<&display::show, front>);
 * status.add(quorvel::handler_of<&display::show, back>);
 * status.remove(quorvel::handler_of<&display::show, front>);
 * @endcode
 *
 * @tparam Method a pointer to a member function callable as
 *         (uint32_t port, const void *data, size_t len); const members too.
 * @tparam Object an object with static storage duration (a namespace-scope,
 *         static member or function-local static object); the language
 *         refuses a local or temporary one.
 */
template <auto Method, auto &Object>
inline constexpr quorvel_handler_fn handler_of = &detail::member_handler<Method, Object>::call;

/**
 * @brief The type of quorvel::typed_handler: converts to the handler
 *        function, and reads the count of the frames it refused.
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Function the function called with each frame of sizeof(T) bytes,
 *         or a member function of Object.
 * @tparam Object none, or one object with static storage duration whose
 *         member Function is.
 */
template <typename T, auto Function, auto &...Object>
class typed_handler_type {
    static_assert(
        std::is_trivially_copyable_v<T>,
        "quorvel::typed_handler<T, &function>: T must be trivially copyable, so that a frame's bytes are a T");
    static_assert(
        std::is_default_constructible_v<T>,
        "quorvel::typed_handler<T, &function>: T must be default-constructible; the frame is copied into one");
    static_assert(Function != nullptr, "quorvel::typed_handler<T, &function>: the function must not be null");
    static_assert(sizeof...(Object) <= 1,
                  "quorvel::typed_handler<T, &Type::member, object>: one object, whose member the handler calls");
    static_assert(detail::typed_target_fits<T, Function, Object...>(),
                  "quorvel::typed_handler<T, ...>: function(port, value), or object.member(port, value), must be "
                  "callable with (uint32_t, const T &)");

public:
    /**
     * @brief The handler function: one per T and Function, so remove() finds
     *        it by the same typed_handler expression.
     * @return a handler that copies a frame of exactly sizeof(T) bytes with
     *         non-null data into a T and calls Function(port, value); it
     *         calls nothing for any other frame and counts it in refused().
     */
    constexpr operator quorvel_handler_fn() const noexcept {  // NOLINT(google-explicit-constructor)
        return &receive;
    }

    /**
     * @brief The number of frames refused (null data, or a size other than
     *        sizeof(T)) since start-up or clear_refused(), modulo 2^32. One
     *        count per T and Function, whichever ports the handler is on.
     * @return the count.
     */
    // Members, not static: they are read through the typed_handler object.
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
    static void receive(std::uint32_t port, const void *data, std::size_t len) {
        T value;
        if (!detail::read_frame(data, len, value)) {
            ++refused_frames;
            return;
        }
        if constexpr (sizeof...(Object) == 0) {
            Function(port, value);
        } else {
            ((Object.*Function)(port, value), ...);
        }
    }

    static inline std::uint32_t refused_frames = 0;
};

/**
 * @brief A handler that calls `Function(port, value)` with each frame of
 *        exactly sizeof(T) bytes, copied into a T; it refuses any other frame
 *        (null data or another size) without calling Function, and counts it.
 *
 * It converts to quorvel_handler_fn, so it goes wherever a handler does
 * (port::add(), port::remove(), quorvel_port_add_handler()). The count is
 * read through the same expression:
 *
 * @code
 * void on_reading(uint32_t port, const reading &value);
 * temperature.add(quorvel::typed_handler<reading, &on_reading>);
 * uint32_t dropped = quorvel::typed_handler<reading, &on_reading>.refused();
 *
 * logbook book;  // static storage duration, as for handler_of
 * temperature.add(quorvel::typed_handler<reading, &logbook::record, book>);
 * @endcode
 *
 * A member of an object of any storage, or a callable with state, goes
 * through port::bind() and quorvel::typed() instead.
 *
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Function a function `void(uint32_t port, const T &value)` (also a
 *         constexpr pointer to one, such as a captureless lambda's), or a
 *         member function of Object taking `(uint32_t port, const T &value)`.
 * @tparam Object none, or one object with static storage duration.
 */
template <typename T, auto Function, auto &...Object>
inline constexpr typed_handler_type<T, Function, Object...> typed_handler{};

/**
 * @brief A callable for port::bind() that hands each frame of exactly
 *        sizeof(T) bytes, copied into a T, to `function(port, value)`, and
 *        refuses and counts any other frame, as typed_handler does.
 *
 * Made by quorvel::typed<T>(callable) and quorvel::typed<T, &Type::member>(object).
 * The count is one per T and Function type (for a lambda: per lambda
 * expression; for a member: per T and member), whichever ports and
 * bindings it serves, and is read through any object of the type.
 *
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Function a trivially copyable callable `void(uint32_t port, const T &value)`.
 */
template <typename T, typename Function>
class typed_call {
    static_assert(std::is_trivially_copyable_v<T>,
                  "quorvel::typed<T>(callable): T must be trivially copyable, so that a frame's bytes are a T");
    static_assert(std::is_default_constructible_v<T>,
                  "quorvel::typed<T>(callable): T must be default-constructible; the frame is copied into one");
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
        T value;
        if (!detail::read_frame(data, len, value)) {
            ++refused_frames;
            return;
        }
        function_(port, value);
    }

    /**
     * @brief The number of frames refused by every callable of this type
     *        since start-up or clear_refused(), modulo 2^32.
     * @return the count.
     */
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
 * @brief The member function `Member` of one object, as a callable
 *        `void(uint32_t port, const T &value)`; see quorvel::typed.
 * @tparam Member a member function pointer callable as (uint32_t, const T &).
 * @tparam Object the object's class.
 */
template <auto Member, typename Object>
struct typed_member {
    Object *object; /**< The object the member is called on. */

    /**
     * @brief Calls (object->*Member)(port, value).
     * @param port the port id as given to the send.
     * @param value the frame as a T.
     * @tparam T the frame's type.
     */
    template <typename T>
    void operator()(std::uint32_t port, const T &value) const {
        (object->*Member)(port, value);
    }
};

/**
 * @brief A typed callable for port::bind(): frames of exactly sizeof(T)
 *        bytes go to `callable(port, value)` as a T; others are refused and
 *        counted (typed_call::refused()).
 *
 * @code
 * auto on_reading = quorvel::typed<reading>([&log](uint32_t, const reading &r) { log.add(r); });
 * auto kept = temperature.bind(on_reading);
 * uint32_t dropped = on_reading.refused();
 * @endcode
 *
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Function the callable's type (deduced).
 * @param callable a trivially copyable callable `void(uint32_t port, const T &value)`.
 * @return the callable to give to port::bind().
 */
template <typename T, typename Function>
[[nodiscard]] constexpr typed_call<T, Function> typed(Function callable) noexcept {
    return typed_call<T, Function>(callable);
}

/**
 * @brief A typed callable for port::bind() that calls `object.member(port,
 *        value)` on any object: `quorvel::typed<reading, &logger::on_reading>(log)`.
 *
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Member a member function callable as (uint32_t, const T &); not null.
 * @tparam Object the object's class (deduced).
 * @param object the object; must outlive the binding.
 * @return the callable to give to port::bind(); its state is one pointer.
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

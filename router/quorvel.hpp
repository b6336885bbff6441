// SPDX-License-Identifier: MIT
/**
 * @file quorvel.hpp
 * @brief The C++17 face of quorvel: owned ports, typed channels and results,
 *        member-function and typed handlers, over the C interface of
 *        quorvel.h at no cost per send.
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
#include <type_traits>

#include "quorvel.h"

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
static_assert(static_cast<std::int32_t>(add_result::ok) == QUORVEL_ADD_OK);
static_assert(static_cast<std::int32_t>(add_result::bad_port) == QUORVEL_ADD_BAD_PORT);
static_assert(static_cast<std::int32_t>(add_result::null_handler) == QUORVEL_ADD_NULL_HANDLER);
static_assert(static_cast<std::int32_t>(add_result::full) == QUORVEL_ADD_FULL);
static_assert(static_cast<std::int32_t>(add_result::duplicate) == QUORVEL_ADD_DUPLICATE);
static_assert(static_cast<std::int32_t>(remove_result::ok) == QUORVEL_REMOVE_OK);
static_assert(static_cast<std::int32_t>(remove_result::bad_port) == QUORVEL_REMOVE_BAD_PORT);
static_assert(static_cast<std::int32_t>(remove_result::not_found) == QUORVEL_REMOVE_NOT_FOUND);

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
 * @tparam Function the function called with each frame of sizeof(T) bytes.
 */
template <typename T, void (*Function)(std::uint32_t, const T &)>
class typed_handler_type {
    static_assert(
        std::is_trivially_copyable_v<T>,
        "quorvel::typed_handler<T, &function>: T must be trivially copyable, so that a frame's bytes are a T");
    static_assert(
        std::is_default_constructible_v<T>,
        "quorvel::typed_handler<T, &function>: T must be default-constructible; the frame is copied into one");
    static_assert(Function != nullptr, "quorvel::typed_handler<T, &function>: the function must not be null");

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
        if (data == nullptr || len != sizeof(T)) {
            ++refused_frames;
            return;
        }
        // A copy: the sender's bytes need not be aligned for a T.
        T value;
        std::memcpy(std::addressof(value), data, sizeof(T));
        Function(port, value);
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
 * @endcode
 *
 * @tparam T the frame's type: trivially copyable and default-constructible.
 * @tparam Function a function `void(uint32_t port, const T &value)`.
 */
template <typename T, void (*Function)(std::uint32_t, const T &)>
inline constexpr typed_handler_type<T, Function> typed_handler{};

}  // namespace quorvel

#endif  // QUORVEL_HPP

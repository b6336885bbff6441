/*
 * quorvel: a zero-allocation, in-process message router.
 *
 * A fixed table of QUORVEL_MAX_PORTS ports. Each port is bound to one of
 * three typed channels (or to none) and carries up to QUORVEL_MAX_HANDLERS
 * handler functions. A send on a port calls every handler of that port, in
 * slot order, before it returns. No threads, no heap, no I/O: all state is
 * static and the router is not thread-safe (use it from one thread at a
 * time, or guard every call with your own lock).
 *
 * Compiles as C11 and as C++17.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stddef.h>
#include <stdint.h>

#define QUORVEL_VERSION_MAJOR 1
#define QUORVEL_VERSION_MINOR 0
#define QUORVEL_VERSION_PATCH 0

/** Number of entries in the port table; valid port ids are 0 to 63. */
#define QUORVEL_MAX_PORTS 64
/** Number of handler slots per port. */
#define QUORVEL_MAX_HANDLERS 4
/** Port id returned by quorvel_port_create() when no port could be made. */
#define QUORVEL_INVALID (-1)

/* Channel ids. A port's type holds one of these, or QUORVEL_CHANNEL_NONE. */
#define QUORVEL_CHANNEL_SENSOR 0
#define QUORVEL_CHANNEL_STATUS 1
#define QUORVEL_CHANNEL_CONTROL 2
#define QUORVEL_CHANNEL_COUNT 3
/** The type of a port bound to no channel; quorvel_port_set_type() with it unbinds. */
#define QUORVEL_CHANNEL_NONE (-1)

/*
 * Result codes, named per operation. A negative number means something
 * different in each operation (-2 is a bad port for a send, a full list for
 * an add, an unknown handler for a remove), so each operation has its own
 * names; the values never change.
 */
/** quorvel_send_*(): every handler was called. */
#define QUORVEL_SEND_OK 0
/** quorvel_send_*(): the router is not initialised. */
#define QUORVEL_SEND_UNINITIALISED (-1)
/** quorvel_send_*(): the port id is above 63, or the port is free. */
#define QUORVEL_SEND_BAD_PORT (-2)
/** quorvel_send_*(): the port is not bound to the channel of this send. */
#define QUORVEL_SEND_WRONG_CHANNEL (-3)
/** quorvel_send_*(): the port has no handler. */
#define QUORVEL_SEND_NO_HANDLER (-4)

/** quorvel_port_add_handler(): added. */
#define QUORVEL_ADD_OK 0
/** quorvel_port_add_handler(): router uninitialised, id outside 0 to 63, or port free. */
#define QUORVEL_ADD_BAD_PORT (-1)
/** quorvel_port_add_handler(): the port already has QUORVEL_MAX_HANDLERS handlers. */
#define QUORVEL_ADD_FULL (-2)
/** quorvel_port_add_handler(): the handler is already registered on this port. */
#define QUORVEL_ADD_DUPLICATE (-3)
/** quorvel_port_add_handler(): the handler is null. */
#define QUORVEL_ADD_NULL_HANDLER (-4)

/** quorvel_port_remove_handler(): removed. */
#define QUORVEL_REMOVE_OK 0
/** quorvel_port_remove_handler(): router uninitialised, id outside 0 to 63, or port free. */
#define QUORVEL_REMOVE_BAD_PORT (-1)
/** quorvel_port_remove_handler(): the handler is not registered on this port. */
#define QUORVEL_REMOVE_NOT_FOUND (-2)

/*
 * QUORVEL_WEAK marks the router's default receive hooks as weak definitions,
 * so that a program defining a function of the same name replaces them at
 * link time. Toolchains without weak symbols get an empty QUORVEL_WEAK; on
 * those, build the router with QUORVEL_NO_DEFAULT_HOOKS defined and define
 * all three hooks in the application (otherwise the link sees two strong
 * definitions of any hook the application defines).
 */
#if !defined(QUORVEL_WEAK)
#if defined(__GNUC__) || defined(__clang__) || defined(__ARMCC_VERSION) || defined(__TI_COMPILER_VERSION__)
#define QUORVEL_WEAK __attribute__((weak))
#elif defined(__IAR_SYSTEMS_ICC__)
#define QUORVEL_WEAK __weak
#else
#define QUORVEL_WEAK
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * A handler: called by a send with the port id as given to the send, the
 * caller's data pointer (may be null) and byte count, both unchanged.
 * Handlers are told apart by their address alone.
 */
typedef void (*quorvel_handler_fn)(uint32_t port, const void *data, size_t len);

/* ---- Lifecycle and port table ---------------------------------------- */

/**
 * Initialise the router with an empty port table. Until this is called,
 * every port, handler and send operation fails or does nothing. Calling it
 * again while initialised does nothing: existing ports survive.
 */
void quorvel_init(void);

/**
 * Free every port and return the router to the uninitialised state; call
 * quorvel_init() before using it again. Safe in either state, and from a
 * handler (the running delivery ends after that handler).
 */
void quorvel_reset(void);

/**
 * Allocate the lowest free port. It starts with no channel (type -1) and
 * no handlers.
 * @return the new port id, 0 to 63.
 * @retval QUORVEL_INVALID (-1) router uninitialised, or all 64 ports in use.
 */
int32_t quorvel_port_create(void);

/**
 * Free a port; its id is handed out again by a later create. Deleting a
 * free port, an id outside 0 to 63, or any port while uninitialised does
 * nothing.
 */
void quorvel_port_delete(int32_t port);

/**
 * Bind an allocated port to a channel id. The value is stored unchecked:
 * -1 unbinds, and a value that is no channel id makes every send on the
 * port fail with -3. Ignored for an invalid port. Handlers stay in place.
 */
void quorvel_port_set_type(int32_t port, int32_t type);

/**
 * The channel id a port is bound to.
 * @return the stored type (0, 1, 2, or whatever was set).
 * @retval -1 no channel bound, router uninitialised, id outside 0 to 63, or
 *         port free.
 */
int32_t quorvel_port_get_type(int32_t port);

/**
 * The number of handlers registered on a port.
 * @return 0 to 4.
 * @retval -1 router uninitialised, id outside 0 to 63, or port free.
 */
int32_t quorvel_port_handler_count(int32_t port);

/* ---- Handler lists ----------------------------------------------------- */

/**
 * Register a handler on a port, in the first slot past the current ones.
 * Tests are made in the order listed below.
 * @retval 0  added.
 * @retval -1 router uninitialised, id outside 0 to 63, or port free.
 * @retval -4 handler is null (nothing is stored).
 * @retval -2 the port already has QUORVEL_MAX_HANDLERS handlers.
 * @retval -3 the handler is already registered on this port.
 */
int32_t quorvel_port_add_handler(int32_t port, quorvel_handler_fn handler);

/**
 * Unregister a handler. The last occupied slot moves into the freed one, so
 * the order of the remaining handlers is not kept (a, b, c minus a leaves
 * c, b).
 * @retval 0  removed.
 * @retval -1 router uninitialised, id outside 0 to 63, or port free.
 * @retval -2 the handler is not registered on this port.
 */
int32_t quorvel_port_remove_handler(int32_t port, quorvel_handler_fn handler);

/** Unregister every handler of a port. Ignored for an invalid port. */
void quorvel_port_clear_handlers(int32_t port);

/* ---- Typed send -------------------------------------------------------- */

/*
 * quorvel_send_sensor / _status / _control: call every handler of a port
 * bound to that channel, in slot order, with (port, data, len) exactly as
 * given; return after the last one. The data are neither read nor copied;
 * null data and a zero length are passed through. Tests are made once, in
 * the order listed, and a failed send calls no handler.
 *
 * A handler may change its own port during the delivery. Before each call
 * the count and the next slot are read afresh, and the slot index only
 * grows by one:
 *   - a handler it adds is called later in the same delivery;
 *   - clearing the handlers, or quorvel_reset(), ends the delivery after
 *     the running handler;
 *   - deleting the port, or changing its type, does not stop the delivery;
 *   - removing a handler moves the last one into the freed slot; when that
 *     slot is at or below the running one, the moved handler is skipped
 *     in this delivery.
 * The send returns 0 in each case. A handler may also send on another
 * port: that delivery completes before the handler goes on. A handler that
 * sends on its own port every time recurses without bound.
 *
 * @retval 0  every handler of the port was called once.
 * @retval -1 router uninitialised.
 * @retval -2 port id above 63 (a negative id arrives as a large one), or
 *            port free.
 * @retval -3 the port is not bound to this channel.
 * @retval -4 the port has no handler.
 */
int32_t quorvel_send_sensor(uint32_t port, const void *data, size_t len);
/** As quorvel_send_sensor(), for a port bound to the status channel. */
int32_t quorvel_send_status(uint32_t port, const void *data, size_t len);
/** As quorvel_send_sensor(), for a port bound to the control channel. */
int32_t quorvel_send_control(uint32_t port, const void *data, size_t len);

/* ---- Receive hooks ----------------------------------------------------- */

/*
 * One hook per channel, for the application to call from its own code.
 * The router's definitions are empty and weak (QUORVEL_WEAK): define a
 * function of the same name in the program to replace each one. The router
 * never calls a hook itself.
 */
void quorvel_on_recv_sensor(uint32_t port, const void *data, size_t len);
void quorvel_on_recv_status(uint32_t port, const void *data, size_t len);
void quorvel_on_recv_control(uint32_t port, const void *data, size_t len);

/* ---- Channel catalogue ------------------------------------------------- */

/** The number of channels: always QUORVEL_CHANNEL_COUNT (3). */
int32_t quorvel_channel_count(void);

/**
 * A channel's short name ("sensor", "status", "control"); the text is owned
 * by the router and never changes. Works in any router state.
 * @retval NULL channel id outside 0 to 2.
 */
const char *quorvel_channel_name(int32_t channel);

/**
 * A channel's description ("Sensor data", "Status report",
 * "Control command"); owned by the router. Works in any router state.
 * @retval NULL channel id outside 0 to 2.
 */
const char *quorvel_channel_desc(int32_t channel);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */

/* SPDX-License-Identifier: MIT */
/**
 * @file quorvel_bind.h
 * @brief Bound handlers: a handler that carries its own context pointer.
 *
 * A router handler is a plain function, told apart by its address, so on its
 * own it has nowhere to keep the object it works for. quorvel_bind() takes a
 * function that also receives a context pointer, and the pointer, and hands
 * back a plain quorvel_handler_fn for them: it goes on any port, is removed
 * and told apart like every other handler, and each call of it calls
 * fn(context, port, data, len).
 *
 * The handlers come from a fixed pool of QUORVEL_MAX_BINDINGS entries, each
 * with its own function, in static storage: no heap. The pool lives in its
 * own unit of the library, so a program that never calls quorvel_bind()
 * links none of it and pays nothing (no RAM, no code).
 *
 * Bindings belong to the program, not to the port table: they work whether
 * or not the router is initialised, and quorvel_reset() leaves them bound
 * (it only takes them off the ports, as it does every handler).
 *
 * Not thread-safe, like the router: use one thread at a time.
 *
 * Compiles as C11 and as C++ (the declarations have C linkage).
 */
#ifndef QUORVEL_BIND_H
#define QUORVEL_BIND_H

#include "quorvel.h"

/*
 * The pool's size, QUORVEL_MAX_BINDINGS, is a build switch of the
 * configuration block of quorvel.h. The C++ layer's bind() adds three
 * pointers per entry for its callables' state, only in a program that uses it.
 */

/** quorvel_bind(): bound; *handler is the new handler. quorvel_unbind(): freed. */
#define QUORVEL_BIND_OK 0
/** quorvel_bind(): all QUORVEL_MAX_BINDINGS entries are in use; *handler is untouched. */
#define QUORVEL_BIND_FULL (-1)
/** quorvel_bind(): the function (or the handler out-pointer) is null; nothing is bound. */
#define QUORVEL_BIND_NULL_FUNCTION (-2)
/** quorvel_unbind(): the handler is not a live binding (never bound, or already freed, or null). */
#define QUORVEL_BIND_NOT_BOUND (-3)

#ifdef __cplusplus
extern "C" {
#endif

/**
 * A bound function: called by a bound handler with the context given to
 * quorvel_bind(), then the port id, the data pointer and the byte count
 * exactly as the send gave them to the handler.
 */
typedef void (*quorvel_bound_fn)(void *context, uint32_t port, const void *data, size_t len);

/**
 * Make a handler that calls fn(context, port, data, len).
 *
 * The handler is a plain quorvel_handler_fn, distinct from every other live
 * binding's (binding one function and context twice gives two handlers) and
 * from every ordinary function. Works whether or not the router is
 * initialised. The handler stays valid until quorvel_unbind(). An entry
 * freed by quorvel_unbind() is taken again by a later bind before any entry
 * never used, so its handler's address comes back from a bind of the same
 * form (quorvel_bind() or quorvel_bind_last()).
 *
 * @param fn      the function to call; must not be null.
 * @param context passed to fn unchanged on every call; may be null. The
 *                router never reads it.
 * @param handler where the new handler is stored; must not be null. Written
 *                only on QUORVEL_BIND_OK.
 * @retval QUORVEL_BIND_OK (0) bound; *handler holds the handler.
 * @retval QUORVEL_BIND_NULL_FUNCTION (-2) fn or handler is null.
 * @retval QUORVEL_BIND_FULL (-1) QUORVEL_MAX_BINDINGS bindings are live.
 */
int32_t quorvel_bind(quorvel_bound_fn fn, void *context, quorvel_handler_fn *handler);

/**
 * A bound function with the context last: called with the port id, the data
 * pointer and the byte count exactly as the send gave them, then the context.
 */
typedef void (*quorvel_bound_last_fn)(uint32_t port, const void *data, size_t len, void *context);

/**
 * quorvel_bind() for a function that takes its context last.
 *
 * The same pool, rules and results as quorvel_bind(); only the order of the
 * arguments differs. It is the cheaper form: the send's three arguments stay
 * where the handler received them, so the bound handler only loads the
 * context and jumps (see docs/bind-performance.md). The C++ layer's
 * port::bind() uses it.
 *
 * @param fn      the function to call as fn(port, data, len, context); must
 *                not be null.
 * @param context passed to fn unchanged on every call; may be null.
 * @param handler where the new handler is stored; must not be null. Written
 *                only on QUORVEL_BIND_OK.
 * @retval QUORVEL_BIND_OK (0) bound; *handler holds the handler.
 * @retval QUORVEL_BIND_NULL_FUNCTION (-2) fn or handler is null.
 * @retval QUORVEL_BIND_FULL (-1) QUORVEL_MAX_BINDINGS bindings are live.
 */
int32_t quorvel_bind_last(quorvel_bound_last_fn fn, void *context, quorvel_handler_fn *handler);

/**
 * Free a binding made by quorvel_bind() or quorvel_bind_last().
 *
 * The handler is first removed from every port that has it, by the rule of
 * quorvel_port_remove_handler() (the last handler of that port moves into
 * its slot), so that no later send calls it: once quorvel_unbind() returns,
 * fn is never called again for this binding, and its context may go. Allowed
 * from any handler, the bound handler itself included: a call already under
 * way finishes, and the running delivery goes on by the removal rule.
 *
 * A copy of a freed handler that is added to a port again does nothing when
 * called, until a later quorvel_bind() hands the same address out again.
 *
 * @param handler the handler that quorvel_bind() or quorvel_bind_last() stored.
 * @retval QUORVEL_BIND_OK (0) removed from every port and freed.
 * @retval QUORVEL_BIND_NOT_BOUND (-3) handler is not a live binding: null,
 *         an ordinary function, or freed already. Nothing changes.
 */
int32_t quorvel_unbind(quorvel_handler_fn handler);

/**
 * The number of live bindings, 0 to QUORVEL_MAX_BINDINGS.
 *
 * @return the count.
 */
int32_t quorvel_binding_count(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_BIND_H */

// SPDX-License-Identifier: MIT
// The floor of a send on target: a plain loop over a table of function
// pointers, in its own translation unit and never inlined, calling the same
// handlers as the router's sends.
#ifndef QUORVEL_BENCH_TARGET_FLOOR_H
#define QUORVEL_BENCH_TARGET_FLOOR_H

#include <cstddef>
#include <cstdint>

#include "quorvel.h"

namespace bench {

struct floor_table {
    quorvel_handler_fn slots[QUORVEL_MAX_HANDLERS];
    int count;
};

// A namespace-scope object, so that the loop loads the count and each
// pointer afresh after every call, as the router does.
extern floor_table floor_handlers;

void call_floor_table(std::uint32_t port, const void *data, std::size_t len);

}  // namespace bench

#endif  // QUORVEL_BENCH_TARGET_FLOOR_H

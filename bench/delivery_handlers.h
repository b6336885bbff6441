/* SPDX-License-Identifier: MIT */
// The handlers every delivery mechanism in the benchmarks calls: four
// distinct functions (the router refuses a handler twice on one port) with
// identical bodies, each bumping its own counter. They live in their own
// translation unit and are marked noinline, so no caller can inline them
// or fold their work into the loop around the call.
#ifndef QUORVEL_BENCH_DELIVERY_HANDLERS_H
#define QUORVEL_BENCH_DELIVERY_HANDLERS_H

#include <cstddef>
#include <cstdint>

#include "quorvel.h"

namespace bench {

constexpr int max_handlers = QUORVEL_MAX_HANDLERS;

// One counter per handler, so that four handlers are four independent
// increments rather than one serial chain through a single memory cell.
extern std::uint64_t deliveries[max_handlers];

void count_delivery_0(std::uint32_t port, const void *data, std::size_t len);
void count_delivery_1(std::uint32_t port, const void *data, std::size_t len);
void count_delivery_2(std::uint32_t port, const void *data, std::size_t len);
void count_delivery_3(std::uint32_t port, const void *data, std::size_t len);

extern const quorvel_handler_fn delivery_handlers[max_handlers];

std::uint64_t total_deliveries();
void reset_deliveries();

}  // namespace bench

#endif  // QUORVEL_BENCH_DELIVERY_HANDLERS_H

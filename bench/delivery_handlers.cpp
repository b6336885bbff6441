// SPDX-License-Identifier: MIT
#include "delivery_handlers.h"

namespace bench {

// Gives the benchmarks handlers whose calls can be counted: each handler bumps its own slot, and
// clearing the slots before a run and summing them after it yields the calls made in between.
std::uint64_t deliveries[max_handlers];

__attribute__((noinline)) void count_delivery_0(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    ++deliveries[0];
}

__attribute__((noinline)) void count_delivery_1(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    ++deliveries[1];
}

__attribute__((noinline)) void count_delivery_2(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    ++deliveries[2];
}

__attribute__((noinline)) void count_delivery_3(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    ++deliveries[3];
}

// Entry i bumps deliveries[i]. Should max_handlers grow past four, the added entries would be null
// until given functions.
const quorvel_handler_fn delivery_handlers[max_handlers] = {count_delivery_0, count_delivery_1, count_delivery_2,
                                                            count_delivery_3};

// Three handlers and ten sends leave 10, 10, 10 and 0, so 30.
std::uint64_t total_deliveries() {
    std::uint64_t total = 0;
    for (std::uint64_t count : deliveries) {
        total += count;
    }
    return total;
}

void reset_deliveries() {
    for (std::uint64_t &count : deliveries) {
        count = 0;
    }
}

}  // namespace bench

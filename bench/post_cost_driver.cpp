// SPDX-License-Identifier: MIT
// Runs each of the post queue's measured operations (post_operations.h)
// the same number of times, for callgrind: the inclusive cost of each
// operation's function divided by its calls is its figure. Prints the
// calls of each function, which the reader of the profile divides by.
//
//   quorvel_post_cost_driver [ROUNDS]
#include <cstdio>
#include <cstdlib>

#include "post_operations.h"

int main(int argc, char **argv) {
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20;
    bench_post::set_up();
    for (std::size_t i = 0; i < bench_post::operation_count; ++i) {
        const bench_post::operation &op = bench_post::operations[i];
        unsigned long calls = 0;
        for (long round = 0; round < rounds; ++round) {
            const std::uint32_t runs = bench_post::prepare(op);
            const std::uint64_t before = bench_post::deliveries();
            for (std::uint32_t run = 0; run < runs; ++run) {
                op.run();
            }
            bench_post::finish();
            calls += runs;
            // A broken operation cannot look cheap: its frames arrived.
            if (op.delivers && bench_post::deliveries() - before < runs) {
                (void)std::fprintf(stderr, "%s: %lu frames delivered of %lu\n", op.name,
                                   static_cast<unsigned long>(bench_post::deliveries() - before),
                                   static_cast<unsigned long>(runs));
                return 1;
            }
        }
        std::printf("calls\t%s\t%s\t%lu\n", op.symbol, op.name, calls);
    }
    // The empty function, whose cost every figure leaves out.
    const long empty_runs = rounds * 10;
    for (long run = 0; run < empty_runs; ++run) {
        cost_nothing();
    }
    std::printf("calls\tcost_nothing\tnothing\t%ld\n", empty_runs);
    return 0;
}

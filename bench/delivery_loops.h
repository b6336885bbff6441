/* SPDX-License-Identifier: MIT */
// The delivery loops shared by the benchmark and the instruction-count
// driver, so that both measure exactly the same code.
#ifndef QUORVEL_BENCH_DELIVERY_LOOPS_H
#define QUORVEL_BENCH_DELIVERY_LOOPS_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "delivery_handlers.h"
#include "quorvel.h"

namespace bench {

// Every send, whatever the mechanism, hands the handlers these arguments.
constexpr std::uint32_t payload_port = 0;
constexpr char payload[] = "d";
constexpr std::size_t payload_len = 1;

// The floor: a hand-wired array of function pointers and its length, the
// least any one-to-many delivery can cost. It is a namespace-scope object so
// that every handler call may, as far as the compiler knows, rewrite it:
// each pointer and the count are loaded afresh, as the router does.
struct pointer_table {
    quorvel_handler_fn slots[max_handlers];
    int count;
};

extern pointer_table floor_table;

void fill_pointer_table(pointer_table &table, int handler_count);

inline void call_pointer_table(pointer_table &table, std::uint32_t port, const void *data, std::size_t len) {
    // Before every send the table's contents become unknown to the
    // optimiser, so it can neither turn the calls into direct ones nor
    // inline the handlers, whatever it learnt from filling the table.
    benchmark::DoNotOptimize(table);
    for (int i = 0; i < table.count; ++i) {
        table.slots[i](port, data, len);
    }
}

// Initialises the router and returns a port bound to the sensor channel
// carrying the first handler_count delivery handlers.
std::uint32_t open_sensor_port(int handler_count);

}  // namespace bench

#endif  // QUORVEL_BENCH_DELIVERY_LOOPS_H

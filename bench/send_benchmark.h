/* SPDX-License-Identifier: MIT */
// What the benchmark's translation units share: the main one and one per
// optional peer, each compiled in only when its library was found.
#ifndef QUORVEL_BENCH_SEND_BENCHMARK_H
#define QUORVEL_BENCH_SEND_BENCHMARK_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace bench {

using handler_signature = void(std::uint32_t, const void *, std::size_t);

// A send benchmark's argument: how many handlers it delivers to.
int handler_count_of(const benchmark::State &state);

// Names the handler count in the output and fails the benchmark unless
// every send reached every handler once.
void report_deliveries(benchmark::State &state, int handler_count);

// Registers a send benchmark for 1, 2 and 4 handlers.
void register_send_benchmark(const char *name, void (*function)(benchmark::State &));

void register_boost_signals2_benchmark();
void register_sigcxx_benchmark();

// The same deliveries as those benchmarks, `sends` times in a plain loop,
// for the instruction-count driver.
void run_boost_signals2_sends(int handler_count, long sends);
void run_sigcxx_sends(int handler_count, long sends);

}  // namespace bench

#endif  // QUORVEL_BENCH_SEND_BENCHMARK_H

// SPDX-License-Identifier: MIT
// Send cost of the router against the floor (a bare loop of indirect calls)
// and against other one-to-many delivery mechanisms, all calling the same
// handlers; plus the cost of port and handler management and of every
// failing send. bench/run turns the output into a table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cpp_sensor_port.h"
#include "delivery_handlers.h"
#include "delivery_loops.h"
#include "quorvel.h"
#include "send_benchmark.h"

namespace bench {

// Registers each case by name in main, then lets the benchmark library call it with its argument
// in the state. A send case sets up its handlers, zeroes the shared delivery counts, times one
// send per iteration and has report_deliveries check the total. The router's state is global, so
// each case that uses it sets up what it needs and leaves it reset for the next. Failing sends
// check the result code once before the timing and the delivery count after it.
int handler_count_of(const benchmark::State &state) {
    return static_cast<int>(state.range(0));
}

void report_deliveries(benchmark::State &state, int handler_count) {
    state.counters["handlers"] = handler_count;
    // Valid only after the timed loop, when the iteration count is final: 1000 iterations with 4
    // handlers must have counted 4000 deliveries.
    if (total_deliveries() != static_cast<std::uint64_t>(state.iterations()) * handler_count) {
        state.SkipWithError("a handler was not called once per send");
    }
    reset_deliveries();
}

void register_send_benchmark(const char *name, void (*function)(benchmark::State &)) {
    // Each Arg makes a run of its own, and handler_count_of reads its value back as range(0).
    benchmark::RegisterBenchmark(name, function)->Arg(1)->Arg(2)->Arg(4);
}

}  // namespace bench

namespace {

using bench::delivery_handlers;
using bench::handler_count_of;
using bench::payload;
using bench::payload_len;
using bench::payload_port;
using bench::report_deliveries;

// ---- Sends ---------------------------------------------------------------

void send_floor(benchmark::State &state) {
    const int handler_count = handler_count_of(state);
    bench::fill_pointer_table(bench::floor_table, handler_count);
    // Zeroed right before the loop, because the check afterwards allows for the timed sends and no
    // others.
    bench::reset_deliveries();
    for (auto _ : state) {
        bench::call_pointer_table(bench::floor_table, payload_port, payload, payload_len);
    }
    report_deliveries(state, handler_count);
}

void send_quorvel(benchmark::State &state) {
    const int handler_count = handler_count_of(state);
    const std::uint32_t port = bench::open_sensor_port(handler_count);
    bench::reset_deliveries();
    for (auto _ : state) {
        // The result code counts as used, so the compiler cannot discard the work that produces
        // it.
        benchmark::DoNotOptimize(quorvel_send_sensor(port, payload, payload_len));
    }
    report_deliveries(state, handler_count);
    quorvel_reset();
}

// The same send through the C++ layer; it must cost what the C call costs.
void send_quorvel_cpp(benchmark::State &state) {
    const int handler_count = handler_count_of(state);
    const bench::cpp_sensor_port port = bench::open_cpp_sensor_port(handler_count);
    bench::reset_deliveries();
    for (auto _ : state) {
        benchmark::DoNotOptimize(port.send(payload, payload_len));
    }
    report_deliveries(state, handler_count);
    quorvel::reset();
}

void send_std_function(benchmark::State &state) {
    const int handler_count = handler_count_of(state);
    std::vector<std::function<bench::handler_signature>> handlers;
    handlers.reserve(static_cast<size_t>(handler_count));
    for (int i = 0; i < handler_count; ++i) {
        handlers.emplace_back(delivery_handlers[i]);
    }
    bench::reset_deliveries();
    for (auto _ : state) {
        // Makes the compiler treat the stored callables as possibly changed, so that each
        // iteration loads them again instead of reusing what it knew from the set-up.
        benchmark::DoNotOptimize(handlers);
        for (const auto &handler : handlers) {
            handler(payload_port, payload, payload_len);
        }
    }
    report_deliveries(state, handler_count);
}

// ---- Port and handler management -----------------------------------------

// Arg: ports already allocated, so create scans past that many entries.
void port_create_delete(benchmark::State &state) {
    quorvel_init();
    for (int64_t i = 0; i < state.range(0); ++i) {
        quorvel_port_create();
    }
    for (auto _ : state) {
        const int32_t port = quorvel_port_create();
        benchmark::DoNotOptimize(port);
        // Deleting in the same round gives the entry back, so even with QUORVEL_MAX_PORTS - 1
        // ports in use the next create finds the one that is left.
        quorvel_port_delete(port);
    }
    quorvel_reset();
}

// Arg: handlers already on the port, so add and remove scan past that many.
void handler_add_remove(benchmark::State &state) {
    const std::uint32_t port = bench::open_sensor_port(handler_count_of(state));
    // At most max_handlers - 1 handlers are on the port beforehand, so the table's last entry is
    // kept for the pair being timed.
    const auto added = delivery_handlers[bench::max_handlers - 1];
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvel_port_add_handler(static_cast<int32_t>(port), added));
        // Undoes the add, so that every iteration starts with the same number of handlers; the
        // figure is the cost of the pair.
        benchmark::DoNotOptimize(quorvel_port_remove_handler(static_cast<int32_t>(port), added));
    }
    quorvel_reset();
}

// ---- Failing sends, one per result code and cause ------------------------

void expect_send_result(benchmark::State &state, std::uint32_t port, int32_t expected) {
    if (quorvel_send_sensor(port, payload, payload_len) != expected) {
        // Called before the timed loop, this also keeps the loop's body from running, so a send
        // with the wrong result gets no figure.
        state.SkipWithError("the send did not fail as this case expects");
    }
}

// The caller must already have put the router into the failing state. Only the first send's result
// is compared, which keeps the comparison out of the timed loop.
void measure_failing_send(benchmark::State &state, std::uint32_t port, int32_t expected) {
    bench::reset_deliveries();
    expect_send_result(state, port, expected);
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvel_send_sensor(port, payload, payload_len));
    }
    if (bench::total_deliveries() != 0) {
        state.SkipWithError("a failing send called a handler");
    }
}

void send_fails_uninitialised(benchmark::State &state) {
    // No quorvel_init follows, so the send meets an uninitialised router whatever ran before.
    quorvel_reset();
    measure_failing_send(state, 0, -1);
}

void send_fails_bad_id(benchmark::State &state) {
    // With a working port open, the -2 can only come from the id; an uninitialised router would
    // give -1.
    bench::open_sensor_port(1);
    measure_failing_send(state, QUORVEL_MAX_PORTS, -2);
    quorvel_reset();
}

void send_fails_free_port(benchmark::State &state) {
    const std::uint32_t port = bench::open_sensor_port(1);
    // Gives the same code as a bad id but by another cause: this id is in range and its port has
    // been deleted.
    quorvel_port_delete(static_cast<int32_t>(port));
    measure_failing_send(state, port, -2);
    quorvel_reset();
}

void send_fails_wrong_channel(benchmark::State &state) {
    const std::uint32_t port = bench::open_sensor_port(1);
    // Changed after opening, so that a sensor send meets an existing port of another channel.
    quorvel_port_set_type(static_cast<int32_t>(port), QUORVEL_CHANNEL_STATUS);
    measure_failing_send(state, port, -3);
    quorvel_reset();
}

void send_fails_no_handler(benchmark::State &state) {
    // The port exists and has the right channel, so the lack of handlers is the one cause left for
    // the send to fail.
    const std::uint32_t port = bench::open_sensor_port(0);
    measure_failing_send(state, port, -4);
    quorvel_reset();
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> skipped;

    bench::register_send_benchmark("send/floor", send_floor);
    bench::register_send_benchmark("send/quorvel", send_quorvel);
    bench::register_send_benchmark("send/quorvel_cpp", send_quorvel_cpp);
    bench::register_send_benchmark("send/std_function", send_std_function);
#if defined(QUORVEL_BENCH_HAVE_BOOST_SIGNALS2)
    bench::register_boost_signals2_benchmark();
#else
    skipped.emplace_back("boost_signals2");
#endif
#if defined(QUORVEL_BENCH_HAVE_SIGCXX)
    bench::register_sigcxx_benchmark();
#else
    skipped.emplace_back("sigcxx");
#endif

    // The two arguments are the extremes: an empty port table and one with a single entry free.
    benchmark::RegisterBenchmark("manage/port_create_delete", port_create_delete)->Arg(0)->Arg(QUORVEL_MAX_PORTS - 1);
    benchmark::RegisterBenchmark("manage/handler_add_remove", handler_add_remove)->Arg(0)->Arg(bench::max_handlers - 1);

    benchmark::RegisterBenchmark("send_fails/uninitialised", send_fails_uninitialised);
    benchmark::RegisterBenchmark("send_fails/bad_id", send_fails_bad_id);
    benchmark::RegisterBenchmark("send_fails/free_port", send_fails_free_port);
    benchmark::RegisterBenchmark("send_fails/wrong_channel", send_fails_wrong_channel);
    benchmark::RegisterBenchmark("send_fails/no_handler", send_fails_no_handler);

    // Shown in the console header and in the JSON context, for bench/run.
    std::string skipped_list;
    for (const std::string &peer : skipped) {
        // A space goes before each name but the first, so two absent peers give "boost_signals2
        // sigcxx".
        skipped_list += (skipped_list.empty() ? "" : " ") + peer;
    }
    // Must come before the run, since the context is printed ahead of the results.
    benchmark::AddCustomContext("skipped_peers", skipped_list.empty() ? "none" : skipped_list);

    // Takes the library's own flags out of argv; an argument still left after that ends the
    // program with 1 before a benchmark runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// SPDX-License-Identifier: MIT
// Runs a given number of sends through one delivery mechanism and nothing
// else, for instruction counting under callgrind: bench/run runs it with N
// and 2N sends, and the difference of the two totals divided by N is the
// cost of one send, with start-up and set-up cancelled out.
//
//   quorvel_send_driver <mechanism> <handlers 1-4> <sends>
//   quorvel_send_driver port_create_delete <ports in use 0-63> <rounds>
//
// Mechanisms: floor, quorvel, quorvel_cpp (the C++ layer,
// port<channel::sensor>::send), std_function, and boost_signals2 and sigcxx
// when the benchmark found them. port_create_delete creates and deletes one
// port per round with that many ports in use. bench/run also builds this
// driver with link-time optimisation against quorvel::lto.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "cpp_sensor_port.h"
#include "delivery_handlers.h"
#include "delivery_loops.h"
#include "quorvel.h"
#include "send_benchmark.h"

namespace {

using bench::payload;
using bench::payload_len;
using bench::payload_port;

void run_floor(int handler_count, long sends) {
    bench::fill_pointer_table(bench::floor_table, handler_count);
    for (long i = 0; i < sends; ++i) {
        bench::call_pointer_table(bench::floor_table, payload_port, payload, payload_len);
    }
}

void run_quorvel(int handler_count, long sends) {
    const std::uint32_t port = bench::open_sensor_port(handler_count);
    for (long i = 0; i < sends; ++i) {
        benchmark::DoNotOptimize(quorvel_send_sensor(port, payload, payload_len));
    }
}

void run_quorvel_cpp(int handler_count, long sends) {
    const bench::cpp_sensor_port port = bench::open_cpp_sensor_port(handler_count);
    for (long i = 0; i < sends; ++i) {
        benchmark::DoNotOptimize(port.send(payload, payload_len));
    }
    quorvel::reset();
}

void run_std_function(int handler_count, long sends) {
    std::vector<std::function<void(std::uint32_t, const void *, std::size_t)>> handlers;
    handlers.reserve(static_cast<size_t>(handler_count));
    for (int i = 0; i < handler_count; ++i) {
        handlers.emplace_back(bench::delivery_handlers[i]);
    }
    for (long i = 0; i < sends; ++i) {
        benchmark::DoNotOptimize(handlers);
        for (const auto &handler : handlers) {
            handler(payload_port, payload, payload_len);
        }
    }
}

void run_port_create_delete(int ports_in_use, long rounds) {
    quorvel_init();
    for (int i = 0; i < ports_in_use; ++i) {
        quorvel_port_create();
    }
    for (long i = 0; i < rounds; ++i) {
        const int32_t port = quorvel_port_create();
        benchmark::DoNotOptimize(port);
        quorvel_port_delete(port);
    }
    quorvel_reset();
}

struct mechanism {
    const char *name;
    void (*run)(int handler_count, long sends);
};

const mechanism mechanisms[] = {
    {"floor", run_floor},
    {"quorvel", run_quorvel},
    {"quorvel_cpp", run_quorvel_cpp},
    {"std_function", run_std_function},
#if defined(QUORVEL_BENCH_HAVE_BOOST_SIGNALS2)
    {"boost_signals2", bench::run_boost_signals2_sends},
#endif
#if defined(QUORVEL_BENCH_HAVE_SIGCXX)
    {"sigcxx", bench::run_sigcxx_sends},
#endif
};

int usage() {
    (void)std::fprintf(stderr,
                       "usage: quorvel_send_driver <mechanism> <handlers 1-4> <sends>\n"
                       "       quorvel_send_driver port_create_delete <ports in use 0-63> <rounds>\n"
                       "mechanisms:");
    for (const mechanism &entry : mechanisms) {
        (void)std::fprintf(stderr, " %s", entry.name);
    }
    (void)std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        return usage();
    }
    char *count_end = nullptr;
    char *sends_end = nullptr;
    const long count = std::strtol(argv[2], &count_end, 10);
    const long sends = std::strtol(argv[3], &sends_end, 10);
    if (*count_end != '\0' || *sends_end != '\0' || sends < 0) {
        return usage();
    }
    if (std::strcmp(argv[1], "port_create_delete") == 0) {
        if (count < 0 || count >= QUORVEL_MAX_PORTS) {
            return usage();
        }
        run_port_create_delete(static_cast<int>(count), sends);
        return 0;
    }
    if (count < 1 || count > bench::max_handlers) {
        return usage();
    }
    const mechanism *chosen = nullptr;
    for (const mechanism &entry : mechanisms) {
        if (std::strcmp(argv[1], entry.name) == 0) {
            chosen = &entry;
        }
    }
    if (chosen == nullptr) {
        return usage();
    }
    chosen->run(static_cast<int>(count), sends);
    // Also proves to the reader of the output that the handlers ran.
    const unsigned long long expected = static_cast<unsigned long long>(sends) * static_cast<unsigned long long>(count);
    if (bench::total_deliveries() != expected) {
        (void)std::fprintf(stderr, "expected %llu deliveries, counted %llu\n", expected,
                           static_cast<unsigned long long>(bench::total_deliveries()));
        return 1;
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// Runs a given number of sends through one delivery mechanism and nothing
// else, for instruction counting under callgrind: bench/run runs it with N
// and 2N sends, and the difference of the two totals divided by N is the
// cost of one send, with start-up and set-up cancelled out.
//
//   quorvel_send_driver <floor|quorvel|quorvel_cpp|std_function> <handlers 1-4> <sends>
//
// quorvel_cpp sends through the C++ layer, port<channel::sensor>::send.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "cpp_sensor_port.h"
#include "delivery_handlers.h"
#include "delivery_loops.h"
#include "quorvel.h"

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

int usage() {
    (void)std::fprintf(stderr,
                       "usage: quorvel_send_driver <floor|quorvel|quorvel_cpp|std_function> <handlers 1-4> <sends>\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        return usage();
    }
    char *handlers_end = nullptr;
    char *sends_end = nullptr;
    const long handler_count = std::strtol(argv[2], &handlers_end, 10);
    const long sends = std::strtol(argv[3], &sends_end, 10);
    if (*handlers_end != '\0' || *sends_end != '\0' || handler_count < 1 || handler_count > bench::max_handlers ||
        sends < 0) {
        return usage();
    }
    if (std::strcmp(argv[1], "floor") == 0) {
        run_floor(static_cast<int>(handler_count), sends);
    } else if (std::strcmp(argv[1], "quorvel") == 0) {
        run_quorvel(static_cast<int>(handler_count), sends);
    } else if (std::strcmp(argv[1], "quorvel_cpp") == 0) {
        run_quorvel_cpp(static_cast<int>(handler_count), sends);
    } else if (std::strcmp(argv[1], "std_function") == 0) {
        run_std_function(static_cast<int>(handler_count), sends);
    } else {
        return usage();
    }
    // Also proves to the reader of the output that the handlers ran.
    const unsigned long long expected =
        static_cast<unsigned long long>(sends) * static_cast<unsigned long long>(handler_count);
    if (bench::total_deliveries() != expected) {
        (void)std::fprintf(stderr, "expected %llu deliveries, counted %llu\n", expected,
                           static_cast<unsigned long long>(bench::total_deliveries()));
        return 1;
    }
    return 0;
}

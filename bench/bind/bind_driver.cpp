// SPDX-License-Identifier: MIT
// Runs a given number of sends to 1 to 4 handlers of one mechanism (plain,
// bound C functions of either form, a C++ lambda or member bound with
// port::bind, or the std::function loop of the send driver), for instruction
// counting under callgrind: bench/bind/run runs it with N and 2N sends, and
// the difference of the two totals divided by N is the cost of one send.
//
//   quorvel_bind_driver <plain|bound_first|bound_last|cpp_lambda|cpp_member|cpp_member_template|std_function> <handlers
//   1-4> <sends>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "bound_handlers.h"
#include "delivery_handlers.h"
#include "delivery_loops.h"
#include "quorvel.h"

namespace {

// The loop of quorvel_send_driver's std_function case.
void run_std_function(int handler_count, long sends) {
    std::vector<std::function<void(std::uint32_t, const void *, std::size_t)>> handlers;
    handlers.reserve(static_cast<size_t>(handler_count));
    for (int i = 0; i < handler_count; ++i) {
        handlers.emplace_back(bench::delivery_handlers[i]);
    }
    for (long i = 0; i < sends; ++i) {
        benchmark::DoNotOptimize(handlers);
        for (const auto &handler : handlers) {
            handler(bench::payload_port, bench::payload, bench::payload_len);
        }
    }
}

void run_router(bench_bind::mechanism kind, int handler_count, long sends) {
    const std::uint32_t port = bench_bind::open_port(kind, handler_count);
    for (long i = 0; i < sends; ++i) {
        benchmark::DoNotOptimize(quorvel_send_sensor(port, bench::payload, bench::payload_len));
    }
    bench_bind::close_port();
}

int usage() {
    (void)std::fprintf(stderr,
                       "usage: quorvel_bind_driver <plain|bound_first|bound_last|cpp_lambda|cpp_member|"
                       "cpp_member_template|std_function> <handlers 1-4> <sends>\n");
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
    bench_bind::mechanism kind{};
    if (std::strcmp(argv[1], "std_function") == 0) {
        run_std_function(static_cast<int>(handler_count), sends);
    } else if (bench_bind::mechanism_of(argv[1], kind)) {
        run_router(kind, static_cast<int>(handler_count), sends);
    } else {
        return usage();
    }
    // Every send reached every handler: a broken mechanism cannot look cheap.
    const auto expected = static_cast<std::uint64_t>(handler_count) * static_cast<std::uint64_t>(sends);
    if (bench::total_deliveries() != expected) {
        (void)std::fprintf(stderr, "quorvel_bind_driver: %llu deliveries, expected %llu\n",
                           static_cast<unsigned long long>(bench::total_deliveries()),
                           static_cast<unsigned long long>(expected));
        return 1;
    }
    return 0;
}

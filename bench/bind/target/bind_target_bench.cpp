// SPDX-License-Identifier: MIT
// Exact instructions per send to 1, 2 and 4 handlers of each mechanism
// (plain, bound C functions of either form, a C++ lambda or member given at
// run time or at compile time, bound with port::bind) and of the
// std::function loop, on an emulated Cortex-M
// board under QEMU with -icount shift=0, where every instruction advances
// virtual time by one nanosecond and SysTick counts the processor clock in
// virtual time. A send runs N times in a loop, and the loop runs N times
// with an empty body, so that the loop and the call into the body cancel:
//   instructions = (ticks(send) - ticks(empty)) * instructions per tick / N
// with N large enough that the result is exact to the whole number.
//
// Prints "send <mechanism> <handlers> <instructions>" per case, and the RAM
// of the bound handler pool.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "bound_handlers.h"
#include "delivery_handlers.h"
#include "quorvel.h"

namespace {

struct systick_registers {
    std::uint32_t control;
    std::uint32_t reload;
    std::uint32_t current;
    std::uint32_t calibration;
};
constexpr std::uintptr_t systick_address = 0xE000E010U;
constexpr std::uint32_t systick_mask = 0xFFFFFFU;

volatile systick_registers &systick() {
    return *reinterpret_cast<volatile systick_registers *>(systick_address);  // NOLINT(performance-no-int-to-ptr)
}

// Fewer than 2^24 ticks per loop, at 40 to 62.5 instructions per tick.
constexpr std::uint32_t repetitions = 20000;

__attribute__((noinline)) std::uint32_t ticks_for(void (*body)()) {
    const std::uint32_t start = systick().current;
    for (std::uint32_t i = 0; i < repetitions; ++i) {
        body();
    }
    return (start - systick().current) & systick_mask;
}

// Two instructions per round: a flag-setting subtract and a branch.
#if defined(__thumb2__)
#define QUORVEL_BIND_BENCH_SUBTRACT_ONE "subs %0, %0, #1\n"
#else
#define QUORVEL_BIND_BENCH_SUBTRACT_ONE "sub %0, #1\n"
#endif
__attribute__((noinline)) void count_down(std::uint32_t rounds) {
    __asm volatile("1: " QUORVEL_BIND_BENCH_SUBTRACT_ONE "   bne 1b\n" : "+l"(rounds) : : "cc");
}

std::uint32_t count_down_ticks(std::uint32_t rounds) {
    const std::uint32_t start = systick().current;
    count_down(rounds);
    return (start - systick().current) & systick_mask;
}

// Instructions per tick in halves (80 for 40, 125 for 62.5).
std::uint32_t half_instructions_per_tick() {
    constexpr std::uint32_t short_rounds = 100000;
    constexpr std::uint32_t long_rounds = 300000;
    const std::uint32_t ticks = count_down_ticks(long_rounds) - count_down_ticks(short_rounds);
    const std::uint32_t instructions = 2 * (long_rounds - short_rounds);
    return (4 * instructions + ticks) / (2 * ticks);
}

std::uint32_t send_port;
std::vector<std::function<void(std::uint32_t, const void *, std::size_t)>> std_functions;
constexpr char payload[] = "d";

__attribute__((noinline)) void empty_body() {
    __asm volatile("" ::: "memory");
}

__attribute__((noinline)) void send_body() {
    (void)quorvel_send_sensor(send_port, payload, 1);
}

// The std::function loop of the host driver: a vector of std::function.
__attribute__((noinline)) void std_function_body() {
    __asm volatile("" : : "r"(std_functions.data()) : "memory");
    for (const auto &handler : std_functions) {
        handler(0, payload, 1);
    }
}

long instructions_per_call(void (*body)(), std::uint32_t half_per_tick) {
    const std::uint32_t body_ticks = ticks_for(body);
    const std::uint32_t empty_ticks = ticks_for(empty_body);
    const auto difference = static_cast<std::int64_t>(body_ticks) - static_cast<std::int64_t>(empty_ticks);
    return static_cast<long>((difference * half_per_tick + repetitions) / (2 * static_cast<std::int64_t>(repetitions)));
}

}  // namespace

int main() {
    systick().reload = systick_mask;
    systick().current = 0;
    systick().control = 0x5U;  // enabled, on the processor clock
    const std::uint32_t half_per_tick = half_instructions_per_tick();
    const int counts[] = {1, 2, 4};
    int failures = 0;
    for (int kind = 0; kind < bench_bind::mechanism_count; ++kind) {
        for (const int handlers : counts) {
            const auto mechanism = static_cast<bench_bind::mechanism>(kind);
            send_port = bench_bind::open_port(mechanism, handlers);
            bench::reset_deliveries();
            send_body();
            if (bench::total_deliveries() != static_cast<std::uint64_t>(handlers)) {
                std::printf("%s: %d handlers were not all called\n", bench_bind::mechanism_name(mechanism), handlers);
                ++failures;
            }
            std::printf("send %s %d %ld\n", bench_bind::mechanism_name(mechanism), handlers,
                        instructions_per_call(send_body, half_per_tick));
            bench_bind::close_port();
        }
    }
    for (const int handlers : counts) {
        std_functions.clear();
        for (int i = 0; i < handlers; ++i) {
            std_functions.emplace_back(bench::delivery_handlers[i]);
        }
        std::printf("send std_function %d %ld\n", handlers, instructions_per_call(std_function_body, half_per_tick));
    }
    return failures == 0 ? 0 : 1;
}

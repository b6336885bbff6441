// SPDX-License-Identifier: MIT
// Exact instruction counts of the post queue on an emulated Cortex-M board
// (QEMU with -icount: one instruction per nanosecond of virtual time), for
// bench/target/run.
//
// A post cannot run 2000 times in a row as the router's operations do in
// target_bench.cpp: the queue fills. So each round runs an operation B
// times from the same queue state (B posts that fit before the ring's end,
// or B dispatches of one frame), reading SysTick before and after. A read
// is exact only to a tick (40 to 62.5 instructions), so the rounds start
// at every instruction of a tick's span of two: each round first waits
// for a SysTick interrupt (wfi), which fixes the phase, then delays r
// instructions, r = 0 .. P - 1 with P = 2 x instructions per tick. Summed
// over the P rounds, an interval of L instructions counts exactly 2L ticks,
// so an operation costs (ticks(body) - ticks(baseline)) / (2B) instructions;
// the program checks that the division leaves (almost) no remainder.
//
// The operations and the state each starts from are post_operations.h's,
// the same as on the host. Prints one line per figure: "op", name,
// instructions.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "post_operations.h"

extern "C" void board_systick_handler(void);

namespace {

template <typename T>
volatile T &reg(std::uintptr_t address) {
    return *reinterpret_cast<volatile T *>(address);  // NOLINT(performance-no-int-to-ptr)
}

constexpr std::uintptr_t syst_csr = 0xE000E010U;
constexpr std::uintptr_t syst_rvr = 0xE000E014U;
constexpr std::uintptr_t syst_cvr = 0xE000E018U;
constexpr std::uint32_t systick_mask = 0xFFFFFFU;
constexpr std::uint32_t enable = 0x1U;
constexpr std::uint32_t interrupt = 0x2U;
constexpr std::uint32_t processor_clock = 0x4U;

// Exactly 5 + k instructions (as in the interrupt test).
#if defined(__thumb2__)
#define QUORVEL_BENCH_FLAGS(insn) insn "s"
#else
#define QUORVEL_BENCH_FLAGS(insn) insn
#endif
__attribute__((noinline)) void delay(std::uint32_t k) {
    __asm volatile(QUORVEL_BENCH_FLAGS("lsr") " %0, %0, #1\n"
                                              "   bcc 1f\n"
                                              "   nop\n"
                                              "1: " QUORVEL_BENCH_FLAGS("add") " %0, %0, #1\n"
                                                                               "2: " QUORVEL_BENCH_FLAGS(
                                                                                   "sub") " %0, %0, #1\n"
                                                                                          "   bne 2b\n"
                   : "+l"(k)
                   :
                   : "cc");
}

std::uint32_t now() {
    return reg<std::uint32_t>(syst_cvr);
}

// SysTick runs free on the processor clock, interrupting every 2^24 ticks
// (never during a measurement) except when a round asks for a phase.
volatile bool ticked;
void start_systick() {
    reg<std::uint32_t>(syst_csr) = 0;
    reg<std::uint32_t>(syst_rvr) = systick_mask;
    reg<std::uint32_t>(syst_cvr) = 0;
    reg<std::uint32_t>(syst_csr) = enable | processor_clock;
}

// Waits for the next tick boundary through an interrupt, so that the code
// after it starts at the same place in a tick every time.
void align_to_tick() {
    reg<std::uint32_t>(syst_csr) = 0;
    reg<std::uint32_t>(syst_rvr) = 1;
    reg<std::uint32_t>(syst_cvr) = 0;
    ticked = false;
    reg<std::uint32_t>(syst_csr) = enable | interrupt | processor_clock;
    while (!ticked) {
        __asm volatile("wfi" ::: "memory");
    }
    reg<std::uint32_t>(syst_csr) = 0;
    reg<std::uint32_t>(syst_rvr) = systick_mask;
    reg<std::uint32_t>(syst_cvr) = 0;
    reg<std::uint32_t>(syst_csr) = enable | processor_clock;
}

// 2 x instructions per tick (80, 100 or 125), from two long count-downs.
std::uint32_t phases() {
    const std::uint32_t short_start = now();
    delay(200000);
    const std::uint32_t short_ticks = (short_start - now()) & systick_mask;
    const std::uint32_t long_start = now();
    delay(600000);
    const std::uint32_t long_ticks = (long_start - now()) & systick_mask;
    return (2 * 400000 + (long_ticks - short_ticks) / 2) / (long_ticks - short_ticks);
}

__attribute__((noinline)) std::uint32_t ticks_for(void (*body)(), std::uint32_t count) {
    const std::uint32_t start = now();
    for (std::uint32_t i = 0; i < count; ++i) {
        body();
    }
    return (start - now()) & systick_mask;
}

// Ticks over the P rounds of an operation, each from the same state.
std::uint32_t rounds(const bench_post::operation &op, void (*body)(), std::uint32_t p, std::uint32_t &runs) {
    std::uint32_t total = 0;
    for (std::uint32_t r = 0; r < p; ++r) {
        runs = bench_post::prepare(op);
        align_to_tick();
        delay(r);
        total += ticks_for(body, runs);
        bench_post::finish();
    }
    return total;
}

}  // namespace

extern "C" void board_systick_handler(void) {
    ticked = true;
}

int main() {
    bench_post::set_up();
    start_systick();
    const std::uint32_t p = phases();
    std::printf("phases: %lu\n", static_cast<unsigned long>(p));
    int failures = 0;
    for (std::size_t i = 0; i < bench_post::operation_count; ++i) {
        const bench_post::operation &op = bench_post::operations[i];
        std::uint32_t runs = 0;
        const std::uint32_t body = rounds(op, op.run, p, runs);
        const std::uint32_t baseline = rounds(op, cost_nothing, p, runs);
        const std::uint32_t difference = body - baseline;
        // Exact where a tick is a whole number of instructions; on the
        // micro:bit (62.5) QEMU's timer may round a tick's length, and a
        // remainder of a tick or two is left: below 0.1 instruction here.
        if (difference % (2 * runs) > 2 && 2 * runs - difference % (2 * runs) > 2) {
            std::printf("%s: %lu ticks over %lu operations are not a whole number of instructions\n", op.name,
                        static_cast<unsigned long>(difference), static_cast<unsigned long>(runs));
            ++failures;
        }
        std::printf("op\t%s\t%lu\n", op.name, static_cast<unsigned long>((difference + runs) / (2 * runs)));
    }
    return failures == 0 ? 0 : 1;
}

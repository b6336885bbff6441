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
// Prints one line per figure: "op", name, instructions; and the queue's
// static RAM.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "delivery_handlers.h"
#include "quorvel.h"
#include "quorvel_post.h"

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

// ---- The queue's state ---------------------------------------------------------

// The queue's next offset, followed from the posts made (nothing else
// posts here): a record takes 8 + len rounded up to 8, and one that does
// not fit before the ring's end starts at 0.
std::uint32_t ring_offset;

void note_posts(std::size_t len, std::uint32_t count) {
    const std::uint32_t size = 8U + ((static_cast<std::uint32_t>(len) + 7U) & ~7U);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (ring_offset + size > QUORVEL_POST_QUEUE_BYTES) {
            ring_offset = 0;
        }
        ring_offset = (ring_offset + size) % QUORVEL_POST_QUEUE_BYTES;
    }
}

std::uint32_t port;

void drain() {
    while (quorvel_dispatch(UINT32_MAX) > 0) {
    }
}

// The queue empty, its next record at offset 0 (empty frames of 8 bytes
// to get there).
void empty_queue_at_start() {
    drain();
    while (ring_offset != 0) {
        quorvel_post_sensor(port, nullptr, 0);
        note_posts(0, 1);
    }
    drain();
}

// ---- Operations ---------------------------------------------------------------------

std::uint8_t frame[QUORVEL_POST_MAX_FRAME];
std::uint8_t copy[QUORVEL_POST_MAX_FRAME];

template <std::size_t Len>
void post() {
    quorvel_post_sensor(port, frame, Len);
}

void dispatch_one() {
    quorvel_dispatch(1);
}

void send_16() {
    quorvel_send_sensor(port, frame, 16);
}

// The library's memcpy, as a post calls it (with a length known only at
// run time), not the compiler's inline copy of a constant 16 bytes.
volatile std::size_t sixteen = 16;
void memcpy_16() {
    std::memcpy(copy, frame, sixteen);
}

void nothing() {}

__attribute__((noinline)) std::uint32_t ticks_for(void (*body)(), std::uint32_t count) {
    const std::uint32_t start = now();
    for (std::uint32_t i = 0; i < count; ++i) {
        body();
    }
    return (start - now()) & systick_mask;
}

struct bench_case {
    const char *name;
    void (*operation)();
    std::uint32_t count;                  // per round: B
    void (*before)(std::uint32_t count);  // the state each round starts from
    std::size_t posts;                    // the length each operation posts, or no_post
};
constexpr std::size_t no_post = SIZE_MAX;

void empty(std::uint32_t /*count*/) {
    empty_queue_at_start();
}

void with_frames(std::uint32_t count) {
    empty_queue_at_start();
    for (std::uint32_t i = 0; i < count; ++i) {
        quorvel_post_sensor(port, frame, 16);
    }
    note_posts(16, count);
}

constexpr std::uint32_t fit(std::uint32_t len) {
    return QUORVEL_POST_QUEUE_BYTES / (8 + (len + 7) / 8 * 8);
}

constexpr bench_case cases[] = {
    {"post, 4 bytes", post<4>, fit(4), empty, 4},
    {"post, 16 bytes", post<16>, fit(16), empty, 16},
    {"post, 64 bytes", post<64>, fit(64), empty, 64},
    {"dispatch of one 16-byte frame, 1 handler", dispatch_one, fit(16), with_frames, no_post},
    {"send of the same frame, 1 handler", send_16, fit(16), empty, no_post},
    {"memcpy of 16 bytes (the library's)", memcpy_16, fit(16), empty, no_post},
};

// Ticks over the P rounds of an operation.
std::uint32_t rounds(const bench_case &c, void (*body)(), std::uint32_t p) {
    std::uint32_t total = 0;
    for (std::uint32_t r = 0; r < p; ++r) {
        c.before(c.count);
        align_to_tick();
        delay(r);
        total += ticks_for(body, c.count);
        if (body != nothing && c.posts != no_post) {
            note_posts(c.posts, c.count);
        }
    }
    return total;
}

}  // namespace

extern "C" void board_systick_handler(void) {
    ticked = true;
}

int main() {
    quorvel_init();
    port = static_cast<std::uint32_t>(quorvel_port_create());
    quorvel_port_set_type(static_cast<std::int32_t>(port), QUORVEL_CHANNEL_SENSOR);
    // A dispatched frame and a send go to the benchmark's first delivery
    // handler, as the router's sends do in target_bench.cpp.
    quorvel_port_add_handler(static_cast<std::int32_t>(port), bench::delivery_handlers[0]);

    start_systick();
    const std::uint32_t p = phases();
    std::printf("phases: %lu\n", static_cast<unsigned long>(p));
    int failures = 0;
    for (const bench_case &c : cases) {
        const std::uint32_t body = rounds(c, c.operation, p);
        const std::uint32_t baseline = rounds(c, nothing, p);
        const std::uint32_t difference = body - baseline;
        // Exact where a tick is a whole number of instructions; on the
        // micro:bit (62.5) QEMU's timer may round a tick's length, and a
        // remainder of a tick or two is left: below 0.1 instruction here.
        if (difference % (2 * c.count) > 2 && 2 * c.count - difference % (2 * c.count) > 2) {
            std::printf("%s: %lu ticks over %lu operations are not a whole number of instructions\n", c.name,
                        static_cast<unsigned long>(difference), static_cast<unsigned long>(c.count));
            ++failures;
        }
        std::printf("op\t%s\t%lu\n", c.name, static_cast<unsigned long>((difference + c.count) / (2 * c.count)));
    }
    std::printf("ram\t%lu\n", static_cast<unsigned long>(QUORVEL_POST_QUEUE_BYTES));
    return failures == 0 ? 0 : 1;
}

// SPDX-License-Identifier: MIT
// Exact per-operation costs of the router on an emulated Cortex-M or RISC-V
// board.
//
// Under QEMU with -icount shift=0 every instruction advances virtual time by
// one nanosecond, and SysTick counts the board's processor clock in virtual
// time: one tick is 40 instructions at 25 MHz (mps2-an386), 50 at 20 MHz
// (mps2-an505), 62.5 at 16 MHz (microbit). On RISC-V, minstret counts the
// instructions themselves (one per tick). Each operation runs N times in a
// loop, and the same loop runs N times with a baseline body (the same work
// without the operation, such as the undo that restores the state), so that
// the loop, the calls into the bodies and the undo cancel out:
//   instructions = (ticks(body) - ticks(baseline)) * instructions per tick / N
// to within 62.5 / N, rounded to the exact whole number.
//
// The stack used by an operation is measured by painting the stack below the
// caller with a pattern, running the operation once and finding the deepest
// word overwritten, less the same for the baseline. A send is measured with
// handlers that take no stack, so its figure leaves out the handlers' frames.
//
// Prints one line per operation: name, instructions, stack bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "delivery_handlers.h"
#include "floor.h"
#include "quorvel.h"

namespace {

// ---- The counter: SysTick on Cortex-M, minstret on RISC-V ----------------------

#if defined(__riscv)
// minstret counts retired instructions (under -icount, exactly): one tick is
// one instruction, which the count-down below confirms. Its low 32 bits
// wrap after 4 s of virtual time, far beyond one measurement.
constexpr std::uint32_t counter_mask = 0xFFFFFFFFU;
constexpr const char *counter_name = "minstret";

void start_counter() {}

std::uint32_t read_counter() {
    std::uint32_t value = 0;
    __asm volatile(".option push\n.option arch, +zicsr\ncsrr %0, minstret\n.option pop" : "=r"(value));
    return value;
}

// Ticks from start to now, on a counter that counts up.
std::uint32_t ticks_since(std::uint32_t start) {
    return (read_counter() - start) & counter_mask;
}
#else
// SysTick counts down from 2^24 - 1 on the processor clock.
struct systick_registers {
    std::uint32_t control;
    std::uint32_t reload;
    std::uint32_t current;
    std::uint32_t calibration;
};
constexpr std::uintptr_t systick_address = 0xE000E010U;
constexpr std::uint32_t counter_mask = 0xFFFFFFU;
constexpr std::uint32_t systick_enable_on_processor_clock = 0x5U;
constexpr const char *counter_name = "SysTick";

volatile systick_registers &systick() {
    return *reinterpret_cast<volatile systick_registers *>(systick_address);  // NOLINT(performance-no-int-to-ptr)
}

void start_counter() {
    systick().reload = counter_mask;
    systick().current = 0;
    systick().control = systick_enable_on_processor_clock;
}

std::uint32_t read_counter() {
    return systick().current;
}

// Ticks from start to now, on a counter that counts down.
std::uint32_t ticks_since(std::uint32_t start) {
    return (start - read_counter()) & counter_mask;
}
#endif

constexpr std::uint32_t repetitions = 2000;

__attribute__((noinline)) std::uint32_t ticks_for(void (*body)(), std::uint32_t count) {
    const std::uint32_t start = read_counter();
    for (std::uint32_t i = 0; i < count; ++i) {
        body();
    }
    return ticks_since(start);
}

// Two instructions per round: a subtract and a branch while not zero (on
// Arm a flag-setting subtract and bne; GCC's inline assembly is in divided
// syntax on Thumb-1, where sub sets the flags).
#if defined(__riscv)
#define QUORVEL_BENCH_COUNT_DOWN "1: addi %0, %0, -1\n   bnez %0, 1b\n"
#define QUORVEL_BENCH_LOW_REGISTER "+r"
#elif defined(__thumb2__)
#define QUORVEL_BENCH_COUNT_DOWN "1: subs %0, %0, #1\n   bne 1b\n"
#define QUORVEL_BENCH_LOW_REGISTER "+l"
#else
#define QUORVEL_BENCH_COUNT_DOWN "1: sub %0, #1\n   bne 1b\n"
#define QUORVEL_BENCH_LOW_REGISTER "+l"
#endif
__attribute__((noinline)) void count_down(std::uint32_t rounds) {
    __asm volatile(QUORVEL_BENCH_COUNT_DOWN : QUORVEL_BENCH_LOW_REGISTER(rounds) : : "cc");
}

std::uint32_t count_down_ticks(std::uint32_t rounds) {
    const std::uint32_t start = read_counter();
    count_down(rounds);
    return ticks_since(start);
}

// Instructions per SysTick tick, in halves (80 for 40, 125 for 62.5): the
// difference of two count-downs cancels the call around them.
std::uint32_t half_instructions_per_tick() {
    constexpr std::uint32_t short_rounds = 100000;
    constexpr std::uint32_t long_rounds = 300000;
    const std::uint32_t ticks = count_down_ticks(long_rounds) - count_down_ticks(short_rounds);
    const std::uint32_t instructions = 2 * (long_rounds - short_rounds);
    return (4 * instructions + ticks) / (2 * ticks);
}

// ---- Stack high-water mark ---------------------------------------------------

constexpr std::uint32_t stack_pattern = 0xC0FFEE5AU;
constexpr std::uint32_t painted_words = 256;

__attribute__((always_inline)) inline std::uint32_t *stack_pointer() {
    std::uint32_t *sp = nullptr;
#if defined(__riscv)
    __asm volatile("mv %0, sp" : "=r"(sp));
#else
    __asm volatile("mov %0, sp" : "=l"(sp));
#endif
    return sp;
}

// Bytes of stack below this function's frame that body() wrote. The paint
// is laid by a loop here, with no call, so that nothing else writes there.
__attribute__((noinline)) std::uint32_t stack_bytes_for(void (*body)()) {
    volatile std::uint32_t *const top = stack_pointer();
    volatile std::uint32_t *const bottom = top - painted_words;
    for (volatile std::uint32_t *word = bottom; word < top; ++word) {
        *word = stack_pattern;
    }
    body();
    volatile std::uint32_t *deepest = bottom;
    while (deepest < top && *deepest == stack_pattern) {
        ++deepest;
    }
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(top) -
                                      reinterpret_cast<std::uintptr_t>(deepest));
}

// ---- What the operations work on ---------------------------------------------

constexpr std::uint32_t payload_port = 0;
constexpr char payload[] = "d";
constexpr std::size_t payload_len = 1;

std::int32_t port_under_test;
std::uint32_t send_port;

// Handlers for the stack measurement of a send: each one stores a constant
// and returns, with no frame of its own.
volatile std::uint32_t probe_calls[QUORVEL_MAX_HANDLERS];
void probe_0(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    probe_calls[0] = 1;
}
void probe_1(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    probe_calls[1] = 1;
}
void probe_2(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    probe_calls[2] = 1;
}
void probe_3(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    probe_calls[3] = 1;
}
const quorvel_handler_fn probes[QUORVEL_MAX_HANDLERS] = {probe_0, probe_1, probe_2, probe_3};

const quorvel_handler_fn *handler_set = bench::delivery_handlers;

void fresh_router() {
    quorvel_reset();
    quorvel_init();
}

// A port bound to channel with the first count handlers of handler_set.
std::int32_t make_port(std::int32_t channel, int count) {
    const std::int32_t port = quorvel_port_create();
    quorvel_port_set_type(port, channel);
    for (int i = 0; i < count; ++i) {
        quorvel_port_add_handler(port, handler_set[i]);
    }
    return port;
}

void add_handlers(int count) {
    for (int i = 0; i < count; ++i) {
        quorvel_port_add_handler(port_under_test, handler_set[i]);
    }
}

// ---- Setups: the state before the body and the baseline run ------------------

template <int Handlers>
void setup_send() {
    fresh_router();
    send_port = static_cast<std::uint32_t>(make_port(QUORVEL_CHANNEL_SENSOR, Handlers));
}

template <int Handlers>
void setup_floor() {
    for (int i = 0; i < Handlers; ++i) {
        bench::floor_handlers.slots[i] = handler_set[i];
    }
    bench::floor_handlers.count = Handlers;
}

void setup_uninitialised() {
    quorvel_reset();
}

void setup_empty_table() {
    fresh_router();
}

void setup_free_port() {
    fresh_router();
    send_port = 5;
}

void setup_id_above_63() {
    fresh_router();
    send_port = QUORVEL_MAX_PORTS;
}

void setup_wrong_channel() {
    fresh_router();
    send_port = static_cast<std::uint32_t>(make_port(QUORVEL_CHANNEL_STATUS, 1));
}

void setup_no_handler() {
    fresh_router();
    send_port = static_cast<std::uint32_t>(make_port(QUORVEL_CHANNEL_SENSOR, 0));
}

void setup_63_in_use() {
    fresh_router();
    for (int i = 0; i < QUORVEL_MAX_PORTS - 1; ++i) {
        quorvel_port_create();
    }
}

template <int Handlers>
void setup_port_with() {
    fresh_router();
    port_under_test = make_port(QUORVEL_CHANNEL_SENSOR, Handlers);
}

// ---- Operations, and the bodies that undo them ------------------------------
//
// Each operation alone is a tail call with its result left unused, so that
// its figures hold the operation and the loads of its arguments, and no
// frame of the caller's. Where the operation changes the state, the body
// also undoes it, and the baseline does the same undo alone. A clear costs
// the same whatever the count, so it undoes an add or a remove in the body
// and in the baseline alike.

void nothing() {}

void send() {
    quorvel_send_sensor(send_port, payload, payload_len);
}

std::int32_t send_result() {
    return quorvel_send_sensor(send_port, payload, payload_len);
}

void floor_send() {
    bench::call_floor_table(payload_port, payload, payload_len);
}

void create() {
    quorvel_port_create();
}

std::int32_t create_result() {
    return quorvel_port_create();
}

void create_then_delete_0() {
    quorvel_port_create();
    quorvel_port_delete(0);
}

void delete_0() {
    quorvel_port_delete(0);
}

void create_then_delete_63() {
    quorvel_port_create();
    quorvel_port_delete(QUORVEL_MAX_PORTS - 1);
}

void delete_63() {
    quorvel_port_delete(QUORVEL_MAX_PORTS - 1);
}

void add_first() {
    quorvel_port_add_handler(port_under_test, handler_set[0]);
}

std::int32_t add_first_result() {
    return quorvel_port_add_handler(port_under_test, handler_set[0]);
}

void add_first_then_clear() {
    quorvel_port_add_handler(port_under_test, handler_set[0]);
    quorvel_port_clear_handlers(port_under_test);
}

void clear() {
    quorvel_port_clear_handlers(port_under_test);
}

void add_fourth() {
    quorvel_port_add_handler(port_under_test, handler_set[3]);
}

std::int32_t add_fourth_result() {
    return quorvel_port_add_handler(port_under_test, handler_set[3]);
}

void add_fourth_then_restore() {
    quorvel_port_add_handler(port_under_test, handler_set[3]);
    quorvel_port_clear_handlers(port_under_test);
    add_handlers(3);
}

void restore_three() {
    quorvel_port_clear_handlers(port_under_test);
    add_handlers(3);
}

void remove_first() {
    quorvel_port_remove_handler(port_under_test, handler_set[0]);
}

std::int32_t remove_first_result() {
    return quorvel_port_remove_handler(port_under_test, handler_set[0]);
}

void remove_first_then_restore() {
    quorvel_port_remove_handler(port_under_test, handler_set[0]);
    quorvel_port_clear_handlers(port_under_test);
    add_handlers(4);
}

void remove_last() {
    quorvel_port_remove_handler(port_under_test, handler_set[3]);
}

std::int32_t remove_last_result() {
    return quorvel_port_remove_handler(port_under_test, handler_set[3]);
}

void remove_last_then_restore() {
    quorvel_port_remove_handler(port_under_test, handler_set[3]);
    quorvel_port_clear_handlers(port_under_test);
    add_handlers(4);
}

void restore_four() {
    quorvel_port_clear_handlers(port_under_test);
    add_handlers(4);
}

void init() {
    quorvel_init();
}

void reset_then_init() {
    quorvel_reset();
    quorvel_init();
}

void reset() {
    quorvel_reset();
}

void channel_name() {
    quorvel_channel_name(QUORVEL_CHANNEL_STATUS);
}

// ---- The table -------------------------------------------------------------------

struct bench_case {
    const char *name;
    void (*setup)();
    void (*operation)();  // alone, for the stack
    void (*body)();       // the operation and its undo, N times
    void (*baseline)();   // the undo alone, N times
    std::int32_t (*result)();
    std::int32_t expected;
};

const bench_case cases[] = {
    {"send, 1 handler", setup_send<1>, send, send, nothing, send_result, QUORVEL_SEND_OK},
    {"floor, 1 handler", setup_floor<1>, floor_send, floor_send, nothing, nullptr, 0},
    {"send, 2 handlers", setup_send<2>, send, send, nothing, send_result, QUORVEL_SEND_OK},
    {"floor, 2 handlers", setup_floor<2>, floor_send, floor_send, nothing, nullptr, 0},
    {"send, 4 handlers", setup_send<4>, send, send, nothing, send_result, QUORVEL_SEND_OK},
    {"floor, 4 handlers", setup_floor<4>, floor_send, floor_send, nothing, nullptr, 0},
    {"send -1 (uninitialised)", setup_uninitialised, send, send, nothing, send_result, QUORVEL_SEND_UNINITIALISED},
    {"send -2 (free port)", setup_free_port, send, send, nothing, send_result, QUORVEL_SEND_BAD_PORT},
    {"send -2 (id above 63)", setup_id_above_63, send, send, nothing, send_result, QUORVEL_SEND_BAD_PORT},
    {"send -3 (wrong channel)", setup_wrong_channel, send, send, nothing, send_result, QUORVEL_SEND_WRONG_CHANNEL},
    {"send -4 (no handler)", setup_no_handler, send, send, nothing, send_result, QUORVEL_SEND_NO_HANDLER},
    {"create, table empty", setup_empty_table, create, create_then_delete_0, delete_0, create_result, 0},
    {"create, 63 ports in use", setup_63_in_use, create, create_then_delete_63, delete_63, create_result,
     QUORVEL_MAX_PORTS - 1},
    {"delete", setup_port_with<0>, delete_0, delete_0, nothing, nullptr, 0},
    {"add, 0 handlers present", setup_port_with<0>, add_first, add_first_then_clear, clear, add_first_result,
     QUORVEL_ADD_OK},
    {"add, 3 handlers present", setup_port_with<3>, add_fourth, add_fourth_then_restore, restore_three,
     add_fourth_result, QUORVEL_ADD_OK},
    {"remove first of 4", setup_port_with<4>, remove_first, remove_first_then_restore, restore_four,
     remove_first_result, QUORVEL_REMOVE_OK},
    {"remove last of 4", setup_port_with<4>, remove_last, remove_last_then_restore, restore_four, remove_last_result,
     QUORVEL_REMOVE_OK},
    {"clear, 4 handlers", setup_port_with<4>, clear, clear, nothing, nullptr, 0},
    {"init", setup_uninitialised, init, reset_then_init, reset, nullptr, 0},
    {"reset", setup_empty_table, reset, reset, nothing, nullptr, 0},
    {"channel name", setup_empty_table, channel_name, channel_name, nothing, nullptr, 0},
};

}  // namespace

int main() {
    start_counter();
    const std::uint32_t half_per_tick = half_instructions_per_tick();
    std::printf("instructions per %s tick: %lu.%lu\n", counter_name, static_cast<unsigned long>(half_per_tick / 2),
                static_cast<unsigned long>(half_per_tick % 2 * 5));
    std::printf("repetitions: %lu\n", static_cast<unsigned long>(repetitions));
    int failures = 0;
    for (const bench_case &entry : cases) {
        // The operation takes the path it is named after.
        entry.setup();
        if (entry.result != nullptr && entry.result() != entry.expected) {
            std::printf("%s: not the expected result %ld\n", entry.name, static_cast<long>(entry.expected));
            ++failures;
        }

        entry.setup();
        const std::uint32_t body_ticks = ticks_for(entry.body, repetitions);
        entry.setup();
        const std::uint32_t baseline_ticks = ticks_for(entry.baseline, repetitions);
        const auto tick_difference = static_cast<std::int32_t>(body_ticks - baseline_ticks);
        const std::int64_t scaled = static_cast<std::int64_t>(tick_difference) * half_per_tick;
        const std::int64_t instructions = (scaled + repetitions) / (2 * static_cast<std::int64_t>(repetitions));

        // Frameless handlers for a send, so that its figure is its own.
        handler_set = probes;
        setup_floor<QUORVEL_MAX_HANDLERS>();
        entry.setup();
        const std::uint32_t stack = stack_bytes_for(entry.operation) - stack_bytes_for(nothing);
        handler_set = bench::delivery_handlers;

        std::printf("op\t%s\t%ld\t%lu\n", entry.name, static_cast<long>(instructions),
                    static_cast<unsigned long>(stack));
    }
    return failures == 0 ? 0 : 1;
}

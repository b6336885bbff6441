// SPDX-License-Identifier: MIT
// Exact instructions of the serial link on an emulated Cortex-M board (QEMU
// with -icount: one instruction per nanosecond of virtual time), for
// bench/link/run: per frame sent and received, for frames of 4, 16 and 64
// bytes, between two links of this program joined by buffers in memory.
//
// Each step of a frame's way (the send on the exported port, the poll that
// writes it, a received byte, the poll that delivers it and writes the ACK,
// the poll that takes the ACK) is measured alone, from the same state every
// time: a round sets the state up, waits for a SysTick interrupt (which
// fixes the counter's phase), delays r instructions and runs the step once
// between two reads of SysTick. Over the P rounds r = 0 .. P - 1, P twice
// the instructions per tick, a step of L instructions counts exactly 2L
// ticks (as bench/target/post_bench.cpp does for the post queue), less the
// same for an empty step. Each size runs on a link opened afresh, so that
// no sequence number or acknowledgement of the frames measured is zero
// (a zero costs COBS a step of its own): the same path every round.
//
// Prints "op", the name and instructions, one line per figure.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "quorvel.h"
#include "quorvel_link.h"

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

// Exactly 5 + k instructions.
#if defined(__thumb2__)
#define QUORVEL_LINK_BENCH_FLAGS(insn) insn "s"
#else
#define QUORVEL_LINK_BENCH_FLAGS(insn) insn
#endif
__attribute__((noinline)) void delay(std::uint32_t k) {
    __asm volatile(QUORVEL_LINK_BENCH_FLAGS("lsr") " %0, %0, #1\n"
                   "   bcc 1f\n"
                   "   nop\n"
                   "1: " QUORVEL_LINK_BENCH_FLAGS("add") " %0, %0, #1\n"
                   "2: " QUORVEL_LINK_BENCH_FLAGS("sub") " %0, %0, #1\n"
                   "   bne 2b\n"
                   : "+l"(k)
                   :
                   : "cc");
}

std::uint32_t counter() {
    return reg<std::uint32_t>(syst_cvr);
}

void run_free() {
    reg<std::uint32_t>(syst_csr) = 0;
    reg<std::uint32_t>(syst_rvr) = systick_mask;
    reg<std::uint32_t>(syst_cvr) = 0;
    reg<std::uint32_t>(syst_csr) = enable | processor_clock;
}

volatile bool ticked;

void align_to_tick() {
    reg<std::uint32_t>(syst_csr) = 0;
    reg<std::uint32_t>(syst_rvr) = 1;
    reg<std::uint32_t>(syst_cvr) = 0;
    ticked = false;
    reg<std::uint32_t>(syst_csr) = enable | interrupt | processor_clock;
    while (!ticked) {
        __asm volatile("wfi" ::: "memory");
    }
    run_free();
}

// 2 x instructions per tick, from two long count-downs.
std::uint32_t phases() {
    const std::uint32_t short_start = counter();
    delay(200000);
    const std::uint32_t short_ticks = (short_start - counter()) & systick_mask;
    const std::uint32_t long_start = counter();
    delay(600000);
    const std::uint32_t long_ticks = (long_start - counter()) & systick_mask;
    return (2 * 400000 + (long_ticks - short_ticks) / 2) / (long_ticks - short_ticks);
}

// ---- Two links joined by buffers ---------------------------------------------------

struct wire {
    std::uint8_t bytes[256];
    std::size_t length;
};
wire to_b;
wire to_a;

// A write function as a UART's FIFO would be: the bytes copied, all taken.
std::size_t write_to(void *context, const void *bytes, std::size_t len) {
    wire &line = *static_cast<wire *>(context);
    const auto *from = static_cast<const std::uint8_t *>(bytes);
    for (std::size_t i = 0; i < len && line.length < sizeof line.bytes; ++i) {
        line.bytes[line.length++] = from[i];
    }
    return len;
}

quorvel_link *a;
quorvel_link *b;
std::int32_t a_out;
std::int32_t b_in;
constexpr std::uint32_t now_ms = 1;  // never a timeout
std::uint8_t payload[64];
std::size_t length;

void arrive(quorvel_link *link, wire &line) {
    for (std::size_t i = 0; i < line.length; ++i) {
        quorvel_link_receive(link, &line.bytes[i], 1);
    }
    line.length = 0;
}

// Polls and carries bytes until both links are idle and connected.
void settle() {
    for (int i = 0; i < 8; ++i) {
        arrive(b, to_b);
        (void)quorvel_link_poll(b, now_ms);
        arrive(a, to_a);
        (void)quorvel_link_poll(a, now_ms);
    }
}

void frame_arrived(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {}

void open_links() {
    quorvel_link_close(a);
    quorvel_link_close(b);
    to_a.length = 0;
    to_b.length = 0;
    quorvel_link_open(&write_to, &to_b, &a);
    quorvel_link_open(&write_to, &to_a, &b);
    quorvel_link_export(a, a_out, static_cast<std::uint32_t>(b_in));
    settle();
    // Frame 0 goes unmeasured: the ones measured are numbered from 1.
    quorvel_send_sensor(static_cast<std::uint32_t>(a_out), payload, length);
    settle();
}

// ---- The steps, and the state each starts from -------------------------------------

void send_frame() {
    quorvel_send_sensor(static_cast<std::uint32_t>(a_out), payload, length);
}
void poll_a() {
    (void)quorvel_link_poll(a, now_ms);
}
void poll_b() {
    (void)quorvel_link_poll(b, now_ms);
}
std::uint8_t one_byte = 0x41;
void receive_byte() {
    quorvel_link_receive(b, &one_byte, 1);
}
void nothing() {}

void idle() {
    settle();
}
void sent() {
    settle();
    send_frame();
}
void written() {
    sent();
    poll_a();
}
void received() {
    written();
    arrive(b, to_b);
}
void delivered() {
    received();
    poll_b();
    arrive(a, to_a);
}
// A byte in the middle of a frame: the ring with room, the decoder busy.
void mid_frame() {
    settle();
    const std::uint8_t start[] = {0, 0x20};
    quorvel_link_receive(b, start, sizeof start);
    poll_b();
}

struct step {
    const char *name;
    void (*operation)();
    void (*before)();
};

const step steps[] = {
    {"send on the exported port (the link takes a copy)", send_frame, idle},
    {"poll that writes the DATA frame", poll_a, sent},
    {"poll that delivers it and writes the ACK", poll_b, received},
    {"poll that takes the ACK", poll_a, delivered},
};

std::uint32_t ticks_of(void (*operation)(), void (*before)(), std::uint32_t p) {
    std::uint32_t total = 0;
    for (std::uint32_t r = 0; r < p; ++r) {
        before();
        align_to_tick();
        delay(r);
        const std::uint32_t start = counter();
        operation();
        total += (start - counter()) & systick_mask;
    }
    settle();
    return total;
}

// Instructions of one run of operation, to the nearest.
std::uint32_t instructions(void (*operation)(), void (*before)(), std::uint32_t p) {
    const std::uint32_t body = ticks_of(operation, before, p);
    const std::uint32_t baseline = ticks_of(nothing, before, p);
    return (body - baseline + 1) / 2;
}

}  // namespace

extern "C" void board_systick_handler(void) {
    ticked = true;
}

int main() {
    quorvel_init();
    a_out = quorvel_port_create();
    quorvel_port_set_type(a_out, QUORVEL_CHANNEL_SENSOR);
    b_in = quorvel_port_create();
    quorvel_port_set_type(b_in, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(b_in, frame_arrived);
    for (std::size_t i = 0; i < sizeof payload; ++i) {
        payload[i] = static_cast<std::uint8_t>(i + 1);
    }
    run_free();
    const std::uint32_t p = phases();
    std::printf("phases: %lu\n", static_cast<unsigned long>(p));
    const std::size_t sizes[] = {4, 16, 64};
    for (const std::size_t size : sizes) {
        length = size;
        open_links();
        for (const step &each : steps) {
            std::printf("op\t%s, %u bytes\t%lu\n", each.name, static_cast<unsigned>(size),
                        static_cast<unsigned long>(instructions(each.operation, each.before, p)));
        }
    }
    open_links();
    std::printf("op\treceive of one byte (from the UART's interrupt)\t%lu\n",
                static_cast<unsigned long>(instructions(receive_byte, mid_frame, p)));
    std::printf("op\tpoll with nothing to do\t%lu\n", static_cast<unsigned long>(instructions(poll_a, idle, p)));
    return 0;
}

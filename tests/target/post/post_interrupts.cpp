// SPDX-License-Identifier: MIT
// The post queue on the board, under interrupts at two priorities that land
// at every instruction boundary of the post and dispatch paths.
//
// Three contexts post numbered frames: the main loop (sensor channel), a
// software-triggered NVIC interrupt at low priority (control channel) and
// SysTick at the highest priority (status channel). QEMU runs with -icount,
// so that each instruction takes the same virtual time and a SysTick armed
// with the same reload fires the same number of instructions later every
// time. Each trial starts from the same queue state, arms SysTick, waits k
// instructions (an exact delay) and then runs a script of posts and
// dispatches: the interrupt lands one instruction earlier in the script
// than in the trial before. Sweeping k from 0 past the script's length
// lands it at every instruction boundary the script executes; the handler
// records the interrupted PC from the exception frame. The scenarios:
//   main       the main loop posts (each length class and the refusals)
//              and dispatches; SysTick posts, then triggers the low
//              interrupt, which posts once SysTick returns.
//   main_wrap  the same, with the ring's end reached mid-script (padding).
//   main_full  the same, with the queue nearly full (refused full).
//   low, low_wrap, low_full
//              the low interrupt runs the script's posts; SysTick pre-empts it.
//   consumer   the main loop posts; SysTick triggers the low interrupt, which
//              dispatches: the consumer pre-empts a producer, also between
//              its reserving and committing.
//   sleeper   the main loop sleeps as docs/interrupts.md shows (interrupts
//              masked while it looks at what the post-ready hook said, wfi,
//              then a dispatch); SysTick posts one frame, landing at every
//              instruction of the loop and of its way into it, and no other
//              interrupt comes. A wake-up lost leaves the loop asleep for
//              ever: the launcher's timeout ends the test, failed.
// Trials whose first interrupt landed in a post run again with a second
// SysTick, armed by the handler that returns to the post and swept over
// the instructions after that return: what a post does after it was
// interrupted (a new try at its reservation) is interrupted too.
//
// Every frame carries its producer, sequence number and bytes derived from
// both; the handler checks them (nothing torn, per-producer order, nothing
// twice), and the end tallies every post against every delivery and the
// queue's counters. The program then prints, per function, the offsets of
// the interrupted PCs, which check_coverage.py compares with the function's
// instructions in the ELF.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "quorvel.h"
#include "quorvel_post.h"

extern "C" {
void board_systick_handler(void);
void board_software_irq_handler(void);
void systick_body(const std::uint32_t *frame);
void software_irq_body(void);
}

namespace {

// ---- Cortex-M system registers -------------------------------------------------

template <typename T>
volatile T &reg(std::uintptr_t address) {
    return *reinterpret_cast<volatile T *>(address);  // NOLINT(performance-no-int-to-ptr)
}

constexpr std::uintptr_t syst_csr = 0xE000E010U;
constexpr std::uintptr_t syst_rvr = 0xE000E014U;
constexpr std::uintptr_t syst_cvr = 0xE000E018U;
constexpr std::uintptr_t shpr3 = 0xE000ED20U;
constexpr std::uintptr_t nvic_iser = 0xE000E100U;
constexpr std::uintptr_t nvic_ispr = 0xE000E200U;
constexpr std::uintptr_t nvic_ipr = 0xE000E400U;
constexpr std::uint32_t systick_interrupt_on_processor_clock = 0x7U;
constexpr std::uint32_t systick_count_on_processor_clock = 0x5U;
constexpr std::uint32_t systick_mask = 0xFFFFFFU;

constexpr std::uint32_t software_irq = BOARD_SOFTWARE_IRQ;

void arm_systick(std::uint32_t reload) {
    reg<std::uint32_t>(syst_csr) = 0;
    reg<std::uint32_t>(syst_rvr) = reload;
    reg<std::uint32_t>(syst_cvr) = 0;
    reg<std::uint32_t>(syst_csr) = systick_interrupt_on_processor_clock;
}

void stop_systick() {
    reg<std::uint32_t>(syst_csr) = 0;
}

void trigger_software_irq() {
    reg<std::uint32_t>(nvic_ispr) = 1U << software_irq;
    __asm volatile("dsb\n isb" ::: "memory");
}

void set_up_interrupts() {
    // SysTick highest (0), the software interrupt low (0xC0); word accesses
    // only, as Armv6-M wants.
    reg<std::uint32_t>(shpr3) = reg<std::uint32_t>(shpr3) & 0x00FFFFFFU;
    volatile std::uint32_t &ipr = reg<std::uint32_t>(nvic_ipr + 4 * (software_irq / 4));
    const std::uint32_t shift = 8 * (software_irq % 4);
    ipr = (ipr & ~(0xFFU << shift)) | (0xC0U << shift);
    reg<std::uint32_t>(nvic_iser) = 1U << software_irq;
}

// Exactly 5 + k instructions, whatever k: a shift that puts k's low bit in
// the carry, one nop when it is set, then k / 2 + 1 rounds of two. GCC's
// inline assembly is in divided syntax on Thumb-1, where these set the flags.
#if defined(__thumb2__)
#define QUORVEL_TEST_FLAGS(insn) insn "s"
#else
#define QUORVEL_TEST_FLAGS(insn) insn
#endif
__attribute__((noinline)) void delay(std::uint32_t k) {
    __asm volatile(QUORVEL_TEST_FLAGS("lsr") " %0, %0, #1\n"
                   "   bcc 1f\n"
                   "   nop\n"
                   "1: " QUORVEL_TEST_FLAGS("add") " %0, %0, #1\n"
                   "2: " QUORVEL_TEST_FLAGS("sub") " %0, %0, #1\n"
                   "   bne 2b\n"
                   : "+l"(k)
                   :
                   : "cc");
}

// SysTick ticks for 2 * rounds instructions of delay.
std::uint32_t ticks_of(std::uint32_t rounds) {
    reg<std::uint32_t>(syst_csr) = 0;
    reg<std::uint32_t>(syst_rvr) = systick_mask;
    reg<std::uint32_t>(syst_cvr) = 0;
    reg<std::uint32_t>(syst_csr) = systick_count_on_processor_clock;
    const std::uint32_t start = reg<std::uint32_t>(syst_cvr);
    delay(2 * rounds);
    const std::uint32_t ticks = (start - reg<std::uint32_t>(syst_cvr)) & systick_mask;
    reg<std::uint32_t>(syst_csr) = 0;
    return ticks;
}

// A SysTick reload for an interrupt at least `instructions` after arming.
std::uint32_t reload_for(std::uint32_t instructions) {
    const std::uint32_t ticks = ticks_of(300000) - ticks_of(100000);  // per 400000 instructions
    return (instructions * ticks + 399999U) / 400000U;
}

// ---- Frames and tallies -----------------------------------------------------------

enum producer : std::uint8_t { main_loop, low_irq, systick, producer_count };

struct frame_head {
    std::uint8_t producer;
    std::uint8_t spare[3];
    std::uint32_t seq;
};

std::uint8_t byte_at(std::uint32_t producer, std::uint32_t seq, std::size_t i) {
    return static_cast<std::uint8_t>(producer * 89U + seq * 13U + i * 7U + 1U);
}

struct tally {
    std::uint32_t next_seq;  // the next sequence number to post
    std::uint32_t taken;
    std::uint32_t refused_full;
    std::uint32_t delivered;
    std::uint32_t last_delivered;  // sequence number + 1 of the last delivery, 0 before
};
tally tallies[producer_count];
volatile std::uint32_t errors;

// The sleeper scenario's state (below).
volatile bool sleeping;      // a sleeper trial runs
volatile bool frames_ready;  // what the post-ready hook said

void error(const char *what, std::uint32_t a, std::uint32_t b) {
    if (errors < 10) {
        std::printf("FAIL: %s (%lu, %lu)\n", what, static_cast<unsigned long>(a), static_cast<unsigned long>(b));
    }
    errors = errors + 1;
}

using post_fn = std::int32_t (*)(std::uint32_t, const void *, std::size_t);
std::uint32_t ports[QUORVEL_CHANNEL_COUNT];

constexpr std::int32_t ok_or_full = 1;
constexpr std::uint32_t free_port = QUORVEL_MAX_PORTS - 1;
volatile std::uint32_t for_free_port;  // frames posted for it
volatile std::uint32_t failures;       // and told to the hook

// Posts a numbered frame of len bytes (8 or more) for a producer and
// checks the result: `expected`, or either of OK and FULL.
void post_frame(post_fn post, std::uint32_t port, producer who, std::size_t len, std::int32_t expected = ok_or_full) {
    std::uint8_t buffer[QUORVEL_POST_MAX_FRAME];
    tally &t = tallies[who];
    const frame_head head{who, {0, 0, 0}, t.next_seq};
    std::memcpy(buffer, &head, sizeof head);
    for (std::size_t i = sizeof head; i < len; ++i) {
        buffer[i] = byte_at(who, t.next_seq, i);
    }
    const std::int32_t result = post(port, buffer, len);
    if (expected != ok_or_full ? result != expected : (result != QUORVEL_POST_OK && result != QUORVEL_POST_FULL)) {
        error("unexpected post result", who, static_cast<std::uint32_t>(-result));
    }
    if (result == QUORVEL_POST_OK) {
        ++t.taken;
        ++t.next_seq;
    } else if (result == QUORVEL_POST_FULL) {
        ++t.refused_full;
    }
}

// Where the queue's ring starts (the data of a frame at offset 0 lie 8
// bytes past it, after the header), and its offset after the last frame
// dispatched: a record takes 8 + len rounded up to 8.
const std::uint8_t *ring_data;
std::uint32_t ring_offset;
bool busy_checked;

void note_offset(const void *data, std::size_t len) {
    const auto at = static_cast<std::uint32_t>(static_cast<const std::uint8_t *>(data) - ring_data);
    ring_offset = (at + 8U + ((static_cast<std::uint32_t>(len) + 7U) & ~7U)) % QUORVEL_POST_QUEUE_BYTES;
}

constexpr std::uint8_t filler_mark = 0xFF;

void on_frame(std::uint32_t /*port*/, const void *data, std::size_t len) {
    note_offset(data, len);
    if (len == 0 || *static_cast<const std::uint8_t *>(data) == filler_mark) {
        return;  // a filler frame
    }
    frame_head head{};
    if (len < sizeof head) {
        error("frame shorter than its head", static_cast<std::uint32_t>(len), 0);
        return;
    }
    std::memcpy(&head, data, sizeof head);
    if (head.producer >= producer_count) {
        error("frame from no producer", head.producer, head.seq);
        return;
    }
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    for (std::size_t i = sizeof head; i < len; ++i) {
        if (bytes[i] != byte_at(head.producer, head.seq, i)) {
            error("torn frame", head.producer, head.seq);
            break;
        }
    }
    tally &t = tallies[head.producer];
    if (head.seq + 1 <= t.last_delivered) {
        error("duplicated or out of order", head.producer, head.seq);
    }
    t.last_delivered = head.seq + 1;
    ++t.delivered;
    // A dispatch from a handler is refused and takes nothing.
    if (len == sizeof head) {
        if (quorvel_dispatch(1) != QUORVEL_DISPATCH_BUSY) {
            error("a dispatch inside a dispatch was not busy", head.producer, head.seq);
        }
        busy_checked = true;
    }
}

// ---- Scenarios --------------------------------------------------------------------

enum class scenario : std::uint8_t { main, main_wrap, main_full, low, low_wrap, low_full, consumer, consumer_control };
constexpr std::uint32_t scenario_count = 8;
const char *const scenario_names[scenario_count] = {"main",     "main_wrap", "main_full", "low",
                                                    "low_wrap", "low_full",  "consumer",  "consumer_control"};

bool low_runs_script(scenario s) {
    return s == scenario::low || s == scenario::low_wrap || s == scenario::low_full;
}
bool main_dispatches(scenario s) {
    return s == scenario::main || s == scenario::main_wrap || s == scenario::main_full;
}
bool consumes(scenario s) {
    return s == scenario::consumer || s == scenario::consumer_control;
}
bool wraps(scenario s) {
    return s == scenario::main_wrap || s == scenario::low_wrap;
}
bool fills(scenario s) {
    return s == scenario::main_full || s == scenario::low_full;
}

volatile scenario current = scenario::main;
volatile std::uint32_t low_delay;
volatile std::uint32_t shots;        // SysTick interrupts taken in this trial
volatile std::uint32_t second_shot;  // 0: one shot; else where the second lands
volatile bool first_in_post;         // the first shot interrupted a post
std::uint32_t first_reload;
std::uint32_t second_reload;
constexpr std::uint32_t second_shots = 128;

// The functions whose every instruction boundary an interrupt must meet,
// with their address ranges (from the ELF, given on the command line), and
// the interrupted offsets seen in each: one bit per halfword. The three
// public functions, then, when given, the whole of the queue's unit, whose
// paths out of line the public ones call (it holds the public ones too).
constexpr std::uint32_t tracked_halfwords = 2048;
constexpr std::uint32_t public_count = 3;
struct tracked_function {
    const char *name;
    std::uint32_t start;
    std::uint32_t end;
    bool is_post;
    std::uint32_t seen[tracked_halfwords / 32];
};
tracked_function tracked[public_count + 1] = {{"quorvel_post_sensor", 0, 0, true, {}},
                                              {"quorvel_post_control", 0, 0, true, {}},
                                              {"quorvel_dispatch", 0, 0, false, {}},
                                              {"unit", 0, 0, true, {}}};
std::uint32_t tracked_count = public_count;

// Records an interrupted PC; true when it is in a post.
bool record_pc(std::uint32_t pc) {
    bool in_post = false;
    bool found = false;
    for (std::uint32_t i = 0; i < tracked_count; ++i) {
        tracked_function &f = tracked[i];
        if (pc >= f.start && pc < f.end) {
            const std::uint32_t halfword = (pc - f.start) / 2;
            f.seen[halfword / 32] |= 1U << (halfword % 32);
            in_post = found ? in_post : f.is_post;  // a public function's own answer first
            found = true;
        }
    }
    return in_post;
}

// In a trial with a second shot, called by the handler that returns to the
// interrupted code: a delay that shortens as second_shot grows, so that the
// second shot lands that much later after the return.
void arm_second_shot() {
    if (second_shot != 0 && shots == 1) {
        arm_systick(second_reload);
        delay(second_shots - 1 - (second_shot - 1) % second_shots);
    }
}

// ---- The sleeping main loop -------------------------------------------------------

// The one shot of a sleeper trial: a post, and nothing after it. (QEMU may
// wake a core that waits in wfi with interrupts masked only at the timer's
// next event, not when the interrupt pends; SysTick, still running then,
// fires once more right after: that second shot posts nothing.)
void sleeper_tick() {
    shots = shots + 1;
    stop_systick();
    if (shots == 1) {
        post_frame(quorvel_post_status, ports[QUORVEL_CHANNEL_STATUS], systick, 16, QUORVEL_POST_OK);
    }
}

// The loop of docs/interrupts.md: with interrupts masked it looks at what
// the hook said and sleeps only when nothing was posted (an interrupt that
// is pending ends wfi even while masked, and runs once they are unmasked);
// then it dispatches. Until the frame arrived.
void sleep_until_delivered(std::uint32_t delivered_before) {
    while (tallies[systick].delivered == delivered_before) {
        __asm volatile("cpsid i" ::: "memory");
        if (!frames_ready) {
            __asm volatile("wfi" ::: "memory");
        }
        frames_ready = false;
        __asm volatile("cpsie i" ::: "memory");
        quorvel_dispatch(UINT32_MAX);
    }
}

// The script: the posts of one trial, and the dispatches when the main
// loop runs it.
void script(scenario s, post_fn post, std::uint32_t port, producer who) {
    if (consumes(s)) {
        post_frame(post, port, who, 8);  // into the empty queue: the dispatch meets it first
        return;
    }
    if (fills(s)) {
        post_frame(post, port, who, QUORVEL_POST_MAX_FRAME, QUORVEL_POST_FULL);
        post_frame(post, port, who, 16);
    } else if (wraps(s)) {
        post_frame(post, port, who, QUORVEL_POST_MAX_FRAME);  // after padding, unless an interrupt took the end
        post_frame(post, port, who, 8);
    } else {
        post_frame(post, port, who, 8);
        post_frame(post, port, who, 16);
        post_frame(post, port, who, QUORVEL_POST_MAX_FRAME);
        const std::uint8_t byte = 0;
        if (post(port, &byte, QUORVEL_POST_MAX_FRAME + 1) != QUORVEL_POST_TOO_LONG ||
            post(port, nullptr, 3) != QUORVEL_POST_NULL_DATA) {
            error("a bad post was not refused", who, 0);
        }
        // An empty frame (the filler's kind), and a frame for a free port:
        // taken, and its send fails when dispatched.
        if (post(port, nullptr, 0) != QUORVEL_POST_OK && post(port, nullptr, 0) != QUORVEL_POST_FULL) {
            error("an empty post was refused", who, 0);
        }
        if (post(free_port, &byte, 1) == QUORVEL_POST_OK) {
            ++for_free_port;
        }
    }
    if (main_dispatches(s)) {
        // A frame of each channel, so that the dispatch sends on each.
        post_frame(quorvel_post_status, ports[QUORVEL_CHANNEL_STATUS], who, 8);
        post_frame(quorvel_post_control, ports[QUORVEL_CHANNEL_CONTROL], who, 8);
        if (quorvel_dispatch(0) != 0) {
            error("a dispatch of no frames took some", who, 0);
        }
        quorvel_dispatch(2);
        quorvel_dispatch(UINT32_MAX);
        quorvel_dispatch(UINT32_MAX);  // finds nothing, unless an interrupt posted meanwhile
    }
}

}  // namespace

extern "C" {

// The exception frame is at the main stack pointer on entry: r0-r3, r12, lr,
// pc, xpsr. The programs never switch to the process stack.
__attribute__((naked)) void board_systick_handler(void) {
    __asm volatile(
        "mrs r0, msp\n"
        "ldr r1, =systick_body\n"
        "bx r1\n"
        ".ltorg\n");
}

void board_software_irq_handler(void) {
    software_irq_body();
}

void quorvel_on_post_ready(void) {
    frames_ready = true;
}

// Named only by the handler's assembly: kept for it.
__attribute__((used)) void systick_body(const std::uint32_t *frame) {
    if (sleeping) {
        sleeper_tick();
        return;
    }
    const bool in_post = record_pc(frame[6]);
    shots = shots + 1;
    if (shots == 1) {
        first_in_post = in_post;
    }
    post_frame(quorvel_post_status, ports[QUORVEL_CHANNEL_STATUS], systick, 16);
    if (shots == 1 && low_runs_script(current)) {
        stop_systick();
        arm_second_shot();  // this handler returns to the interrupted post
    } else {
        stop_systick();
        if (shots == 1) {
            trigger_software_irq();
        }
    }
}

void software_irq_body(void) {
    const scenario s = current;
    if (low_runs_script(s)) {
        delay(low_delay);
        script(s, quorvel_post_control, ports[QUORVEL_CHANNEL_CONTROL], low_irq);
        return;
    }
    if (consumes(s)) {
        if (second_shot > second_shots) {
            arm_second_shot();  // lands in this dispatch, which meets the interrupted post's frame
        }
        quorvel_dispatch(UINT32_MAX);
    } else {
        post_frame(quorvel_post_control, ports[QUORVEL_CHANNEL_CONTROL], low_irq, 16);
    }
    if (second_shot <= second_shots) {
        arm_second_shot();  // this handler returns to the interrupted main loop
    }
}

void quorvel_on_dispatch_failed(std::uint32_t port, std::int32_t /*channel*/, std::int32_t result, const void *data,
                                std::size_t len) {
    note_offset(data, len);
    if (port != free_port || result != QUORVEL_SEND_BAD_PORT || len != 1) {
        error("unexpected failed send", port, static_cast<std::uint32_t>(-result));
    }
    failures = failures + 1;
}

}  // extern "C"

namespace {

void drain() {
    while (quorvel_dispatch(UINT32_MAX) > 0) {
    }
}

// Every trial of a scenario starts from the same state: the queue empty,
// its next record at the same offset, then as full as the scenario wants.
void prepare(scenario s) {
    drain();
    const std::uint32_t want = wraps(s) ? QUORVEL_POST_QUEUE_BYTES - 24 : 0;
    // Largest records (72 bytes) while they fit before the ring's end, then
    // empty ones (8 bytes): one drain.
    static const std::uint8_t filler[QUORVEL_POST_MAX_FRAME] = {filler_mark};
    std::uint32_t distance = (want + QUORVEL_POST_QUEUE_BYTES - ring_offset) % QUORVEL_POST_QUEUE_BYTES;
    std::uint32_t at = ring_offset;
    const std::uint32_t largest = 8 + QUORVEL_POST_MAX_FRAME;
    while (distance >= largest && at + largest <= QUORVEL_POST_QUEUE_BYTES) {
        quorvel_post_sensor(ports[QUORVEL_CHANNEL_SENSOR], filler, sizeof filler);
        distance -= largest;
        at += largest;
    }
    for (; distance > 0; distance -= 8) {
        quorvel_post_sensor(ports[QUORVEL_CHANNEL_SENSOR], nullptr, 0);
    }
    drain();
    if (ring_offset != want) {
        error("the queue's offset is not where the fillers put it", ring_offset, want);
    }
    if (fills(s)) {
        // 6 x 72 + 24 = 456 of 512 bytes: 56 left, room for a 16-byte frame
        // but not for a largest one.
        for (int i = 0; i < 6; ++i) {
            post_frame(quorvel_post_sensor, ports[QUORVEL_CHANNEL_SENSOR], main_loop, QUORVEL_POST_MAX_FRAME,
                       QUORVEL_POST_OK);
        }
        post_frame(quorvel_post_sensor, ports[QUORVEL_CHANNEL_SENSOR], main_loop, 16, QUORVEL_POST_OK);
    }
}

void trial(scenario s, std::uint32_t k, std::uint32_t second) {
    prepare(s);
    current = s;
    shots = 0;
    second_shot = second;
    low_delay = k;
    arm_systick(first_reload);
    if (low_runs_script(s)) {
        trigger_software_irq();
    } else if (s == scenario::consumer_control) {
        delay(k);
        script(s, quorvel_post_control, ports[QUORVEL_CHANNEL_CONTROL], main_loop);
    } else {
        delay(k);
        script(s, quorvel_post_sensor, ports[QUORVEL_CHANNEL_SENSOR], main_loop);
    }
    while (shots < (second != 0 ? 2U : 1U)) {
    }
    stop_systick();
    drain();
}

// SysTick ticks that the script of a scenario takes without interrupts
// (counting, not interrupting).
std::uint32_t script_ticks(scenario s) {
    prepare(s);
    current = s;
    shots = 0;
    second_shot = 0;
    low_delay = 0;
    reg<std::uint32_t>(syst_csr) = 0;
    reg<std::uint32_t>(syst_rvr) = systick_mask;
    reg<std::uint32_t>(syst_cvr) = 0;
    reg<std::uint32_t>(syst_csr) = systick_count_on_processor_clock;
    const std::uint32_t start = reg<std::uint32_t>(syst_cvr);
    if (low_runs_script(s)) {
        trigger_software_irq();
    } else {
        delay(0);
        script(s, s == scenario::consumer_control ? quorvel_post_control : quorvel_post_sensor,
               ports[s == scenario::consumer_control ? QUORVEL_CHANNEL_CONTROL : QUORVEL_CHANNEL_SENSOR], main_loop);
    }
    const std::uint32_t ticks = (start - reg<std::uint32_t>(syst_cvr)) & systick_mask;
    stop_systick();
    drain();
    return ticks;
}

const std::uint8_t *first_data;
void note_first(std::uint32_t /*port*/, const void *data, std::size_t /*len*/) {
    first_data = static_cast<const std::uint8_t *>(data);
}

// The tracked functions' ranges from the command line, START END (hex) for
// each public one and then, optionally, for the queue's unit; the public
// ones are checked against the program's own addresses.
bool read_ranges(int argc, char **argv) {
    if (argc != 1 + 2 * static_cast<int>(public_count) && argc != 3 + 2 * static_cast<int>(public_count)) {
        std::printf("usage: post_interrupts START END (hex) for each of");
        for (std::uint32_t f = 0; f < public_count; ++f) {
            std::printf(" %s", tracked[f].name);
        }
        std::printf(", then optionally for the queue's whole unit\n");
        return false;
    }
    tracked_count = static_cast<std::uint32_t>(argc - 1) / 2;
    for (std::uint32_t f = 0; f < tracked_count; ++f) {
        tracked[f].start = static_cast<std::uint32_t>(std::strtoul(argv[1 + 2 * f], nullptr, 16));
        tracked[f].end = static_cast<std::uint32_t>(std::strtoul(argv[2 + 2 * f], nullptr, 16));
        if (tracked[f].end <= tracked[f].start || tracked[f].end - tracked[f].start > 2 * tracked_halfwords) {
            std::printf("bad range for %s\n", tracked[f].name);
            return false;
        }
    }
    const auto entry = [](std::uintptr_t address) { return static_cast<std::uint32_t>(address) & ~1U; };
    if (entry(reinterpret_cast<std::uintptr_t>(&quorvel_post_sensor)) != tracked[0].start ||
        entry(reinterpret_cast<std::uintptr_t>(&quorvel_post_control)) != tracked[1].start ||
        entry(reinterpret_cast<std::uintptr_t>(&quorvel_dispatch)) != tracked[2].start) {
        std::printf("the ranges given are not those of this program's functions\n");
        return false;
    }
    return true;
}

// A port per channel, each with on_frame, and where the ring starts: the
// program's first frame sits at offset 0.
bool set_up_router() {
    quorvel_init();
    for (std::int32_t channel = 0; channel < QUORVEL_CHANNEL_COUNT; ++channel) {
        const std::int32_t port = quorvel_port_create();
        quorvel_port_set_type(port, channel);
        ports[channel] = static_cast<std::uint32_t>(port);
    }
    const auto sensor = static_cast<std::int32_t>(ports[QUORVEL_CHANNEL_SENSOR]);
    quorvel_port_add_handler(sensor, note_first);
    quorvel_post_sensor(ports[QUORVEL_CHANNEL_SENSOR], nullptr, 0);
    quorvel_dispatch(1);
    quorvel_port_remove_handler(sensor, note_first);
    if (first_data == nullptr) {
        error("no frame dispatched", 0, 0);
        return false;
    }
    ring_data = first_data;
    ring_offset = 8;
    for (std::int32_t channel = 0; channel < QUORVEL_CHANNEL_COUNT; ++channel) {
        quorvel_port_add_handler(static_cast<std::int32_t>(ports[channel]), on_frame);
    }
    return true;
}

// Every trial of one scenario; returns how many ran.
std::uint32_t sweep(scenario s, std::uint32_t ticks_per_400000) {
    // The script's length without interrupts, L: the first shot fires
    // L + 100 instructions (rounded up to a tick) after it is armed, so
    // that k = 0 lands it past the script's end and k = L + 200 before
    // its start.
    const std::uint32_t length = script_ticks(s) * 400000U / ticks_per_400000 + 1;
    first_reload = reload_for(length + 100);
    std::uint32_t trials = 0;
    std::uint32_t in_post = 0;
    for (std::uint32_t k = 0; k < length + 200; ++k) {
        trial(s, k, 0);
        ++trials;
        if (!first_in_post || !consumes(s)) {
            continue;
        }
        ++in_post;
        for (std::uint32_t second = 1; second <= 2 * second_shots; ++second) {
            trial(s, k, second);
            ++trials;
        }
    }
    std::printf("scenario %s: script of about %lu instructions, %lu first interrupts in a post\n",
                scenario_names[static_cast<std::uint32_t>(s)], static_cast<unsigned long>(length),
                static_cast<unsigned long>(in_post));
    return trials;
}

// Every post accounted for: delivered exactly once (bytes and order were
// checked at delivery), or refused full; the counters agree.
void check_tallies(std::uint32_t trials) {
    quorvel_post_counters counters{};
    quorvel_post_read_counters(&counters);
    std::uint32_t taken = 0;
    std::uint32_t full = 0;
    for (std::uint32_t p = 0; p < producer_count; ++p) {
        const tally &t = tallies[p];
        std::printf("producer %lu: %lu taken, %lu delivered, %lu refused full\n", static_cast<unsigned long>(p),
                    static_cast<unsigned long>(t.taken), static_cast<unsigned long>(t.delivered),
                    static_cast<unsigned long>(t.refused_full));
        if (t.taken != t.delivered || t.last_delivered != t.next_seq) {
            error("a taken frame was not delivered", p, t.taken - t.delivered);
        }
        taken += t.taken;
        full += t.refused_full;
    }
    if (counters.dispatched != counters.posted || counters.refused_full != full ||
        counters.failed[0] + counters.failed[2] + counters.failed[3] != 0 || counters.failed[1] != for_free_port ||
        failures != for_free_port || for_free_port == 0 || counters.high_water > QUORVEL_POST_QUEUE_BYTES) {
        error("the queue's counters do not add up", counters.posted, counters.dispatched);
    }
    if (!busy_checked) {
        error("no dispatch from a handler was tried", 0, 0);
    }
    std::printf(
        "%lu trials: %lu frames delivered, %lu for a free port, %lu fillers, %lu refused full, %lu too long, "
        "%lu null data\n",
        static_cast<unsigned long>(trials), static_cast<unsigned long>(taken),
        static_cast<unsigned long>(for_free_port), static_cast<unsigned long>(counters.posted - taken - for_free_port),
        static_cast<unsigned long>(full), static_cast<unsigned long>(counters.refused_too_long),
        static_cast<unsigned long>(counters.refused_null_data));
}

void print_interrupted_offsets() {
    for (std::uint32_t i = 0; i < tracked_count; ++i) {
        const tracked_function &f = tracked[i];
        std::printf("interrupted %s:", f.name);
        for (std::uint32_t h = 0; h < tracked_halfwords; ++h) {
            if (((f.seen[h / 32] >> (h % 32)) & 1U) != 0) {
                std::printf(" %lx", static_cast<unsigned long>(h) * 2);
            }
        }
        std::printf("\n");
    }
}

}  // namespace

namespace {

// Lands the post at every instruction of the loop's first pass and of its
// way into it, then while it sleeps. Returns the trials run.
std::uint32_t sweep_sleeper() {
    const std::uint32_t lead = 300;  // more than a pass: the shot lands inside it for small k
    const std::uint32_t first = reload_for(lead);
    std::uint32_t trials = 0;
    for (std::uint32_t k = 0; k < lead + 100; ++k) {
        drain();
        frames_ready = false;
        shots = 0;
        const std::uint32_t before = tallies[systick].delivered;
        sleeping = true;
        arm_systick(first);
        delay(k);
        sleep_until_delivered(before);
        sleeping = false;
        if (shots == 0 || tallies[systick].delivered != before + 1) {
            error("a sleeper trial did not run as planned", k, shots);
        }
        ++trials;
    }
    std::printf("scenario sleeper: %lu trials, each frame dispatched on its own wake-up\n",
                static_cast<unsigned long>(trials));
    return trials;
}

}  // namespace

int main(int argc, char **argv) {
    if (!read_ranges(argc, argv)) {
        return 2;
    }
    if (!set_up_router()) {
        return 1;
    }
    set_up_interrupts();
    const std::uint32_t ticks_per_400000 = ticks_of(300000) - ticks_of(100000);
    second_reload = reload_for(8);  // a tick or two: less than the longest delay before the return
    std::uint32_t trials = 0;
    for (std::uint32_t s = 0; s < scenario_count; ++s) {
        trials += sweep(static_cast<scenario>(s), ticks_per_400000);
    }
    trials += sweep_sleeper();
    check_tallies(trials);
    print_interrupted_offsets();
    std::printf("post under interrupts: %s\n", errors == 0 ? "OK" : "FAILED");
    return errors == 0 ? 0 : 1;
}

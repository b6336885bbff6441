// SPDX-License-Identifier: MIT
#include "post_operations.h"

#include <cstring>

#include "post_floor.h"
#include "quorvel.h"
#include "quorvel_post.h"

namespace bench_post {

namespace {

std::uint32_t port;
std::uint8_t frame[QUORVEL_POST_MAX_FRAME];
std::uint8_t copy[QUORVEL_POST_MAX_FRAME];
volatile std::size_t sixteen = 16;
std::uint64_t calls;
const std::uint8_t *first_data;  // the bytes of a frame at the ring's start
const std::uint8_t *last_data;   // the bytes of the last frame delivered

// The handler: counts, and notes where the frame's bytes lay in the ring.
__attribute__((noinline)) void on_frame(std::uint32_t /*port*/, const void *data, std::size_t /*len*/) {
    ++calls;
    last_data = static_cast<const std::uint8_t *>(data);
}

void drain() {
    while (quorvel_dispatch(UINT32_MAX) > 0) {
    }
    while (bench::floor_dispatch() > 0) {
    }
}

// Empty frames, one at a time, until one lies at the ring's start: the
// queue is then empty and its next record follows that one. Learns the
// layout from the queue itself, not from a copy of its rules.
void rewind() {
    drain();
    for (;;) {
        quorvel_post_sensor(port, nullptr, 0);
        quorvel_dispatch(UINT32_MAX);
        if (last_data == first_data) {
            return;
        }
    }
}

// Records of a frame of len bytes that fit from the starting state: learnt
// by posting them, then taken again.
std::uint32_t records_that_fit(std::size_t len) {
    rewind();
    std::uint32_t count = 0;
    const std::uint8_t *previous = first_data;
    for (;;) {
        quorvel_post_sensor(port, frame, len);
        quorvel_dispatch(UINT32_MAX);
        if (last_data < previous) {
            return count;  // that one started the ring again
        }
        previous = last_data;
        ++count;
    }
}

}  // namespace

void set_up() {
    quorvel_init();
    const std::int32_t id = quorvel_port_create();
    quorvel_port_set_type(id, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(id, on_frame);
    port = static_cast<std::uint32_t>(id);
    // The program's first frame lies at the ring's start.
    quorvel_post_sensor(port, nullptr, 0);
    quorvel_dispatch(UINT32_MAX);
    first_data = last_data;
    // The queue filled once, so that its high-water mark is at its top and
    // no measured dispatch raises it.
    while (quorvel_post_sensor(port, nullptr, 0) == QUORVEL_POST_OK) {
    }
    drain();
}

std::uint32_t prepare(const operation &op) {
    std::uint32_t runs = 8;  // the floor's slots
    if (!op.floor) {
        runs = records_that_fit(op.len);
    }
    rewind();
    if (op.takes) {
        // One frame more than the dispatches take, so that each of them
        // finds a frame behind its own.
        for (std::uint32_t i = 0; i < runs; ++i) {
            quorvel_post_sensor(port, frame, op.len);
        }
        --runs;
    }
    return runs;
}

void finish() {
    drain();
}

std::uint64_t deliveries() {
    return calls;
}

}  // namespace bench_post

using bench_post::frame;
using bench_post::port;

extern "C" {

// The figures' bodies. A body that posts or dispatches leaves the result
// unused, as a post from an interrupt handler usually does.
#define QUORVEL_BENCH_COST __attribute__((noinline, used))

QUORVEL_BENCH_COST void cost_post_4(void) {
    quorvel_post_sensor(port, frame, 4);
}
QUORVEL_BENCH_COST void cost_post_16(void) {
    quorvel_post_sensor(port, frame, 16);
}
QUORVEL_BENCH_COST void cost_post_64(void) {
    quorvel_post_sensor(port, frame, 64);
}
QUORVEL_BENCH_COST void cost_dispatch_4(void) {
    quorvel_dispatch(1);
}
QUORVEL_BENCH_COST void cost_dispatch_16(void) {
    quorvel_dispatch(1);
}
QUORVEL_BENCH_COST void cost_dispatch_64(void) {
    quorvel_dispatch(1);
}
QUORVEL_BENCH_COST void cost_post_dispatch_4(void) {
    quorvel_post_sensor(port, frame, 4);
    quorvel_dispatch(UINT32_MAX);
}
QUORVEL_BENCH_COST void cost_post_dispatch_16(void) {
    quorvel_post_sensor(port, frame, 16);
    quorvel_dispatch(UINT32_MAX);
}
QUORVEL_BENCH_COST void cost_post_dispatch_64(void) {
    quorvel_post_sensor(port, frame, 64);
    quorvel_dispatch(UINT32_MAX);
}
QUORVEL_BENCH_COST void cost_floor_post_16(void) {
    bench::floor_post(port, frame, 16);
}
QUORVEL_BENCH_COST void cost_floor_post_dispatch_4(void) {
    bench::floor_post(port, frame, 4);
    bench::floor_dispatch();
}
QUORVEL_BENCH_COST void cost_floor_post_dispatch_16(void) {
    bench::floor_post(port, frame, 16);
    bench::floor_dispatch();
}
QUORVEL_BENCH_COST void cost_floor_post_dispatch_64(void) {
    bench::floor_post(port, frame, 64);
    bench::floor_dispatch();
}
QUORVEL_BENCH_COST void cost_send_16(void) {
    quorvel_send_sensor(port, frame, 16);
}
// The library's memcpy, as a post calls it (with a length known only at
// run time), not the compiler's inline copy of a constant 16 bytes.
QUORVEL_BENCH_COST void cost_memcpy_16(void) {
    std::memcpy(bench_post::copy, frame, bench_post::sixteen);
}
QUORVEL_BENCH_COST void cost_nothing(void) {
    __asm__ __volatile__("" ::: "memory");
}

}  // extern "C"

namespace bench_post {

const operation operations[] = {
    {"post, 4 bytes", "cost_post_4", cost_post_4, 4, true, false, false, true},
    {"post, 16 bytes", "cost_post_16", cost_post_16, 16, true, false, false, true},
    {"post, 64 bytes", "cost_post_64", cost_post_64, 64, true, false, false, true},
    {"dispatch, 4 bytes", "cost_dispatch_4", cost_dispatch_4, 4, false, true, false, true},
    {"dispatch, 16 bytes", "cost_dispatch_16", cost_dispatch_16, 16, false, true, false, true},
    {"dispatch, 64 bytes", "cost_dispatch_64", cost_dispatch_64, 64, false, true, false, true},
    {"post + dispatch, 4 bytes", "cost_post_dispatch_4", cost_post_dispatch_4, 4, false, false, false, true},
    {"post + dispatch, 16 bytes", "cost_post_dispatch_16", cost_post_dispatch_16, 16, false, false, false, true},
    {"post + dispatch, 64 bytes", "cost_post_dispatch_64", cost_post_dispatch_64, 64, false, false, false, true},
    {"floor: post, 16 bytes", "cost_floor_post_16", cost_floor_post_16, 16, true, false, true, true},
    {"floor: post + dispatch, 4 bytes", "cost_floor_post_dispatch_4", cost_floor_post_dispatch_4, 4, false, false, true,
     true},
    {"floor: post + dispatch, 16 bytes", "cost_floor_post_dispatch_16", cost_floor_post_dispatch_16, 16, false, false,
     true, true},
    {"floor: post + dispatch, 64 bytes", "cost_floor_post_dispatch_64", cost_floor_post_dispatch_64, 64, false, false,
     true, true},
    {"send of a 16-byte frame, 1 handler", "cost_send_16", cost_send_16, 16, false, false, false, true},
    {"memcpy of 16 bytes (the library's)", "cost_memcpy_16", cost_memcpy_16, 16, false, false, false, false},
};
const std::size_t operation_count = sizeof operations / sizeof operations[0];

}  // namespace bench_post

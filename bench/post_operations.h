/* SPDX-License-Identifier: MIT */
// The post queue's operations as the cost measurements run them, shared by
// the host driver (callgrind: each operation's inclusive cost over its
// calls) and the board's benchmark (QEMU -icount): a post, a dispatch of
// one frame, and the two in turn, of 4, 16 and 64 bytes, the same for the
// floor (post_floor.h), and the call of the post-ready hook. Each is a
// function of its own, never inlined, with C linkage so that a profile
// names it plainly; a figure is its instructions from entry to return.
//
// Every operation starts from the same queue state: run() rewinds the queue
// to one place (empty, its next record right after the ring's first one) and
// then runs an operation as often as fits before the ring's end, so that
// no record is padded.
#ifndef QUORVEL_BENCH_POST_OPERATIONS_H
#define QUORVEL_BENCH_POST_OPERATIONS_H

#include <cstddef>
#include <cstdint>

extern "C" {
void cost_post_4(void);
void cost_post_16(void);
void cost_post_64(void);
void cost_dispatch_4(void);
void cost_dispatch_16(void);
void cost_dispatch_64(void);
void cost_post_dispatch_4(void);
void cost_post_dispatch_16(void);
void cost_post_dispatch_64(void);
void cost_floor_post_16(void);
void cost_floor_post_dispatch_4(void);
void cost_floor_post_dispatch_16(void);
void cost_floor_post_dispatch_64(void);
void cost_send_16(void);
void cost_memcpy_16(void);
void cost_nothing(void);
}

namespace bench_post {

struct operation {
    const char *name;    // the figure's name in the tables
    const char *symbol;  // the measured function's name
    void (*run)(void);   // the measured function
    std::size_t len;     // the frame's bytes
    bool posts;          // each run leaves a frame queued (a post alone)
    bool takes;          // each run takes one of the frames prepare() queued (a dispatch alone)
    bool floor;          // on the floor's ring
    bool delivers;       // its frames reach the handler (by the end of finish())
};

extern const operation operations[];
extern const std::size_t operation_count;

// Opens the port the frames go to, with one handler, and learns where the
// ring starts. Call once.
void set_up();

// Brings the queue (or the floor's ring) to its starting state, queues
// the frames that a dispatch alone takes, and returns how many runs of the
// operation fit from there without padding.
std::uint32_t prepare(const operation &op);

// After the runs: takes what is left, so that every frame is delivered.
void finish();

// Handler calls since set_up(), for a check that the frames arrived.
std::uint64_t deliveries();

}  // namespace bench_post

#endif  // QUORVEL_BENCH_POST_OPERATIONS_H

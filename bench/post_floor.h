/* SPDX-License-Identifier: MIT */
// The floor of the post queue: the least a user's own lock-free ring in
// front of the router costs. Fixed slots, one compare-and-swap (or, on a
// core without one, a masked section) to reserve a slot, a copy of the
// bytes, a commit flag; the consumer hands each committed frame to
// quorvel_send_sensor() and clears the flag. Built on the post queue's own
// port layer (quorvel_post_port.h), so that both reserve with the same
// instructions. It keeps no counters, takes one channel only and has no
// busy test: what quorvel's queue does beyond it is what its guarantees
// cost (docs/interrupts.md).
#ifndef QUORVEL_BENCH_POST_FLOOR_H
#define QUORVEL_BENCH_POST_FLOOR_H

#include <cstddef>
#include <cstdint>

namespace bench {

// 0 when taken, -1 when the ring is full, -2 when len is above QUORVEL_POST_MAX_FRAME.
std::int32_t floor_post(std::uint32_t port, const void *data, std::size_t len);

// Sends every committed frame, oldest first; returns how many.
std::uint32_t floor_dispatch();

}  // namespace bench

#endif  // QUORVEL_BENCH_POST_FLOOR_H

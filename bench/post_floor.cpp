// SPDX-License-Identifier: MIT
#include "post_floor.h"

#include <cstring>

#include "quorvel.h"
#include "quorvel_post.h"
#include "quorvel_post_port.h"

namespace bench {

namespace {

// Passes frames from posting code to one consumer through a ring of eight fixed slots. floor_post
// reserves a slot by advancing head, fills it and sets its commit flag last. floor_dispatch walks
// on from tail, sends each committed frame and stops at the first uncommitted slot, even if later
// ones are ready.
struct floor_slot {
    std::uint8_t committed;
    std::uint8_t len;
    std::uint32_t port;
    std::uint8_t bytes[QUORVEL_POST_MAX_FRAME];
};

constexpr std::uint32_t slot_count = 8;  // a power of two
floor_slot slots[slot_count];
std::uint32_t head;  // producers reserve here
std::uint32_t tail;  // the consumer takes here

}  // namespace

std::int32_t floor_post(std::uint32_t port, const void *data, std::size_t len) {
    if (len > QUORVEL_POST_MAX_FRAME) {
        return -2;
    }
#if QUORVEL_POST_HAS_CAS
    std::uint32_t at = quorvel_post_load_u32(&head);
    do {
        // Both counters run freely and wrap, so the unsigned difference stays the number of slots
        // in use: head 2 and tail 4294967294 give 4.
        if (at - quorvel_post_load_u32(&tail) >= slot_count) {
            return -1;
        }
    } while (!quorvel_post_cas_u32(&head, &at, at + 1));
#else
    const quorvel_post_mask_state state = quorvel_post_mask();
    const std::uint32_t at = head;
    if (at - tail >= slot_count) {
        quorvel_post_unmask(state);
        return -1;
    }
    head = at + 1;
    quorvel_post_unmask(state);
#endif
    floor_slot &slot = slots[at % slot_count];
    slot.port = port;
    slot.len = static_cast<std::uint8_t>(len);
    std::memcpy(slot.bytes, data, len);
    quorvel_post_store_u8(&slot.committed, 1);
    return 0;
}

std::uint32_t floor_dispatch() {
    std::uint32_t taken = 0;
    std::uint32_t at = tail;
    for (;;) {
        floor_slot &slot = slots[at % slot_count];
        if (quorvel_post_load_u8(&slot.committed) == 0) {
            return taken;
        }
        quorvel_send_sensor(slot.port, slot.bytes, slot.len);
        // Cleared before tail moves on: after that a producer may reserve this slot, and a later
        // clear could erase its commit.
        quorvel_post_store_u8(&slot.committed, 0);
        ++at;
        quorvel_post_store_u32(&tail, at);
        ++taken;
    }
}

}  // namespace bench

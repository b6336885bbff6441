// SPDX-License-Identifier: MIT
// The post queue: many producers (interrupts, threads) copy frames into one
// static ring of bytes; one consumer, quorvel_dispatch() on the router's
// thread, hands them to the ordinary sends. Its own unit, so that a program
// that never posts links none of it. C++11, no heap, no I/O.
//
// A frame is a record of an 8-byte header and its bytes, rounded up to 8:
//   [0] state    0 while free or being written, frame_state once committed,
//                pad_state for the unused end of the ring
//   [1] channel  [2..3] length   [4..7] port
// Positions (head, tail) count bytes for ever and wrap at 2^32; the ring's
// size is a power of two, so position & (size - 1) is the offset.
//
// A post reserves room by moving head (compare-and-swap, or a masked
// section on cores without one), writes the header and bytes, and commits
// by storing the state byte last. The consumer reads the state byte at
// tail: zero means "not committed yet", and it stops there, so a producer
// interrupted between reserving and committing is never read half-written
// and the producers behind it lose nothing (their room is theirs). Zero
// can only mean that because the consumer zeroes every record it takes
// before it gives the room back (tail): all free room is zero bytes, and a
// producer's bytes can never be mistaken for a state byte.
#include "quorvel_post.h"

#include <string.h>

#include "quorvel_post_port.h"

namespace {

// The post's own steps are inlined into each of the three posts at every
// optimisation level, so that each is one function (and its masked section,
// where there is one, lies inside it); refusals are out of line.
#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_POST_COLD __attribute__((noinline, cold))
#define QUORVEL_POST_INLINE inline __attribute__((always_inline))
#else
#define QUORVEL_POST_COLD
#define QUORVEL_POST_INLINE inline
#endif

const uint32_t queue_bytes = QUORVEL_POST_QUEUE_BYTES;
const uint32_t header_bytes = 8;
const uint32_t record_align = 8;
const uint32_t largest_record =
    header_bytes + (QUORVEL_POST_MAX_FRAME + record_align - 1) / record_align * record_align;

static_assert((queue_bytes & (queue_bytes - 1)) == 0, "QUORVEL_POST_QUEUE_BYTES must be a power of two");
static_assert(
    queue_bytes >= 2 * largest_record,
    "QUORVEL_POST_QUEUE_BYTES must hold two of the largest records (8 + QUORVEL_POST_MAX_FRAME rounded to 8)");
static_assert(QUORVEL_POST_MAX_FRAME <= 0xFFFF, "QUORVEL_POST_MAX_FRAME must fit the header's 16-bit length");

const uint8_t frame_state = 1;
const uint8_t pad_state = 2;
const uint32_t ring_mask = queue_bytes - 1;

// The ring in 8-byte units, each laid out as a record's header; a record's
// bytes fill the units after its header (written and read as bytes, which
// may alias any object).
struct record_header {
    uint8_t state;
    uint8_t channel;
    uint16_t length;
    uint32_t port;
};
static_assert(sizeof(record_header) == header_bytes, "a record's header is one 8-byte unit");

record_header ring[queue_bytes / header_bytes];
uint32_t head;  // end of the reserved room; producers move it
uint32_t tail;  // start of the room not yet taken; the consumer moves it
bool dispatching;
quorvel_post_counters counters;

QUORVEL_POST_INLINE record_header &record_at(uint32_t position) {
    return ring[(position & ring_mask) / header_bytes];
}

QUORVEL_POST_INLINE uint8_t *bytes_of(record_header &record) {
    return reinterpret_cast<uint8_t *>(&record + 1);
}

QUORVEL_POST_INLINE uint32_t record_size(size_t len) {
    return header_bytes + ((static_cast<uint32_t>(len) + record_align - 1) & ~(record_align - 1));
}

// Counters that several producers bump at once.
QUORVEL_POST_INLINE void count_refusal(uint32_t *counter) {
#if QUORVEL_POST_HAS_CAS
    quorvel_post_add_u32(counter, 1);
#else
    const quorvel_post_mask_state state = quorvel_post_mask();
    *counter = *counter + 1;
    quorvel_post_unmask(state);
#endif
}

// Counters only the consumer writes: a whole store, no read-modify-write.
inline void count_taken(uint32_t *counter) {
    quorvel_post_store_u32(counter, *counter + 1);
}

// Room for a record of `size` bytes, plus the ring's end as padding when
// the record would not fit before it. Returns false when there is none.
// On success *padding is the padding's position (pad bytes, 0 when none)
// and *at the record's.
#if QUORVEL_POST_HAS_CAS
QUORVEL_POST_INLINE bool reserve(uint32_t size, uint32_t *at, uint32_t *pad) {
    uint32_t start = quorvel_post_load_u32(&head);
    for (;;) {
        const uint32_t taken_to = quorvel_post_load_u32(&tail);
        const uint32_t used = start - taken_to;
        if (used > queue_bytes) {
            // start is older than the tail just read: read head again.
            start = quorvel_post_load_u32(&head);
            continue;
        }
        const uint32_t to_end = queue_bytes - (start & ring_mask);
        const uint32_t padding = size > to_end ? to_end : 0;
        if (padding + size > queue_bytes - used) {
            return false;
        }
        if (quorvel_post_cas_u32(&head, &start, start + padding + size)) {
            quorvel_post_add_u32(&counters.posted, 1);
            *pad = padding;
            *at = start;
            return true;
        }
        // start now holds the head another producer left: try again.
    }
}
#else
// The masked section: two loads, the room test, a store and the count.
QUORVEL_POST_INLINE bool reserve(uint32_t size, uint32_t *at, uint32_t *pad) {
    const quorvel_post_mask_state state = quorvel_post_mask();
    const uint32_t start = head;
    const uint32_t offset = start & ring_mask;
    const uint32_t padding = offset + size > queue_bytes ? queue_bytes - offset : 0;
    const uint32_t reserved_to = start + padding + size;
    if (reserved_to - tail > queue_bytes) {
        ++counters.refused_full;
        quorvel_post_unmask(state);
        return false;
    }
    head = reserved_to;
    ++counters.posted;
    quorvel_post_unmask(state);
    *pad = padding;
    *at = start;
    return true;
}
#endif

// The guard's refusals, out of the common path.
QUORVEL_POST_COLD int32_t refuse_invalid(size_t len) {
    if (len > QUORVEL_POST_MAX_FRAME) {
        count_refusal(&counters.refused_too_long);
        return QUORVEL_POST_TOO_LONG;
    }
    count_refusal(&counters.refused_null_data);
    return QUORVEL_POST_NULL_DATA;
}

QUORVEL_POST_COLD int32_t refuse_full() {
#if QUORVEL_POST_HAS_CAS
    count_refusal(&counters.refused_full);
#endif
    return QUORVEL_POST_FULL;
}

// One body for the three posts; each inlines it with its channel.
template <uint8_t Channel>
QUORVEL_POST_INLINE int32_t post_on(uint32_t port, const void *data, size_t len) {
    if (len > QUORVEL_POST_MAX_FRAME || (data == nullptr && len != 0)) {
        return refuse_invalid(len);
    }
    uint32_t at = 0;
    uint32_t padding = 0;
    if (!reserve(record_size(len), &at, &padding)) {
        return refuse_full();
    }
    if (padding != 0) {
        // The consumer skips from here to the ring's start.
        quorvel_post_store_u8(&record_at(at).state, pad_state);
        at += padding;
    }
    record_header &record = record_at(at);
    record.channel = Channel;
    record.length = static_cast<uint16_t>(len);
    record.port = port;
    if (len != 0) {
        memcpy(bytes_of(record), data, len);
    }
    quorvel_post_store_u8(&record.state, frame_state);  // the commit: the consumer may read it now
    return QUORVEL_POST_OK;
}

int32_t send_frame(int32_t channel, uint32_t port, const void *data, size_t len) {
    switch (channel) {
        case QUORVEL_CHANNEL_SENSOR:
            return quorvel_send_sensor(port, data, len);
        case QUORVEL_CHANNEL_STATUS:
            return quorvel_send_status(port, data, len);
        default:
            return quorvel_send_control(port, data, len);
    }
}

QUORVEL_POST_COLD void note_failure(uint32_t port, int32_t channel, int32_t result, const void *data, size_t len) {
    count_taken(&counters.failed[-1 - result]);
    quorvel_on_dispatch_failed(port, channel, result, data, len);
}

// The consumer's high-water mark: the room in use only grows between two
// releases by the consumer, so its largest value is met just before one.
// A select and a store, not a branch: the same instructions run whatever
// the mark was.
void note_high_water(uint32_t taken_to) {
    const uint32_t used = quorvel_post_load_u32(&head) - taken_to;
    const uint32_t mark = counters.high_water;
    quorvel_post_store_u32(&counters.high_water, used > mark ? used : mark);
}

}  // namespace

extern "C" {

int32_t quorvel_post_sensor(uint32_t port, const void *data, size_t len) {
    return post_on<QUORVEL_CHANNEL_SENSOR>(port, data, len);
}

int32_t quorvel_post_status(uint32_t port, const void *data, size_t len) {
    return post_on<QUORVEL_CHANNEL_STATUS>(port, data, len);
}

int32_t quorvel_post_control(uint32_t port, const void *data, size_t len) {
    return post_on<QUORVEL_CHANNEL_CONTROL>(port, data, len);
}

int32_t quorvel_dispatch(uint32_t max_frames) {
    if (dispatching) {
        return QUORVEL_DISPATCH_BUSY;
    }
    dispatching = true;
    // Frames reserved from here on wait for the next dispatch.
    const uint32_t end = quorvel_post_load_u32(&head);
    uint32_t taken_to = tail;  // only this function moves it
    int32_t taken = 0;
    while (static_cast<uint32_t>(taken) < max_frames && taken_to != end) {
        record_header &record = record_at(taken_to);
        const uint8_t state = quorvel_post_load_u8(&record.state);
        if (state == 0) {
            break;  // still being written
        }
        uint32_t size = queue_bytes - (taken_to & ring_mask);  // padding: to the ring's end
        if (state == frame_state) {
            const uint32_t port = record.port;
            const int32_t channel = record.channel;
            const size_t length = record.length;
            const int32_t result = send_frame(channel, port, bytes_of(record), length);
            if (result != QUORVEL_SEND_OK) {
                note_failure(port, channel, result, bytes_of(record), length);
            }
            size = record_size(length);
            ++taken;
            count_taken(&counters.dispatched);
        }
        // Free room is zero, so that a state byte read there means "not
        // committed" (the padding past its header is zero already).
        memset(&record, 0, state == frame_state ? size : header_bytes);
        note_high_water(taken_to);
        taken_to += size;
        quorvel_post_store_u32(&tail, taken_to);
    }
    dispatching = false;
    return taken;
}

void quorvel_post_read_counters(quorvel_post_counters *out) {
    if (out == nullptr) {
        return;
    }
    out->posted = quorvel_post_load_u32(&counters.posted);
    out->dispatched = quorvel_post_load_u32(&counters.dispatched);
    out->refused_full = quorvel_post_load_u32(&counters.refused_full);
    out->refused_too_long = quorvel_post_load_u32(&counters.refused_too_long);
    out->refused_null_data = quorvel_post_load_u32(&counters.refused_null_data);
    for (int i = 0; i < 4; ++i) {
        out->failed[i] = quorvel_post_load_u32(&counters.failed[i]);
    }
    // The room in use now counts too: head first, so that a tail read later
    // can only make the figure smaller than the truth, never larger.
    const uint32_t reserved_to = quorvel_post_load_u32(&head);
    const uint32_t used = reserved_to - quorvel_post_load_u32(&tail);
    const uint32_t high_water = quorvel_post_load_u32(&counters.high_water);
    out->high_water = used <= queue_bytes && used > high_water ? used : high_water;
}

#if !defined(QUORVEL_NO_DEFAULT_HOOKS)
// Empty weak default; a program's own definition takes its place.
QUORVEL_WEAK void quorvel_on_dispatch_failed(uint32_t /*port*/, int32_t /*channel*/, int32_t /*result*/,
                                             const void * /*data*/, size_t /*len*/) {}
#endif

}  // extern "C"

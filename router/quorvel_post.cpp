// SPDX-License-Identifier: MIT
// The post queue: many producers (interrupts, threads) copy frames into one
// static ring of bytes; one consumer, quorvel_dispatch() on the router's
// thread, hands them to the ordinary sends. Its own unit, so that a program
// that never posts links none of it. C++11, no heap, no I/O.
//
// A frame is a record of an 8-byte header and its bytes, rounded up to 8:
//   [0] state    0 while free or being written, frame_state once committed,
//                taking_state while its send runs, pad_state for the
//                unused end of the ring
//   [1] channel  [2..3] length   [4..7] port
// Positions (head, tail) count bytes for ever and wrap at 2^32; the ring's
// size is a power of two, so position & (size - 1) is the offset.
//
// A post reserves room by moving head (compare-and-swap, or a masked
// section on cores without one), writes the header and bytes, and commits
// by storing the state byte last; then it tells the post-ready hook. The
// consumer reads the state byte at tail: zero means "not committed yet",
// and it stops there, so a producer interrupted between reserving and
// committing is never read half-written and the producers behind it lose
// nothing (their room is theirs). Zero can only mean that because the
// consumer zeroes the state byte of every 8-byte unit of a record it takes
// (a later record may start at any of them) before it gives the room back
// (tail): a producer's bytes can never be mistaken for a state byte. The
// record whose send runs is marked taking_state, so that a dispatch called
// from its handlers finds it and answers busy.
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
// A value the compiler must hold in a register from here on.
#define QUORVEL_POST_IN_REGISTER(value) __asm__("" : "+r"(value))
// A fact the compiler may build on (never false here).
#define QUORVEL_POST_ASSUME(condition) \
    do {                               \
        if (!(condition)) {            \
            __builtin_unreachable();   \
        }                              \
    } while (0)
#else
#define QUORVEL_POST_COLD
#define QUORVEL_POST_INLINE inline
#define QUORVEL_POST_IN_REGISTER(value) ((void)0)
#define QUORVEL_POST_ASSUME(condition) ((void)0)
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
const uint8_t taking_state = 3;  // a frame whose send runs now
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

// The positions and counters in one object, so that code touching several
// of them (the masked section above all) reaches them from one address.
struct queue_state {
    uint32_t head;  // end of the reserved room; producers move it
    uint32_t tail;  // start of the room not yet taken; the consumer moves it
    quorvel_post_counters counters;
};
queue_state queue;
uint32_t &head = queue.head;
uint32_t &tail = queue.tail;
quorvel_post_counters &counters = queue.counters;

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
inline void count_taken_many(uint32_t *counter, uint32_t count) {
    quorvel_post_store_u32(counter, *counter + count);
}

inline void count_taken(uint32_t *counter) {
    count_taken_many(counter, 1);
}

// A reserved record: its header, its bytes, the commit, and the
// hook told.
QUORVEL_POST_INLINE int32_t write_frame(record_header &record, uint8_t channel, uint32_t port, const void *data,
                                        size_t len) {
    record.channel = channel;
    record.length = static_cast<uint16_t>(len);
    record.port = port;
    // The copy gives its destination back: the commit needs no register
    // kept across the call.
    uint8_t *const bytes = static_cast<uint8_t *>(memcpy(bytes_of(record), data, len));
    quorvel_post_store_u8(&(reinterpret_cast<record_header *>(bytes) - 1)->state,
                          frame_state);  // the commit: the consumer may read it now
    quorvel_on_post_ready();
    return QUORVEL_POST_OK;
}

QUORVEL_POST_COLD int32_t refuse_full() {
#if QUORVEL_POST_HAS_CAS
    count_refusal(&counters.refused_full);
#endif
    return QUORVEL_POST_FULL;
}

#if QUORVEL_POST_HAS_CAS
// A post by every rule, out of the common path: padding at the ring's end,
// a full queue, and a head read before a tail that had passed it. Every
// try starts from the head read afresh, so that a try that loses the race
// runs no instruction of its own (the interrupt test meets every one). One
// copy for the three channels.
QUORVEL_POST_COLD int32_t post_by_every_rule(uint8_t channel, uint32_t port, const void *data, size_t len) {
    const uint32_t size = record_size(len);
    for (;;) {
        const uint32_t start = quorvel_post_load_u32(&head);
        const uint32_t used = start - quorvel_post_load_u32(&tail);
        if (used > queue_bytes) {
            continue;  // start is older than the tail just read
        }
        const uint32_t offset = start & ring_mask;
        const uint32_t padding = offset + size > queue_bytes ? queue_bytes - offset : 0;
        if (used + padding + size > queue_bytes) {
            return refuse_full();
        }
        uint32_t expected = start;
        if (quorvel_post_cas_u32(&head, &expected, start + padding + size)) {
            quorvel_post_add_u32(&counters.posted, 1);
            if (padding != 0) {
                // The consumer skips from here to the ring's start.
                quorvel_post_store_u8(&record_at(start).state, pad_state);
            }
            return write_frame(record_at(start + padding), channel, port, data, len);
        }
    }
}

// A post of len bytes from data, which is not null, len at most
// QUORVEL_POST_MAX_FRAME. The common path: the record fits before the
// ring's end and the room is there; anything else takes every rule.
template <uint8_t Channel>
QUORVEL_POST_INLINE int32_t post_valid(uint32_t port, const void *data, size_t len) {
    const uint32_t size = record_size(len);
    uint32_t start = 0;
    do {
        start = quorvel_post_load_u32(&head);
        const uint32_t used = start - quorvel_post_load_u32(&tail);
        if (used + size > queue_bytes || (start & ring_mask) + size > queue_bytes) {
            return post_by_every_rule(Channel, port, data, len);
        }
        uint32_t expected = start;
        if (quorvel_post_cas_u32(&head, &expected, start + size)) {
            break;
        }
    } while (true);
    quorvel_post_add_u32(&counters.posted, 1);
    return write_frame(record_at(start), Channel, port, data, len);
}
#else
// The masked section: two loads, the room test, a store and the count.
template <uint8_t Channel>
QUORVEL_POST_INLINE int32_t post_valid(uint32_t port, const void *data, size_t len) {
    const uint32_t size = record_size(len);
    // The ring's size in a register before the section, not built in it.
    uint32_t limit = queue_bytes;
    QUORVEL_POST_IN_REGISTER(limit);
    const quorvel_post_mask_state state = quorvel_post_mask();
    const uint32_t start = head;
    const uint32_t offset = start & ring_mask;
    const uint32_t padding = offset + size > limit ? limit - offset : 0;
    const uint32_t reserved_to = start + padding + size;
    if (reserved_to - tail > limit) {
        ++counters.refused_full;
        quorvel_post_unmask(state);
        return refuse_full();
    }
    head = reserved_to;
    ++counters.posted;
    quorvel_post_unmask(state);
    if (padding != 0) {
        // The consumer skips from here to the ring's start.
        quorvel_post_store_u8(&record_at(start).state, pad_state);
    }
    return write_frame(record_at(start + padding), Channel, port, data, len);
}
#endif

// What the common path leaves out: the refusals of the guard, and an empty
// frame given as a null pointer, which is copied from a byte of our own.
// One copy for the three channels.
QUORVEL_POST_COLD int32_t post_unusual(int32_t channel, uint32_t port, const void *data, size_t len) {
    if (len > QUORVEL_POST_MAX_FRAME) {
        count_refusal(&counters.refused_too_long);
        return QUORVEL_POST_TOO_LONG;
    }
    if (len != 0) {
        count_refusal(&counters.refused_null_data);
        return QUORVEL_POST_NULL_DATA;
    }
    // The post again, called rather than inlined, so that its paths are not
    // copied here.
    static const uint8_t no_bytes = 0;
    (void)data;
    return quorvel_channel_post(channel)(port, &no_bytes, 0);
}

// One body for the three posts; each inlines it with its channel.
template <uint8_t Channel>
QUORVEL_POST_INLINE int32_t post_on(uint32_t port, const void *data, size_t len) {
    if (len > QUORVEL_POST_MAX_FRAME || data == nullptr) {
        return post_unusual(Channel, port, data, len);
    }
    return post_valid<Channel>(port, data, len);
}

// A taken frame whose send failed: counted by its result and told to the
// hook, with what its record (at the tail) still holds.
QUORVEL_POST_COLD void note_failure(int32_t result) {
    record_header &record = record_at(tail);
    count_taken(&counters.failed[-1 - result]);
    quorvel_on_dispatch_failed(record.port, record.channel, result, bytes_of(record), record.length);
}

// The consumer's high-water mark: the room in use only grows between two
// releases by the consumer, so its largest value is met just before one.
// A select and a store, not a branch: the same instructions run whatever the
// mark was (the interrupt test meets every one of them).
QUORVEL_POST_INLINE void note_high_water(uint32_t taken_to) {
    const uint32_t used = quorvel_post_load_u32(&head) - taken_to;
    const uint32_t mark = counters.high_water;
    quorvel_post_store_u32(&counters.high_water, used > mark ? used : mark);
}

// Gives a taken record's room back: the state byte of each of its units
// zero, where a later record may start (its other bytes are written again
// before any commit that makes them read), then the tail moved past it.
// Returns the new tail.
QUORVEL_POST_INLINE uint32_t release(record_header &record, uint32_t taken_to, uint32_t size) {
    uint8_t *const first = &record.state;
    uint8_t *unit = first + size;
    do {
        unit -= header_bytes;
        *unit = 0;
    } while (unit != first);
    const uint32_t released_to = taken_to + size;
    quorvel_post_store_u32(&tail, released_to);
    return released_to;
}

// The padding at the ring's end, once per lap: out of the common path.
QUORVEL_POST_COLD uint32_t skip_padding(record_header &record, uint32_t taken_to) {
    note_high_water(taken_to);
    return release(record, taken_to, queue_bytes - (taken_to & ring_mask));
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
    // Frames reserved from here on wait for the next dispatch.
    const uint32_t end = quorvel_post_load_u32(&head);
    uint32_t taken = 0;
    // The tail and the record at it are read afresh after each send (only
    // this function moves the tail) rather than kept in registers across
    // the call.
    for (uint32_t taken_to = tail; taken_to != end;) {
        record_header &record = record_at(taken_to);
        const uint8_t state = quorvel_post_load_u8(&record.state);
        if (state == frame_state) {
            if (taken == max_frames) {
                break;
            }
            // Marked, so that a dispatch from its handlers finds it taken.
            record.state = taking_state;
            const int32_t channel = record.channel;
            QUORVEL_POST_ASSUME(channel <= QUORVEL_CHANNEL_CONTROL);  // a post writes its own channel, 0 to 2
            const int32_t result = quorvel_channel_send(channel)(record.port, bytes_of(record), record.length);
            ++taken;
            if (result != QUORVEL_SEND_OK) {
                note_failure(result);
            }
            const uint32_t sent_from = tail;
            record_header &sent = record_at(sent_from);
            note_high_water(sent_from);
            taken_to = release(sent, sent_from, record_size(sent.length));
        } else if (state == pad_state) {
            if (taken == max_frames) {
                break;
            }
            taken_to = skip_padding(record, taken_to);
        } else if (state == 0) {
            break;  // still being written
        } else {
            return QUORVEL_DISPATCH_BUSY;  // the record whose send runs now, under this call
        }
    }
    count_taken_many(&counters.dispatched, taken);
    return static_cast<int32_t>(taken);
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

QUORVEL_WEAK void quorvel_on_post_ready(void) {}
#endif

}  // extern "C"

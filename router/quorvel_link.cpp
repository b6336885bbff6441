// SPDX-License-Identifier: MIT
// The serial link (quorvel_link.h): a static pool of links, each joining this
// router to another over a byte stream. A unit of its own, so that a program
// that opens no link links none of it. C++11, no heap, no I/O: bytes come in
// through quorvel_link_receive() and go out through the caller's write
// function. docs/link.md states the wire format and the protocol that this
// file follows; the comments here say how, not again what.
//
// Two contexts touch a link: the producer of received bytes (an interrupt,
// say), which only copies them into the receive ring and moves its head, and
// the router's thread, which does everything else in quorvel_link_poll() and
// in the handler that catches the frames sent on exported ports. The ring's
// head and tail are the only state they share, stored whole and ordered
// with the post queue's port layer.
#include "quorvel_link.h"

#include <string.h>

#include "quorvel_post_port.h"

namespace {

// The per-byte steps (the checksum, COBS both ways) are inlined into their
// loops at every optimisation level: at -Os GCC would call them, a call
// and a return for every byte of every frame.
#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_LINK_PER_BYTE inline __attribute__((always_inline))
#else
#define QUORVEL_LINK_PER_BYTE inline
#endif

static_assert(QUORVEL_MAX_LINKS >= 1 && QUORVEL_MAX_LINKS <= 255, "QUORVEL_MAX_LINKS must be 1 to 255");
static_assert(QUORVEL_LINK_MAX_FRAME >= 1 && QUORVEL_LINK_MAX_FRAME <= 255, "QUORVEL_LINK_MAX_FRAME must be 1 to 255");
static_assert(QUORVEL_LINK_WINDOW >= 1 && QUORVEL_LINK_WINDOW <= 127, "QUORVEL_LINK_WINDOW must be 1 to 127");
static_assert(QUORVEL_LINK_RECEIVE_BYTES >= 2 && QUORVEL_LINK_RECEIVE_BYTES <= 128 &&
                  (QUORVEL_LINK_RECEIVE_BYTES & (QUORVEL_LINK_RECEIVE_BYTES - 1)) == 0,
              "QUORVEL_LINK_RECEIVE_BYTES must be a power of two, 2 to 128");
static_assert(QUORVEL_LINK_RETRANSMIT_MS >= 1 && QUORVEL_LINK_RETRANSMIT_MS <= 60000,
              "QUORVEL_LINK_RETRANSMIT_MS must be 1 to 60000");
static_assert(QUORVEL_MAX_PORTS == 64, "a DATA frame's address holds a port in 6 bits");

// ---- The wire format (docs/link.md, "The body") --------------------------------

const uint8_t format_version = 1;
enum frame_type { type_data = 0, type_ack = 1, type_nak = 2, type_hello = 3 };
enum body_offset { at_kind = 0, at_source = 1, at_destination = 2, at_ack = 3, at_sequence = 4, at_address = 5 };
const uint8_t hello_at_max_frame = 4;
const size_t header_bytes = 4;
const size_t data_header_bytes = 6;
const size_t crc_bytes = 4;
const size_t ack_body_bytes = header_bytes + crc_bytes;
const size_t hello_body_bytes = header_bytes + 1 + crc_bytes;
const size_t data_body_bytes = data_header_bytes + crc_bytes;  // plus the frame's bytes
const size_t max_body_bytes = data_body_bytes + QUORVEL_LINK_MAX_FRAME;
// COBS: a code byte per 254 body bytes or part, one more after a last group
// of 254; a zero after every frame, and one before a HELLO.
const size_t max_encoded_bytes = max_body_bytes + max_body_bytes / 254 + 1 + 2;
const uint8_t cobs_longest_code = 0xFF;
const unsigned address_channel_shift = 6;
const uint8_t address_port_mask = 0x3F;
const uint8_t no_remote = 0xFF;
const uint8_t no_session = 0;
const uint8_t half_sequence_space = 128;
const uint32_t longest_timeout_ms = 32UL * QUORVEL_LINK_RETRANSMIT_MS;
const uint8_t receive_mask = QUORVEL_LINK_RECEIVE_BYTES - 1;

// CRC-32C, reflected polynomial 0x82F63B78, four bits at a time.
const uint32_t crc_nibbles[16] = {0x00000000UL, 0x105EC76FUL, 0x20BD8EDEUL, 0x30E349B1UL, 0x417B1DBCUL, 0x5125DAD3UL,
                                  0x61C69362UL, 0x7198540DUL, 0x82F63B78UL, 0x92A8FC17UL, 0xA24BB5A6UL, 0xB21572C9UL,
                                  0xC38D26C4UL, 0xD3D3E1ABUL, 0xE330A81AUL, 0xF36E6F75UL};
const uint32_t crc_initial = 0xFFFFFFFFUL;

QUORVEL_LINK_PER_BYTE uint32_t crc_add(uint32_t crc, uint8_t byte) {
    crc ^= byte;
    crc = (crc >> 4) ^ crc_nibbles[crc & 0xFU];
    return (crc >> 4) ^ crc_nibbles[crc & 0xFU];
}

uint32_t crc_of(const uint8_t *bytes, size_t len) {
    uint32_t crc = crc_initial;
    for (size_t i = 0; i < len; ++i) {
        crc = crc_add(crc, bytes[i]);
    }
    return ~crc;
}

uint8_t next_session(uint8_t session) {
    return session == 255 ? uint8_t{1} : static_cast<uint8_t>(session + 1);
}

// ---- A link ----------------------------------------------------------------------

// A frame taken from an exported port, waiting for the peer's
// acknowledgement. Its sequence number is the queue's first one plus its
// place in the queue.
struct queued_frame {
    uint32_t written_at;  // when its last written copy's last byte was taken
    uint8_t writes;       // copies begun in this connection, at most 255
    bool timed;           // written_at holds the last copy's end
    uint8_t address;      // channel and the peer's port, as on the wire
    uint8_t length;
    uint8_t bytes[QUORVEL_LINK_MAX_FRAME];
};

}  // namespace

struct quorvel_link {
    bool open;
    bool closing;  // closed by a handler while this link's poll runs
    bool polling;
    quorvel_link_write_fn write;
    void *context;
    quorvel_link_counters counters;
    uint8_t remote_of[QUORVEL_MAX_PORTS];  // the peer's port of each exported local port, or no_remote

    // The connection (docs/link.md, "Sessions and the handshake").
    uint8_t own_session;
    uint8_t peer_session;  // no_session until a HELLO names it
    uint8_t peer_max_frame;
    bool connected;
    bool hello_now;
    uint32_t hello_sent_at;
    uint32_t hello_interval_ms;
    uint32_t now;

    // Sending: the queue of frames not yet acknowledged, oldest first.
    queued_frame queue[QUORVEL_LINK_WINDOW];
    uint8_t queue_first;    // the oldest frame's place in queue
    uint8_t queue_count;    // frames in the queue
    uint8_t queue_written;  // frames, from the oldest, begun since the last go-back
    uint8_t ever_written;   // frames, from the oldest, begun at least once in this connection
    uint8_t first_sequence;
    uint32_t timeout_ms;   // with the doubling after each timeout
    uint32_t measured_ms;  // the timeout the round trips give, at least QUORVEL_LINK_RETRANSMIT_MS
    int32_t smoothed_x8;   // smoothed round trip, times 8 (RFC 6298)
    int32_t variation_x4;  // its variation, times 4
    bool has_round_trip;

    // Receiving.
    uint8_t expected_sequence;
    bool ack_owed;
    bool nak_owed;
    bool nak_sent;        // a NAK went for the current gap; the next in-order frame ends the gap
    uint8_t nak_trigger;  // the number of the frame that made it go

    // The encoded frame being written, and what it is.
    uint8_t out[max_encoded_bytes];
    uint16_t out_length;
    uint16_t out_written;
    bool out_is_data;
    uint8_t out_sequence;

    // The receive ring (shared with the producer) and the decoder.
    uint8_t ring[QUORVEL_LINK_RECEIVE_BYTES];
    uint8_t ring_head;  // written by quorvel_link_receive()
    uint8_t ring_tail;  // written by quorvel_link_poll()
    uint8_t body[max_body_bytes];
    uint16_t body_length;
    uint8_t group_left;  // bytes of the current COBS group still to come
    bool group_zero;     // the current group ends with a zero (its code is below 255)
    bool in_frame;       // a code byte was read since the last delimiter
    bool overflow;       // the frame is longer than any valid body
};

namespace {

quorvel_link pool[QUORVEL_MAX_LINKS];
uint8_t last_session[QUORVEL_MAX_LINKS];

unsigned index_of(const quorvel_link *link) {
    return static_cast<unsigned>(link - pool);
}

// Whether a pointer is one of the pool's links (equality is defined for any
// two pointers; nothing is computed from one that is not).
bool in_pool(const quorvel_link *link) {
    for (unsigned index = 0; index < QUORVEL_MAX_LINKS; ++index) {
        if (link == &pool[index]) {
            return true;
        }
    }
    return false;
}

bool usable(const quorvel_link *link) {
    return in_pool(link) && link->open && !link->closing;
}

bool elapsed(uint32_t now, uint32_t since, uint32_t interval) {
    return static_cast<uint32_t>(now - since) >= interval;
}

queued_frame &queued(quorvel_link &link, uint8_t place) {
    return link.queue[(link.queue_first + place) % QUORVEL_LINK_WINDOW];
}

// ---- Catching the frames of exported ports ------------------------------------

uint8_t largest_frame(const quorvel_link &link) {
    return link.connected && link.peer_max_frame < QUORVEL_LINK_MAX_FRAME ? link.peer_max_frame
                                                                          : uint8_t{QUORVEL_LINK_MAX_FRAME};
}

// A send on an exported port: the frame is copied into the queue, or dropped.
inline void capture(quorvel_link &link, uint32_t port, const void *data, size_t len) {
    if (!link.open || link.closing) {
        return;
    }
    const uint8_t remote = link.remote_of[port];
    const int32_t channel = quorvel_port_get_type(static_cast<int32_t>(port));
    if (remote == no_remote || channel < 0 || channel >= QUORVEL_CHANNEL_COUNT) {
        return;  // a handler left on a port the link no longer exports
    }
    if (len > largest_frame(link) || (data == nullptr && len != 0) || link.queue_count == QUORVEL_LINK_WINDOW) {
        ++link.counters.dropped;
        return;
    }
    queued_frame &frame = queued(link, link.queue_count);
    frame.address = static_cast<uint8_t>(static_cast<uint8_t>(channel) << address_channel_shift | remote);
    frame.length = static_cast<uint8_t>(len);
    frame.writes = 0;
    frame.timed = false;
    if (len != 0) {
        memcpy(frame.bytes, data, len);
    }
    ++link.queue_count;
    ++link.counters.sent;
}

// One handler per link, each naming its own link, so that a send reaches
// the link at once (no context to load) and no two handlers are alike.
template <unsigned Index>
void capture_for(uint32_t port, const void *data, size_t len) {
    capture(pool[Index], port, data, len);
}

// The handler of the link at index, found by walking the indices at
// compile time: there are only QUORVEL_MAX_LINKS, and it is asked for at
// export and close, never on a send.
template <unsigned Index>
struct capture_handler {
    static quorvel_handler_fn at(unsigned index) {
        return index == Index ? &capture_for<Index> : capture_handler<Index + 1>::at(index);
    }
};

template <>
struct capture_handler<QUORVEL_MAX_LINKS> {
    static quorvel_handler_fn at(unsigned /*index*/) {
        return nullptr;
    }
};

quorvel_handler_fn handler_of(const quorvel_link &link) {
    return capture_handler<0>::at(index_of(&link));
}

// ---- The connection ------------------------------------------------------------

void hello_soon(quorvel_link &link) {
    link.hello_now = true;
    link.hello_interval_ms = QUORVEL_LINK_RETRANSMIT_MS;
}

// Frames longer than the peer takes never leave; dropped once it is known.
void drop_frames_too_long(quorvel_link &link) {
    uint8_t kept = 0;
    for (uint8_t place = 0; place < link.queue_count; ++place) {
        queued_frame &frame = queued(link, place);
        if (frame.length > link.peer_max_frame) {
            ++link.counters.dropped;
        } else {
            if (kept != place) {
                queued(link, kept) = frame;
            }
            ++kept;
        }
    }
    link.queue_count = kept;
}

void become_connected(quorvel_link &link) {
    if (!link.connected) {
        link.connected = true;
        drop_frames_too_long(link);
    }
}

// The old connection ends on this side (docs/link.md, "Starting over"): the
// frames waiting are kept and numbered again from 0.
void start_over(quorvel_link &link) {
    ++link.counters.restarts;
    link.counters.unconfirmed += link.ever_written;
    for (uint8_t place = 0; place < link.queue_count; ++place) {
        queued(link, place).writes = 0;
        queued(link, place).timed = false;
    }
    link.first_sequence = 0;
    link.queue_written = 0;
    link.ever_written = 0;
    link.timeout_ms = link.measured_ms;
    link.expected_sequence = 0;
    link.ack_owed = false;
    link.nak_owed = false;
    link.nak_sent = false;
    link.connected = false;
}

void on_hello(quorvel_link &link, const uint8_t *body) {
    const uint8_t source = body[at_source];
    const uint8_t destination = body[at_destination];
    const uint8_t peer_max_frame = body[hello_at_max_frame];
    if (destination == link.own_session) {
        if (link.connected && source != link.peer_session) {
            start_over(link);
        }
        link.peer_session = source;
        link.peer_max_frame = peer_max_frame;
        become_connected(link);
        link.ack_owed = true;
        return;
    }
    if (link.connected) {
        start_over(link);
        link.own_session = next_session(link.own_session);
        last_session[index_of(&link)] = link.own_session;
    }
    link.peer_session = source;
    link.peer_max_frame = peer_max_frame;
    hello_soon(link);
}

// ---- Acknowledgements and the timer --------------------------------------------

void note_round_trip(quorvel_link &link, uint32_t sample_ms) {
    const int32_t sample = sample_ms > 600000UL ? int32_t{600000} : static_cast<int32_t>(sample_ms);
    if (!link.has_round_trip) {
        link.smoothed_x8 = sample * 8;
        link.variation_x4 = sample * 2;
        link.has_round_trip = true;
    } else {
        const int32_t error = sample - link.smoothed_x8 / 8;
        link.smoothed_x8 += error;
        link.variation_x4 += (error < 0 ? -error : error) - link.variation_x4 / 4;
    }
    const int32_t timeout = link.smoothed_x8 / 8 + link.variation_x4;
    uint32_t measured = timeout > 0 ? static_cast<uint32_t>(timeout) : 0;
    if (measured < QUORVEL_LINK_RETRANSMIT_MS) {
        measured = QUORVEL_LINK_RETRANSMIT_MS;
    }
    link.measured_ms = measured > longest_timeout_ms ? longest_timeout_ms : measured;
}

void go_back(quorvel_link &link) {
    link.queue_written = 0;
    for (uint8_t place = 0; place < link.queue_count; ++place) {
        queued(link, place).timed = false;
    }
}

void on_ack(quorvel_link &link, uint8_t ack) {
    const uint8_t acknowledged = static_cast<uint8_t>(ack - link.first_sequence);
    if (acknowledged == 0 || acknowledged > link.ever_written) {
        return;  // nothing new, or more than was written: an ack of another time
    }
    const queued_frame &newest = queued(link, static_cast<uint8_t>(acknowledged - 1));
    if (newest.writes == 1 && newest.timed) {
        note_round_trip(link, link.now - newest.written_at);
    }
    link.queue_first = static_cast<uint8_t>((link.queue_first + acknowledged) % QUORVEL_LINK_WINDOW);
    link.queue_count = static_cast<uint8_t>(link.queue_count - acknowledged);
    link.ever_written = static_cast<uint8_t>(link.ever_written - acknowledged);
    link.queue_written =
        link.queue_written > acknowledged ? static_cast<uint8_t>(link.queue_written - acknowledged) : uint8_t{0};
    link.first_sequence = ack;
    link.timeout_ms = link.measured_ms;
}

// The oldest frame's copy is out and waits: its timer runs.
bool oldest_waits(quorvel_link &link) {
    return link.queue_written > 0 && queued(link, 0).timed;
}

void on_nak(quorvel_link &link, uint8_t ack) {
    on_ack(link, ack);
    if (ack == link.first_sequence && oldest_waits(link)) {
        go_back(link);
    }
}

void check_timer(quorvel_link &link) {
    if (!link.connected || !oldest_waits(link) || !elapsed(link.now, queued(link, 0).written_at, link.timeout_ms)) {
        return;
    }
    go_back(link);
    link.timeout_ms = link.timeout_ms * 2 > longest_timeout_ms ? longest_timeout_ms : link.timeout_ms * 2;
}

// ---- Receiving -----------------------------------------------------------------

void on_data(quorvel_link &link, uint8_t sequence, uint8_t address, const uint8_t *bytes, size_t len) {
    link.ack_owed = true;
    if (sequence != link.expected_sequence) {
        if (static_cast<uint8_t>(link.expected_sequence - sequence) <= half_sequence_space) {
            ++link.counters.duplicates;
        } else {
            ++link.counters.out_of_order;
            // Once per gap; again when the sender has gone back (a number
            // not beyond the one that made the last NAK) and the frame
            // expected is missing still.
            const uint8_t ahead = static_cast<uint8_t>(sequence - link.expected_sequence);
            if (!link.nak_sent || ahead <= static_cast<uint8_t>(link.nak_trigger - link.expected_sequence)) {
                link.nak_owed = true;
                link.nak_sent = true;
                link.nak_trigger = sequence;
            }
        }
        return;
    }
    link.expected_sequence = static_cast<uint8_t>(link.expected_sequence + 1);
    link.nak_sent = false;
    const quorvel_send_fn send = quorvel_channel_send(address >> address_channel_shift);
    if (send(address & address_port_mask, len != 0 ? bytes : nullptr, len) == QUORVEL_SEND_OK) {
        ++link.counters.delivered;
    } else {
        ++link.counters.undeliverable;
    }
}

// A decoded body: checked, then handed on by its type.
void on_body(quorvel_link &link, const uint8_t *body, size_t len) {
    if (len < ack_body_bytes) {
        ++link.counters.bad_frames;
        return;
    }
    const size_t covered = len - crc_bytes;
    const uint32_t carried = static_cast<uint32_t>(body[covered]) | static_cast<uint32_t>(body[covered + 1]) << 8 |
                             static_cast<uint32_t>(body[covered + 2]) << 16 |
                             static_cast<uint32_t>(body[covered + 3]) << 24;
    const uint8_t kind = body[at_kind];
    const unsigned type = kind & 0xFU;
    const bool valid_length = (type == type_data && len >= data_body_bytes &&
                               body[at_address] >> address_channel_shift < QUORVEL_CHANNEL_COUNT) ||
                              ((type == type_ack || type == type_nak) && len == ack_body_bytes) ||
                              (type == type_hello && len == hello_body_bytes);
    if (carried != crc_of(body, covered) || kind >> 4 != format_version || !valid_length) {
        ++link.counters.bad_frames;
        return;
    }
    if (type == type_hello) {
        on_hello(link, body);
        return;
    }
    const uint8_t source = body[at_source];
    const uint8_t destination = body[at_destination];
    if (link.peer_session == no_session || source != link.peer_session || destination != link.own_session) {
        ++link.counters.stale;
        return;
    }
    become_connected(link);
    if (type == type_nak) {
        on_nak(link, body[at_ack]);
        return;
    }
    on_ack(link, body[at_ack]);
    if (type == type_data) {
        on_data(link, body[at_sequence], body[at_address], body + data_header_bytes, covered - data_header_bytes);
    }
}

void reset_decoder(quorvel_link &link) {
    link.body_length = 0;
    link.group_left = 0;
    link.group_zero = false;
    link.in_frame = false;
    link.overflow = false;
}

QUORVEL_LINK_PER_BYTE void append(quorvel_link &link, uint8_t byte) {
    if (link.body_length < max_body_bytes) {
        link.body[link.body_length++] = byte;
    } else {
        link.overflow = true;
    }
}

// One received byte through the COBS decoder; a delimiter ends the frame.
QUORVEL_LINK_PER_BYTE void decode(quorvel_link &link, uint8_t byte) {
    if (byte == 0) {
        if (link.in_frame) {
            if (link.group_left == 0 && !link.overflow) {
                on_body(link, link.body, link.body_length);
            } else {
                ++link.counters.bad_frames;
            }
        }
        reset_decoder(link);
        return;
    }
    if (link.group_left == 0) {
        if (link.in_frame && link.group_zero) {
            append(link, 0);
        }
        link.in_frame = true;
        link.group_left = static_cast<uint8_t>(byte - 1);
        link.group_zero = byte != cobs_longest_code;
        return;
    }
    append(link, byte);
    --link.group_left;
}

void read_received(quorvel_link &link) {
    const uint8_t head = quorvel_post_load_u8(&link.ring_head);
    uint8_t tail = link.ring_tail;
    while (tail != head && !link.closing) {
        const uint8_t byte = link.ring[tail & receive_mask];
        ++tail;
        decode(link, byte);
    }
    quorvel_post_store_u8(&link.ring_tail, tail);
}

// ---- Sending -------------------------------------------------------------------

// COBS while the body is written, with its CRC.
struct encoder {
    uint8_t *out;
    uint16_t length;
    uint16_t code_at;
    uint8_t code;
    uint32_t crc;

    void begin(uint8_t *buffer, bool leading_zero) {
        out = buffer;
        length = 0;
        if (leading_zero) {
            out[length++] = 0;
        }
        code_at = length++;
        code = 1;
        crc = crc_initial;
    }

    void end_group() {
        out[code_at] = code;
        code_at = length++;
        code = 1;
    }

    QUORVEL_LINK_PER_BYTE void stuff(uint8_t byte) {
        if (byte == 0) {
            end_group();
            return;
        }
        out[length++] = byte;
        if (++code == cobs_longest_code) {
            end_group();
        }
    }

    QUORVEL_LINK_PER_BYTE void put(uint8_t byte) {
        crc = crc_add(crc, byte);
        stuff(byte);
    }

    uint16_t finish() {
        const uint32_t value = ~crc;
        for (unsigned shift = 0; shift < 32; shift += 8) {
            stuff(static_cast<uint8_t>(value >> shift));
        }
        out[code_at] = code;
        out[length++] = 0;
        return length;
    }
};

void begin_frame(quorvel_link &link, encoder &frame, unsigned type) {
    frame.begin(link.out, type == type_hello);
    frame.put(static_cast<uint8_t>(format_version << 4 | type));
    frame.put(link.own_session);
    frame.put(link.peer_session);
    frame.put(type == type_hello ? uint8_t{0} : link.expected_sequence);
    link.out_is_data = false;
}

void finish_frame(quorvel_link &link, encoder &frame) {
    link.out_length = frame.finish();
    link.out_written = 0;
}

void encode_control(quorvel_link &link, unsigned type) {
    encoder frame{};
    begin_frame(link, frame, type);
    if (type == type_hello) {
        frame.put(QUORVEL_LINK_MAX_FRAME);
    }
    finish_frame(link, frame);
}

void encode_data(quorvel_link &link) {
    queued_frame &next = queued(link, link.queue_written);
    encoder frame{};
    begin_frame(link, frame, type_data);
    const uint8_t sequence = static_cast<uint8_t>(link.first_sequence + link.queue_written);
    frame.put(sequence);
    frame.put(next.address);
    for (uint8_t i = 0; i < next.length; ++i) {
        frame.put(next.bytes[i]);
    }
    finish_frame(link, frame);
    link.out_is_data = true;
    link.out_sequence = sequence;
    if (next.writes != 0) {
        ++link.counters.retransmitted;
    }
    if (next.writes != 255) {
        ++next.writes;
    }
    next.timed = false;
    ++link.queue_written;
    if (link.queue_written > link.ever_written) {
        link.ever_written = link.queue_written;
    }
}

// The next frame due, encoded into out; false when none is.
bool encode_next(quorvel_link &link) {
    if (!link.connected) {
        if (!link.hello_now && !elapsed(link.now, link.hello_sent_at, link.hello_interval_ms)) {
            return false;
        }
        encode_control(link, type_hello);
        if (!link.hello_now) {
            link.hello_interval_ms =
                link.hello_interval_ms * 2 > longest_timeout_ms ? longest_timeout_ms : link.hello_interval_ms * 2;
        }
        link.hello_now = false;
        link.hello_sent_at = link.now;
        return true;
    }
    if (link.nak_owed) {
        encode_control(link, type_nak);
    } else if (link.queue_written < link.queue_count) {
        encode_data(link);
    } else if (link.ack_owed) {
        encode_control(link, type_ack);
    } else {
        return false;
    }
    link.nak_owed = false;
    link.ack_owed = false;
    return true;
}

// The last byte of the frame in out was taken: a DATA frame's timer starts,
// if it is still waiting and no go-back or new connection came since it was
// begun (none has when it is below queue_written: both set that to 0, and
// nothing is encoded while out is being written).
void frame_written(quorvel_link &link) {
    if (!link.out_is_data) {
        return;
    }
    const uint8_t place = static_cast<uint8_t>(link.out_sequence - link.first_sequence);
    if (place < link.queue_written) {
        queued_frame &frame = queued(link, place);
        frame.written_at = link.now;
        frame.timed = true;
    }
}

void write_due(quorvel_link &link) {
    for (;;) {
        if (link.out_written < link.out_length) {
            const size_t offered = static_cast<size_t>(link.out_length - link.out_written);
            size_t taken = link.write(link.context, link.out + link.out_written, offered);
            if (taken > offered) {
                taken = offered;
            }
            link.out_written = static_cast<uint16_t>(link.out_written + taken);
            if (link.out_written < link.out_length) {
                return;
            }
            frame_written(link);
        }
        if (!encode_next(link)) {
            return;
        }
    }
}

void finish_close(quorvel_link &link) {
    link.open = false;
    link.closing = false;
    link.polling = false;
}

}  // namespace

extern "C" {

int32_t quorvel_link_open(quorvel_link_write_fn write, void *context, quorvel_link **link) {
    if (write == nullptr || link == nullptr) {
        return QUORVEL_LINK_NULL_FUNCTION;
    }
    unsigned index = 0;
    while (index < QUORVEL_MAX_LINKS && pool[index].open) {
        ++index;
    }
    if (index == QUORVEL_MAX_LINKS) {
        return QUORVEL_LINK_FULL;
    }
    quorvel_link &opened = pool[index];
    memset(&opened, 0, sizeof opened);
    memset(opened.remote_of, no_remote, sizeof opened.remote_of);
    opened.write = write;
    opened.context = context;
    opened.own_session = next_session(last_session[index]);
    last_session[index] = opened.own_session;
    opened.measured_ms = QUORVEL_LINK_RETRANSMIT_MS;
    opened.timeout_ms = QUORVEL_LINK_RETRANSMIT_MS;
    hello_soon(opened);
    opened.open = true;
    *link = &opened;
    return QUORVEL_LINK_OK;
}

int32_t quorvel_link_export(quorvel_link *link, int32_t local_port, uint32_t remote_port) {
    if (!usable(link)) {
        return QUORVEL_LINK_BAD_LINK;
    }
    if (remote_port >= QUORVEL_MAX_PORTS || quorvel_port_handler_count(local_port) < 0) {
        return QUORVEL_LINK_BAD_PORT;
    }
    // Off first and on again: the handler's slot is then the port's next
    // one, whether or not the port had it (its handlers cleared since).
    const quorvel_handler_fn handler = handler_of(*link);
    (void)quorvel_port_remove_handler(local_port, handler);
    if (quorvel_port_add_handler(local_port, handler) != QUORVEL_ADD_OK) {
        link->remote_of[local_port] = no_remote;
        return QUORVEL_LINK_PORT_FULL;
    }
    link->remote_of[local_port] = static_cast<uint8_t>(remote_port);
    return QUORVEL_LINK_OK;
}

void quorvel_link_receive(quorvel_link *link, const void *bytes, size_t len) {
    if (!in_pool(link) || !link->open || bytes == nullptr || len == 0) {
        return;
    }
    const uint8_t head = link->ring_head;
    const uint8_t room = static_cast<uint8_t>(QUORVEL_LINK_RECEIVE_BYTES -
                                              static_cast<uint8_t>(head - quorvel_post_load_u8(&link->ring_tail)));
    const size_t taken = len < room ? len : room;
    const uint8_t *from = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < taken; ++i) {
        link->ring[static_cast<uint8_t>(head + i) & receive_mask] = from[i];
    }
    quorvel_post_store_u8(&link->ring_head, static_cast<uint8_t>(head + taken));
    if (taken < len) {
        quorvel_post_store_u32(&link->counters.overruns, link->counters.overruns + static_cast<uint32_t>(len - taken));
    }
}

int32_t quorvel_link_poll(quorvel_link *link, uint32_t now_ms) {
    if (!usable(link)) {
        return QUORVEL_LINK_BAD_LINK;
    }
    if (link->polling) {
        return QUORVEL_LINK_BUSY;
    }
    link->polling = true;
    link->now = now_ms;
    read_received(*link);
    if (!link->closing) {
        check_timer(*link);
        write_due(*link);
    }
    // A handler, or the write function, may have closed the link meanwhile.
    if (link->closing) {
        finish_close(*link);
        return QUORVEL_LINK_BAD_LINK;
    }
    link->polling = false;
    return link->queue_count;
}

void quorvel_link_read_counters(const quorvel_link *link, quorvel_link_counters *counters) {
    if (!in_pool(link) || counters == nullptr) {
        return;
    }
    *counters = link->counters;
    counters->overruns = quorvel_post_load_u32(&link->counters.overruns);
}

void quorvel_link_close(quorvel_link *link) {
    if (!usable(link)) {
        return;
    }
    const quorvel_handler_fn handler = handler_of(*link);
    for (int32_t port = 0; port < QUORVEL_MAX_PORTS; ++port) {
        if (link->remote_of[port] != no_remote) {
            (void)quorvel_port_remove_handler(port, handler);
        }
    }
    if (link->polling) {
        link->closing = true;
        return;
    }
    finish_close(*link);
}

}  // extern "C"

/* SPDX-License-Identifier: MIT */
/**
 * @file quorvel_link.h
 * @brief The serial link: the routers of two processors joined over a byte
 *        stream.
 *
 * A link carries every frame sent on an exported port of this router to
 * the router at the other end of a byte stream (a UART, USB CDC, a pipe, a
 * TCP socket), which sends it on the port and channel the export names:
 * exactly once and in order while both sides run, however the stream drops,
 * corrupts or repeats bytes; never damaged. The wire format (COBS frames,
 * CRC-32C, sessions, go-back-N) is in docs/link.md.
 *
 * The link does no I/O of its own. The program hands it the bytes that
 * arrived (quorvel_link_receive(), from the UART's receive interrupt if it
 * likes) and gives it a function that writes bytes out; quorvel_link_poll(),
 * on the router's thread, delivers what arrived, writes frames and
 * acknowledgements, and sends again what was not acknowledged in time.
 *
 * Links come from a static pool of QUORVEL_MAX_LINKS, each with its own
 * buffers: no heap. The unit (quorvel_link.cpp) is linked only by a program
 * that calls it. Like the router, a link is used from the router's thread,
 * except quorvel_link_receive().
 *
 * Compiles as C11 and as C++ (the declarations have C linkage).
 */
#ifndef QUORVEL_LINK_H
#define QUORVEL_LINK_H

#include <stddef.h>
#include <stdint.h>

#include "quorvel.h"

/* The sizes and the timer, set at compile time: the configuration block of
 * quorvel.h. Define the same values for the library and every unit that
 * includes this header. */
#ifndef QUORVEL_MAX_LINKS
/** Links that can be open at once (the configuration block of quorvel.h). */
#define QUORVEL_MAX_LINKS 2
#endif
#ifndef QUORVEL_LINK_MAX_FRAME
/** The longest frame a link carries, in bytes (the configuration block of quorvel.h). */
#define QUORVEL_LINK_MAX_FRAME 64
#endif
#ifndef QUORVEL_LINK_WINDOW
/** Frames a link holds sent and not yet acknowledged (the configuration block of quorvel.h). */
#define QUORVEL_LINK_WINDOW 4
#endif
#ifndef QUORVEL_LINK_RECEIVE_BYTES
/** Bytes received and not yet polled that a link holds (the configuration block of quorvel.h). */
#define QUORVEL_LINK_RECEIVE_BYTES 128
#endif
#ifndef QUORVEL_LINK_RETRANSMIT_MS
/** The least retransmission timeout, in milliseconds (the configuration block of quorvel.h). */
#define QUORVEL_LINK_RETRANSMIT_MS 50
#endif

/* Results. quorvel_link_poll() returns a count of 0 or more otherwise. */
/** Done. */
#define QUORVEL_LINK_OK 0
/** quorvel_link_open(): all QUORVEL_MAX_LINKS links are open. */
#define QUORVEL_LINK_FULL (-1)
/** quorvel_link_open(): the write function (or the link out-pointer) is null. */
#define QUORVEL_LINK_NULL_FUNCTION (-2)
/** quorvel_link_export(): the local port is not an allocated port of the initialised router, or the remote
 *  port is above 63. */
#define QUORVEL_LINK_BAD_PORT (-3)
/** quorvel_link_export(), quorvel_link_poll(): the link is null, not one quorvel_link_open() gave, or closed. */
#define QUORVEL_LINK_BAD_LINK (-4)
/** quorvel_link_export(): the local port has QUORVEL_MAX_HANDLERS handlers already. */
#define QUORVEL_LINK_PORT_FULL (-5)
/** quorvel_link_poll(): called from a handler that this link's poll is running; nothing done. */
#define QUORVEL_LINK_BUSY (-6)

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Writes encoded bytes out: called by quorvel_link_poll() with the bytes of
 * frames in order. It returns how many of them it took, 0 to len, and must
 * not block; what it did not take is offered again at the next
 * quorvel_link_poll(). Take only what the line sends within a few
 * milliseconds (a UART's holding register and FIFO, not a buffer of
 * seconds): a frame's retransmission timer runs from the moment its last
 * byte was taken.
 *
 * @param context the context given to quorvel_link_open(), unchanged.
 * @param bytes   the bytes to write, never null.
 * @param len     their number, 1 or more.
 * @return the number taken, 0 to len.
 */
typedef size_t (*quorvel_link_write_fn)(void *context, const void *bytes, size_t len);

/** A link: opaque; one of a static pool of QUORVEL_MAX_LINKS. */
typedef struct quorvel_link quorvel_link;

/**
 * A link's counters. Each counts from the link's open (quorvel_link_open()
 * zeroes them) and is never cleared while it is open.
 *
 * Frames this side sent on its exported ports: every one of them is in
 * sent or in dropped. Of those in sent, every one is delivered by the peer
 * exactly once, in order, while both sides run; at a restart of either
 * side, see unconfirmed (docs/link.md, "What a restart costs").
 */
typedef struct quorvel_link_counters {
    /** Frames sent on an exported port that the link took: copied, to be carried to the peer. */
    uint32_t sent;
    /** Frames sent on an exported port that the link did not take: no room (QUORVEL_LINK_WINDOW frames waiting
     *  already), longer than the link carries (QUORVEL_LINK_MAX_FRAME here, or the peer's maximum once known:
     *  then also frames already taken), or null data with a non-zero length. */
    uint32_t dropped;
    /** DATA frames written again: after the timer ran out, or on a NAK. */
    uint32_t retransmitted;
    /** Frames received in order and sent on their port, and the send returned QUORVEL_SEND_OK. */
    uint32_t delivered;
    /** Frames received in order whose send failed (the port free, not bound to the frame's channel, or without a
     *  handler): acknowledged all the same, since sending again cannot help. */
    uint32_t undeliverable;
    /** Frames refused for their framing or checksum (docs/link.md, "Framing"). */
    uint32_t bad_frames;
    /** DATA frames received again after they were delivered: dropped. */
    uint32_t duplicates;
    /** DATA frames received after a gap (frames before them were lost): dropped, and the sender told (NAK). */
    uint32_t out_of_order;
    /** Frames that passed the checksum but belong to an earlier connection (their session numbers): ignored. */
    uint32_t stale;
    /** Times this side started over because the peer restarted (or started over itself). */
    uint32_t restarts;
    /** Frames that had been written and were not acknowledged when this side started over: sent again in the
     *  new connection. Each may repeat a frame the peer's previous run delivered: the most duplicates a restart
     *  can have caused. */
    uint32_t unconfirmed;
    /** Bytes quorvel_link_receive() had no room for (QUORVEL_LINK_RECEIVE_BYTES not yet polled): lost. */
    uint32_t overruns;
} quorvel_link_counters;

/**
 * Open a link: takes a free link of the pool and starts its handshake (the
 * first quorvel_link_poll() writes a HELLO frame). Works whether or not the
 * router is initialised.
 *
 * @param write   writes the link's bytes out; must not be null.
 * @param context passed to write unchanged; may be null.
 * @param link    where the link is stored; must not be null. Written only
 *                on QUORVEL_LINK_OK.
 * @retval QUORVEL_LINK_OK (0) opened; *link holds it.
 * @retval QUORVEL_LINK_NULL_FUNCTION (-2) write or link is null.
 * @retval QUORVEL_LINK_FULL (-1) QUORVEL_MAX_LINKS links are open.
 */
int32_t quorvel_link_open(quorvel_link_write_fn write, void *context, quorvel_link **link);

/**
 * Carry the frames sent on a local port to the peer: every frame a send
 * delivers on local_port from now on (on the channel the port is bound to
 * at that send) is copied by the link and sent by the peer on remote_port,
 * on the same channel. Export ports both ways on one link (sensor frames
 * up, control frames down): each side exports its own.
 *
 * The link catches the frames with a handler of its own, added after the
 * port's handlers (one of its QUORVEL_MAX_HANDLERS slots; one handler per
 * link, however many of its ports the link exports). Exporting a port the
 * link exports already changes its remote port, and moves the link's
 * handler after the port's others. The export lasts until
 * quorvel_link_close(), or until the port loses the handler (by
 * quorvel_port_clear_handlers(), the port's deletion, or quorvel_reset()).
 * A send on an exported port costs the link's handler: a copy of the
 * frame, and a few tests (docs/link.md, "The costs").
 *
 * @param link        an open link.
 * @param local_port  an allocated port of the initialised router.
 * @param remote_port the port the peer sends the frames on, 0 to 63.
 * @retval QUORVEL_LINK_OK (0) exported.
 * @retval QUORVEL_LINK_BAD_LINK (-4) link is null, not a link of the pool,
 *         or closed.
 * @retval QUORVEL_LINK_BAD_PORT (-3) the router is uninitialised,
 *         local_port is outside 0 to 63 or free, or remote_port is above 63.
 * @retval QUORVEL_LINK_PORT_FULL (-5) local_port has QUORVEL_MAX_HANDLERS
 *         handlers, none of them this link's.
 */
int32_t quorvel_link_export(quorvel_link *link, int32_t local_port, uint32_t remote_port);

/**
 * Hand the link the bytes that arrived from the peer, in the order they
 * arrived. Callable from an interrupt handler (the UART's receive
 * interrupt): it only copies the bytes into the link's receive buffer
 * (QUORVEL_LINK_RECEIVE_BYTES) and returns; quorvel_link_poll() decodes and
 * delivers them. Bytes beyond the room left are lost and counted in
 * overruns (the protocol sends their frames again). Call it from one
 * context at a time per link (one producer), which may interrupt
 * quorvel_link_poll().
 *
 * @param link  an open link; a null or closed link takes nothing.
 * @param bytes the bytes; may be null only when len is 0.
 * @param len   their number.
 */
void quorvel_link_receive(quorvel_link *link, const void *bytes, size_t len);

/**
 * Do the link's work, on the router's thread: decode the bytes received,
 * deliver the frames that are next in order (their sends, and the handlers
 * they call, run inside this call), note acknowledgements, send again what
 * the timer or a NAK asks for, and hand the frames and acknowledgements
 * that are due to the write function until it takes less than it is
 * offered. Call it often: at least every few milliseconds while bytes
 * arrive, and within QUORVEL_LINK_RECEIVE_BYTES byte times of the line.
 *
 * @param link   an open link.
 * @param now_ms a millisecond clock of the caller's, counting up and
 *               wrapping at 2^32; only differences are used.
 * @return the number of frames sent on the exported ports and not yet
 *         acknowledged by the peer, 0 to QUORVEL_LINK_WINDOW: a sender that
 *         sends only while it is below QUORVEL_LINK_WINDOW never has a frame
 *         dropped for want of room.
 * @retval QUORVEL_LINK_BAD_LINK (-4) link is null, not a link of the pool,
 *         or closed (by a handler or the write function during this poll
 *         too).
 * @retval QUORVEL_LINK_BUSY (-6) called from a handler that this link's poll
 *         runs; nothing done.
 */
int32_t quorvel_link_poll(quorvel_link *link, uint32_t now_ms);

/**
 * Read a link's counters.
 *
 * @param link     a link quorvel_link_open() gave. Once it is closed, its
 *                 counters stay as they were at the close until an open
 *                 takes the link again.
 * @param counters where to write them; nothing is written when it or link
 *                 is null, or when link is not a link of the pool.
 */
void quorvel_link_read_counters(const quorvel_link *link, quorvel_link_counters *counters);

/**
 * Close a link: its handler is removed from every port it exports, and the
 * link returns to the pool. What it held is dropped: frames not yet
 * acknowledged by the peer are lost, and frames it delivered but whose
 * acknowledgement the peer has not seen will be sent again to the next
 * link the peer meets (docs/link.md, "What a restart costs", says how to
 * close without either). Stop calling quorvel_link_receive() for it first.
 * From a handler that this link's poll runs (or its write function), the
 * link's handlers are removed at once and the rest is done when that poll
 * returns. Ignored for a null link, a link not of the pool, or one already
 * closed.
 *
 * @param link the link.
 */
void quorvel_link_close(quorvel_link *link);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_LINK_H */

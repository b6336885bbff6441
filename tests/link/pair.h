// SPDX-License-Identifier: MIT
// Two links joined by simulated lines (wire.h), one per direction, on a
// simulated clock at 115200 baud: side 0's sensor port is exported to side
// 1's, side 1's control port to side 0's, and each side sends numbered
// frames whose bytes follow from their number, so that the receiving side
// can tell every frame, and every damage, apart. Both links live in this
// process and share its router, as two processors' routers would not; each
// sends only on its own ports, so nothing else is shared.
#ifndef QUORVEL_TEST_LINK_PAIR_H
#define QUORVEL_TEST_LINK_PAIR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvel_link.h"
#include "wire.h"

namespace link_pair {

// The bytes of a side's number-th frame (4 to QUORVEL_LINK_MAX_FRAME, its
// number first), and the number of bytes that are exactly some frame's.
std::vector<std::uint8_t> frame_for(unsigned side, std::uint32_t number, std::size_t length = 0);
std::optional<std::uint32_t> number_of(unsigned side, const std::uint8_t *data, std::size_t len);

struct settings {
    link_wire::faults faults;
    std::array<std::uint32_t, 2> frames{{1000, 1000}};  // frames each side sends
    std::uint32_t poll_every_ms = 1;
    std::uint32_t seed = 1;
    std::size_t fifo_bytes = 16;
    bool paced = true;       // send only while poll's count is below the window; else one frame a poll
    std::size_t length = 0;  // every frame's bytes, 4 or more; 0: from 4 to QUORVEL_LINK_MAX_FRAME by number
};

struct side_state {
    quorvel_link *link = nullptr;
    std::int32_t out_port = -1;  // exported to the other side's in_port
    std::int32_t in_port = -1;
    std::uint32_t next = 0;  // the next number to send
    std::int32_t in_flight = 0;
    bool sending = true;
    bool running = true;                              // polled
    bool receiving = true;                            // arriving bytes handed to the link
    std::vector<std::uint32_t> taken;                 // numbers the link took
    std::vector<std::uint32_t> dropped;               // numbers it dropped
    std::vector<std::uint32_t> received;              // numbers delivered here, from the other side
    std::uint32_t damaged = 0;                        // delivered frames whose bytes are no frame's
    std::vector<quorvel_link_counters> earlier_runs;  // counters of runs before a restart
};

class pair {
public:
    explicit pair(const settings &chosen);
    ~pair();
    pair(const pair &) = delete;
    pair &operator=(const pair &) = delete;

    // Steps until every frame was sent and acknowledged and the lines are
    // quiet, or until limit_ms of simulated time; whether it got there.
    bool run_until_done(std::uint32_t limit_ms);
    void run_for(std::uint32_t ms);
    // Steps until the side has sent at least this many frames.
    void run_until_sent(unsigned side, std::uint32_t count, std::uint32_t limit_ms);

    // The side's program stops at once and starts again: its link closed,
    // opened, exported again; its sender goes on with the next number.
    // Returns the numbers that were in its queue (lost, unless delivered).
    std::vector<std::uint32_t> restart(unsigned index);
    // The same after the steps of docs/link.md that lose and repeat
    // nothing: sending paused until its queue is empty, then the input
    // closed, a last poll, the line drained.
    void restart_in_order(unsigned index, std::uint32_t limit_ms);

    quorvel_link_counters counters(unsigned side) const;
    // All runs of the side together.
    quorvel_link_counters total_counters(unsigned side) const;
    const side_state &side(unsigned index) const {
        return sides_[index];
    }
    const link_wire::line &line_from(unsigned side) const {
        return lines_[side];
    }
    void set_faults(const link_wire::faults &rates);
    std::uint32_t now_ms() const {
        return link_wire::byte_times_to_ms(byte_times_);
    }
    std::string describe() const;

private:
    void open_side(unsigned index);
    void step();
    void poll_side(unsigned index);
    void send_some(unsigned index);
    static void on_frame(void *context, std::uint32_t port, const void *data, std::size_t len);

    settings settings_;
    std::array<link_wire::line, 2> lines_;  // lines_[i] carries side i's bytes
    std::array<side_state, 2> sides_;
    std::array<quorvel_handler_fn, 2> receivers_{};
    std::uint64_t byte_times_ = 0;
    std::uint32_t last_poll_ms_ = 0;
    std::vector<std::uint8_t> arrived_;
};

// Whether `received` is `sent` delivered exactly once and in order (an
// explanation when it is not).
std::optional<std::string> exactly_once(const std::vector<std::uint32_t> &received,
                                        const std::vector<std::uint32_t> &sent);

}  // namespace link_pair

#endif

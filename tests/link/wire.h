// SPDX-License-Identifier: MIT
// A simulated serial line for the link's tests: one direction of a UART at
// its byte rate, with a transmit FIFO that the sender's write function fills
// and a byte handed to the receiver per byte time, through faults (bytes
// dropped, bits flipped, bytes repeated, garbage inserted, the last few
// bytes sent again, bursts lost),
// drawn from a seeded generator so that every run is the same.
#ifndef QUORVEL_TEST_LINK_WIRE_H
#define QUORVEL_TEST_LINK_WIRE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace link_wire {

// The chance of each fault per byte sent, and the lengths of lost bursts.
struct faults {
    double drop = 0;
    double flip = 0;
    double repeat = 0;
    double insert = 0;
    double replay = 0;  // after a byte, up to replay_max of the bytes before it, again
    unsigned replay_max = 0;
    double burst = 0;
    unsigned burst_min = 0;
    unsigned burst_max = 0;
};

struct line_stats {
    std::uint64_t sent = 0;  // bytes the transmitter sent
    std::uint64_t dropped = 0;
    std::uint64_t flipped = 0;
    std::uint64_t repeated = 0;
    std::uint64_t inserted = 0;
    std::uint64_t replayed = 0;    // bytes sent again
    std::uint64_t burst_lost = 0;  // bytes lost in bursts
};

// Every fault at once: each kind at rate, replays at half of it, bursts of
// 10 to 150 bytes at a tenth.
constexpr faults every_fault(double rate) {
    faults f;
    f.drop = rate;
    f.flip = rate;
    f.repeat = rate;
    f.insert = rate;
    f.replay = rate / 2;
    f.replay_max = 24;
    f.burst = rate / 10;
    f.burst_min = 10;
    f.burst_max = 150;
    return f;
}

// The rates for frames of up to QUORVEL_LINK_MAX_FRAME bytes that damage
// them about as often as `rates` damage frames of up to 64 bytes (the
// default): the same tests then run on a build with longer frames.
faults per_frame(faults rates, unsigned max_frame);

// 10 bits a byte at 115200 baud: milliseconds after a number of byte times.
constexpr std::uint32_t byte_times_to_ms(std::uint64_t byte_times) {
    return static_cast<std::uint32_t>(byte_times * 10000 / 115200);
}

class line {
public:
    line(const faults &rates, std::uint32_t seed, std::size_t fifo_bytes);

    // The link's write function: takes what fits in the FIFO.
    static std::size_t write(void *context, const void *bytes, std::size_t len);

    // One byte time: the next byte of the FIFO, if any, leaves through the
    // faults; what arrives at the other end is appended to arrived.
    void tick(std::vector<std::uint8_t> &arrived);

    bool idle() const {
        return fifo_.empty();
    }
    void set_faults(const faults &rates) {
        rates_ = rates;
    }
    const line_stats &stats() const {
        return stats_;
    }

private:
    bool happens(double chance);
    faults rates_;
    std::mt19937 random_;
    std::size_t capacity_;
    std::deque<std::uint8_t> fifo_;
    std::deque<std::uint8_t> history_;  // the last bytes that arrived, for replays
    unsigned burst_left_ = 0;
    line_stats stats_;
};

}  // namespace link_wire

#endif

// SPDX-License-Identifier: MIT
#include "pair.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "quorvel.h"
#include "quorvel_bind.h"

namespace link_pair {

namespace {

// Runs two links against each other over two simulated serial lines in simulated time, and records
// what each side sent, lost and received. A step moves one byte time on both lines, feeds what
// arrived to the opposite link, and at the polling interval lets each side send numbered frames
// and poll. The frame contents follow from side, number and length, so a receiver can check a
// frame without a copy of what was sent. The ports outlive the links, so a side can be closed and
// reopened while numbering goes on.
constexpr std::size_t number_bytes = 4;

// Unsigned arithmetic wraps by intent. Odd multipliers and the xor shift can be undone, so for one
// side two different numbers never mix to the same value.
std::uint32_t mix(unsigned side, std::uint32_t number) {
    std::uint32_t value = number * 2654435761U + side * 40503U + 12345U;
    value ^= value >> 15U;
    return value * 2246822519U;
}

}  // namespace

// Length 0 means a length picked from the number, from number_bytes up to and including
// QUORVEL_LINK_MAX_FRAME: with a maximum of 64, the remainder is 0 to 60 and the length 4 to 64.
// Any other length must be at least number_bytes, as the number is written first.
std::vector<std::uint8_t> frame_for(unsigned side, std::uint32_t number, std::size_t length) {
    if (length == 0) {
        length = number_bytes + mix(side, number) % (QUORVEL_LINK_MAX_FRAME - number_bytes + 1);
    }
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < number_bytes; ++i) {
        // Lowest byte first, the order number_of reads: 0x0102 becomes 02 01 00 00.
        bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
    }
    // Bytes that follow from the number and the length too, so that a frame
    // cut short is not another frame; zeros among them, so that COBS has
    // work to do.
    const auto salt = static_cast<std::uint32_t>(length) * 977U;
    for (std::size_t i = number_bytes; i < length; ++i) {
        // The offset on side keeps the body's values apart from the one that picks the length.
        const std::uint32_t value = mix(side + 7, number + salt + static_cast<std::uint32_t>(i));
        bytes[i] = static_cast<std::uint8_t>(value % 5 == 0 ? 0 : value >> 8U);
    }
    return bytes;
}

// Trusts the number in the first four bytes only after building the whole frame again for that
// side, number and length and comparing every byte. The length is never 0 here, so frame_for uses
// it as given.
std::optional<std::uint32_t> number_of(unsigned side, const std::uint8_t *data, std::size_t len) {
    if (data == nullptr || len < number_bytes) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < number_bytes; ++i) {
        number |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    }
    const auto expected = frame_for(side, number, len);
    if (expected.size() != len || std::memcmp(expected.data(), data, len) != 0) {
        return std::nullopt;
    }
    return number;
}

// Each line gets its own seed, so that the two directions don't suffer the same faults: seed 1
// gives 1 and 7920.
pair::pair(const settings &chosen)
    : settings_(chosen),
      lines_{{link_wire::line(chosen.faults, chosen.seed, chosen.fifo_bytes),
              link_wire::line(chosen.faults, chosen.seed * 7919U + 1U, chosen.fifo_bytes)}} {
    quorvel_reset();
    quorvel_init();
    const std::array<std::int32_t, 2> channels{{QUORVEL_CHANNEL_SENSOR, QUORVEL_CHANNEL_CONTROL}};
    for (unsigned index = 0; index < 2; ++index) {
        side_state &side = sides_[index];
        side.out_port = quorvel_port_create();
        quorvel_port_set_type(side.out_port, channels[index]);
        side.in_port = quorvel_port_create();
        // Frames come in on the channel the other side's port sends on.
        quorvel_port_set_type(side.in_port, channels[1 - index]);
        // The binding keeps the address of this side, and open_side hands the link the address of
        // its line, so the pair must stay where it was built.
        if (quorvel_bind(&pair::on_frame, &side, &receivers_[index]) != QUORVEL_BIND_OK ||
            quorvel_port_add_handler(side.in_port, receivers_[index]) != QUORVEL_ADD_OK) {
            throw std::runtime_error("cannot set up the receiving ports");
        }
    }
    // A second loop, because each export names the other side's in_port, which must exist by then.
    for (unsigned index = 0; index < 2; ++index) {
        open_side(index);
    }
}

// The lines are members and outlive this body, so the links' write context stays valid until they
// are closed.
pair::~pair() {
    for (unsigned index = 0; index < 2; ++index) {
        quorvel_link_close(sides_[index].link);
        quorvel_unbind(receivers_[index]);
    }
    quorvel_reset();
}

void pair::open_side(unsigned index) {
    side_state &side = sides_[index];
    if (quorvel_link_open(&link_wire::line::write, &lines_[index], &side.link) != QUORVEL_LINK_OK ||
        quorvel_link_export(side.link, side.out_port, static_cast<std::uint32_t>(sides_[1 - index].in_port)) !=
            QUORVEL_LINK_OK) {
        throw std::runtime_error("cannot open and export a link");
    }
    // A new link holds no frames; next, taken and received carry on from the run before.
    side.in_flight = 0;
}

void pair::on_frame(void *context, std::uint32_t /*port*/, const void *data, std::size_t len) {
    auto &side = *static_cast<side_state *>(context);
    // The other side made the frame; which one this is follows from the
    // channel of the port (side 1 receives side 0's sensor frames).
    const unsigned sender = quorvel_port_get_type(side.in_port) == QUORVEL_CHANNEL_SENSOR ? 0 : 1;
    const auto number = number_of(sender, static_cast<const std::uint8_t *>(data), len);
    if (number) {
        side.received.push_back(*number);
    } else {
        ++side.damaged;
    }
}

void pair::send_some(unsigned index) {
    side_state &side = sides_[index];
    // Unpaced: one frame a poll, whatever the link holds.
    std::uint32_t budget = settings_.paced ? QUORVEL_LINK_WINDOW : 1;
    // The budget also ends a paced loop in which the link drops frames, since a drop doesn't raise
    // in_flight.
    while (side.sending && side.next < settings_.frames[index] && budget > 0 &&
           (!settings_.paced || side.in_flight < QUORVEL_LINK_WINDOW)) {
        --budget;
        // Whether the link took the frame shows only in its dropped counter, so it is read just
        // before and just after this one send.
        quorvel_link_counters before{};
        quorvel_link_read_counters(side.link, &before);
        const auto bytes = frame_for(index, side.next, settings_.length);
        quorvel_send_fn send = quorvel_channel_send(quorvel_port_get_type(side.out_port));
        (void)send(static_cast<std::uint32_t>(side.out_port), bytes.data(), bytes.size());
        quorvel_link_counters after{};
        quorvel_link_read_counters(side.link, &after);
        // A dropped number is used up and not sent again, so deliveries are to be compared with
        // taken, not with all numbers.
        if (after.dropped != before.dropped) {
            side.dropped.push_back(side.next);
        } else {
            side.taken.push_back(side.next);
            ++side.in_flight;
        }
        ++side.next;
    }
}

void pair::poll_side(unsigned index) {
    side_state &side = sides_[index];
    send_some(index);
    const std::int32_t result = quorvel_link_poll(side.link, now_ms());
    if (result < 0) {
        throw std::runtime_error("quorvel_link_poll returned " + std::to_string(result));
    }
    // The link's own count of unacknowledged frames replaces the estimate send_some kept.
    side.in_flight = result;
}

// Bytes are delivered before the polls, so an acknowledgement arriving in this step can already
// make room for new frames. Bytes for a side that isn't receiving are lost.
void pair::step() {
    for (unsigned index = 0; index < 2; ++index) {
        arrived_.clear();
        lines_[index].tick(arrived_);
        side_state &receiver = sides_[1 - index];
        if (!arrived_.empty() && receiver.receiving) {
            quorvel_link_receive(receiver.link, arrived_.data(), arrived_.size());
        }
    }
    ++byte_times_;
    const std::uint32_t now = now_ms();
    // The unsigned difference stays right when the clock wraps.
    if (now - last_poll_ms_ >= settings_.poll_every_ms) {
        last_poll_ms_ = now;
        for (unsigned index = 0; index < 2; ++index) {
            if (sides_[index].running) {
                poll_side(index);
            }
        }
    }
}

// False means the limit passed first. The closing run after success comes on top of the limit.
bool pair::run_until_done(std::uint32_t limit_ms) {
    const std::uint32_t end = now_ms() + limit_ms;
    while (now_ms() < end) {
        step();
        bool done = true;
        for (unsigned index = 0; index < 2; ++index) {
            const side_state &side = sides_[index];
            // An empty queue alone isn't enough: it can run empty between two polls' sends with
            // frames still to come.
            done = done && side.next == settings_.frames[index] && side.in_flight == 0 && lines_[index].idle();
        }
        if (done) {
            // One more round trip's time, so that the last acknowledgements land.
            run_for(100);
            return true;
        }
    }
    return false;
}

void pair::run_for(std::uint32_t ms) {
    const std::uint32_t end = now_ms() + ms;
    while (now_ms() < end) {
        step();
    }
}

// Counts dropped frames too, and may overshoot, as one paced poll can send several. Reaching the
// limit is not reported, so callers check for themselves.
void pair::run_until_sent(unsigned side, std::uint32_t count, std::uint32_t limit_ms) {
    const std::uint32_t end = now_ms() + limit_ms;
    while (sides_[side].next < count && now_ms() < end) {
        step();
    }
}

// Stops the link abruptly and returns the numbers it still held. Some of them may have been
// delivered with the acknowledgement still on its way.
std::vector<std::uint32_t> pair::restart(unsigned index) {
    side_state &side = sides_[index];
    const std::int32_t queued = quorvel_link_poll(side.link, now_ms());
    std::vector<std::uint32_t> in_queue;
    if (queued > 0) {
        // The link frees frames in order, so those left are the last ones taken: with 0 to 9 taken
        // and 3 queued, 7, 8 and 9.
        in_queue.assign(side.taken.end() - queued, side.taken.end());
    }
    // Read before the close, since the counters go with the link.
    side.earlier_runs.push_back(counters(index));
    quorvel_link_close(side.link);
    open_side(index);
    return in_queue;
}

// Lets the queue empty before closing, while the other side keeps running. Both waits share one
// deadline, and the restart goes ahead when it passes.
void pair::restart_in_order(unsigned index, std::uint32_t limit_ms) {
    side_state &side = sides_[index];
    const std::uint32_t end = now_ms() + limit_ms;
    side.sending = false;
    while (side.in_flight > 0 && now_ms() < end) {
        step();
    }
    // With the side cut off from step, the poll below is the last to write to its line, which can
    // then run idle and bring the final bytes to the peer.
    side.receiving = false;
    side.running = false;
    (void)quorvel_link_poll(side.link, now_ms());
    while (!lines_[index].idle() && now_ms() < end) {
        step();
    }
    side.earlier_runs.push_back(counters(index));
    quorvel_link_close(side.link);
    open_side(index);
    side.receiving = true;
    side.running = true;
    side.sending = true;
}

quorvel_link_counters pair::counters(unsigned side) const {
    quorvel_link_counters values{};
    quorvel_link_read_counters(sides_[side].link, &values);
    return values;
}

// Adds the closed links' counters to the live one's. Fields are summed by name, so a new counter
// needs a line here.
quorvel_link_counters pair::total_counters(unsigned side) const {
    quorvel_link_counters sum = counters(side);
    for (const quorvel_link_counters &run : sides_[side].earlier_runs) {
        sum.sent += run.sent;
        sum.dropped += run.dropped;
        sum.retransmitted += run.retransmitted;
        sum.delivered += run.delivered;
        sum.undeliverable += run.undeliverable;
        sum.bad_frames += run.bad_frames;
        sum.duplicates += run.duplicates;
        sum.out_of_order += run.out_of_order;
        sum.stale += run.stale;
        sum.restarts += run.restarts;
        sum.unconfirmed += run.unconfirmed;
        sum.overruns += run.overruns;
    }
    return sum;
}

// Applies to both directions from now on; settings_ keeps the rates the pair was built with.
void pair::set_faults(const link_wire::faults &rates) {
    for (auto &line : lines_) {
        line.set_faults(rates);
    }
}

std::string pair::describe() const {
    std::ostringstream out;
    out << "at " << now_ms() << " ms";
    for (unsigned index = 0; index < 2; ++index) {
        const quorvel_link_counters c = total_counters(index);
        // The line this side writes to, so its losses are of frames and acknowledgements going to
        // the other side.
        const link_wire::line_stats &line = lines_[index].stats();
        out << "\n  side " << index << ": sent " << c.sent << ", dropped " << c.dropped << ", retransmitted "
            << c.retransmitted << ", delivered " << c.delivered << ", undeliverable " << c.undeliverable << ", bad "
            << c.bad_frames << ", duplicates " << c.duplicates << ", out of order " << c.out_of_order << ", stale "
            << c.stale << ", restarts " << c.restarts << ", unconfirmed " << c.unconfirmed << ", overruns "
            << c.overruns << "; next " << sides_[index].next << ", in flight " << sides_[index].in_flight
            << ", received " << sides_[index].received.size() << ", damaged " << sides_[index].damaged
            << "\n    its line: " << line.sent << " bytes, " << line.dropped << " dropped, " << line.flipped
            << " flipped, " << line.repeated << " repeated, " << line.inserted << " inserted, " << line.replayed
            << " replayed, " << line.burst_lost << " lost in bursts";
    }
    return out.str();
}

// Nothing means a match. Otherwise the first difference is told: 0, 1, 1, 2 against 0, 1, 2 gives
// frame 2 as number 1, expected 2.
std::optional<std::string> exactly_once(const std::vector<std::uint32_t> &received,
                                        const std::vector<std::uint32_t> &sent) {
    for (std::size_t i = 0; i < received.size() && i < sent.size(); ++i) {
        if (received[i] != sent[i]) {
            std::ostringstream out;
            out << "frame " << i << " delivered is number " << received[i] << ", expected " << sent[i];
            return out.str();
        }
    }
    // Reached with equal beginnings, so only frames missing or added at the end are left to find.
    if (received.size() != sent.size()) {
        std::ostringstream out;
        out << received.size() << " frames delivered of " << sent.size() << " sent";
        return out.str();
    }
    return std::nullopt;
}

}  // namespace link_pair

// SPDX-License-Identifier: MIT
#include "wire.h"

namespace link_wire {

// With max_frame 256 the scale is 0.25, so a rate of 0.01 becomes 0.0025. Burst lengths and
// replay_max stay as they are.
faults per_frame(faults rates, unsigned max_frame) {
    const double scale = 64.0 / max_frame;
    for (double *rate : {&rates.drop, &rates.flip, &rates.repeat, &rates.insert, &rates.replay, &rates.burst}) {
        *rate *= scale;
    }
    return rates;
}

line::line(const faults &rates, std::uint32_t seed, std::size_t fifo_bytes)
    : rates_(rates), random_(seed), capacity_(fifo_bytes) {}

// Returns less than len, down to 0, when the FIFO fills; the rest is left to the caller.
std::size_t line::write(void *context, const void *bytes, std::size_t len) {
    auto &self = *static_cast<line *>(context);
    const auto *from = static_cast<const std::uint8_t *>(bytes);
    std::size_t taken = 0;
    while (taken < len && self.fifo_.size() < self.capacity_) {
        self.fifo_.push_back(from[taken++]);
    }
    return taken;
}

// A chance of 0 draws nothing, so a disabled fault does not shift the random sequence of the
// others.
bool line::happens(double chance) {
    return chance > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < chance;
}

void line::tick(std::vector<std::uint8_t> &arrived) {
    if (fifo_.empty()) {
        return;
    }
    std::uint8_t byte = fifo_.front();
    fifo_.pop_front();
    ++stats_.sent;
    // The current byte is the burst's first loss: a length of 10 takes this byte and the next
    // nine.
    if (burst_left_ == 0 && happens(rates_.burst)) {
        burst_left_ = std::uniform_int_distribution<unsigned>(rates_.burst_min, rates_.burst_max)(random_);
    }
    if (burst_left_ > 0) {
        --burst_left_;
        ++stats_.burst_lost;
        return;
    }
    if (happens(rates_.drop)) {
        ++stats_.dropped;
        return;
    }
    if (happens(rates_.insert)) {
        ++stats_.inserted;
        arrived.push_back(static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, 255)(random_)));
    }
    // Flipped before it is stored, so a repeat or a later replay carries the same damage.
    if (happens(rates_.flip)) {
        ++stats_.flipped;
        byte ^= static_cast<std::uint8_t>(1U << std::uniform_int_distribution<unsigned>(0, 7)(random_));
    }
    arrived.push_back(byte);
    if (happens(rates_.repeat)) {
        ++stats_.repeated;
        arrived.push_back(byte);
    }
    history_.push_back(byte);
    // With replay_max 0 this empties the history again, hence the check below: a draw from 1 to 0
    // would be invalid.
    if (history_.size() > rates_.replay_max) {
        history_.pop_front();
    }
    if (!history_.empty() && happens(rates_.replay)) {
        // Counted back from the newest byte, so the one that just arrived is always included.
        // Replayed bytes do not enter the history again.
        const auto count = std::uniform_int_distribution<std::size_t>(1, history_.size())(random_);
        stats_.replayed += count;
        arrived.insert(arrived.end(), history_.end() - static_cast<std::ptrdiff_t>(count), history_.end());
    }
}

}  // namespace link_wire

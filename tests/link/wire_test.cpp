// SPDX-License-Identifier: MIT
// Two links over simulated 115200-baud lines that drop, flip, repeat and
// insert bytes, send the last few again and lose bursts: in each scenario
// both sides send numbered frames at once, and each must receive the
// other's exactly once, in order and unchanged, with the counters saying
// what the line did.
#include <gtest/gtest.h>

#include <string>

#include "pair.h"

namespace {

using link_pair::exactly_once;

struct scenario {
    const char *name;
    link_wire::faults faults;
    std::uint32_t poll_every_ms;
    std::array<std::uint32_t, 2> frames;
    // Which counters the faults must have moved, at either side.
    bool expect_bad_frames;
    bool expect_retransmissions;
};

constexpr link_wire::faults drops(double rate) {
    link_wire::faults f;
    f.drop = rate;
    return f;
}
constexpr link_wire::faults flips(double rate) {
    link_wire::faults f;
    f.flip = rate;
    return f;
}
constexpr link_wire::faults repeats(double rate) {
    link_wire::faults f;
    f.repeat = rate;
    return f;
}
constexpr link_wire::faults garbage(double rate) {
    link_wire::faults f;
    f.insert = rate;
    return f;
}
constexpr link_wire::faults replays(double rate, unsigned longest) {
    link_wire::faults f;
    f.replay = rate;
    f.replay_max = longest;
    return f;
}
// Bursts of 20 to 300 bytes.
constexpr link_wire::faults bursts(double rate) {
    link_wire::faults f;
    f.burst = rate;
    f.burst_min = 20;
    f.burst_max = 300;
    return f;
}

constexpr scenario scenarios[] = {
    {"Clean", {}, 1, {{1500, 1500}}, false, false},
    {"Drops", drops(0.01), 1, {{1500, 1500}}, true, true},
    {"Flips", flips(0.01), 1, {{1500, 1500}}, true, true},
    {"Repeats", repeats(0.01), 1, {{1500, 1500}}, true, true},
    {"Garbage", garbage(0.01), 1, {{1500, 1500}}, true, true},
    {"Replays", replays(0.01, 24), 1, {{1500, 1500}}, true, true},
    {"Bursts", bursts(0.002), 1, {{1500, 1500}}, true, true},
    {"Everything", link_wire::every_fault(0.002), 1, {{1500, 1500}}, true, true},
    {"Heavy", link_wire::every_fault(0.005), 1, {{300, 300}}, true, true},
    {"SlowPolls", link_wire::every_fault(0.002), 9, {{800, 800}}, true, true},
    {"OneWay", link_wire::every_fault(0.002), 1, {{1500, 0}}, true, true},
};

class Wire : public ::testing::TestWithParam<scenario> {};

TEST_P(Wire, EveryFrameOnceInOrderUnchanged) {
    const scenario &chosen = GetParam();
    link_pair::settings settings;
    settings.faults = link_wire::per_frame(chosen.faults, QUORVEL_LINK_MAX_FRAME);
    settings.frames = chosen.frames;
    settings.poll_every_ms = chosen.poll_every_ms;
    link_pair::pair pair(settings);
    ASSERT_TRUE(pair.run_until_done(10 * 60 * 1000)) << pair.describe();

    quorvel_link_counters total{};
    for (unsigned side = 0; side < 2; ++side) {
        const unsigned peer = 1 - side;
        SCOPED_TRACE("frames from side " + std::to_string(side) + "\n" + pair.describe());
        const auto &sender = pair.side(side);
        const auto &receiver = pair.side(peer);
        EXPECT_EQ(sender.dropped.size(), 0U);
        EXPECT_EQ(sender.taken.size(), chosen.frames[side]);
        EXPECT_EQ(exactly_once(receiver.received, sender.taken), std::nullopt);
        EXPECT_EQ(receiver.damaged, 0U);
        const quorvel_link_counters out = pair.counters(side);
        const quorvel_link_counters in = pair.counters(peer);
        EXPECT_EQ(out.sent, chosen.frames[side]);
        EXPECT_EQ(out.dropped, 0U);
        EXPECT_EQ(in.delivered, chosen.frames[side]);
        EXPECT_EQ(in.undeliverable, 0U);
        EXPECT_EQ(out.restarts, 0U);
        total.bad_frames += out.bad_frames;
        total.retransmitted += out.retransmitted;
        total.duplicates += out.duplicates;
        total.stale += out.stale;
    }
    // The faults happened, and were seen for what they are.
    EXPECT_EQ(total.bad_frames > 0, chosen.expect_bad_frames) << pair.describe();
    EXPECT_EQ(total.retransmitted > 0, chosen.expect_retransmissions) << pair.describe();
    if (!chosen.expect_bad_frames) {
        EXPECT_EQ(total.duplicates + total.stale, 0U) << pair.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Wire, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<scenario> &info) { return std::string(info.param.name); });

// Without pacing a sender outruns the window: what the link could not take
// is counted in dropped, and everything it took still arrives once, in
// order.
TEST(WireUnpaced, WhatIsNotTakenIsDroppedAndCountedTheRestArrives) {
    link_pair::settings settings;
    settings.faults = link_wire::per_frame(link_wire::every_fault(0.002), QUORVEL_LINK_MAX_FRAME);
    settings.paced = false;
    settings.frames = {{800, 800}};
    link_pair::pair pair(settings);
    ASSERT_TRUE(pair.run_until_done(10 * 60 * 1000)) << pair.describe();
    for (unsigned side = 0; side < 2; ++side) {
        SCOPED_TRACE(pair.describe());
        const auto &sender = pair.side(side);
        EXPECT_GT(sender.dropped.size(), 0U);
        EXPECT_EQ(sender.taken.size() + sender.dropped.size(), settings.frames[side]);
        EXPECT_EQ(pair.counters(side).dropped, sender.dropped.size());
        EXPECT_EQ(pair.counters(side).sent, sender.taken.size());
        EXPECT_EQ(exactly_once(pair.side(1 - side).received, sender.taken), std::nullopt);
    }
}

}  // namespace

// SPDX-License-Identifier: MIT
// Restarts of either side while both send (docs/link.md, "What a restart
// costs"): the side that keeps running notices, starts over and sends its
// waiting frames again, so that none of its frames is lost and at most
// `unconfirmed` of them repeat; the side that restarted loses at most the
// frames it held unacknowledged. Done in order (docs/link.md), a restart
// loses and repeats nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "pair.h"

namespace {

struct restart_case {
    const char *name;
    unsigned restarting;  // the side that restarts
    bool in_order;
    double fault_rate;  // of every fault kind, as in the wire tests
    unsigned restarts;  // how many times, evenly through the run
};

// Every fault of the wire tests but replays: a replayed HELLO is a restart
// of its own (docs/link.md, "Sessions and the handshake"), which would blur
// the count of restarts this test makes.
link_wire::faults faults_at(double rate) {
    link_wire::faults f = link_wire::every_fault(rate);
    f.replay = 0;
    return f;
}

const restart_case cases[] = {
    {"SensorSideAbruptly", 0, false, 0, 3},
    {"ControlSideAbruptly", 1, false, 0, 3},
    {"SensorSideAbruptlyOnAFaultyLine", 0, false, 0.002, 3},
    {"ControlSideAbruptlyOnAFaultyLine", 1, false, 0.002, 3},
    {"SensorSideInOrder", 0, true, 0, 3},
    {"ControlSideInOrder", 1, true, 0, 3},
};

// What the survivor sent arrives whole: every frame at least once, in order
// within each run of the receiver, and repeats only where the receiver
// restarted, at most `unconfirmed` of them in all.
void expect_nothing_lost(const std::vector<std::uint32_t> &received, const std::vector<std::uint32_t> &sent,
                         std::uint32_t repeats_allowed) {
    std::set<std::uint32_t> seen(received.begin(), received.end());
    EXPECT_EQ(seen, std::set<std::uint32_t>(sent.begin(), sent.end()));
    std::uint32_t repeats = 0;
    for (std::size_t i = 1; i < received.size(); ++i) {
        if (received[i] <= received[i - 1]) {
            // A step back: the frames from there on are repeats, up to where
            // the earlier run had got.
            repeats += received[i - 1] - received[i] + 1;
        } else {
            EXPECT_EQ(received[i], received[i - 1] + 1) << "a gap after " << received[i - 1];
        }
    }
    EXPECT_EQ(received.size() - seen.size(), repeats);
    EXPECT_LE(repeats, repeats_allowed);
}

class Restart : public ::testing::TestWithParam<restart_case> {};

TEST_P(Restart, CostsWhatTheDocumentSays) {
    const restart_case &chosen = GetParam();
    link_pair::settings settings;
    settings.faults = link_wire::per_frame(faults_at(chosen.fault_rate), QUORVEL_LINK_MAX_FRAME);
    settings.frames = {{1200, 1200}};
    link_pair::pair pair(settings);
    const unsigned restarting = chosen.restarting;
    const unsigned survivor = 1 - restarting;
    std::vector<std::uint32_t> maybe_lost;
    for (unsigned round = 1; round <= chosen.restarts; ++round) {
        pair.run_until_sent(restarting, settings.frames[restarting] * round / (chosen.restarts + 1), 600000);
        if (chosen.in_order) {
            pair.restart_in_order(restarting, 60000);
        } else {
            const auto in_queue = pair.restart(restarting);
            maybe_lost.insert(maybe_lost.end(), in_queue.begin(), in_queue.end());
        }
    }
    ASSERT_TRUE(pair.run_until_done(600000)) << pair.describe();
    SCOPED_TRACE(pair.describe());

    const auto &kept = pair.side(survivor);
    const auto &restarted = pair.side(restarting);
    const quorvel_link_counters survivor_counters = pair.counters(survivor);
    // The survivor noticed each restart, and says how many frames it may
    // have repeated.
    EXPECT_EQ(survivor_counters.restarts, chosen.restarts);
    if (chosen.in_order) {
        EXPECT_EQ(link_pair::exactly_once(restarted.received, kept.taken), std::nullopt);
        EXPECT_EQ(link_pair::exactly_once(kept.received, restarted.taken), std::nullopt);
        return;
    }
    expect_nothing_lost(restarted.received, kept.taken, survivor_counters.unconfirmed);
    // The restarted side's frames: in order, once, and only what its queues
    // held at the restarts missing.
    std::vector<std::uint32_t> expected;
    std::copy_if(restarted.taken.begin(), restarted.taken.end(), std::back_inserter(expected), [&](std::uint32_t n) {
        return std::find(kept.received.begin(), kept.received.end(), n) != kept.received.end() ||
               std::find(maybe_lost.begin(), maybe_lost.end(), n) == maybe_lost.end();
    });
    EXPECT_EQ(link_pair::exactly_once(kept.received, expected), std::nullopt);
    EXPECT_LE(restarted.taken.size() - kept.received.size(), chosen.restarts * QUORVEL_LINK_WINDOW);
}

INSTANTIATE_TEST_SUITE_P(Sides, Restart, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<restart_case> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

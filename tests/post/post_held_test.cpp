// SPDX-License-Identifier: MIT
// A producer held between its read of the head and its read of the tail
// while the consumer passes it, made exact through the test hook of
// held_port.h: the hook, on chosen loads of a post, posts and dispatches
// frames of another producer, so that the tail moves past the head the held
// post read. The post must read the head again and take its frame, whole, after
// the others; a post that trusted its old head would see the room as used
// (or reserve with it) and refuse the frame, or lose or tear a frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "held_port.h"
#include "quorvel.h"
#include "quorvel_post.h"

extern "C" {
void (*quorvel_test_after_load)(const uint32_t *at, uint32_t value) = nullptr;
}

namespace {

std::vector<std::string> delivered;
void record(uint32_t /*port*/, const void *data, size_t len) {
    delivered.emplace_back(static_cast<const char *>(data), len);
}

uint32_t port;
unsigned holds;  // bit n: the consumer passes the held post after its load n + 1
int loads_seen;
int frames_passing;  // frames of the other producer, dispatched each time
int passes;

// The interrupt: a producer and the consumer, at one place of the held post.
void pass_the_held_post(const uint32_t * /*at*/, uint32_t /*value*/) {
    if (((holds >> loads_seen++) & 1U) == 0) {
        return;
    }
    void (*const hook)(const uint32_t *, uint32_t) = quorvel_test_after_load;
    quorvel_test_after_load = nullptr;  // the others' posts run unheld
    for (int i = 0; i < frames_passing; ++i) {
        const std::string bytes = "other " + std::to_string(passes) + "." + std::to_string(i);
        ASSERT_EQ(quorvel_post_sensor(port, bytes.data(), bytes.size()), QUORVEL_POST_OK);
        ASSERT_EQ(quorvel_dispatch(UINT32_MAX), 1);
    }
    ++passes;
    quorvel_test_after_load = hook;
}

struct held_case {
    const char *name;
    unsigned holds;  // after which of its loads the held post is passed (bit n: load n + 1)
    size_t len;      // the held frame's bytes
    int passing;     // frames each pass
};

class HeldProducer : public ::testing::TestWithParam<held_case> {};

TEST_P(HeldProducer, ReadsTheHeadAgainAndTakesItsFrameWhole) {
    const held_case &c = GetParam();
    quorvel_init();
    port = static_cast<uint32_t>(quorvel_port_create());
    quorvel_port_set_type(static_cast<int32_t>(port), QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(static_cast<int32_t>(port), record);
    delivered.clear();
    quorvel_post_counters before{};
    quorvel_post_read_counters(&before);

    holds = c.holds;
    loads_seen = 0;
    frames_passing = c.passing;
    passes = 0;
    quorvel_test_after_load = pass_the_held_post;
    const std::string held(c.len, 'h');
    EXPECT_EQ(quorvel_post_sensor(port, held.data(), held.size()), QUORVEL_POST_OK);
    quorvel_test_after_load = nullptr;
    const int expected_passes = __builtin_popcount(c.holds);
    EXPECT_EQ(passes, expected_passes) << "the post made fewer loads than the case holds it for";
    EXPECT_EQ(quorvel_dispatch(UINT32_MAX), 1);
    ASSERT_EQ(delivered.size(), static_cast<size_t>(c.passing * expected_passes) + 1);
    EXPECT_EQ(delivered.back(), held);
    quorvel_post_counters after{};
    quorvel_post_read_counters(&after);
    EXPECT_EQ(after.posted - before.posted, static_cast<uint32_t>(c.passing * expected_passes) + 1);
    EXPECT_EQ(after.refused_full - before.refused_full, 0U);
    quorvel_reset();
}

// The first load of a post is its head: passed there, its tail is newer
// than its head, the common path finds the room looking short and hands
// over to the path by every rule, whose first load (the post's third) is
// the head again; passed there too, that path meets the same once more.
// One frame moves the tail past the head read; a lap's worth makes the
// stale head's room look full.
INSTANTIATE_TEST_SUITE_P(Cases, HeldProducer,
                         ::testing::Values(held_case{"CommonPathOneFrame", 0x1, 16, 1},
                                           held_case{"CommonPathALap", 0x1, 16, 25},
                                           held_case{"EveryRulePathOneFrame", 0x5, 16, 1},
                                           held_case{"EveryRulePathALap", 0x5, 16, 25},
                                           held_case{"EveryRulePathLargestFrames", 0x5, QUORVEL_POST_MAX_FRAME, 7}),
                         [](const ::testing::TestParamInfo<held_case> &info) { return std::string(info.param.name); });

}  // namespace

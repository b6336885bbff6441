// SPDX-License-Identifier: MIT
// The bridge when memory runs out: the program's operator new fails on
// demand, and each C entry point and callback turns the failure into its
// documented result instead of letting it escape into C code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "quorvel.h"
#include "quorvel_mqtt.h"
#include "support.h"

namespace {

// While set, every allocation of the program fails.
bool allocations_fail = false;

}  // namespace

// The replaced operator new takes its memory from malloc, so the replaced
// delete gives it back with free; GCC, inlining a delete of gtest's, sees
// free on the result of new and warns of a mismatch that is not one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(std::size_t size) {
    if (allocations_fail) {
        throw std::bad_alloc();
    }
    if (void *memory = std::malloc(size > 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void *memory) noexcept {
    std::free(memory);
}

void operator delete(void *memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}

namespace {

// Allocations succeed again for the log line's own copy.
void keep_line(void *context, const char *line) {
    allocations_fail = false;
    static_cast<std::vector<std::string> *>(context)->emplace_back(line);
}

class OutOfMemory : public testing::Test {
protected:
    void SetUp() override {
        quorvel_reset();
        quorvel_init();
        port = quorvel_port_create();
        quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
        quorvel_mqtt_config_init(&config);
        config.host = "127.0.0.1";
        config.port = bridge_test::free_loopback_port();  // nothing listens: frames wait in the queue
        config.prefix = "memory";
        config.node = "self";
        config.log = keep_line;
        config.log_context = &log;
        ASSERT_EQ(quorvel_mqtt_create(&config, &bridge), QUORVEL_MQTT_OK);
        log.clear();
    }
    void TearDown() override {
        allocations_fail = false;
        quorvel_mqtt_destroy(bridge);
        quorvel_reset();
    }
    quorvel_mqtt_counters counters() const {
        quorvel_mqtt_counters result{};
        quorvel_mqtt_get_counters(bridge, &result);
        return result;
    }
    quorvel_mqtt_config config{};
    quorvel_mqtt *bridge = nullptr;
    int32_t port = -1;
    std::vector<std::string> log;
};

// The frame cannot be copied into the queue: the send still succeeds (the
// bridge is one handler among others), and the frame is counted as
// dropped, said in one line, and not queued.
TEST_F(OutOfMemory, WhileQueueingAFrameDropsItAndSaysSo) {
    ASSERT_EQ(quorvel_mqtt_publish_port(bridge, port), QUORVEL_MQTT_OK);
    allocations_fail = true;
    const int32_t sent = quorvel_send_sensor(static_cast<uint32_t>(port), "frame", 5);
    allocations_fail = false;
    EXPECT_EQ(sent, QUORVEL_SEND_OK);
    const quorvel_mqtt_counters now = counters();
    EXPECT_EQ(now.dropped, 1U);
    EXPECT_EQ(now.queued, 0U);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0], "quorvel_mqtt: dropped frame on port " + std::to_string(port) + ": out of memory");
    // The next frame, with memory back, is queued as usual.
    EXPECT_EQ(quorvel_send_sensor(static_cast<uint32_t>(port), "frame", 5), QUORVEL_SEND_OK);
    EXPECT_EQ(counters().queued, 1U);
}

// Publishing a port when memory runs out: NO_MEMORY, and nothing half-done,
// neither the bridge's handler left on the port nor the port listed: with
// memory back the same port is published at once, and a frame on it is
// queued once.
TEST_F(OutOfMemory, PublishingAPortLeavesNothingHalfDone) {
    allocations_fail = true;
    const int32_t published = quorvel_mqtt_publish_port(bridge, port);
    allocations_fail = false;
    EXPECT_EQ(published, QUORVEL_MQTT_NO_MEMORY);
    EXPECT_EQ(quorvel_mqtt_publish_port(bridge, port), QUORVEL_MQTT_OK);
    ASSERT_EQ(quorvel_send_sensor(static_cast<uint32_t>(port), "frame", 5), QUORVEL_SEND_OK);
    EXPECT_EQ(counters().queued, 1U);
}

// The C entry points that allocate answer QUORVEL_MQTT_NO_MEMORY and leave
// the bridge as it was.
TEST_F(OutOfMemory, EntryPointsAnswerNoMemory) {
    quorvel_mqtt *other = nullptr;
    allocations_fail = true;
    const int32_t created = quorvel_mqtt_create(&config, &other);
    const int32_t node = quorvel_mqtt_subscribe_node(bridge, "peer");
    const int32_t filter = quorvel_mqtt_subscribe_filter(bridge, "memory/+/sensor/+");
    const int32_t dropped = quorvel_mqtt_unsubscribe_filter(bridge, "memory/old/+/+");
    allocations_fail = false;
    EXPECT_EQ(created, QUORVEL_MQTT_NO_MEMORY);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(node, QUORVEL_MQTT_NO_MEMORY);
    EXPECT_EQ(filter, QUORVEL_MQTT_NO_MEMORY);
    EXPECT_EQ(dropped, QUORVEL_MQTT_NO_MEMORY);
    // Nothing half-done: the full table still takes all 16 filters.
    for (int i = 0; i < QUORVEL_MQTT_MAX_SUBSCRIPTIONS; ++i) {
        EXPECT_EQ(quorvel_mqtt_subscribe_node(bridge, ("n" + std::to_string(i)).c_str()), QUORVEL_MQTT_OK) << i;
    }
    EXPECT_EQ(quorvel_mqtt_subscribe_node(bridge, "one-more"), QUORVEL_MQTT_FULL);
}

}  // namespace

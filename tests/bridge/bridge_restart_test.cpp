// SPDX-License-Identifier: MIT
// The broker is stopped and restarted (persistence on) in the middle of a
// stream of QoS 1 frames from this process (node "a") to another process
// (node "b"). Nothing accepted is lost; duplicates appear only as QoS 1
// allows them: resends of frames the broker or the bridge had before the
// break and had not seen acknowledged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <string>

#include "quorvel.h"
#include "quorvel_mqtt.h"
#include "support.h"

namespace {

constexpr int frame_count = 3000;
constexpr int stop_at = 1000;     // broker stopped before this frame
constexpr int restart_at = 1500;  // and started again before this one
constexpr int wait_ms = 20000;
// QoS 1 resends what it has not seen acknowledged when a connection breaks,
// once per leg: node a resends to the broker, and the broker, restarted from
// its saved state, resends to node b. With one break a frame thus arrives
// at most three times. How many frames are resent is the broker's affair:
// mosquitto, restarted, resends what it had saved for node b, which can be
// far more than its in-flight window.
constexpr int most_deliveries_per_frame = 3;

void log_to_stderr(void * /*context*/, const char *line) {
    (void)std::fprintf(stderr, "node a: %s\n", line);
}

TEST(BrokerRestart, NothingAcceptedIsLostAndDuplicatesStayWithinQos1) {
    const char *work_dir = std::getenv("QUORVEL_TEST_WORK_DIR");
    ASSERT_NE(work_dir, nullptr) << "run through ctest";
    const int port = bridge_test::free_loopback_port();
    bridge_test::broker broker(QUORVEL_TEST_MOSQUITTO, work_dir, port);
    broker.forget_state();
    ASSERT_TRUE(broker.start()) << broker.log_tail();

    const std::string prefix = "restart" + std::to_string(getpid());
    bridge_test::child_process node_b({QUORVEL_TEST_NODE, std::to_string(port), prefix, "b", "a", prefix + "-b", "1"});
    const auto ready = node_b.read_line(wait_ms);
    ASSERT_TRUE(ready && *ready == "ready") << node_b.error_text();

    quorvel_init();
    const int32_t sensor = quorvel_port_create();
    quorvel_port_set_type(sensor, QUORVEL_CHANNEL_SENSOR);
    quorvel_mqtt_config config;
    quorvel_mqtt_config_init(&config);
    config.host = "127.0.0.1";
    config.port = port;
    config.prefix = prefix.c_str();
    config.node = "a";
    const std::string client_id = prefix + "-a";
    config.client_id = client_id.c_str();
    config.max_queue = frame_count;
    config.reconnect_min_ms = 50;
    config.reconnect_max_ms = 500;
    config.log = log_to_stderr;
    quorvel_mqtt *bridge = nullptr;
    ASSERT_EQ(quorvel_mqtt_create(&config, &bridge), QUORVEL_MQTT_OK);
    ASSERT_EQ(quorvel_mqtt_publish_port(bridge, sensor), QUORVEL_MQTT_OK);
    const long long connect_deadline = bridge_test::now_ms() + wait_ms;
    while (quorvel_mqtt_ready(bridge) == 0 && bridge_test::now_ms() < connect_deadline) {
        quorvel_mqtt_poll(bridge, 10);
    }
    ASSERT_EQ(quorvel_mqtt_ready(bridge), 1);

    // Node b's lines, read as they come so that its pipe never fills.
    std::map<int, int> seen;  // sequence number -> deliveries
    int unexpected = 0;
    std::string summary;
    auto drain = [&](int timeout_ms) {
        while (const auto line = node_b.read_line(timeout_ms)) {
            timeout_ms = 0;
            if (line->rfind("counters ", 0) == 0) {
                summary = *line + "\n";
                continue;
            }
            const std::string prefix_text = "frame 0 ";
            const std::string payload =
                line->rfind(prefix_text, 0) == 0 ? bridge_test::from_hex(line->substr(prefix_text.size())) : "";
            if (payload.rfind("seq ", 0) == 0) {
                seen[std::stoi(payload.substr(4))]++;
            } else {
                unexpected++;
            }
        }
    };

    for (int i = 0; i < frame_count; ++i) {
        if (i == stop_at) {
            ASSERT_TRUE(broker.stop());  // SIGTERM: mosquitto saves its state
        }
        if (i == restart_at) {
            ASSERT_TRUE(broker.start()) << broker.log_tail();
        }
        const std::string payload = "seq " + std::to_string(i);
        ASSERT_EQ(quorvel_send_sensor(0, payload.data(), payload.size()), QUORVEL_SEND_OK);
        quorvel_mqtt_poll(bridge, 0);
        drain(0);
    }
    ASSERT_EQ(quorvel_mqtt_flush(bridge, wait_ms), QUORVEL_MQTT_OK);

    const long long deadline = bridge_test::now_ms() + wait_ms;
    while (static_cast<int>(seen.size()) < frame_count && bridge_test::now_ms() < deadline) {
        drain(50);
    }
    drain(300);  // late duplicates
    node_b.signal(SIGTERM);
    ASSERT_EQ(node_b.wait(wait_ms), 0);
    drain(0);

    int deliveries = 0;
    int duplicates = 0;
    for (const auto &[sequence, count] : seen) {
        deliveries += count;
        if (count > 1) {
            duplicates += count - 1;
            // Only frames sent before the broker stopped can have been in
            // flight when the connections broke.
            EXPECT_LT(sequence, stop_at) << "duplicate of a frame sent after the stop";
            EXPECT_LE(count, most_deliveries_per_frame) << "frame " << sequence;
        }
    }
    EXPECT_EQ(static_cast<int>(seen.size()), frame_count) << "frames lost";
    EXPECT_EQ(seen.begin()->first, 0);
    EXPECT_EQ(seen.rbegin()->first, frame_count - 1);
    EXPECT_EQ(unexpected, 0);

    quorvel_mqtt_counters a{};
    quorvel_mqtt_get_counters(bridge, &a);
    EXPECT_EQ(a.published, static_cast<uint64_t>(frame_count));  // each frame acknowledged once
    EXPECT_EQ(a.dropped, 0U);
    EXPECT_EQ(a.queued, 0U);
    EXPECT_EQ(a.connects, 2U);
    // Node b's summary: every delivery reached its handler, none refused,
    // and it came back after the restart.
    EXPECT_EQ(summary, "counters received " + std::to_string(deliveries) + " refused 0 connects 2\n")
        << node_b.error_text();
    std::printf("frames %d, deliveries at node b %d, duplicates %d\n", frame_count, deliveries, duplicates);

    quorvel_mqtt_destroy(bridge);
    quorvel_reset();
    broker.stop();
}

}  // namespace

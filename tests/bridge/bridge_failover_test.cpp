// SPDX-License-Identifier: MIT
// Failover between two real brokers: a bridge given both (host
// "A,B") streams numbered QoS 1 frames; broker A is killed mid-stream, the
// bridge moves to B and delivers there; A is brought back and B killed, and
// the bridge moves back to A. The two brokers do not replicate, so what a
// broker had accepted and not yet delivered when it died is its own loss
// (docs/bridge.md, "Failover"); everything else arrives, inbound frames
// included, on whichever broker the bridge is on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvel.h"
#include "quorvel_mqtt.h"
#include "support.h"

namespace {

constexpr int frame_count = 1500;
constexpr int kill_a_at = 400;
constexpr int restart_a_at = 700;
constexpr int kill_b_at = 1000;
constexpr int wait_ms = 20000;
// max_inflight_messages of the tests' brokers (support.cpp): what a broker
// can have sent a receiver and not seen acknowledged when it dies.
constexpr std::size_t broker_in_flight = 20;

std::vector<std::string> lines;

void keep_line(void * /*context*/, const char *line) {
    lines.emplace_back(line);
    (void)std::fprintf(stderr, "%s\n", line);
}

int inbound_frames = 0;

void count_inbound(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    ++inbound_frames;
}

long long first_line_with(const std::string &part, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) {
            return static_cast<long long>(i);
        }
    }
    return -1;
}

class FailoverTest : public testing::Test {
protected:
    void SetUp() override {
        const char *work = std::getenv("QUORVEL_TEST_WORK_DIR");
        ASSERT_NE(work, nullptr) << "run through ctest";
        for (const char *name : {"A", "B"}) {
            const std::string dir = std::string(work) + "/" + name;
            ASSERT_EQ(bridge_test::run({"/bin/mkdir", "-p", dir}, 5000).status, 0);
            brokers.push_back(
                std::make_unique<bridge_test::broker>(QUORVEL_TEST_MOSQUITTO, dir, bridge_test::free_loopback_port()));
            brokers.back()->forget_state();
            ASSERT_TRUE(brokers.back()->start()) << brokers.back()->log_tail();
        }
        prefix = "failover" + std::to_string(getpid());
    }
    void TearDown() override {
        quorvel_mqtt_destroy(bridge);
        quorvel_reset();
    }
    // SIGKILL: the broker saves nothing and closes nothing politely.
    static void kill_broker(bridge_test::broker &broker) {
        kill(broker.pid(), SIGKILL);
        broker.stop();  // reaps it
    }
    // A receiver of the bridge's frames on a broker, from now on.
    std::unique_ptr<bridge_test::raw_client> receiver_on(const bridge_test::broker &broker) const {
        auto receiver =
            std::make_unique<bridge_test::raw_client>(broker.port(), prefix + "-rx-" + std::to_string(broker.port()));
        EXPECT_TRUE(receiver->connected());
        EXPECT_TRUE(receiver->subscribe(prefix + "/a/#"));
        return receiver;
    }
    // Streams on until the bridge has been on its broker for longer than
    // QUORVEL_MQTT_TAKEOVER_WINDOW_MS: a death sooner would look like a
    // takeover, which backs off instead of moving on at once.
    void settle(bridge_test::raw_client &first, bridge_test::raw_client &second) {
        const long long until = moved_at + QUORVEL_MQTT_TAKEOVER_WINDOW_MS + 200;
        while (bridge_test::now_ms() < until) {
            quorvel_mqtt_poll(bridge, 5);
            first.pump(1);
            second.pump(1);
        }
    }
    void drain(bridge_test::raw_client &receiver) {
        receiver.pump(50);
        collect(receiver);
    }
    void collect(bridge_test::raw_client &receiver) {
        for (const auto &[topic, payload] : receiver.messages) {
            if (payload.rfind("seq ", 0) == 0) {
                seen[std::stoi(payload.substr(4))]++;
            }
        }
        receiver.messages.clear();
    }
    // A frame from node c, published on `broker`, reaches the bridge's
    // control port: the session is subscribed there.
    bool inbound_through(const bridge_test::broker &broker) {
        const int before = inbound_frames;
        bridge_test::raw_client sender(broker.port(), prefix + "-c");
        const std::string topic = prefix + "/c/control/" + std::to_string(control);
        if (!sender.publish(topic, "via " + std::to_string(broker.port()))) {
            return false;
        }
        const long long until = bridge_test::now_ms() + wait_ms;
        while (inbound_frames == before && bridge_test::now_ms() < until) {
            quorvel_mqtt_poll(bridge, 5);
        }
        return inbound_frames > before;
    }
    // Polls until the bridge's publishing connection is up on `broker`;
    // how long since `since`, or -1.
    long long wait_moved_to(const bridge_test::broker &broker, long long since) {
        const std::string connected =
            "connected to 127.0.0.1:" + std::to_string(broker.port()) + " as '" + prefix + "-a-out' for publishing";
        const std::size_t from = lines.size();
        const long long until = bridge_test::now_ms() + wait_ms;
        while (first_line_with(connected, from) < 0 && bridge_test::now_ms() < until) {
            quorvel_mqtt_poll(bridge, 5);
        }
        moved_at = bridge_test::now_ms();
        return first_line_with(connected, from) < 0 ? -1 : moved_at - since;
    }

    std::vector<std::unique_ptr<bridge_test::broker>> brokers;
    std::string prefix;
    quorvel_mqtt *bridge = nullptr;
    int32_t control = -1;
    long long moved_at = 0;   // when the bridge was last up on a new broker
    std::map<int, int> seen;  // sequence -> deliveries, over both brokers
};

TEST_F(FailoverTest, TheBridgeMovesToTheBrokerThatIsUpAndDeliversThere) {
    bridge_test::broker &a = *brokers[0];
    bridge_test::broker &b = *brokers[1];
    quorvel_init();
    const int32_t sensor = quorvel_port_create();
    quorvel_port_set_type(sensor, QUORVEL_CHANNEL_SENSOR);
    control = quorvel_port_create();
    quorvel_port_set_type(control, QUORVEL_CHANNEL_CONTROL);
    quorvel_port_add_handler(control, count_inbound);

    const std::string hosts = "127.0.0.1:" + std::to_string(a.port()) + ",127.0.0.1:" + std::to_string(b.port());
    const std::string client_id = prefix + "-a";
    quorvel_mqtt_config config;
    quorvel_mqtt_config_init(&config);
    config.host = hosts.c_str();
    config.prefix = prefix.c_str();
    config.node = "a";
    config.client_id = client_id.c_str();
    config.max_queue = frame_count;
    config.reconnect_min_ms = 50;
    config.reconnect_max_ms = 500;
    config.log = keep_line;
    ASSERT_EQ(quorvel_mqtt_create(&config, &bridge), QUORVEL_MQTT_OK);
    ASSERT_EQ(quorvel_mqtt_publish_port(bridge, sensor), QUORVEL_MQTT_OK);
    ASSERT_EQ(quorvel_mqtt_subscribe_node(bridge, "c"), QUORVEL_MQTT_OK);
    auto on_a = receiver_on(a);
    auto on_b = receiver_on(b);
    const long long ready_by = bridge_test::now_ms() + wait_ms;
    while (quorvel_mqtt_ready(bridge) == 0 && bridge_test::now_ms() < ready_by) {
        quorvel_mqtt_poll(bridge, 5);
    }
    ASSERT_EQ(quorvel_mqtt_ready(bridge), 1);
    moved_at = bridge_test::now_ms();
    ASSERT_TRUE(inbound_through(a));

    long long to_b_ms = -1;
    long long to_a_ms = -1;
    for (int i = 0; i < frame_count; ++i) {
        if (i == kill_a_at) {
            settle(*on_a, *on_b);
            const long long killed = bridge_test::now_ms();
            kill_broker(a);
            to_b_ms = wait_moved_to(b, killed);
            drain(*on_a);  // what A passed on before it died
            on_a.reset();
            ASSERT_GE(to_b_ms, 0) << "never moved to B";
            ASSERT_TRUE(inbound_through(b));
        }
        if (i == restart_a_at) {
            ASSERT_TRUE(a.start()) << a.log_tail();
            on_a = receiver_on(a);
        }
        if (i == kill_b_at) {
            settle(*on_a, *on_b);
            const long long killed = bridge_test::now_ms();
            kill_broker(b);
            to_a_ms = wait_moved_to(a, killed);
            drain(*on_b);
            on_b.reset();
            ASSERT_GE(to_a_ms, 0) << "never moved back to A";
            ASSERT_TRUE(inbound_through(a));
        }
        const std::string payload = "seq " + std::to_string(i);
        ASSERT_EQ(quorvel_send_sensor(static_cast<uint32_t>(sensor), payload.data(), payload.size()), QUORVEL_SEND_OK);
        quorvel_mqtt_poll(bridge, 1);
        for (auto *receiver : {on_a.get(), on_b.get()}) {
            if (receiver != nullptr && i % 8 == 0) {
                receiver->pump(1);
                collect(*receiver);
            }
        }
    }
    ASSERT_EQ(quorvel_mqtt_flush(bridge, wait_ms), QUORVEL_MQTT_OK);
    const long long until = bridge_test::now_ms() + 2000;
    while (bridge_test::now_ms() < until && static_cast<int>(seen.size()) < frame_count) {
        on_a->pump(5);
        collect(*on_a);
    }

    // Two moves, each said once.
    int moves = 0;
    for (const std::string &line : lines) {
        moves += line.find("quorvel_mqtt: moving to broker ") == 0 ? 1 : 0;
    }
    EXPECT_EQ(moves, 2) << testing::PrintToString(lines);
    EXPECT_GE(first_line_with("moving to broker 127.0.0.1:" + std::to_string(b.port()) + " (2 of 2)", 0), 0);
    EXPECT_GE(first_line_with("moving to broker 127.0.0.1:" + std::to_string(a.port()) + " (1 of 2)", 0), 0);

    // Lost: only frames sent before a kill, that the dead broker had taken
    // and not yet passed on: at most its in-flight window to the receiver,
    // and only its last frames.
    std::vector<int> missing;
    for (int i = 0; i < frame_count; ++i) {
        if (seen.count(i) == 0) {
            missing.push_back(i);
        }
    }
    std::size_t lost_with_a = 0;
    std::size_t lost_with_b = 0;
    for (const int sequence : missing) {
        const bool before_a = sequence < kill_a_at && sequence >= kill_a_at - static_cast<int>(broker_in_flight);
        const bool before_b = sequence < kill_b_at && sequence >= kill_b_at - static_cast<int>(broker_in_flight);
        EXPECT_TRUE(before_a || before_b) << "frame " << sequence << " lost, not among the last its broker took";
        lost_with_a += before_a ? 1 : 0;
        lost_with_b += before_b ? 1 : 0;
    }
    quorvel_mqtt_counters counters{};
    quorvel_mqtt_get_counters(bridge, &counters);
    EXPECT_EQ(counters.published, static_cast<uint64_t>(frame_count));  // each acknowledged, by one broker or the other
    EXPECT_EQ(counters.dropped, 0U);
    EXPECT_EQ(counters.queued, 0U);
    EXPECT_EQ(counters.connects, 3U);
    std::printf("moved to B in %lld ms, back to A in %lld ms; lost with A %zu, with B %zu, of %d frames\n", to_b_ms,
                to_a_ms, lost_with_a, lost_with_b, frame_count);
}

}  // namespace

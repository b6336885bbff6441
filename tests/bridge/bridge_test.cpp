// SPDX-License-Identifier: MIT
// The bridge against the shared test broker: frames between two processes
// (each with its own router), every inbound refusal through a real
// publication, the own-node rule, the outbound queue, hook delivery.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quorvel.h"
#include "quorvel_mqtt.h"
#include "support.h"

namespace {

// Upper bound for a wait on the broker or the peer process. The loops and calls that take it end
// as soon as their condition holds, so a large value slows down failing tests, not passing ones.
constexpr int wait_ms = 10000;

// A topic root of this test alone, so that tests may run side by side.
std::string unique_root() {
    // Must be called while a test is running, since outside one current_test_info() is null. SetUp
    // meets this.
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Names of parameterised tests contain slashes, as in "Table/RefusalTest" and
    // "IsCountedAndLoggedAndTheBridgeGoesOn/port_64". In a topic each slash would start a new
    // level, so they become dashes and the root stays one level.
    for (char &character : name) {
        if (character == '/') {
            character = '-';
        }
    }
    // The process id separates test processes running at the same time, and the name separates
    // tests within one process. Client ids are built from this root too, which matters because a
    // broker closes an existing connection when a second client connects under the same id.
    return "qt" + std::to_string(getpid()) + "-" + name;
}

// Global because the router's handler type has no context argument. SetUp empties it so that
// frames of one test do not show up in the next.
std::vector<std::pair<uint32_t, std::string>> local_frames;

// Takes the length from the router instead of looking for a terminator, so payloads with zero
// bytes are recorded whole.
void record_frame(uint32_t port, const void *data, size_t len) {
    local_frames.emplace_back(port, std::string(static_cast<const char *>(data), len));
}

// The context is the fixture's log vector, set in SetUp, so the vector has to outlive the bridge
// that writes to it.
void collect_line(void *context, const char *line) {
    static_cast<std::vector<std::string> *>(context)->emplace_back(line);
}

// Hook delivery: the receive hooks of this program, each channel its own
// record.
std::vector<std::pair<uint32_t, std::string>> control_hook_frames;
// Filled when a test selects quorvel_mqtt_deliver_hook. With one record per channel, a frame
// handed to the wrong hook is missing in one vector and extra in another.
std::vector<std::pair<uint32_t, std::string>> sensor_hook_frames;
std::vector<std::pair<uint32_t, std::string>> status_hook_frames;

}  // namespace

// The three hooks stand between two unnamed namespaces because a function defined inside one has
// internal linkage, and code outside this source could not link to it.
extern "C" void quorvel_on_recv_control(uint32_t port, const void *data, size_t len) {
    control_hook_frames.emplace_back(port, std::string(static_cast<const char *>(data), len));
}

extern "C" void quorvel_on_recv_sensor(uint32_t port, const void *data, size_t len) {
    sensor_hook_frames.emplace_back(port, std::string(static_cast<const char *>(data), len));
}

extern "C" void quorvel_on_recv_status(uint32_t port, const void *data, size_t len) {
    status_hook_frames.emplace_back(port, std::string(static_cast<const char *>(data), len));
}

namespace {

// A router with port 0 (sensor), 1 (status), 2 (control, no handler); a
// bridge of node "self" under <root>/p; a raw client for the broker side.
class BrokerTest : public testing::Test {
public:
    // Resets the router and the records and fills in config, but leaves creating the bridge to the
    // test, which can first change settings such as qos, max_queue or the delivery function.
    void SetUp() override {
        port = bridge_test::shared_broker_port();
        // A fatal failure here makes gtest skip the test body, so no test runs against a missing
        // broker.
        ASSERT_GT(port, 0) << "no broker port: run through ctest (fixture bridge_broker)";
        root = unique_root();
        prefix = root + "/p";
        quorvel_reset();
        quorvel_init();
        local_frames.clear();
        control_hook_frames.clear();
        sensor_hook_frames.clear();
        status_hook_frames.clear();
        // The order matters. Tests address the ports by the numbers 0, 1 and 2 and do not keep the
        // created ids, so a reordered list would send frames on the wrong channel.
        const int32_t channels[] = {QUORVEL_CHANNEL_SENSOR, QUORVEL_CHANNEL_STATUS, QUORVEL_CHANNEL_CONTROL};
        for (const int32_t channel : channels) {
            const int32_t id = quorvel_port_create();
            quorvel_port_set_type(id, channel);
            // The control port stays without a handler so that the send_no_handler case can get -4
            // from the router.
            if (channel != QUORVEL_CHANNEL_CONTROL) {
                quorvel_port_add_handler(id, record_frame);
            }
        }
        quorvel_mqtt_config_init(&config);
        config.host = "127.0.0.1";
        config.port = port;
        // config holds bare pointers into the fixture's strings. prefix and client_id must
        // therefore stay unchanged while config is in use, which is why they are members and not
        // locals.
        config.prefix = prefix.c_str();
        config.node = "self";
        client_id = root + "-self";
        config.client_id = client_id.c_str();
        config.clean_session = 1;
        config.log = collect_line;
        config.log_context = &log;
    }
    // Runs before the fixture's members are destroyed, so the log vector and the strings behind
    // config still exist while the bridge shuts down.
    void TearDown() override {
        quorvel_mqtt_destroy(bridge);
        quorvel_reset();
    }
    void create_bridge() {
        ASSERT_EQ(quorvel_mqtt_create(&config, &bridge), QUORVEL_MQTT_OK);
    }
    // Polls in slices of at most 10 ms, because the bridge makes progress during the poll. Tests
    // wait here before publishing towards the bridge: a broker does not pass a message that is not
    // retained to a subscription made later.
    bool wait_ready() const {
        const long long deadline = bridge_test::now_ms() + wait_ms;
        while (quorvel_mqtt_ready(bridge) == 0 && bridge_test::now_ms() < deadline) {
            quorvel_mqtt_poll(bridge, 10);
        }
        // Asks again after the loop, so a bridge that became ready during the last poll still
        // counts.
        return quorvel_mqtt_ready(bridge) != 0;
    }
    quorvel_mqtt_counters counters() const {
        quorvel_mqtt_counters result{};
        quorvel_mqtt_get_counters(bridge, &result);
        return result;
    }
    // Polls until the bridge has taken or refused `inbound` frames in all.
    bool wait_inbound(uint64_t inbound) const {
        const long long deadline = bridge_test::now_ms() + wait_ms;
        while (bridge_test::now_ms() < deadline) {
            // The three counters add up to the inbound frames dealt with since the bridge was
            // created, not since the last call. A test that waited for 1 and expects two more
            // therefore waits for 3. If the total is already there, it returns without polling.
            const auto now = counters();
            if (now.received + now.refused + now.skipped_own >= inbound) {
                return true;
            }
            quorvel_mqtt_poll(bridge, 10);
        }
        return false;
    }

    int port = -1;
    std::string root;
    std::string prefix;
    std::string client_id;
    quorvel_mqtt_config config{};
    // A test that destroys the bridge itself sets this back to null, so that TearDown does not
    // destroy the same bridge again.
    quorvel_mqtt *bridge = nullptr;
    std::vector<std::string> log;
};

// ---- Two processes ----------------------------------------------------------

struct sent_frame {
    // 0, 1 or 2, matching the ports made in SetUp. The port also decides which send function is
    // used.
    uint32_t port;
    std::string bytes;
};

// Node "self" here sends; node "peer" (another process, its own router)
// prints what its handlers get.
void run_two_processes(BrokerTest &test, quorvel_mqtt *bridge, const std::string &prefix, int qos,
                       const std::vector<sent_frame> &frames) {
    // The peer needs a client id of its own. With the bridge's id, the broker would disconnect the
    // bridge when the peer connects.
    const std::string peer_id = test.client_id + "-peer";
    bridge_test::child_process peer({QUORVEL_TEST_NODE, std::to_string(bridge_test::shared_broker_port()), prefix,
                                     "peer", "self", peer_id, std::to_string(qos)});
    ASSERT_TRUE(peer.started());
    // Nothing may be sent before the peer reports "ready". Frames are not retained, so one
    // published before the peer's subscription would be lost and the count below would never be
    // reached.
    const auto ready = peer.read_line(wait_ms);
    ASSERT_TRUE(ready && *ready == "ready") << peer.error_text();

    for (const sent_frame &frame : frames) {
        // Picks the send function of the channel the port is bound to. Port 2 has no handler from
        // SetUp, and without one a send is refused with -4. It succeeds here because the callers
        // first pass all three ports to quorvel_mqtt_publish_port.
        const int32_t code = frame.port == 0   ? quorvel_send_sensor(0, frame.bytes.data(), frame.bytes.size())
                             : frame.port == 1 ? quorvel_send_status(1, frame.bytes.data(), frame.bytes.size())
                                               : quorvel_send_control(2, frame.bytes.data(), frame.bytes.size());
        ASSERT_EQ(code, QUORVEL_SEND_OK);
        // A poll with no waiting time after each send lets the outbound queue drain along the way,
        // so that the frames do not pile up until the flush.
        quorvel_mqtt_poll(bridge, 0);
    }
    // Waits until the queue has gone out. The checks of published and queued at the end rely on
    // this.
    ASSERT_EQ(quorvel_mqtt_flush(bridge, wait_ms), QUORVEL_MQTT_OK);

    // Grouped by port because order is compared within a port. How frames of different ports
    // interleave is left open.
    std::map<uint32_t, std::vector<std::string>> expected;
    for (const sent_frame &frame : frames) {
        expected[frame.port].push_back(frame.bytes);
    }
    std::map<uint32_t, std::vector<std::string>> arrived;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto line = peer.read_line(wait_ms);
        ASSERT_TRUE(line) << "frame " << i << " missing; peer said: " << peer.error_text();
        // "frame " has 6 characters, so the search for the space after the port starts at index 6.
        // In "frame 2 6162" the space is at 7, the port is the single character "2" and the hex
        // text starts at 8. An empty payload leaves nothing after that space.
        const std::size_t space = line->find(' ', 6);
        ASSERT_EQ(line->rfind("frame ", 0), 0U) << *line;
        arrived[static_cast<uint32_t>(std::stoul(line->substr(6, space - 6)))].push_back(
            bridge_test::from_hex(line->substr(space + 1)));
    }
    // The signal makes the peer print its counters and exit with 0. The frame lines have been read
    // by then, so comparing the remaining output with the summary alone also catches a surplus or
    // duplicate frame. "connects 1" rules out a reconnection on the way.
    peer.signal(SIGTERM);
    EXPECT_EQ(peer.wait(wait_ms), 0);
    EXPECT_EQ(arrived, expected);  // exact bytes, in order per port
    const std::string summary = "counters received " + std::to_string(frames.size()) + " refused 0 connects 1\n";
    EXPECT_EQ(peer.output_text(), summary) << peer.error_text();

    const quorvel_mqtt_counters sent = test.counters();
    EXPECT_EQ(sent.published, frames.size());
    EXPECT_EQ(sent.dropped, 0U);
    EXPECT_EQ(sent.queued, 0U);
}

std::vector<sent_frame> mixed_frames() {
    // The length 8 is needed because the text starts with a zero byte, and without it the string
    // would be empty. The line breaks among the bytes are one reason why the peer prints payloads
    // as hex.
    std::string binary("\0\x01\0\xff\x80\n\r\0", 8);
    // Exactly the default maximum, which must still pass. RefusalTest covers one byte above a
    // maximum.
    std::string largest(QUORVEL_MQTT_DEFAULT_MAX_PAYLOAD, '\0');
    for (std::size_t i = 0; i < largest.size(); ++i) {
        // 131 is odd, so the values run through all 256 bytes before they repeat: 7, 138, 13 and
        // so on. Lost or shifted bytes inside the large payload therefore show up in the
        // comparison, which a constant fill would hide.
        largest[i] = static_cast<char>((i * 131U + 7U) & 0xffU);
    }
    std::vector<sent_frame> frames = {
        {0, "hello, sensor"},
        {1, "status: ok"},
        {2, "control text"},
        {0, binary},
        {1, ""},
        {2, binary},
        {0, ""},
        {1, largest},
        {2, ""},
        {0, largest},
        {2, "last control"},
        {1, "last status"},
        {0, "last sensor"},
        {0, std::string(1, '\0')},
    };
    // Ten numbered frames for each port, with 0, 3, 6 and so on going to port 0. Together with the
    // 14 above this makes 44 frames, and the numbers make a swap within a port visible.
    for (int i = 0; i < 30; ++i) {
        frames.push_back({static_cast<uint32_t>(i % 3), "seq " + std::to_string(i)});
    }
    return frames;
}

TEST_F(BrokerTest, FramesReachAnotherProcessExactlyAndInOrderPerPort) {
    create_bridge();
    // Covers port 2 as well, which gets its only handler this way. Without it the control sends in
    // run_two_processes would fail.
    for (int32_t id = 0; id < 3; ++id) {
        ASSERT_EQ(quorvel_mqtt_publish_port(bridge, id), QUORVEL_MQTT_OK);
    }
    ASSERT_TRUE(wait_ready());
    run_two_processes(*this, bridge, prefix, 1, mixed_frames());
}

TEST_F(BrokerTest, FramesReachAnotherProcessWithQos0) {
    config.qos = 0;
    create_bridge();
    for (int32_t id = 0; id < 3; ++id) {
        ASSERT_EQ(quorvel_mqtt_publish_port(bridge, id), QUORVEL_MQTT_OK);
    }
    ASSERT_TRUE(wait_ready());
    // The peer gets QoS 0 too. A broker delivers at the lower of the publisher's and the
    // subscriber's QoS, so both ends have to agree for the test to mean what its name says.
    run_two_processes(*this, bridge, prefix, 0, mixed_frames());
}

// ---- Inbound refusals --------------------------------------------------------

struct refusal_case {
    const char *name;
    // Relative to the root and not to the prefix, so that a case can also lie outside the bridge's
    // prefix, as "q/peer/sensor/0" does.
    std::string topic_after_root;  // the topic is <root>/<this>
    std::size_t payload_bytes;
    // A pointer to member lets each row name the one counter it expects to rise, so a single test
    // body serves the whole table.
    uint64_t quorvel_mqtt_counters::*counter;
    const char *reason;  // in the log line
};

// The rows for refused deliveries depend on SetUp's ports: 5 was not created, 0 is bound to sensor
// and so refuses status, and 2 is a control port without a handler.
class RefusalTest : public BrokerTest, public testing::WithParamInterface<refusal_case> {};

TEST_P(RefusalTest, IsCountedAndLoggedAndTheBridgeGoesOn) {
    const refusal_case &c = GetParam();
    // Small enough for a cheap payload just over the limit: the payload_above_max row sends 1025
    // bytes.
    config.max_payload = 1024;
    create_bridge();
    // Subscribes to the whole root. With a filter under the prefix, the broker would not send the
    // "q/..." topic at all and the bridge would have nothing to refuse.
    ASSERT_EQ(quorvel_mqtt_subscribe_filter(bridge, (root + "/#").c_str()), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());
    bridge_test::raw_client outside(port, client_id + "-raw");
    ASSERT_TRUE(outside.connected());
    const std::string topic = root + "/" + c.topic_after_root;
    ASSERT_TRUE(outside.publish(topic, std::string(c.payload_bytes, 'b')));
    // A good frame from the same client after the bad one. Its arrival at port 0 shows that the
    // refusal did not stop the bridge, and waiting for 2 inbound frames covers both.
    ASSERT_TRUE(outside.publish(prefix + "/peer/sensor/0", "after"));
    ASSERT_TRUE(wait_inbound(2));

    const quorvel_mqtt_counters now = counters();
    EXPECT_EQ(now.refused, 1U);
    EXPECT_EQ(now.*(c.counter), 1U);
    EXPECT_EQ(now.received, 1U);
    // With the expected counter at 1, a sum of 1 means that the other four reasons stayed at 0, so
    // the frame was counted under one reason only.
    EXPECT_EQ(now.refused_topic + now.refused_channel + now.refused_port + now.refused_payload + now.refused_deliver,
              1U);
    EXPECT_EQ(local_frames, (std::vector<std::pair<uint32_t, std::string>>{{0, "after"}}));
    std::vector<std::string> refusals;
    for (const std::string &line : log) {
        // Lines about a refused connection contain the word as well and say nothing about a frame,
        // so they are left out.
        if (line.find("refused") != std::string::npos && line.find("connection") == std::string::npos) {
            refusals.push_back(line);
        }
    }
    ASSERT_EQ(refusals.size(), 1U);
    EXPECT_NE(refusals[0].find("'" + topic + "' (" + std::to_string(c.payload_bytes) + " bytes)"), std::string::npos)
        << refusals[0];
    EXPECT_NE(refusals[0].find(c.reason), std::string::npos) << refusals[0];
    EXPECT_EQ(refusals[0].find('\n'), std::string::npos);
}

using counters_t = quorvel_mqtt_counters;

// The port rows probe the parser's edges. 64 is the first number above the range, and "00" is
// refused although its value is 0. 4294967296 is 2 to the power of 32 and would wrap to 0 in 32
// bits, a port that does accept sensor frames, so a parser without an overflow check would deliver
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTest,
    testing::Values(
        refusal_case{"too_few_levels", "p/peer/sensor", 1, &counters_t::refused_topic, "topic is not"},
        refusal_case{"too_many_levels", "p/peer/sensor/0/x", 1, &counters_t::refused_topic, "topic is not"},
        refusal_case{"other_prefix", "q/peer/sensor/0", 1, &counters_t::refused_topic, "topic is not"},
        refusal_case{"empty_node", "p//sensor/0", 1, &counters_t::refused_topic, "topic is not"},
        refusal_case{"unknown_channel", "p/peer/actuator/0", 1, &counters_t::refused_channel, "unknown channel"},
        refusal_case{"channel_case", "p/peer/Sensor/0", 1, &counters_t::refused_channel, "unknown channel"},
        refusal_case{"port_64", "p/peer/sensor/64", 1, &counters_t::refused_port, "not a decimal 0 to 63"},
        refusal_case{"port_negative", "p/peer/sensor/-1", 1, &counters_t::refused_port, "not a decimal 0 to 63"},
        refusal_case{"port_leading_zero", "p/peer/sensor/00", 1, &counters_t::refused_port, "not a decimal 0 to 63"},
        refusal_case{"port_overflow", "p/peer/sensor/4294967296", 1, &counters_t::refused_port,
                     "not a decimal 0 to 63"},
        refusal_case{"port_text", "p/peer/sensor/one", 1, &counters_t::refused_port, "not a decimal 0 to 63"},
        refusal_case{"payload_above_max", "p/peer/sensor/0", 1025, &counters_t::refused_payload,
                     "payload above the maximum"},
        refusal_case{"send_bad_port", "p/peer/sensor/5", 1, &counters_t::refused_deliver,
                     "send returned -2 (port free or above 63)"},
        refusal_case{"send_wrong_channel", "p/peer/status/0", 1, &counters_t::refused_deliver,
                     "send returned -3 (port not bound to this channel)"},
        refusal_case{"send_no_handler", "p/peer/control/2", 0, &counters_t::refused_deliver,
                     "send returned -4 (port has no handler)"}),
    [](const testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.name); });

TEST_F(BrokerTest, SendToUninitialisedRouterIsRefusedWithMinusOne) {
    create_bridge();
    ASSERT_EQ(quorvel_mqtt_subscribe_node(bridge, "peer"), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());
    // Only after the bridge is ready, so that the subscription stands and the frame really
    // arrives. What fails is the delivery into the router, not the connection.
    quorvel_reset();
    bridge_test::raw_client outside(port, client_id + "-raw");
    ASSERT_TRUE(outside.publish(prefix + "/peer/sensor/0", "x"));
    ASSERT_TRUE(wait_inbound(1));
    EXPECT_EQ(counters().refused_deliver, 1U);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("send returned -1 (router not initialised)"), std::string::npos) << log.back();
}

// Returns 0 to accept a frame and a negative code to refuse it. Port 3 gives -9 and port 40 gives
// 0. The context counts the calls, refused ones included.
int32_t refuse_odd_ports(void *context, int32_t /*channel*/, uint32_t port, const void * /*data*/, size_t /*len*/) {
    ++*static_cast<int *>(context);
    return port % 2 == 1 ? -9 : 0;
}

TEST_F(BrokerTest, CustomDeliveryDecidesAndItsCodeIsReported) {
    int calls = 0;
    config.inbound_delivery = refuse_odd_ports;
    config.inbound_delivery_context = &calls;
    create_bridge();
    ASSERT_EQ(quorvel_mqtt_subscribe_node(bridge, "peer"), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());
    bridge_test::raw_client outside(port, client_id + "-raw");
    ASSERT_TRUE(outside.publish(prefix + "/peer/sensor/3", "odd"));
    // SetUp made no port 40, so the router would refuse this frame. That it counts as received
    // shows that the delivery function's answer decides.
    ASSERT_TRUE(outside.publish(prefix + "/peer/control/40", "even"));
    ASSERT_TRUE(wait_inbound(2));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(counters().received, 1U);
    EXPECT_EQ(counters().refused_deliver, 1U);
    EXPECT_TRUE(local_frames.empty());  // the router was not called
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("send returned -9 (refused by the delivery function)"), std::string::npos) << log.back();
}

TEST_F(BrokerTest, HookDeliveryCallsTheApplicationsReceiveHook) {
    config.inbound_delivery = quorvel_mqtt_deliver_hook;
    create_bridge();
    ASSERT_EQ(quorvel_mqtt_subscribe_node(bridge, "peer"), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());
    bridge_test::raw_client outside(port, client_id + "-raw");
    // Port 9 is not even allocated: the hook, not the router, decides.
    ASSERT_TRUE(outside.publish(prefix + "/peer/control/9", std::string("c\0d", 3)));
    ASSERT_TRUE(wait_inbound(1));
    EXPECT_EQ(control_hook_frames, (std::vector<std::pair<uint32_t, std::string>>{{9, std::string("c\0d", 3)}}));
    EXPECT_EQ(counters().received, 1U);
    EXPECT_EQ(counters().refused, 0U);
}

// Ports 5, 6 and 7 do not exist in the router, and each frame has its own port and text, so a
// mix-up between the channels' hooks cannot pass unnoticed.
TEST_F(BrokerTest, HookDeliveryReachesEachChannelsOwnHook) {
    config.inbound_delivery = quorvel_mqtt_deliver_hook;
    create_bridge();
    ASSERT_EQ(quorvel_mqtt_subscribe_node(bridge, "peer"), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());
    bridge_test::raw_client outside(port, client_id + "-raw");
    ASSERT_TRUE(outside.publish(prefix + "/peer/sensor/5", "s"));
    ASSERT_TRUE(outside.publish(prefix + "/peer/status/6", "t"));
    ASSERT_TRUE(outside.publish(prefix + "/peer/control/7", "c"));
    ASSERT_TRUE(wait_inbound(3));
    using frames = std::vector<std::pair<uint32_t, std::string>>;
    EXPECT_EQ(sensor_hook_frames, (frames{{5, "s"}}));
    EXPECT_EQ(status_hook_frames, (frames{{6, "t"}}));
    EXPECT_EQ(control_hook_frames, (frames{{7, "c"}}));
    EXPECT_TRUE(local_frames.empty());  // the hooks, not the router's sends
    EXPECT_EQ(counters().received, 3U);
    EXPECT_EQ(counters().refused, 0U);
}

// ---- What a publication carries -------------------------------------------------

class PublicationTest : public BrokerTest, public testing::WithParamInterface<int32_t> {};

// The configured QoS arrives (a QoS 1 subscriber gets the publisher's
// QoS), and never the retain flag: a subscriber that comes later gets
// nothing.
TEST_P(PublicationTest, CarriesTheConfiguredQosAndNeverRetain) {
    config.qos = GetParam();
    create_bridge();
    ASSERT_EQ(quorvel_mqtt_publish_port(bridge, 0), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());
    bridge_test::raw_client watcher(port, client_id + "-watch");
    // The watcher has to subscribe before the send. The frame is not retained, so a later
    // subscription would miss it.
    ASSERT_TRUE(watcher.subscribe(prefix + "/self/#"));
    ASSERT_EQ(quorvel_send_sensor(0, "q", 1), QUORVEL_SEND_OK);
    ASSERT_EQ(quorvel_mqtt_flush(bridge, wait_ms), QUORVEL_MQTT_OK);
    const long long deadline = bridge_test::now_ms() + wait_ms;
    while (watcher.messages.empty() && bridge_test::now_ms() < deadline) {
        watcher.pump(10);
    }
    ASSERT_EQ(watcher.messages.size(), 1U);
    EXPECT_EQ(watcher.qos_of.at(0), GetParam());
    EXPECT_FALSE(watcher.retained_of.at(0));

    bridge_test::raw_client late(port, client_id + "-late");
    ASSERT_TRUE(late.subscribe(prefix + "/self/#"));
    // Retained messages are sent when a subscription is made, so a short wait is enough for one to
    // show up. The test expects none and cannot end early on an arrival.
    late.pump(200);
    EXPECT_TRUE(late.messages.empty()) << "a retained frame reached a later subscriber";
}

INSTANTIATE_TEST_SUITE_P(Qos, PublicationTest, testing::Values(0, 1), [](const testing::TestParamInfo<int32_t> &info) {
    return "qos" + std::to_string(info.param);
});

// A refused frame's topic is cut in the log after 120 bytes, with "...".
TEST_F(BrokerTest, LongTopicIsCutInTheLog) {
    create_bridge();
    ASSERT_EQ(quorvel_mqtt_subscribe_filter(bridge, (prefix + "/#").c_str()), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());
    bridge_test::raw_client outside(port, client_id + "-raw");
    // The 300 characters stand where the port belongs, so the topic has the right number of levels
    // and is refused for its port. The cut at 120 bytes falls among them.
    const std::string topic = prefix + "/peer/sensor/" + std::string(300, 'x');
    ASSERT_TRUE(outside.publish(topic, "z"));
    ASSERT_TRUE(wait_inbound(1));
    ASSERT_FALSE(log.empty());
    const std::string expected = "quorvel_mqtt: refused '" + topic.substr(0, 120) + "...' (1 bytes): port id";
    // rfind with position 0 tests whether the line starts with the expected text; the rest of the
    // reason may follow. The byte count in it is that of the payload "z", not of the topic.
    EXPECT_EQ(log.back().rfind(expected, 0), 0U) << log.back();
}

// ---- Own node, and frames passed on ------------------------------------------

TEST_F(BrokerTest, OwnPublicationsAreSkippedAndForwardedFramesRepublished) {
    create_bridge();
    ASSERT_EQ(quorvel_mqtt_publish_port(bridge, 0), QUORVEL_MQTT_OK);
    // This filter covers the bridge's own topics too.
    ASSERT_EQ(quorvel_mqtt_subscribe_filter(bridge, (prefix + "/#").c_str()), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());
    bridge_test::raw_client watcher(port, client_id + "-watch");
    ASSERT_TRUE(watcher.subscribe(prefix + "/#"));

    ASSERT_TRUE(watcher.publish(prefix + "/other/sensor/0", "from other"));
    // Waits for the foreign frame to be delivered before the local send, which fixes the order of
    // the two in local_frames and in the watcher's list.
    ASSERT_TRUE(wait_inbound(1));
    ASSERT_EQ(quorvel_send_sensor(0, "local", 5), QUORVEL_SEND_OK);
    ASSERT_EQ(quorvel_mqtt_flush(bridge, wait_ms), QUORVEL_MQTT_OK);
    // The total of 3 is one frame received from "other" plus two skipped. The received frame goes
    // into port 0 and is published again under "self", the local one is published there too, and
    // the broker returns both because the filter matches them.
    ASSERT_TRUE(wait_inbound(3));  // both publications come back once each
    // A loop would keep the traffic going; give it the time to show.
    const long long quiet_until = bridge_test::now_ms() + 300;
    while (bridge_test::now_ms() < quiet_until) {
        quorvel_mqtt_poll(bridge, 10);
        watcher.pump(5);
    }
    watcher.pump(50);

    const quorvel_mqtt_counters now = counters();
    EXPECT_EQ(now.received, 1U);
    EXPECT_EQ(now.skipped_own, 2U);
    EXPECT_EQ(now.published, 2U);
    EXPECT_EQ(now.refused, 0U);
    EXPECT_EQ(local_frames, (std::vector<std::pair<uint32_t, std::string>>{{0, "from other"}, {0, "local"}}));
    EXPECT_EQ(watcher.messages,
              (std::vector<std::pair<std::string, std::string>>{{prefix + "/other/sensor/0", "from other"},
                                                                {prefix + "/self/sensor/0", "from other"},
                                                                {prefix + "/self/sensor/0", "local"}}));
}

// ---- Flow control and exact subscriptions ---------------------------------------

// Frames of node "peer" delivered into port 0, which this bridge publishes
// again: a relay in one process. The broker holds the 200 frames before the
// bridge reads any.
TEST_F(BrokerTest, InboundIsNotReadWhileTheOutboundQueueIsFull) {
    // A queue this short fills long before the 200 frames are through, so the test depends on the
    // bridge holding back its reading.
    config.max_queue = 2;
    create_bridge();
    ASSERT_EQ(quorvel_mqtt_subscribe_node(bridge, "peer"), QUORVEL_MQTT_OK);
    ASSERT_EQ(quorvel_mqtt_publish_port(bridge, 0), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());
    bridge_test::raw_client watcher(port, client_id + "-watch");
    ASSERT_TRUE(watcher.subscribe(prefix + "/self/#"));
    bridge_test::raw_client outside(port, client_id + "-raw");
    constexpr int frames = 200;
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(outside.publish(prefix + "/peer/sensor/0", "n" + std::to_string(i)));
        expected.emplace_back(prefix + "/self/sensor/0", "n" + std::to_string(i));
    }
    const long long deadline = bridge_test::now_ms() + wait_ms;
    // Both conditions are needed. The watcher can have the last frame while the bridge still
    // counts it as queued, and the checks of published below need the final value.
    while ((watcher.messages.size() < expected.size() || counters().queued > 0) && bridge_test::now_ms() < deadline) {
        quorvel_mqtt_poll(bridge, 1);
        watcher.pump(1);
    }
    EXPECT_EQ(watcher.messages, expected);  // all, once, in order
    const quorvel_mqtt_counters now = counters();
    EXPECT_EQ(now.received, static_cast<uint64_t>(frames));
    EXPECT_EQ(now.published, static_cast<uint64_t>(frames));
    // Frames sent by the program itself are dropped when the queue is full, as the test with q1 to
    // q5 shows. Relayed ones must not be, since they can wait unread at the broker.
    EXPECT_EQ(now.dropped, 0U);
    // Reading stops at max_queue; one delivery may add its frame beyond.
    EXPECT_GE(now.queued_most, 2U);
    EXPECT_LE(now.queued_most, 3U);
}

TEST_F(BrokerTest, AnEarlierRunsSubscriptionIsRefusedAndCanBeDropped) {
    config.clean_session = 0;  // the broker keeps the session between the runs
    create_bridge();
    ASSERT_EQ(quorvel_mqtt_subscribe_node(bridge, "old"), QUORVEL_MQTT_OK);
    // The broker must have taken the subscription before the bridge is destroyed, or there would
    // be nothing left over for the second run to meet.
    ASSERT_TRUE(wait_ready());
    quorvel_mqtt_destroy(bridge);
    bridge = nullptr;

    create_bridge();  // the same client id, configured for "new" only
    ASSERT_EQ(quorvel_mqtt_subscribe_node(bridge, "new"), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());
    bridge_test::raw_client outside(port, client_id + "-raw");
    // The stale frame goes first and the accepted one leaves no refusal behind, so the last log
    // line is the one about "old".
    ASSERT_TRUE(outside.publish(prefix + "/old/sensor/0", "stale"));
    ASSERT_TRUE(outside.publish(prefix + "/new/sensor/0", "fresh"));
    ASSERT_TRUE(wait_inbound(2));
    EXPECT_EQ(counters().refused_filter, 1U);
    EXPECT_EQ(counters().refused, 1U);
    EXPECT_EQ(local_frames, (std::vector<std::pair<uint32_t, std::string>>{{0, "fresh"}}));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("/old/sensor/0' (5 bytes): topic matches none of the bridge's subscriptions"),
              std::string::npos)
        << log.back();

    // Dropped from the session: the broker sends none of it any more.
    ASSERT_EQ(quorvel_mqtt_unsubscribe_filter(bridge, (prefix + "/old/+/+").c_str()), QUORVEL_MQTT_OK);
    ASSERT_TRUE(wait_ready());  // the UNSUBACK
    ASSERT_TRUE(outside.publish(prefix + "/old/sensor/0", "stale again"));
    ASSERT_TRUE(outside.publish(prefix + "/new/sensor/0", "fresh again"));
    // Two frames were counted before, so "fresh again" makes 3. Had the broker still sent "stale
    // again", it would have come first and raised refused_filter to 2.
    ASSERT_TRUE(wait_inbound(3));
    quorvel_mqtt_poll(bridge, 50);
    EXPECT_EQ(counters().refused_filter, 1U);
    EXPECT_EQ(counters().received, 2U);
    quorvel_mqtt_destroy(bridge);
    bridge = nullptr;
    config.clean_session = 1;  // and the broker forgets the session
    create_bridge();
    // The stored session is discarded when the broker handles a connection with clean_session set,
    // so the test has to wait until that connection is up.
    ASSERT_TRUE(wait_ready());
}

// ---- The outbound queue --------------------------------------------------------

TEST_F(BrokerTest, FramesQueuedBeforeTheConnectionArePublishedInOrderBeyondTheLimitDropped) {
    config.max_queue = 3;
    bridge_test::raw_client watcher(port, client_id + "-watch");
    ASSERT_TRUE(watcher.subscribe(prefix + "/#"));
    create_bridge();  // not polled yet: no CONNACK processed, nothing sent
    ASSERT_EQ(quorvel_mqtt_publish_port(bridge, 1), QUORVEL_MQTT_OK);
    // q1 to q3 fill the queue of 3, and q4 and q5 are dropped: the newest frames are lost, not the
    // oldest. The sends still return OK, so a sender learns of the loss from the counter and the
    // log alone.
    for (const char *text : {"q1", "q2", "q3", "q4", "q5"}) {
        ASSERT_EQ(quorvel_send_status(1, text, 2), QUORVEL_SEND_OK);
    }
    EXPECT_EQ(counters().queued, 3U);
    EXPECT_EQ(counters().dropped, 2U);
    // The flush also has to bring up the connection here, since the bridge has not been polled and
    // the test does not call wait_ready.
    ASSERT_EQ(quorvel_mqtt_flush(bridge, wait_ms), QUORVEL_MQTT_OK);
    watcher.pump(200);
    const quorvel_mqtt_counters now = counters();
    EXPECT_EQ(now.published, 3U);
    EXPECT_EQ(now.dropped, 2U);
    EXPECT_EQ(now.queued, 0U);
    const std::string topic = prefix + "/self/status/1";
    EXPECT_EQ(watcher.messages,
              (std::vector<std::pair<std::string, std::string>>{{topic, "q1"}, {topic, "q2"}, {topic, "q3"}}));
    int full_lines = 0;
    for (const std::string &line : log) {
        full_lines += line.find("outbound queue full") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(full_lines, 2);
}

TEST_F(BrokerTest, PasswordIsNeverLogged) {
    config.username = "user";
    config.password = "s3cr3t-pa55";
    create_bridge();
    // The credentials travel in the connection request, so the log is worth searching only once
    // the connection has been made.
    ASSERT_TRUE(wait_ready());  // the test broker admits anyone
    ASSERT_EQ(quorvel_mqtt_publish_port(bridge, 0), QUORVEL_MQTT_OK);
    std::string big(2000, 'x');
    config.max_payload = 10;
    quorvel_send_sensor(0, big.data(), big.size());
    // With an empty log the loop below would pass without having checked anything.
    ASSERT_FALSE(log.empty());
    for (const std::string &line : log) {
        // Searches for the first part of the password, so a shortened copy in the log is found
        // too.
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    }
}

}  // namespace

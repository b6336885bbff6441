// SPDX-License-Identifier: MIT
// The gateway example against the test broker: its readings and status
// arrive under node "gateway"; a control frame from node "console" reaches
// its control handler, and "stop" ends it. Ctrl-C ends it within a second
// at any moment, and it says "ready" only once connected.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support.h"

namespace {

constexpr int wait_ms = 10000;

TEST(GatewayExample, PublishesReadingsAndObeysTheConsole) {
    const char *dir = std::getenv("QUORVEL_TEST_BROKER_DIR");
    ASSERT_NE(dir, nullptr) << "run through ctest (fixture bridge_broker)";
    int port = -1;
    std::ifstream(std::string(dir) + "/port") >> port;
    ASSERT_GT(port, 0);
    const std::string prefix = "example" + std::to_string(getpid());

    bridge_test::raw_client console(port, prefix + "-console");
    ASSERT_TRUE(console.subscribe(prefix + "/gateway/#"));
    bridge_test::child_process gateway({QUORVEL_TEST_GATEWAY, "127.0.0.1", std::to_string(port), prefix});
    const auto ready = gateway.read_line(wait_ms);
    ASSERT_TRUE(ready && *ready == "ready") << gateway.error_text();

    // Two readings and the status, then the commands.
    const long long deadline = bridge_test::now_ms() + wait_ms;
    while (console.messages.size() < 3 && bridge_test::now_ms() < deadline) {
        console.pump(20);
    }
    ASSERT_GE(console.messages.size(), 3U);
    EXPECT_EQ(console.messages[0], (std::pair<std::string, std::string>{prefix + "/gateway/status/1", "online"}));
    EXPECT_EQ(console.messages[1].first, prefix + "/gateway/sensor/0");
    EXPECT_EQ(console.messages[1].second, std::string("\0\0\0\0\x66\x08", 6));  // reading 0, 21.50 degrees
    EXPECT_EQ(console.messages[2].second, std::string("\1\0\0\0\x67\x08", 6));

    ASSERT_TRUE(console.publish(prefix + "/console/control/7", "no such port"));
    ASSERT_TRUE(console.publish(prefix + "/console/control/2", "stop"));
    const auto obeyed = gateway.read_line(wait_ms);
    ASSERT_TRUE(obeyed) << gateway.error_text();
    EXPECT_EQ(*obeyed, "control on port 2: stop");
    EXPECT_EQ(gateway.wait(wait_ms), 0);
    console.pump(200);
    EXPECT_EQ(console.messages.back(), (std::pair<std::string, std::string>{prefix + "/gateway/status/1", "offline"}));
    // Every reading and both statuses were published; the command for port 7
    // was refused with -2.
    const std::string summary =
        "published " + std::to_string(console.messages.size()) + ", received 1, refused 1, dropped 0\n";
    EXPECT_EQ(gateway.output_text(), summary);
    EXPECT_NE(gateway.error_text().find("control/7' (12 bytes): send returned -2"), std::string::npos)
        << gateway.error_text();
}

// A listener that takes connections into its backlog and never answers:
// the gateway's connection stays in the making.
class silent_listener {
public:
    silent_listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    }
    silent_listener(const silent_listener &) = delete;
    silent_listener &operator=(const silent_listener &) = delete;
    ~silent_listener() {
        close(fd_);
    }
    int port() const {
        return port_;
    }

private:
    int fd_ = -1;
    int port_ = -1;
};

// Ctrl-C while the gateway is still connecting (a broker that accepts the
// connection and never answers, or none listening at all): it ends within a
// second, with status 0, and never said "ready".
TEST(GatewayExample, StopsOnCtrlCWhileConnectingAndNeverSaysReady) {
    silent_listener silent;
    ASSERT_GT(silent.port(), 0);
    for (const int port : {silent.port(), bridge_test::free_loopback_port()}) {
        bridge_test::child_process gateway({QUORVEL_TEST_GATEWAY, "127.0.0.1", std::to_string(port), "example"});
        ASSERT_TRUE(gateway.started());
        EXPECT_FALSE(gateway.read_line(700)) << "said something before connecting";
        const long long signalled = bridge_test::now_ms();
        gateway.signal(SIGINT);
        EXPECT_EQ(gateway.wait(5000), 0) << gateway.error_text();
        EXPECT_LT(bridge_test::now_ms() - signalled, 1000) << "port " << port;
        EXPECT_EQ(gateway.output_text().find("ready"), std::string::npos) << gateway.output_text();
    }
}

// Ctrl-C once connected: it ends within a second, says goodbye ("offline")
// and prints its counters.
TEST(GatewayExample, StopsOnCtrlCOnceConnected) {
    const char *dir = std::getenv("QUORVEL_TEST_BROKER_DIR");
    ASSERT_NE(dir, nullptr) << "run through ctest (fixture bridge_broker)";
    int port = -1;
    std::ifstream(std::string(dir) + "/port") >> port;
    ASSERT_GT(port, 0);
    const std::string prefix = "example-signal" + std::to_string(getpid());
    bridge_test::raw_client console(port, prefix + "-console");
    ASSERT_TRUE(console.subscribe(prefix + "/gateway/status/#"));
    bridge_test::child_process gateway({QUORVEL_TEST_GATEWAY, "127.0.0.1", std::to_string(port), prefix});
    const auto ready = gateway.read_line(wait_ms);
    ASSERT_TRUE(ready && *ready == "ready") << gateway.error_text();
    const long long signalled = bridge_test::now_ms();
    gateway.signal(SIGINT);
    EXPECT_EQ(gateway.wait(5000), 0) << gateway.error_text();
    EXPECT_LT(bridge_test::now_ms() - signalled, 1000);
    EXPECT_EQ(gateway.output_text().rfind("published ", 0), 0U) << gateway.output_text();
    EXPECT_NE(gateway.output_text().find(", dropped 0\n"), std::string::npos) << gateway.output_text();
    console.pump(300);
    ASSERT_FALSE(console.messages.empty());
    EXPECT_EQ(console.messages.back(), (std::pair<std::string, std::string>{prefix + "/gateway/status/1", "offline"}));
}

}  // namespace

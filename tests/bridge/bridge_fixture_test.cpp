// SPDX-License-Identifier: MIT
// The broker fixture ends its broker when the process that started it
// ends, even without its stop step (ctest --stop-on-failure skips it).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support.h"

namespace {

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text;
    std::string name;
    std::string state;
    return static_cast<bool>(stat >> pid_text >> name >> state) && state != "Z";
}

TEST(BrokerFixture, BrokerEndsWithTheProcessThatStartedIt) {
    const std::string dir = std::string(std::getenv("QUORVEL_TEST_WORK_DIR")) + "/owner";
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir + "/pid");
    std::array<int, 2> hold{};
    ASSERT_EQ(pipe(hold.data()), 0);
    // The owner: starts the fixture, then waits until the test lets it end.
    const pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        close(hold[1]);
        const auto started = bridge_test::run({QUORVEL_TEST_BROKER_TOOL, "start", dir}, 20000);
        char byte = 0;
        const ssize_t got = read(hold[0], &byte, 1);  // 0: the test closed its end
        static_cast<void>(got);
        _exit(started.status == 0 ? 0 : 1);
    }
    close(hold[0]);
    long long pid = 0;
    int port = -1;
    const long long deadline = bridge_test::now_ms() + 20000;
    while (!(std::ifstream(dir + "/pid") >> pid) && bridge_test::now_ms() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(dir + "/port") >> port;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(bridge_test::wait_port_accepts(port, 5000));
    EXPECT_TRUE(running(static_cast<pid_t>(pid)));

    close(hold[1]);  // the owner ends, as ctest does after --stop-on-failure
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const long long gone_by = bridge_test::now_ms() + 3000;
    while (running(static_cast<pid_t>(pid)) && bridge_test::now_ms() < gone_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(running(static_cast<pid_t>(pid))) << "broker " << pid << " outlived its owner";
    if (running(static_cast<pid_t>(pid))) {
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

}  // namespace

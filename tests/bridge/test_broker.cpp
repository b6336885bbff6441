// SPDX-License-Identifier: MIT
// The bridge tests' broker fixture:
//   quorvel_test_broker start DIR   mosquitto on a free loopback port, its
//                                   port in DIR/port and pid in DIR/pid
//   quorvel_test_broker stop DIR    stops it (SIGTERM, then SIGKILL)
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support.h"

namespace {

constexpr int attempts = 3;
constexpr long long stop_wait_ms = 5000;

// Gone, or a zombie that nobody reaps (a container's init may not).
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text;
    std::string name;
    std::string state;
    if (!(stat >> pid_text >> name >> state)) {
        return kill(pid, 0) != 0;
    }
    return state == "Z";
}

bool wait_gone(pid_t pid) {
    const long long deadline = bridge_test::now_ms() + stop_wait_ms;
    while (!process_gone(pid)) {
        if (bridge_test::now_ms() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int start(const std::string &dir) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int port = bridge_test::free_loopback_port();
        bridge_test::broker broker(QUORVEL_TEST_MOSQUITTO, dir, port);
        broker.forget_state();
        if (broker.start()) {
            std::ofstream(dir + "/port") << port << "\n";
            std::ofstream(dir + "/pid") << broker.pid() << "\n";
            std::printf("mosquitto %d on 127.0.0.1:%d\n", static_cast<int>(broker.pid()), port);
            broker.release();
            return 0;
        }
        (void)std::fprintf(stderr, "mosquitto did not start on port %d:\n%s\n", port, broker.log_tail().c_str());
    }
    return 1;
}

int stop(const std::string &dir) {
    long long pid = 0;
    if (!(std::ifstream(dir + "/pid") >> pid) || pid <= 0) {
        (void)std::fprintf(stderr, "no broker pid in %s\n", dir.c_str());
        return 1;
    }
    (void)std::remove((dir + "/pid").c_str());
    (void)std::remove((dir + "/port").c_str());
    const auto process = static_cast<pid_t>(pid);
    kill(process, SIGTERM);
    if (!wait_gone(process)) {
        kill(process, SIGKILL);
        wait_gone(process);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string_view(argv[1]) == "start") {
        return start(argv[2]);
    }
    if (argc == 3 && std::string_view(argv[1]) == "stop") {
        return stop(argv[2]);
    }
    (void)std::fprintf(stderr, "usage: quorvel_test_broker start|stop DIR\n");
    return 2;
}

// SPDX-License-Identifier: MIT
// The bridge tests' broker fixtures:
//   quorvel_test_broker start DIR    mosquitto on a free loopback port, its
//                                    port in DIR/port and pid in DIR/pid
//   quorvel_test_broker secure DIR SETUP
//                                    a secured mosquitto made by the recipe
//                                    SETUP (examples/secure_broker/setup.sh),
//                                    plus what only the tests need; its
//                                    ports in DIR/ports
//   quorvel_test_broker rabbitmq DIR SERVER EPMD EXAMPLE
//                                    a RabbitMQ node (support.h,
//                                    rabbitmq_node) on a free loopback port,
//                                    its port in DIR/port and the pid of its
//                                    process group in DIR/pid
//   quorvel_test_broker down DIR     stops the broker of a running fixture,
//                                    which saves its state
//   quorvel_test_broker up DIR       starts it again, on the same port
//   quorvel_test_broker stop DIR     stops it (SIGTERM, then SIGKILL)
//
// The broker outlives the start command (the tests run meanwhile) but not
// its owner, the process that ran the start command (ctest): a watchdog
// process stays behind, parent of the broker, and stops the broker when the
// owner is gone, so that `ctest --stop-on-failure`, which skips the cleanup
// step, or a killed ctest leaves no broker running. The broker itself dies
// with its watchdog (PR_SET_PDEATHSIG).
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support.h"

namespace {

constexpr int attempts = 3;
// A RabbitMQ node takes a few seconds to stop cleanly.
constexpr long long stop_wait_ms = 15000;
constexpr int watch_interval_ms = 100;
constexpr int setup_wait_ms = 60000;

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

// No process of the group left but zombies.
bool group_gone(pid_t group) {
    std::error_code error;
    const std::filesystem::directory_iterator processes("/proc", error);
    return std::all_of(begin(processes), end(processes), [&](const std::filesystem::directory_entry &entry) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            return true;
        }
        const auto pid = static_cast<pid_t>(std::stol(name));
        return getpgid(pid) != group || process_gone(pid);
    });
}

bool wait_group_gone(pid_t group, long long wait_ms) {
    const long long deadline = bridge_test::now_ms() + wait_ms;
    while (!group_gone(group)) {
        if (bridge_test::now_ms() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool wait_gone(pid_t pid, long long wait_ms) {
    const long long deadline = bridge_test::now_ms() + wait_ms;
    while (!process_gone(pid)) {
        if (bridge_test::now_ms() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The start time of a process (field 22 of /proc/PID/stat), which tells
// it from a later process that got the same pid; empty when it is gone.
std::string start_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        return {};
    }
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
    }
    return field;
}

// Set by the down and up commands' signals to the watchdog.
volatile std::sig_atomic_t down_requested = 0;
volatile std::sig_atomic_t up_requested = 0;

extern "C" void request_down(int /*signal*/) {
    down_requested = 1;
}

extern "C" void request_up(int /*signal*/) {
    up_requested = 1;
}

// Runs in the watchdog until the broker ends (the stop command) or its
// owner does; stops the broker on SIGUSR1 and starts it again, with its
// saved state, on SIGUSR2.
[[noreturn]] void watch(bridge_test::broker_process &broker, pid_t owner, const std::string &owner_start,
                        const std::string &dir) {
    (void)std::signal(SIGUSR1, request_down);
    (void)std::signal(SIGUSR2, request_up);
    while (true) {
        int status = 0;
        if (broker.pid() > 0 && waitpid(broker.pid(), &status, WNOHANG) == broker.pid()) {
            broker.release();  // stopped by the stop command, and reaped
            _exit(0);
        }
        if (start_time(owner) != owner_start) {
            broker.stop();
            _exit(0);
        }
        if (down_requested != 0) {
            down_requested = 0;
            broker.stop();
        }
        if (up_requested != 0) {
            up_requested = 0;
            if (broker.pid() <= 0 && broker.start()) {
                std::ofstream(dir + "/pid") << broker.pid() << "\n";
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(watch_interval_ms));
    }
}

// A mosquitto broker in dir.
std::unique_ptr<bridge_test::broker> mosquitto_in(const std::string &dir, int port) {
    return std::make_unique<bridge_test::broker>(QUORVEL_TEST_MOSQUITTO, dir, port);
}

// Starts the watchdog, which makes a broker with `make` on a free port,
// prepares it with `prepare` (returns the broker's port, or -1), starts it
// and reports back through a pipe; the start command ends once the broker
// accepts connections.
template <typename Broker>
int start_watched(const std::string &dir, const std::function<std::unique_ptr<Broker>(int port)> &make,
                  const std::function<int(Broker &)> &prepare) {
    const pid_t owner = getppid();
    const std::string owner_start = start_time(owner);
    std::array<int, 2> ready{};
    if (pipe2(ready.data(), O_CLOEXEC) != 0) {  // not inherited by the broker, or the read never ends
        return 1;
    }
    const pid_t watchdog = fork();
    if (watchdog < 0) {
        return 1;
    }
    if (watchdog == 0) {
        close(ready[0]);
        // Its own session and no inherited output: CTest waits for the
        // start command's output to end, not for the watchdog.
        setsid();
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        for (int attempt = 0; attempt < attempts; ++attempt) {
            const auto broker = make(bridge_test::free_loopback_port());
            broker->forget_state();
            const int port = prepare(*broker);
            if (port > 0 && broker->start()) {
                std::ofstream(dir + "/pid") << broker->pid() << "\n";
                std::ofstream(dir + "/watchdog") << getpid() << "\n";
                const std::string line = std::to_string(broker->pid()) + " " + std::to_string(port) + "\n";
                const ssize_t written = write(ready[1], line.data(), line.size());
                static_cast<void>(written);  // a short write shows as a failed start
                close(ready[1]);
                watch(*broker, owner, owner_start, dir);
            }
            std::ofstream(dir + "/start-failures", std::ios::app) << broker->log_tail() << "\n";
        }
        _exit(1);
    }
    close(ready[1]);
    std::string line;
    std::array<char, 64> buffer{};
    ssize_t got = 0;
    while ((got = read(ready[0], buffer.data(), buffer.size())) > 0) {
        line.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(ready[0]);
    if (line.empty()) {
        (void)waitpid(watchdog, nullptr, 0);
        std::ifstream failures(dir + "/start-failures");
        std::stringstream text;
        text << failures.rdbuf();
        (void)std::fprintf(stderr, "the broker did not start:\n%s\n", text.str().c_str());
        return 1;
    }
    std::printf("broker (pid, port) %s", line.c_str());
    return 0;
}

// A broker whose port is all the tests need.
template <typename Broker>
int start(const std::string &dir, const std::function<std::unique_ptr<Broker>(int port)> &make) {
    return start_watched<Broker>(dir, make, [&](Broker &broker) {
        std::ofstream(dir + "/port") << broker.port() << "\n";
        return broker.port();
    });
}

// Runs a program to its end; whether it succeeded.
bool run_ok(const std::vector<std::string> &argv) {
    const auto result = bridge_test::run(argv, setup_wait_ms);
    if (result.status != 0) {
        std::ofstream(argv.back() + ".failed") << result.error;
    }
    return result.status == 0;
}

// The recipe for a TLS port, plus: a second TLS port whose certificate
// names another host, a third that requires a client certificate, a
// client certificate for node B, a CA nobody signed with, and a login
// "intruder" that the ACL gives no rights.
int prepare_secure(bridge_test::broker &broker, const std::string &dir, const std::string &setup) {
    const int tls_port = broker.port();
    const int wrong_host_port = bridge_test::free_loopback_port();
    const int client_cert_port = bridge_test::free_loopback_port();
    if (!run_ok({"/bin/sh", setup, dir, "127.0.0.1", std::to_string(tls_port), "plant", "A", "B"})) {
        return -1;
    }
    const std::string openssl = QUORVEL_TEST_OPENSSL;
    const auto sign = [&](const std::string &name, const std::string &subject, const std::string &alt_name) {
        std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << alt_name << "\n";
        return run_ok({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + subject, "-keyout",
                       dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr"}) &&
               run_ok({openssl, "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.crt", "-CAkey",
                       dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/" + name + ".ext", "-out",
                       dir + "/" + name + ".crt"});
    };
    // The intruder's password goes through the environment, like the
    // recipe's through the shell's printf: never on a command line.
    setenv("QUORVEL_TEST_INTRUDER_PASSWORD", "intruder-password", 1);
    const std::string add_intruder =
        R"(printf '%s\n%s\n' "$QUORVEL_TEST_INTRUDER_PASSWORD" "$QUORVEL_TEST_INTRUDER_PASSWORD" | )"
        R"("$0" "$1" intruder > /dev/null)";
    std::ofstream(dir + "/intruder.password") << "intruder-password\n";
    if (!sign("wrong-host", "wrong.example", "DNS:wrong.example") || !sign("client-b", "B", "DNS:B") ||
        !run_ok({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other CA",
                 "-keyout", dir + "/other-ca.key", "-out", dir + "/other-ca.crt"}) ||
        !run_ok({"/bin/sh", "-c", add_intruder, QUORVEL_TEST_MOSQUITTO_PASSWD, dir + "/passwd"})) {
        return -1;
    }
    std::ofstream(dir + "/mosquitto.conf", std::ios::app)
        << "# Added by the tests.\n"
        << "user " << bridge_test::current_user() << "\n"
        << "log_dest file " << dir << "/mosquitto.log\n"
        << "log_type all\n"
        << "listener " << wrong_host_port << " 127.0.0.1\n"
        << "cafile " << dir << "/ca.crt\ncertfile " << dir << "/wrong-host.crt\nkeyfile " << dir << "/wrong-host.key\n"
        << "listener " << client_cert_port << " 127.0.0.1\n"
        << "cafile " << dir << "/ca.crt\ncertfile " << dir << "/broker.crt\nkeyfile " << dir << "/broker.key\n"
        << "require_certificate true\n";
    std::ofstream(dir + "/ports") << tls_port << " " << wrong_host_port << " " << client_cert_port << "\n";
    broker.use_config(dir + "/mosquitto.conf");
    return tls_port;
}

// The pid a file holds, or 0.
pid_t pid_in(const std::string &path) {
    long long pid = 0;
    std::ifstream(path) >> pid;
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Stops the broker of a running fixture (SIGUSR1 to its watchdog) and
// waits until it is gone; its state is saved.
int down(const std::string &dir) {
    const pid_t watchdog = pid_in(dir + "/watchdog");
    const pid_t broker = pid_in(dir + "/pid");
    if (watchdog == 0 || broker == 0 || kill(watchdog, SIGUSR1) != 0) {
        (void)std::fprintf(stderr, "no broker fixture in %s\n", dir.c_str());
        return 1;
    }
    // Its whole group: a node left behind in part would keep its ports.
    if (!wait_group_gone(broker, stop_wait_ms + watch_interval_ms)) {
        (void)std::fprintf(stderr, "the broker in %s did not stop\n", dir.c_str());
        return 1;
    }
    return 0;
}

// Starts it again (SIGUSR2) and waits until it accepts connections.
int up(const std::string &dir) {
    const pid_t watchdog = pid_in(dir + "/watchdog");
    const pid_t before = pid_in(dir + "/pid");
    int port = -1;
    std::ifstream(dir + "/port") >> port;
    if (watchdog == 0 || port <= 0 || kill(watchdog, SIGUSR2) != 0) {
        (void)std::fprintf(stderr, "no broker fixture in %s\n", dir.c_str());
        return 1;
    }
    const long long deadline = bridge_test::now_ms() + setup_wait_ms;
    while (bridge_test::now_ms() < deadline) {
        const pid_t now = pid_in(dir + "/pid");
        if (now != 0 && now != before && !process_gone(now) && bridge_test::wait_port_accepts(port, 0)) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(watch_interval_ms));
    }
    (void)std::fprintf(stderr, "the broker in %s did not start again\n", dir.c_str());
    return 1;
}

int stop(const std::string &dir) {
    long long pid = 0;
    if (!(std::ifstream(dir + "/pid") >> pid) || pid <= 0) {
        (void)std::fprintf(stderr, "no broker pid in %s\n", dir.c_str());
        return 1;
    }
    for (const char *file : {"/pid", "/port", "/ports", "/watchdog"}) {
        (void)std::remove((dir + file).c_str());
    }
    // The broker's group leader, then the rest of its group: a RabbitMQ node
    // is several processes.
    const auto process = static_cast<pid_t>(pid);
    kill(process, SIGTERM);
    if (!wait_gone(process, stop_wait_ms) || !wait_group_gone(process, stop_wait_ms)) {
        kill(-process, SIGKILL);
        if (!wait_group_gone(process, stop_wait_ms)) {
            (void)std::fprintf(stderr, "processes of the broker's group %lld outlived it\n", pid);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string_view(argv[1]) == "start") {
        const std::string dir = argv[2];
        return start<bridge_test::broker>(dir, [&](int port) { return mosquitto_in(dir, port); });
    }
    if (argc == 6 && std::string_view(argv[1]) == "rabbitmq") {
        const std::string dir = argv[2];
        const bridge_test::rabbitmq_programs programs{argv[3], argv[4], argv[5]};
        return start<bridge_test::rabbitmq_node>(
            dir, [&](int port) { return std::make_unique<bridge_test::rabbitmq_node>(programs, dir, port); });
    }
    if (argc == 4 && std::string_view(argv[1]) == "secure") {
        const std::string dir = argv[2];
        const std::string setup = argv[3];
        return start_watched<bridge_test::broker>(
            dir, [&](int port) { return mosquitto_in(dir, port); },
            [&](bridge_test::broker &broker) { return prepare_secure(broker, dir, setup); });
    }
    if (argc == 3 && std::string_view(argv[1]) == "stop") {
        return stop(argv[2]);
    }
    if (argc == 3 && std::string_view(argv[1]) == "down") {
        return down(argv[2]);
    }
    if (argc == 3 && std::string_view(argv[1]) == "up") {
        return up(argv[2]);
    }
    (void)std::fprintf(stderr,
                       "usage: quorvel_test_broker start DIR | secure DIR SETUP | rabbitmq DIR SERVER EPMD EXAMPLE | "
                       "down DIR | up DIR | stop DIR\n");
    return 2;
}

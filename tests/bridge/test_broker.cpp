// SPDX-License-Identifier: MIT
// The bridge tests' broker fixtures:
//   quorvel_test_broker start DIR    mosquitto on a free loopback port, its
//                                    port in DIR/port and pid in DIR/pid
//   quorvel_test_broker secure DIR SETUP
//                                    a secured mosquitto made by the recipe
//                                    SETUP (examples/secure_broker/setup.sh),
//                                    plus what only the tests need; its
//                                    ports in DIR/ports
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

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support.h"

namespace {

constexpr int attempts = 3;
constexpr long long stop_wait_ms = 5000;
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

// Runs in the watchdog until the broker ends or its owner does.
[[noreturn]] void watch(bridge_test::broker &broker, pid_t owner, const std::string &owner_start) {
    while (true) {
        int status = 0;
        if (waitpid(broker.pid(), &status, WNOHANG) == broker.pid()) {
            broker.release();  // stopped by the stop command, and reaped
            _exit(0);
        }
        if (start_time(owner) != owner_start) {
            broker.stop();
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(watch_interval_ms));
    }
}

// Starts the watchdog, which prepares and starts the broker with `prepare`
// (returns the broker's port, or -1) and reports back through a pipe; the
// start command ends once the broker accepts connections.
int start_watched(const std::string &dir, const std::function<int(bridge_test::broker &)> &prepare) {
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
            bridge_test::broker broker(QUORVEL_TEST_MOSQUITTO, dir, bridge_test::free_loopback_port());
            broker.forget_state();
            const int port = prepare(broker);
            if (port > 0 && broker.start()) {
                std::ofstream(dir + "/pid") << broker.pid() << "\n";
                std::ofstream(dir + "/watchdog") << getpid() << "\n";
                const std::string line = std::to_string(broker.pid()) + " " + std::to_string(port) + "\n";
                const ssize_t written = write(ready[1], line.data(), line.size());
                static_cast<void>(written);  // a short write shows as a failed start
                close(ready[1]);
                watch(broker, owner, owner_start);
            }
            std::ofstream(dir + "/start-failures", std::ios::app) << broker.log_tail() << "\n";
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
        (void)std::fprintf(stderr, "mosquitto did not start:\n%s\n", text.str().c_str());
        return 1;
    }
    std::printf("mosquitto (pid, port) %s", line.c_str());
    return 0;
}

int start(const std::string &dir) {
    return start_watched(dir, [&](bridge_test::broker &broker) {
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

int stop(const std::string &dir) {
    long long pid = 0;
    if (!(std::ifstream(dir + "/pid") >> pid) || pid <= 0) {
        (void)std::fprintf(stderr, "no broker pid in %s\n", dir.c_str());
        return 1;
    }
    for (const char *file : {"/pid", "/port", "/ports", "/watchdog"}) {
        (void)std::remove((dir + file).c_str());
    }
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
    if (argc == 4 && std::string_view(argv[1]) == "secure") {
        const std::string dir = argv[2];
        const std::string setup = argv[3];
        return start_watched(dir, [&](bridge_test::broker &broker) { return prepare_secure(broker, dir, setup); });
    }
    if (argc == 3 && std::string_view(argv[1]) == "stop") {
        return stop(argv[2]);
    }
    (void)std::fprintf(stderr, "usage: quorvel_test_broker start DIR | secure DIR SETUP | stop DIR\n");
    return 2;
}

// SPDX-License-Identifier: MIT
// Test support for the MQTT bridge: a mosquitto broker on a free loopback
// port, child processes with piped output, and a plain libmosquitto client.
// Every wait is bounded.
#ifndef QUORVEL_TEST_BRIDGE_SUPPORT_H
#define QUORVEL_TEST_BRIDGE_SUPPORT_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;

namespace bridge_test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// The port of the shared test broker (the fixture writes it into
// QUORVEL_TEST_BROKER_DIR/port), or -1 outside that fixture.
int shared_broker_port();

// Milliseconds of a monotonic clock.
long long now_ms();

// Whether 127.0.0.1:port accepts a TCP connection within timeout_ms.
bool wait_port_accepts(int port, int timeout_ms);

// The name of the effective user (mosquitto run as root switches to user
// "mosquitto" unless its configuration names another).
std::string current_user();

// mosquitto with its own configuration, persistence file and log in dir.
class broker {
public:
    broker(std::string program, std::string dir, int port);
    broker(const broker &) = delete;
    broker &operator=(const broker &) = delete;
    ~broker();
    // Deletes the persistence file (a fresh broker).
    void forget_state() const;
    // Frames the broker sends a client before its acknowledgements (the
    // configuration's max_inflight_messages; 20 unless set).
    void set_max_inflight(int frames) {
        max_inflight_ = frames;
    }
    // Starts with this configuration file instead of writing its own.
    void use_config(std::string path) {
        config_path_ = std::move(path);
    }
    // Starts and waits (bounded) until the port accepts connections.
    bool start();
    // SIGTERM (mosquitto saves its state), then SIGKILL after 5 s.
    bool stop();
    pid_t pid() const {
        return pid_;
    }
    // Leaves the broker running past this object (a fixture's setup step).
    void release() {
        pid_ = -1;
    }
    int port() const {
        return port_;
    }
    std::string log_tail() const;

private:
    void write_config() const;
    std::string program_;
    std::string dir_;
    int port_;
    std::string config_path_;
    int max_inflight_ = 20;
    pid_t pid_ = -1;
};

// A child process with its standard output and error read through pipes.
// It gets SIGKILL when the test process dies, so that a crashed or killed
// test leaves nothing running.
class child_process {
public:
    explicit child_process(const std::vector<std::string> &argv);
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;
    ~child_process();
    bool started() const {
        return pid_ > 0;
    }
    // The next complete line of standard output, or nothing when none came
    // within timeout_ms or the output ended.
    std::optional<std::string> read_line(int timeout_ms);
    // Reads what both outputs hold now, without waiting, so that the
    // child never blocks on a full pipe.
    void drain() {
        while ((stdout_fd_ >= 0 || stderr_fd_ >= 0) && pump(0)) {
        }
    }
    void signal(int number) const;
    pid_t pid() const {
        return pid_;
    }
    // Waits for the exit (SIGKILL after timeout_ms), reading the rest of both
    // outputs; returns the exit status, or -1 for a signal or a kill.
    int wait(int timeout_ms);
    const std::string &error_text() const {
        return stderr_text_;
    }
    // Standard output not yet returned by read_line().
    const std::string &output_text() const {
        return stdout_text_;
    }

private:
    bool pump(int timeout_ms);
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string stdout_text_;
    std::string stderr_text_;
};

// Runs a program to its end (bounded); returns exit status, stdout, stderr.
struct run_result {
    int status = -1;
    std::string output;
    std::string error;
};
run_result run(const std::vector<std::string> &argv, int timeout_ms);

// Login and TLS settings of a raw_client; empty strings: not used.
struct client_security {
    std::string username;
    std::string password;
    std::string cafile;
    std::string certfile;
    std::string keyfile;
};

// A plain libmosquitto client (MQTT 3.1.1) that publishes any topic and
// collects what its subscriptions bring.
class raw_client {
public:
    raw_client(int port, const std::string &client_id, const client_security &security = {});
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;
    ~raw_client();
    bool connected() const {
        return is_connected;
    }
    // QoS 1 publish, waiting (bounded) for the broker's acknowledgement.
    bool publish(const std::string &topic, const std::string &payload);
    bool subscribe(const std::string &filter);
    // Runs the client's network loop for about ms milliseconds.
    void pump(int ms);
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<int> qos_of;        // of each message, as delivered
    std::vector<bool> retained_of;  // its retain flag

    // libmosquitto's callbacks.
    bool is_connected = false;
    int acknowledged_count = 0;
    int subscribed_count = 0;

private:
    mosquitto *client_ = nullptr;
};

// Bytes as lowercase hex, and back; "-" for no bytes.
std::string to_hex(const std::string &bytes);
std::string from_hex(const std::string &hex);

}  // namespace bridge_test

#endif

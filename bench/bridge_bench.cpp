// SPDX-License-Identifier: MIT
// The bridge over loopback, against plain libmosquitto code (the floor):
//
//   quorvel_bridge_bench --broker-port P --mode bridge|floor|relay --size BYTES
//                        [--latency-frames N] [--throughput-frames N]
//                        [--window N] [--relay PROGRAM] [--max-queue N]
//
// Forks a receiver and sends, QoS 1. bridge: from node "tx" (a bridge and
// router) to node "rx" (the same). floor: the same traffic between two
// plain libmosquitto clients. relay: a plain sender on bench/tx, through
// PROGRAM (quorvel_mqtt_relay --from tx --to relayed), to a plain receiver
// on bench/relayed. A plain sender keeps at most --window frames
// unacknowledged (default QUORVEL_MQTT_MAX_IN_FLIGHT, the bridge's own).
// Latency: N frames one per millisecond, from the send to the arrival
// (CLOCK_MONOTONIC stamp in the payload; both processes read the same
// clock). Throughput: N frames back to back, from the first send to the
// last arrival. The receiver ends with the last frame, or 5 s after the
// last arrival when frames were lost. Prints one line:
//   <mode> <size> <frames/s> <median us> <p99 us> <frames received> <distinct frames> [<relay summary>]
// (frames include the unmeasured warm-up frames).
// bench/bridge_run starts the broker, runs every case and writes the table.
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel.h"
#include "quorvel_mqtt.h"

namespace {

constexpr const char *prefix = "bench";
constexpr const char *floor_topic = "bench/tx/sensor/0";
constexpr const char *relayed_topic = "bench/relayed/sensor/0";
constexpr int64_t run_limit_ns = 120LL * 1000 * 1000 * 1000;
// A receiver that has had nothing for this long after its last frame ends:
// a broker that dropped frames never sends them.
constexpr int64_t quiet_end_ns = 5LL * 1000 * 1000 * 1000;
constexpr int64_t session_drop_wait_ns = 10LL * 1000 * 1000 * 1000;
constexpr int64_t latency_interval_ns = 1000000;
constexpr std::size_t header_bytes = 12;  // sequence (4) and send time (8)
// Paced frames sent first and not measured: the first few after the
// subscriptions are made arrive together, tens of milliseconds late, in
// both modes' first runs alike.
constexpr uint32_t warmup_frames = 200;

int64_t now_ns() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<int64_t>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

enum class bench_mode { bridge, floor, relay };

struct options {
    int broker_port = 0;
    bench_mode mode = bench_mode::bridge;
    uint32_t window = QUORVEL_MQTT_MAX_IN_FLIGHT;
    const char *relay = nullptr;
    const char *max_queue = "1024";
    // Both ends plain libmosquitto clients (floor and relay).
    bool plain() const {
        return mode != bench_mode::bridge;
    }
    std::size_t size = 16;
    uint32_t latency_frames = 2000;
    uint32_t throughput_frames = 20000;
};

// ---- Receiver ----------------------------------------------------------------

struct receiver_state {
    options opts;
    std::vector<int64_t> latencies_ns;
    int64_t throughput_start_ns = 0;
    int64_t last_arrival_ns = 0;
    uint32_t received = 0;
    uint32_t distinct = 0;
    std::vector<bool> seen;
    int64_t last_frame_ns = 0;  // of any frame, warm-up included
    bool quiet() const {
        return last_frame_ns != 0 && now_ns() - last_frame_ns > quiet_end_ns;
    }
};

receiver_state receiver;

void on_frame(const void *data, std::size_t len) {
    const int64_t arrival = now_ns();
    if (len < header_bytes) {
        return;
    }
    uint32_t sequence = 0;
    int64_t sent = 0;
    std::memcpy(&sequence, data, sizeof sequence);
    std::memcpy(&sent, static_cast<const char *>(data) + sizeof sequence, sizeof sent);
    receiver.received++;
    receiver.last_frame_ns = arrival;
    if (sequence < receiver.seen.size() && !receiver.seen[sequence]) {
        receiver.seen[sequence] = true;
        receiver.distinct++;
    }
    if (sequence < warmup_frames) {
        return;
    }
    if (sequence < warmup_frames + receiver.opts.latency_frames) {
        receiver.latencies_ns.push_back(arrival - sent);
    } else if (sequence == warmup_frames + receiver.opts.latency_frames) {
        receiver.throughput_start_ns = sent;
    }
    receiver.last_arrival_ns = arrival;
}

void bridge_handler(uint32_t /*port*/, const void *data, size_t len) {
    on_frame(data, len);
}

void floor_message(mosquitto * /*client*/, void * /*context*/, const mosquitto_message *message) {
    on_frame(message->payload, static_cast<std::size_t>(message->payloadlen));
}

// Tells the sender, once, that the receiver is subscribed.
struct ready_signal {
    int fd;
    bool sent = false;
    void send() {
        if (!sent) {
            sent = true;
            const char byte = 'r';
            if (write(fd, &byte, 1) != 1) {
                std::perror("write");
            }
        }
    }
};

void receive_floor(const options &opts, uint32_t expected, int64_t deadline, ready_signal &ready) {
    receiver_state &state = receiver;
    {
        mosquitto_lib_init();
        mosquitto *client = mosquitto_new("bench-rx-floor", true, nullptr);
        mosquitto_message_callback_set(client, floor_message);
        int subscribed = 0;
        mosquitto_user_data_set(client, &subscribed);
        mosquitto_subscribe_callback_set(
            client, [](mosquitto *, void *flag, int, int, const int *) { *static_cast<int *>(flag) = 1; });
        mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect(client, "127.0.0.1", opts.broker_port, 30);
        mosquitto_subscribe(client, nullptr, opts.mode == bench_mode::relay ? relayed_topic : floor_topic, 1);
        while (state.distinct < expected && now_ns() < deadline && !state.quiet()) {
            mosquitto_loop(client, 1, 1);
            if (subscribed != 0) {
                ready.send();
            }
        }
        mosquitto_destroy(client);
        mosquitto_lib_cleanup();
    }
}

int receive_bridge(const options &opts, uint32_t expected, int64_t deadline, ready_signal &ready) {
    receiver_state &state = receiver;
    {
        quorvel_init();
        const int32_t port = quorvel_port_create();
        quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
        quorvel_port_add_handler(port, bridge_handler);
        quorvel_mqtt_config config;
        quorvel_mqtt_config_init(&config);
        config.host = "127.0.0.1";
        config.port = opts.broker_port;
        config.prefix = prefix;
        config.node = "rx";
        config.clean_session = 1;
        quorvel_mqtt *bridge = nullptr;
        if (quorvel_mqtt_create(&config, &bridge) != QUORVEL_MQTT_OK ||
            quorvel_mqtt_subscribe_node(bridge, "tx") != QUORVEL_MQTT_OK) {
            return 1;
        }
        while (state.distinct < expected && now_ns() < deadline && !state.quiet()) {
            quorvel_mqtt_poll(bridge, 1);
            if (quorvel_mqtt_ready(bridge) != 0) {
                ready.send();
            }
        }
        quorvel_mqtt_destroy(bridge);
    }
    return 0;
}

int run_receiver(const options &opts, int ready_fd, int result_fd) {
    receiver_state &state = receiver;
    state.opts = opts;
    state.latencies_ns.reserve(opts.latency_frames);
    const uint32_t expected = warmup_frames + opts.latency_frames + opts.throughput_frames;
    state.seen.assign(expected, false);
    const int64_t deadline = now_ns() + run_limit_ns;
    ready_signal ready{ready_fd};
    if (opts.plain()) {
        receive_floor(opts, expected, deadline, ready);
    } else if (receive_bridge(opts, expected, deadline, ready) != 0) {
        return 1;
    }
    std::sort(state.latencies_ns.begin(), state.latencies_ns.end());
    const auto at = [&](double fraction) {
        if (state.latencies_ns.empty()) {
            return 0.0;
        }
        const auto index = static_cast<std::size_t>(fraction * static_cast<double>(state.latencies_ns.size() - 1));
        return static_cast<double>(state.latencies_ns[index]) / 1000.0;
    };
    const double seconds = static_cast<double>(state.last_arrival_ns - state.throughput_start_ns) / 1e9;
    const double rate = seconds > 0 ? opts.throughput_frames / seconds : 0.0;
    const std::string result = std::to_string(rate) + " " + std::to_string(at(0.5)) + " " + std::to_string(at(0.99)) +
                               " " + std::to_string(state.received) + " " + std::to_string(state.distinct) + "\n";
    if (write(result_fd, result.data(), result.size()) != static_cast<ssize_t>(result.size())) {
        std::perror("write");
    }
    return 0;
}

// ---- Sender ------------------------------------------------------------------

struct sender {
    options opts;
    quorvel_mqtt *bridge = nullptr;
    mosquitto *client = nullptr;
    int connected = 0;
    uint64_t sent = 0;
    uint64_t acknowledged = 0;

    void poll(int timeout_ms) const {
        if (bridge != nullptr) {
            quorvel_mqtt_poll(bridge, timeout_ms);
        } else {
            mosquitto_loop(client, timeout_ms, 1);
        }
    }
    // A plain sender keeps a window (by default the bridge's:
    // QUORVEL_MQTT_MAX_IN_FLIGHT frames unacknowledged, as a careful plain
    // client would).
    void wait_for_window() const {
        while (bridge == nullptr && sent - acknowledged >= opts.window) {
            mosquitto_loop(client, 1, 1);
        }
    }
    void send(std::vector<unsigned char> &frame, uint32_t sequence) {
        wait_for_window();
        const int64_t stamp = now_ns();
        std::memcpy(frame.data(), &sequence, sizeof sequence);
        std::memcpy(frame.data() + sizeof sequence, &stamp, sizeof stamp);
        if (bridge != nullptr) {
            quorvel_send_sensor(0, frame.data(), frame.size());
        } else {
            mosquitto_publish(client, nullptr, floor_topic, static_cast<int>(frame.size()), frame.data(), 1, false);
            sent++;
        }
    }
};

int run_sender(const options &opts, int ready_fd) {
    sender out;
    out.opts = opts;
    if (opts.plain()) {
        mosquitto_lib_init();
        out.client = mosquitto_new("bench-tx-floor", true, &out);
        mosquitto_int_option(out.client, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_max_inflight_messages_set(out.client, opts.window);
        mosquitto_connect_callback_set(out.client, [](mosquitto *, void *self, int rc) {
            static_cast<sender *>(self)->connected = rc == 0 ? 1 : 0;
        });
        mosquitto_publish_callback_set(
            out.client, [](mosquitto *, void *self, int) { static_cast<sender *>(self)->acknowledged++; });
        mosquitto_connect(out.client, "127.0.0.1", opts.broker_port, 30);
        const int64_t deadline = now_ns() + run_limit_ns;
        while (out.connected == 0 && now_ns() < deadline) {
            mosquitto_loop(out.client, 10, 1);
        }
    } else {
        quorvel_init();
        const int32_t port = quorvel_port_create();
        quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
        quorvel_mqtt_config config;
        quorvel_mqtt_config_init(&config);
        config.host = "127.0.0.1";
        config.port = opts.broker_port;
        config.prefix = prefix;
        config.node = "tx";
        config.clean_session = 1;
        config.max_queue = warmup_frames + opts.latency_frames + opts.throughput_frames;
        if (quorvel_mqtt_create(&config, &out.bridge) != QUORVEL_MQTT_OK ||
            quorvel_mqtt_publish_port(out.bridge, port) != QUORVEL_MQTT_OK) {
            return 1;
        }
        const int64_t deadline = now_ns() + run_limit_ns;
        while (quorvel_mqtt_ready(out.bridge) == 0 && now_ns() < deadline) {
            quorvel_mqtt_poll(out.bridge, 10);
        }
    }
    char byte = 0;
    if (read(ready_fd, &byte, 1) != 1) {
        return 1;
    }
    std::vector<unsigned char> frame(std::max(opts.size, header_bytes), 0x5a);
    int64_t next = now_ns();
    for (uint32_t sequence = 0; sequence < warmup_frames + opts.latency_frames; ++sequence) {
        while (now_ns() < next) {
            out.poll(1);
        }
        out.send(frame, sequence);
        out.poll(0);
        next += latency_interval_ns;
    }
    for (uint32_t sequence = 0; sequence < opts.throughput_frames; ++sequence) {
        out.send(frame, warmup_frames + opts.latency_frames + sequence);
        out.poll(0);
    }
    if (out.bridge != nullptr) {
        quorvel_mqtt_flush(out.bridge, 60000);
        quorvel_mqtt_destroy(out.bridge);
    } else {
        const int64_t deadline = now_ns() + run_limit_ns;
        while (out.acknowledged < out.sent && now_ns() < deadline) {
            mosquitto_loop(out.client, 10, 1);
        }
        mosquitto_destroy(out.client);
        mosquitto_lib_cleanup();
    }
    return 0;
}

bool parse(int argc, char **argv, options &opts) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--broker-port") {
            opts.broker_port = static_cast<int>(value);
        } else if (name == "--mode") {
            const std::string_view mode = argv[i + 1];
            opts.mode = mode == "floor" ? bench_mode::floor : mode == "relay" ? bench_mode::relay : bench_mode::bridge;
        } else if (name == "--window") {
            opts.window = static_cast<uint32_t>(value);
        } else if (name == "--relay") {
            opts.relay = argv[i + 1];
        } else if (name == "--max-queue") {
            opts.max_queue = argv[i + 1];
        } else if (name == "--size") {
            opts.size = static_cast<std::size_t>(value);
        } else if (name == "--latency-frames") {
            opts.latency_frames = static_cast<uint32_t>(value);
        } else if (name == "--throughput-frames") {
            opts.throughput_frames = static_cast<uint32_t>(value);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && opts.broker_port > 0 && opts.size >= header_bytes && opts.throughput_frames > 0 &&
           opts.window > 0 && (opts.mode != bench_mode::relay || opts.relay != nullptr);
}

// The relay between the two plain clients: started, and waited for until
// it says its publishing connection is up.
struct relay_process {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string err_text;
    std::string client_id;

    bool start(const options &opts) {
        int out_pipe[2];
        int err_pipe[2];
        if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
            return false;
        }
        const std::string port = std::to_string(opts.broker_port);
        // A session of this run alone: a persistent one of an earlier run
        // would bring its leftovers.
        client_id = "bench-relay-" + std::to_string(getpid());
        pid = fork();
        if (pid == 0) {
            dup2(out_pipe[1], STDOUT_FILENO);
            dup2(err_pipe[1], STDERR_FILENO);
            execl(opts.relay, opts.relay, "--host", "127.0.0.1", "--port", port.c_str(), "--prefix", prefix, "--from",
                  "tx", "--to", "relayed", "--client-id", client_id.c_str(), "--max-queue", opts.max_queue,
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        out_fd = out_pipe[0];
        err_fd = err_pipe[0];
        const int64_t deadline = now_ns() + 10LL * 1000 * 1000 * 1000;
        while (err_text.find("for publishing") == std::string::npos && now_ns() < deadline) {
            pollfd readable{err_fd, POLLIN, 0};
            char buffer[512];
            if (poll(&readable, 1, 100) > 0) {
                const ssize_t got = read(err_fd, buffer, sizeof buffer);
                if (got <= 0) {
                    return false;
                }
                err_text.append(buffer, static_cast<std::size_t>(got));
            }
        }
        return err_text.find("for publishing") != std::string::npos;
    }
    // The relay's session stays at the broker, subscribed to bench/tx, and
    // the broker would go on copying every later run's frames into it: a
    // clean connection with its client id drops it, once the broker has
    // accepted it (RabbitMQ keeps the session when the DISCONNECT comes
    // first).
    void drop_session(const options &opts) const {
        mosquitto_lib_init();
        int accepted = 0;
        mosquitto *client = mosquitto_new(client_id.c_str(), true, &accepted);
        mosquitto_connect_callback_set(client, [](mosquitto *, void *flag, int) { *static_cast<int *>(flag) = 1; });
        if (client != nullptr && mosquitto_connect(client, "127.0.0.1", opts.broker_port, 30) == MOSQ_ERR_SUCCESS) {
            const int64_t deadline = now_ns() + session_drop_wait_ns;
            while (accepted == 0 && now_ns() < deadline) {
                mosquitto_loop(client, 100, 1);
            }
            mosquitto_disconnect(client);
            mosquitto_loop(client, 100, 1);
        }
        mosquitto_destroy(client);
        mosquitto_lib_cleanup();
    }
    // SIGTERM; its summary line (forwarded N, rejected M, dropped K).
    std::string stop(const options &opts) const {
        kill(pid, SIGTERM);
        std::string out;
        char buffer[512];
        ssize_t got = 0;
        while ((got = read(out_fd, buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        drop_session(opts);
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        const std::size_t last = out.rfind('\n');
        return last == std::string::npos ? out : out.substr(last + 1);
    }
};

}  // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse(argc, argv, opts)) {
        (void)std::fprintf(stderr,
                           "usage: quorvel_bridge_bench --broker-port P --mode bridge|floor|relay --size BYTES (12 or "
                           "more) [--latency-frames N] [--throughput-frames N] [--window N] [--relay PROGRAM] "
                           "[--max-queue N]\n");
        return 2;
    }
    relay_process relay;
    if (opts.mode == bench_mode::relay && !relay.start(opts)) {
        (void)std::fprintf(stderr, "quorvel_bridge_bench: the relay did not connect: %s\n", relay.err_text.c_str());
        return 1;
    }
    int ready_pipe[2];
    int result_pipe[2];
    if (pipe(ready_pipe) != 0 || pipe(result_pipe) != 0) {
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready_pipe[0]);
        close(result_pipe[0]);
        _exit(run_receiver(opts, ready_pipe[1], result_pipe[1]));
    }
    close(ready_pipe[1]);
    close(result_pipe[1]);
    const int sent = run_sender(opts, ready_pipe[0]);
    std::string result;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(result_pipe[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    waitpid(child, &status, 0);
    const std::string summary = opts.mode == bench_mode::relay ? " " + relay.stop(opts) : std::string();
    if (sent != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || result.empty()) {
        (void)std::fprintf(stderr, "quorvel_bridge_bench: run failed\n");
        return 1;
    }
    result.pop_back();  // its line end
    const char *mode = opts.mode == bench_mode::floor ? "floor" : opts.mode == bench_mode::relay ? "relay" : "bridge";
    std::printf("%s %zu %s%s\n", mode, opts.size, result.c_str(), summary.c_str());
    return 0;
}

// SPDX-License-Identifier: MIT
// The far end of every fleet node: a plain libmosquitto sender that feeds
// each node a numbered QoS 1 stream, and a plain collector that records
// every frame the node forwards.
//
//   quorvel_network_peer --host H --port P --prefix X --nodes N1,N2,... --window W
//
// Node N's stream goes to X/N-src/sensor/0 (the node forwards from N-src
// as N) and comes back on X/N/sensor/0; the payload is the frame's number
// in decimal. The sender keeps at most W frames unacknowledged by the
// broker; the collector has a persistent session. Commands on standard
// input, one per line:
//   rate R          from now on, R frames per second for every node
//   burst N COUNT   COUNT more frames for node N, as fast as the window lets
//   report FILE     writes FILE, then prints "reported"
//   quit
// FILE holds "node N sent S acked A owed O" (O: burst frames not yet sent) and "arrival N MS SEQ" lines (MS:
// CLOCK_MONOTONIC in milliseconds, the clock of every process and network
// namespace). Prints "ready" once both clients are connected and
// subscribed; exits when its standard input ends.
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int keepalive_s = 30;

double now_ms() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_nsec) / 1e6;
}

struct stream {
    std::string source_topic;
    uint64_t owed = 0;   // burst frames not yet sent
    uint64_t paced = 0;  // frames of the rate sent since the rate was set
    uint64_t sent = 0;
    uint64_t acked = 0;
    std::vector<std::pair<double, uint64_t>> arrivals;
};

struct peer {
    std::string prefix;
    std::vector<std::string> names;
    std::map<std::string, stream> streams;  // by node
    std::map<std::string, std::string> node_of_topic;
    std::map<int, std::string> node_of_mid;
    uint64_t window = 1000;
    uint64_t unacked = 0;
    double rate = 0;
    double rate_since = 0;
    bool tx_connected = false;
    bool rx_connected = false;
    int suback_wanted = 0;
    bool ready_said = false;
};

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator)) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

void send_due(peer &self, mosquitto *tx) {
    const double elapsed_s = (now_ms() - self.rate_since) / 1000.0;
    const auto paced_due = static_cast<uint64_t>(elapsed_s * self.rate);
    bool progress = true;
    while (progress && self.unacked < self.window) {
        progress = false;
        for (const std::string &name : self.names) {
            stream &s = self.streams[name];
            const bool paced = s.paced < paced_due;
            if ((!paced && s.owed == 0) || self.unacked >= self.window) {
                continue;
            }
            const std::string payload = std::to_string(s.sent);
            int mid = 0;
            if (mosquitto_publish(tx, &mid, s.source_topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                  false) != MOSQ_ERR_SUCCESS) {
                return;
            }
            self.node_of_mid[mid] = name;
            s.sent++;
            self.unacked++;
            if (paced) {
                s.paced++;
            } else {
                s.owed--;
            }
            progress = true;
        }
    }
}

void write_report(const peer &self, const std::string &path) {
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        return;
    }
    for (const auto &[name, s] : self.streams) {
        (void)std::fprintf(out, "node %s sent %llu acked %llu owed %llu\n", name.c_str(),
                           static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.acked),
                           static_cast<unsigned long long>(s.owed));
        for (const auto &[at, sequence] : s.arrivals) {
            (void)std::fprintf(out, "arrival %s %.3f %llu\n", name.c_str(), at,
                               static_cast<unsigned long long>(sequence));
        }
    }
    (void)std::fclose(out);
}

// One command line; false on "quit".
bool obey(peer &self, const std::string &line) {
    const std::vector<std::string> words = split(line, ' ');
    if (words.empty()) {
        return true;
    }
    if (words[0] == "quit") {
        return false;
    }
    if (words[0] == "rate" && words.size() == 2) {
        self.rate = std::strtod(words[1].c_str(), nullptr);
        self.rate_since = now_ms();
        for (auto &[name, s] : self.streams) {
            s.paced = 0;
        }
    } else if (words[0] == "burst" && words.size() == 3 && self.streams.count(words[1]) != 0) {
        self.streams[words[1]].owed += std::strtoull(words[2].c_str(), nullptr, 10);
    } else if (words[0] == "report" && words.size() == 2) {
        write_report(self, words[1]);
        std::printf("reported\n");
        (void)std::fflush(stdout);
    } else {
        (void)std::fprintf(stderr, "quorvel_network_peer: unknown command '%s'\n", line.c_str());
    }
    return true;
}

mosquitto *client(peer &self, const std::string &id, bool clean) {
    mosquitto *handle = mosquitto_new(id.c_str(), clean, &self);
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
    return handle;
}

void install_callbacks(peer &self, mosquitto *tx, mosquitto *rx) {
    mosquitto_max_inflight_messages_set(tx, static_cast<unsigned>(self.window));
    mosquitto_connect_callback_set(
        tx, [](mosquitto *, void *context, int result) { static_cast<peer *>(context)->tx_connected = result == 0; });
    mosquitto_publish_callback_set(tx, [](mosquitto *, void *context, int mid) {
        auto &me = *static_cast<peer *>(context);
        const auto found = me.node_of_mid.find(mid);
        if (found != me.node_of_mid.end()) {
            me.streams[found->second].acked++;
            me.node_of_mid.erase(found);
            me.unacked--;
        }
    });
    mosquitto_connect_callback_set(rx, [](mosquitto *handle, void *context, int result) {
        auto &me = *static_cast<peer *>(context);
        me.rx_connected = result == 0;
        me.suback_wanted = static_cast<int>(me.names.size());
        for (const std::string &name : me.names) {
            mosquitto_subscribe(handle, nullptr, (me.prefix + "/" + name + "/sensor/0").c_str(), 1);
        }
    });
    mosquitto_subscribe_callback_set(
        rx, [](mosquitto *, void *context, int, int, const int *) { static_cast<peer *>(context)->suback_wanted--; });
    mosquitto_message_callback_set(rx, [](mosquitto *, void *context, const mosquitto_message *message) {
        auto &me = *static_cast<peer *>(context);
        const auto found = me.node_of_topic.find(message->topic);
        if (found == me.node_of_topic.end() || message->payloadlen <= 0) {
            return;
        }
        const std::string payload(static_cast<const char *>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen));
        me.streams[found->second].arrivals.emplace_back(now_ms(), std::strtoull(payload.c_str(), nullptr, 10));
    });
}

// Until "quit" or the end of standard input.
void serve(peer &self, mosquitto *tx, mosquitto *rx) {
    std::string input;
    bool running = true;
    while (running) {
        for (mosquitto *handle : {tx, rx}) {
            const int result = mosquitto_loop(handle, 0, 1);
            if (result == MOSQ_ERR_CONN_LOST || result == MOSQ_ERR_NO_CONN) {
                mosquitto_reconnect(handle);
            }
        }
        if (!self.ready_said && self.tx_connected && self.rx_connected && self.suback_wanted == 0) {
            self.ready_said = true;
            std::printf("ready\n");
            (void)std::fflush(stdout);
        }
        if (self.tx_connected) {
            send_due(self, tx);
        }
        pollfd fds[3] = {
            {STDIN_FILENO, POLLIN, 0}, {mosquitto_socket(tx), POLLIN, 0}, {mosquitto_socket(rx), POLLIN, 0}};
        if (poll(fds, 3, 2) > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[4096];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            input.append(buffer, static_cast<std::size_t>(got));
            std::size_t end = 0;
            while (running && (end = input.find('\n')) != std::string::npos) {
                running = obey(self, input.substr(0, end));
                input.erase(0, end + 1);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        options[argv[i]] = argv[i + 1];
    }
    peer self;
    self.prefix = options["--prefix"];
    self.names = split(options["--nodes"], ',');
    self.window = std::strtoull(options["--window"].c_str(), nullptr, 10);
    const std::string host = options["--host"];
    const int port = static_cast<int>(std::strtol(options["--port"].c_str(), nullptr, 10));
    if (self.prefix.empty() || self.names.empty() || self.window == 0 || host.empty() || port <= 0) {
        (void)std::fprintf(stderr,
                           "usage: quorvel_network_peer --host H --port P --prefix X --nodes N1,N2,... --window W\n");
        return 2;
    }
    for (const std::string &name : self.names) {
        self.streams[name].source_topic = self.prefix + "/" + name + "-src/sensor/0";
        self.node_of_topic[self.prefix + "/" + name + "/sensor/0"] = name;
    }

    mosquitto_lib_init();
    mosquitto *tx = client(self, self.prefix + "-peer-tx", true);
    mosquitto *rx = client(self, self.prefix + "-peer-rx", false);
    install_callbacks(self, tx, rx);
    if (mosquitto_connect(tx, host.c_str(), port, keepalive_s) != MOSQ_ERR_SUCCESS ||
        mosquitto_connect(rx, host.c_str(), port, keepalive_s) != MOSQ_ERR_SUCCESS) {
        (void)std::fprintf(stderr, "quorvel_network_peer: cannot connect to %s:%d\n", host.c_str(), port);
        return 1;
    }

    serve(self, tx, rx);
    mosquitto_disconnect(tx);
    mosquitto_disconnect(rx);
    mosquitto_destroy(tx);
    mosquitto_destroy(rx);
    mosquitto_lib_cleanup();
    return 0;
}

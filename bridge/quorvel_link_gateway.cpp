// SPDX-License-Identifier: MIT
// quorvel_link_gateway: a microcontroller's ports on MQTT. It joins a
// serial link (router/quorvel_link.h) over a serial device or a TCP socket
// (QEMU's serial port, say) to a broker through the bridge: the frames the
// microcontroller exports to the gateway's up ports are published on
// X/B/<channel>/<port>, and the frames published on X/B/<channel>/<port> for
// its down ports are carried to the same port of the microcontroller.
// docs/link.md, "Gateway recipe", shows its --help and how to run it; its
// options are the table in main(), the broker's shared with the relay
// (broker_options.h).
//
// Two bridges: one publishes as node B, the other subscribes to B's down
// topics as node "B-in" (a bridge skips the topics of its own node).
// Nothing is lost for want of room: the line is read only while the
// publishing bridge has room for what one read delivers, and the down
// topics only while few frames wait for the link.
//
// On SIGINT or SIGTERM it stops in the order of docs/link.md ("What a
// restart costs") that loses and repeats nothing: the frames for the
// microcontroller sent and acknowledged, the line no longer read, its last
// acknowledgement written, the frames published. The last line of
// standard output is "published N, carried down M, dropped K".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker_options.h"
#include "config.h"
#include "quorvel.h"
#include "quorvel_link.h"
#include "quorvel_mqtt.h"
#include "text.h"

namespace {

using namespace quorvel_mqtt_cli;
using clock_type = std::chrono::steady_clock;

constexpr const char *program = "quorvel_link_gateway";
constexpr uint64_t default_baud = 115200;
constexpr uint64_t default_connect_timeout_s = 30;
constexpr uint64_t longest_wait_s = 86400;
constexpr uint64_t most_queued = 10000000;
constexpr int final_wait_ms = 5000;
constexpr int reopen_every_ms = 1000;
constexpr int wait_slice_ms = 2;
// Bytes read from the line at a time: less than the link holds unpolled.
constexpr std::size_t read_bytes = QUORVEL_LINK_RECEIVE_BYTES / 2;
// The most frames one read can deliver (a frame takes 10 bytes at least),
// kept free in the publishing bridge's queue while the line is read.
constexpr uint64_t read_margin = read_bytes / 10 + 1;
// Frames taken from the down topics and waiting for the link, at most
// before those topics are read again.
constexpr std::size_t most_waiting_down = 64;
// Bytes the kernel may hold unsent for the line: a few milliseconds of it,
// since the link's timer runs from the moment a byte is taken.
constexpr int most_unsent = 64;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int /*signal*/) {
    stop_requested = 1;
}

void log_to_stderr(void * /*context*/, const char *line) {
    (void)std::fprintf(stderr, "%s\n", line);
}

int milliseconds_since(clock_type::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count());
}

uint32_t now_ms() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch()).count());
}

// ---- The line: a serial device or a TCP socket -----------------------------------------

speed_t speed_of(uint64_t baud) {
    constexpr std::array<std::pair<uint64_t, speed_t>, 16> speeds = {{
        {1200, B1200},
        {2400, B2400},
        {4800, B4800},
        {9600, B9600},
        {19200, B19200},
        {38400, B38400},
        {57600, B57600},
        {115200, B115200},
        {230400, B230400},
        {460800, B460800},
        {500000, B500000},
        {921600, B921600},
        {1000000, B1000000},
        {1500000, B1500000},
        {2000000, B2000000},
        {4000000, B4000000},
    }};
    for (const auto &[rate, speed] : speeds) {
        if (rate == baud) {
            return speed;
        }
    }
    return B0;
}

class byte_line {
public:
    // A serial device (path, baud) or a TCP socket (host, port).
    byte_line(std::string path, uint64_t baud) : path_(std::move(path)), baud_(baud) {}
    byte_line(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}
    byte_line(const byte_line &) = delete;
    byte_line &operator=(const byte_line &) = delete;
    ~byte_line() {
        close_it();
    }

    bool is_open() const {
        return fd_ >= 0;
    }
    int fd() const {
        return fd_;
    }
    std::string name() const {
        return host_.empty() ? quoted(path_) : host_ + ":" + port_;
    }

    // Tries to open it (again) when it is closed; says so when it opens.
    void keep_open() {
        if (fd_ >= 0 || (tried_ && milliseconds_since(tried_at_) < reopen_every_ms)) {
            return;
        }
        tried_ = true;
        tried_at_ = clock_type::now();
        std::string error;
        fd_ = host_.empty() ? open_serial(error) : open_tcp(error);
        if (fd_ >= 0) {
            (void)std::fprintf(stderr, "%s: line %s open\n", program, name().c_str());
        } else if (error != last_error_) {
            (void)std::fprintf(stderr, "%s: cannot open the line %s: %s (trying again every %d ms)\n", program,
                               name().c_str(), error.c_str(), reopen_every_ms);
        }
        last_error_ = error;
    }

    // The link's write function: what the line takes now, never waiting,
    // and no more than a few milliseconds of it beyond what the kernel
    // holds unsent (TIOCOUTQ: a tty's output queue; for a socket it is
    // SIOCOUTQ, the same request, its bytes not yet acknowledged).
    static std::size_t write(void *context, const void *bytes, std::size_t len) {
        auto &self = *static_cast<byte_line *>(context);
        if (self.fd_ < 0) {
            return 0;
        }
        int unsent = 0;
        if (ioctl(self.fd_, TIOCOUTQ, &unsent) != 0) {
            unsent = 0;
        }
        self.behind_ = true;
        if (unsent >= most_unsent) {
            return 0;
        }
        const std::size_t room = static_cast<std::size_t>(most_unsent - unsent);
        const ssize_t written = ::write(self.fd_, bytes, len < room ? len : room);
        if (written < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                self.lost(std::strerror(errno));
            }
            return 0;
        }
        self.behind_ = static_cast<std::size_t>(written) < len;
        return static_cast<std::size_t>(written);
    }

    // The last write took less than it was offered: the link has bytes to
    // write still.
    bool behind() const {
        return behind_ && fd_ >= 0;
    }

    // Bytes that arrived, without waiting; 0 when none (or the line broke).
    std::size_t read(uint8_t *into, std::size_t most) {
        if (fd_ < 0) {
            return 0;
        }
        const ssize_t got = ::read(fd_, into, most);
        if (got > 0) {
            return static_cast<std::size_t>(got);
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            lost(got == 0 ? "closed by the other end" : std::strerror(errno));
        }
        return 0;
    }

    // Closes it once what was written has reached the other end (bounded):
    // a serial device when its bytes have left (tcdrain); a socket after
    // its end of the stream, once the other end has read up to it and
    // closed in turn. What arrives meanwhile is not read into the link. A
    // plain close with bytes unread would reset the connection, and the
    // other end could lose what it had not read yet: the last
    // acknowledgement, whose loss makes frames repeat.
    void close_in_order(int timeout_ms) {
        if (fd_ < 0) {
            return;
        }
        if (host_.empty()) {
            (void)tcdrain(fd_);
            close_it();
            return;
        }
        (void)shutdown(fd_, SHUT_WR);
        const auto start = clock_type::now();
        std::array<uint8_t, 256> discarded{};
        while (milliseconds_since(start) < timeout_ms) {
            pollfd watched{fd_, POLLIN, 0};
            if (poll(&watched, 1, wait_slice_ms) > 0 && ::read(fd_, discarded.data(), discarded.size()) <= 0) {
                break;
            }
        }
        close_it();
    }

private:
    void lost(const char *why) {
        (void)std::fprintf(stderr, "%s: line %s lost: %s\n", program, name().c_str(), why);
        close_it();
    }
    void close_it() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int open_serial(std::string &error) const {
        const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios settings{};
        if (fd < 0 || tcgetattr(fd, &settings) != 0) {
            error = std::strerror(errno);
            if (fd >= 0) {
                ::close(fd);
            }
            return -1;
        }
        // Raw bytes, 8N1, no flow control, the rate asked for.
        cfmakeraw(&settings);
        settings.c_cflag |= CLOCAL | CREAD;
        settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        (void)cfsetispeed(&settings, speed_of(baud_));
        (void)cfsetospeed(&settings, speed_of(baud_));
        if (tcsetattr(fd, TCSANOW, &settings) != 0) {
            error = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        (void)tcflush(fd, TCIOFLUSH);
        return fd;
    }

    int open_tcp(std::string &error) const {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const int resolved = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found);
        if (resolved != 0) {
            error = gai_strerror(resolved);
            return -1;
        }
        int fd = -1;
        for (const addrinfo *at = found; at != nullptr && fd < 0; at = at->ai_next) {
            fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
            if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
                error = std::strerror(errno);
                ::close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        if (fd >= 0) {
            const int on = 1;
            (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        return fd;
    }

    std::string path_;
    uint64_t baud_ = 0;
    std::string host_;
    std::string port_;
    int fd_ = -1;
    bool behind_ = false;
    bool tried_ = false;
    clock_type::time_point tried_at_{};
    std::string last_error_;
};

// ---- The ports -----------------------------------------------------------------

struct port_use {
    int32_t channel;
    uint32_t port;
};

// "CHANNEL:PORT[,CHANNEL:PORT...]", e.g. "sensor:0,status:1".
std::optional<std::string> parse_ports(std::string_view option, std::string_view text, std::vector<port_use> &out) {
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t colon = item.find(':');
        const std::string_view name = item.substr(0, colon);
        int32_t channel = QUORVEL_CHANNEL_NONE;
        for (int32_t id = 0; id < quorvel_channel_count(); ++id) {
            if (name == quorvel_channel_name(id)) {
                channel = id;
            }
        }
        const auto port = colon == std::string_view::npos
                              ? std::nullopt
                              : quorvel_mqtt_detail::parse_decimal(item.substr(colon + 1), 0, QUORVEL_MAX_PORTS - 1);
        if (channel == QUORVEL_CHANNEL_NONE || !port) {
            return std::string(option) + " takes CHANNEL:PORT[,CHANNEL:PORT...] (sensor, status or control; 0 to " +
                   std::to_string(QUORVEL_MAX_PORTS - 1) + "), not " + quoted(item);
        }
        out.push_back({channel, static_cast<uint32_t>(*port)});
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    if (out.empty()) {
        return std::string(option) + " names no port";
    }
    return std::nullopt;
}

struct gateway_options {
    broker_options broker;
    const char *serial = nullptr;
    uint64_t baud = 0;  // 0: default_baud
    const char *tcp = nullptr;
    const char *up = "sensor:0,status:1";
    const char *down = "control:2";
    uint64_t qos = QUORVEL_MQTT_DEFAULT_QOS;
    uint64_t connect_timeout_s = default_connect_timeout_s;
    uint64_t max_queue = QUORVEL_MQTT_DEFAULT_MAX_QUEUE;
};

command_line gateway_command_line(gateway_options &opts) {
    using namespace quorvel_mqtt_detail;
    broker_options &broker = opts.broker;
    const auto number = [](std::string_view name, std::string_view value, std::string help, uint64_t &into,
                           uint64_t low, uint64_t high, std::string takes, std::string_view within = {}) {
        return option{name, value, std::move(help), nullptr, &into, low, high, std::move(takes), false, within};
    };
    command_line line(program,
                      "Puts a microcontroller's ports on MQTT over a serial link: what it sends to the up\n"
                      "  ports is published on X/B/<channel>/<port>, and what is published on X/B/<channel>/<port>\n"
                      "  for a down port is sent to that port of the microcontroller. One of --serial and --tcp.");
    line.add(option{"--serial", "PATH", "the serial device of the line (raw 8N1, no flow control)", &opts.serial});
    line.add(number("--baud", "N", "its baud rate (default " + std::to_string(default_baud) + ")", opts.baud, 1200,
                    4000000, "a baud rate such as 9600, 115200 or 921600", "--serial"));
    line.add(option{"--tcp", "HOST:PORT", "the line is a TCP socket (QEMU's serial port, a serial server)", &opts.tcp});
    line.add(broker_option("--host", broker, "--node"));
    line.add(broker_option("--port", broker, "--node"));
    line.add(broker_option("--prefix", broker, "--node"));
    line.add(broker_option("--node", broker, "--node", "the microcontroller's node name (X/B/<channel>/<port>)"));
    line.add(
        option{"--up", "PORTS",
               "the ports the microcontroller sends to, CHANNEL:PORT[,...]: published\n(default sensor:0,status:1)",
               &opts.up});
    line.add(option{"--down", "PORTS",
                    "the ports whose topics are carried to the microcontroller, CHANNEL:PORT[,...]\n"
                    "(default control:2)",
                    &opts.down});
    line.add(number("--qos", "0|1",
                    "QoS of publications and subscriptions (default " + std::to_string(QUORVEL_MQTT_DEFAULT_QOS) + ")",
                    opts.qos, qos_range.low, qos_range.high, range_text(qos_range.low, qos_range.high)));
    option client_id = broker_option("--client-id", broker, "--node");
    client_id.help = "session ids ID, ID-out and ID-in (default quorvel-gateway-B)";
    line.add(client_id);
    line.add(number("--connect-timeout", "S",
                    "give up when the line or the broker is not reached within S seconds\n(default " +
                        std::to_string(default_connect_timeout_s) + ")",
                    opts.connect_timeout_s, 1, longest_wait_s, range_text(1, longest_wait_s, "seconds")));
    for (const char *name : {"--username", "--password-file", "--cafile", "--cert", "--key"}) {
        line.add(broker_option(name, broker, "--node"));
    }
    line.add(number("--max-queue", "N",
                    "frames held for publishing at most (default " + std::to_string(QUORVEL_MQTT_DEFAULT_MAX_QUEUE) +
                        "); while full, the line\nis not read (the microcontroller waits)",
                    opts.max_queue, 2 * read_margin, most_queued, range_text(2 * read_margin, most_queued, "frames")));
    return line;
}

// A frame taken from a down topic, waiting for room in the link.
struct down_frame {
    int32_t channel;
    uint32_t port;
    std::vector<uint8_t> bytes;
};

struct gateway {
    quorvel_link *link = nullptr;
    quorvel_mqtt *up = nullptr;
    quorvel_mqtt *down = nullptr;
    std::deque<down_frame> waiting;
    uint64_t carried_down = 0;
    uint64_t dropped = 0;
    int32_t in_flight = 0;
    uint32_t restarts_seen = 0;
};

// The down bridge's delivery: the frame waits in order for the link.
int32_t queue_down(void *context, int32_t channel, uint32_t port, const void *data, std::size_t len) {
    auto &self = *static_cast<gateway *>(context);
    const auto *from = static_cast<const uint8_t *>(data);
    self.waiting.push_back({channel, port, std::vector<uint8_t>(from, from + len)});
    return 0;
}

// Hands waiting frames to the link while it has room.
void feed_link(gateway &self) {
    while (!self.waiting.empty() && self.in_flight < QUORVEL_LINK_WINDOW) {
        const down_frame &frame = self.waiting.front();
        quorvel_link_counters before{};
        quorvel_link_read_counters(self.link, &before);
        (void)quorvel_channel_send(frame.channel)(frame.port, frame.bytes.data(), frame.bytes.size());
        quorvel_link_counters after{};
        quorvel_link_read_counters(self.link, &after);
        if (after.dropped != before.dropped) {
            ++self.dropped;
            (void)std::fprintf(stderr, "%s: dropped a %zu-byte frame for %s port %lu: longer than the link takes\n",
                               program, frame.bytes.size(), quorvel_channel_name(frame.channel),
                               static_cast<unsigned long>(frame.port));
        } else {
            ++self.carried_down;
            ++self.in_flight;
        }
        self.waiting.pop_front();
    }
}

// One round: the line read (while the publishing bridge has room), the
// link polled, waiting frames fed to it.
void serve_link(gateway &self, byte_line &serial, bool read) {
    serial.keep_open();
    if (read) {
        std::array<uint8_t, read_bytes> bytes{};
        const std::size_t got = serial.read(bytes.data(), bytes.size());
        quorvel_link_receive(self.link, bytes.data(), got);
    }
    self.in_flight = quorvel_link_poll(self.link, now_ms());
    feed_link(self);
    quorvel_link_counters counters{};
    quorvel_link_read_counters(self.link, &counters);
    if (counters.restarts != self.restarts_seen) {
        self.restarts_seen = counters.restarts;
        (void)std::fprintf(stderr, "%s: the microcontroller restarted (%lu frames sent again, counted unconfirmed)\n",
                           program, static_cast<unsigned long>(counters.unconfirmed));
    }
}

bool room_to_publish(const gateway &self, uint64_t max_queue) {
    quorvel_mqtt_counters counters{};
    quorvel_mqtt_get_counters(self.up, &counters);
    return counters.queued + read_margin <= max_queue;
}

// Runs until a signal or a failure; the exit status.
int run(gateway &self, byte_line &serial, const gateway_options &opts) {
    const auto started = clock_type::now();
    bool said_ready = false;
    while (stop_requested == 0) {
        if (!said_ready && serial.is_open() && quorvel_mqtt_ready(self.up) != 0 && quorvel_mqtt_ready(self.down) != 0) {
            said_ready = true;
            (void)std::fprintf(stderr, "%s: ready: the line %s, the broker %s:%llu\n", program, serial.name().c_str(),
                               opts.broker.host, static_cast<unsigned long long>(opts.broker.port));
        }
        serve_link(self, serial, room_to_publish(self, opts.max_queue));
        for (quorvel_mqtt *bridge : {self.up, self.down}) {
            if (bridge == self.down && self.waiting.size() >= most_waiting_down) {
                continue;  // the broker keeps them meanwhile
            }
            const int32_t polled = quorvel_mqtt_poll(bridge, 0);
            if (polled != QUORVEL_MQTT_OK) {
                (void)std::fprintf(stderr, "%s: giving up: %s\n", program, quorvel_mqtt_error_text(polled));
                return exit_status_of(polled);
            }
        }
        quorvel_mqtt_counters up{};
        quorvel_mqtt_counters down{};
        quorvel_mqtt_get_counters(self.up, &up);
        quorvel_mqtt_get_counters(self.down, &down);
        const bool reached = serial.is_open() && up.connects > 0 && down.connects > 0;
        if (!reached && milliseconds_since(started) >= static_cast<int>(opts.connect_timeout_s * 1000)) {
            (void)std::fprintf(stderr, "%s: %s within %llu s\n", program,
                               serial.is_open() ? "no connection to the broker" : "the line did not open",
                               static_cast<unsigned long long>(opts.connect_timeout_s));
            return exit_no_connection;
        }
        pollfd watched{serial.fd(), POLLIN, 0};
        (void)poll(&watched, serial.is_open() ? 1 : 0, wait_slice_ms);
    }
    return exit_done;
}

// The stop that loses and repeats nothing (docs/link.md): the frames for
// the microcontroller sent and acknowledged, with the down topics read
// until no more come (so that the broker has the acknowledgement of every
// frame taken); then the line no longer read and the link's last
// acknowledgement written; then everything published.
void stop_in_order(gateway &self, byte_line &serial) {
    const auto start = clock_type::now();
    quorvel_mqtt_counters down{};
    uint64_t taken = UINT64_MAX;
    while (milliseconds_since(start) < final_wait_ms) {
        quorvel_mqtt_get_counters(self.down, &down);
        if (self.waiting.empty() && self.in_flight == 0 && down.received == taken) {
            break;
        }
        taken = down.received;
        (void)quorvel_mqtt_poll(self.down, 0);
        serve_link(self, serial, true);
        (void)quorvel_mqtt_poll(self.up, 0);
        (void)poll(nullptr, 0, wait_slice_ms);
    }
    if (!self.waiting.empty() || self.in_flight != 0) {
        (void)std::fprintf(stderr, "%s: %zu frames for the microcontroller not carried, %ld unacknowledged\n", program,
                           self.waiting.size(), static_cast<long>(self.in_flight));
        self.dropped += self.waiting.size() + static_cast<uint64_t>(self.in_flight);
    }
    // The last acknowledgement out: polled, the line no longer read, until
    // the line took all the link had to write.
    const auto last = clock_type::now();
    do {
        serve_link(self, serial, false);
        if (!serial.behind()) {
            break;
        }
        (void)poll(nullptr, 0, wait_slice_ms);
    } while (milliseconds_since(last) < final_wait_ms);
    serial.close_in_order(final_wait_ms);
    if (quorvel_mqtt_flush(self.up, final_wait_ms) != QUORVEL_MQTT_OK) {
        (void)std::fprintf(stderr, "%s: frames still unpublished after %d ms, counted as dropped\n", program,
                           final_wait_ms);
    }
}

int usage(const command_line &line, const std::string &reason) {
    (void)std::fprintf(stderr, "%s: %s\n%s\n", program, reason.c_str(), line.usage().c_str());
    return exit_usage;
}

// What the command line asks for, checked beyond its table.
struct plan {
    uint64_t baud = default_baud;
    std::string tcp_host;
    std::string tcp_port;
    std::vector<port_use> up;
    std::vector<port_use> down;
    std::array<bool, QUORVEL_MAX_PORTS> used{};
};

std::optional<std::string> plan_line(const gateway_options &opts, plan &out) {
    if ((opts.serial == nullptr) == (opts.tcp == nullptr)) {
        return std::string(opts.serial == nullptr ? "one of --serial and --tcp is required"
                                                  : "--serial and --tcp exclude each other");
    }
    if (opts.baud != 0) {
        out.baud = opts.baud;
    }
    if (opts.serial != nullptr && speed_of(out.baud) == B0) {
        return "--baud " + std::to_string(out.baud) + " is not a rate the serial device takes";
    }
    if (opts.tcp == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(opts.tcp);
    const std::size_t colon = text.rfind(':');
    const auto port = colon == std::string_view::npos
                          ? std::nullopt
                          : quorvel_mqtt_detail::parse_decimal(text.substr(colon + 1), 1, 65535);
    if (!port || colon == 0) {
        return "--tcp takes HOST:PORT (a port 1 to 65535), not " + quoted(text);
    }
    out.tcp_host = std::string(text.substr(0, colon));
    if (out.tcp_host.size() > 2 && out.tcp_host.front() == '[' && out.tcp_host.back() == ']') {
        out.tcp_host = out.tcp_host.substr(1, out.tcp_host.size() - 2);  // [::1]:PORT
    }
    out.tcp_port = std::to_string(*port);
    return std::nullopt;
}

std::optional<std::string> plan_ports(const gateway_options &opts, plan &out) {
    if (auto error = parse_ports("--up", opts.up, out.up)) {
        return error;
    }
    if (auto error = parse_ports("--down", opts.down, out.down)) {
        return error;
    }
    for (const auto *ports : {&out.up, &out.down}) {
        for (const port_use &use : *ports) {
            if (out.used[use.port]) {
                return "port " + std::to_string(use.port) + " is named twice in --up and --down";
            }
            out.used[use.port] = true;
        }
    }
    return std::nullopt;
}

// The router: each port by its id, bound to its channel; the ids between
// them free.
void make_ports(const plan &wanted) {
    quorvel_init();
    uint32_t highest = 0;
    for (uint32_t port = 0; port < QUORVEL_MAX_PORTS; ++port) {
        highest = wanted.used[port] ? port : highest;
    }
    for (uint32_t port = 0; port <= highest; ++port) {
        (void)quorvel_port_create();
    }
    for (uint32_t port = 0; port <= highest; ++port) {
        if (!wanted.used[port]) {
            quorvel_port_delete(static_cast<int32_t>(port));
        }
    }
    for (const auto *ports : {&wanted.up, &wanted.down}) {
        for (const port_use &use : *ports) {
            quorvel_port_set_type(static_cast<int32_t>(use.port), use.channel);
        }
    }
}

// The two bridges, their ports and topics; an exit status when they cannot
// be made.
std::optional<int> start_bridges(gateway &self, const quorvel_mqtt_config &up_config,
                                 const quorvel_mqtt_config &down_config, const plan &wanted) {
    const int32_t up_created = quorvel_mqtt_create(&up_config, &self.up);
    const int32_t created = up_created == QUORVEL_MQTT_OK ? quorvel_mqtt_create(&down_config, &self.down) : up_created;
    if (created != QUORVEL_MQTT_OK) {
        (void)std::fprintf(stderr, "%s: cannot create the bridge: %s\n", program, quorvel_mqtt_error_text(created));
        return created == QUORVEL_MQTT_BAD_ARGUMENT ? exit_usage : exit_bridge_error;
    }
    for (const port_use &use : wanted.up) {
        (void)quorvel_mqtt_publish_port(self.up, static_cast<int32_t>(use.port));
    }
    for (const port_use &use : wanted.down) {
        const std::string topic = std::string(up_config.prefix) + "/" + up_config.node + "/" +
                                  quorvel_channel_name(use.channel) + "/" + std::to_string(use.port);
        (void)quorvel_mqtt_subscribe_filter(self.down, topic.c_str());
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char **argv) {
    gateway_options opts;
    const command_line line = gateway_command_line(opts);
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            std::printf("%s", line.help().c_str());
            return exit_done;
        }
    }
    plan wanted;
    std::optional<std::string> error = line.parse(argc, argv);
    if (!error) {
        error = plan_line(opts, wanted);
    }
    if (!error) {
        error = plan_ports(opts, wanted);
    }
    if (!error) {
        error = read_broker_files(opts.broker, program);
    }
    if (error) {
        return usage(line, *error);
    }

    // The configurations: the publishing bridge as node B, the subscribing
    // one as B-in, each with its own session.
    const std::string node(opts.broker.node);
    const std::string client_id =
        opts.broker.client_id != nullptr ? std::string(opts.broker.client_id) : "quorvel-gateway-" + node;
    const std::string down_node = node + "-in";
    const std::string down_client_id = client_id + "-in";
    quorvel_mqtt_config up_config;
    quorvel_mqtt_config_init(&up_config);
    apply(opts.broker, up_config);
    up_config.client_id = client_id.c_str();
    up_config.qos = static_cast<int32_t>(opts.qos);
    up_config.max_payload = QUORVEL_LINK_MAX_FRAME;
    up_config.max_queue = static_cast<std::size_t>(opts.max_queue);
    up_config.log = log_to_stderr;
    if (const auto problem = config_problem(up_config, "--node")) {
        return usage(line, *problem);
    }
    gateway self;
    quorvel_mqtt_config down_config = up_config;
    down_config.node = down_node.c_str();
    down_config.client_id = down_client_id.c_str();
    down_config.inbound_delivery = queue_down;
    down_config.inbound_delivery_context = &self;
    if (config_problem(down_config, "--node")) {
        return usage(line, "--node " + quoted(node) + " leaves no room for the gateway's own names (see --help)");
    }

    make_ports(wanted);
    std::optional<byte_line> serial;
    if (opts.serial != nullptr) {
        serial.emplace(opts.serial, wanted.baud);
    } else {
        serial.emplace(wanted.tcp_host, wanted.tcp_port);
    }
    if (quorvel_link_open(&byte_line::write, &*serial, &self.link) != QUORVEL_LINK_OK) {
        (void)std::fprintf(stderr, "%s: cannot open the link\n", program);
        return exit_bridge_error;
    }
    for (const port_use &use : wanted.down) {
        (void)quorvel_link_export(self.link, static_cast<int32_t>(use.port), use.port);
    }
    if (const auto failed = start_bridges(self, up_config, down_config, wanted)) {
        quorvel_mqtt_destroy(self.up);
        quorvel_link_close(self.link);
        return *failed;
    }

    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const int status = run(self, *serial, opts);
    if (status == exit_done) {
        stop_in_order(self, *serial);
    }
    quorvel_mqtt_counters published{};
    quorvel_mqtt_get_counters(self.up, &published);
    quorvel_link_counters link_counters{};
    quorvel_link_read_counters(self.link, &link_counters);
    quorvel_link_close(self.link);
    quorvel_mqtt_destroy(self.down);
    quorvel_mqtt_destroy(self.up);
    const uint64_t dropped = self.dropped + published.dropped + published.queued + link_counters.undeliverable;
    std::printf("published %llu, carried down %llu, dropped %llu\n",
                static_cast<unsigned long long>(published.published),
                static_cast<unsigned long long>(self.carried_down), static_cast<unsigned long long>(dropped));
    return status;
}

// SPDX-License-Identifier: MIT
// A byte proxy between two serial lines that QEMU joins to TCP sockets: it
// listens on two free loopback ports (printed on its first line, "ports A
// B"), takes one connection on each, and passes every byte from each to
// the other through the faults of the simulated line (../wire.h: bytes
// dropped, bits flipped, bytes repeated, garbage inserted, bursts lost),
// each direction with its own generator. It ends when both connections
// have closed, or after --timeout seconds, and prints what it did to each
// direction.
//
//   link_proxy [--seed N] [--drop P] [--flip P] [--repeat P] [--insert P]
//              [--burst P --burst-min N --burst-max N] [--timeout S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace {

int listen_on_free_port(std::uint16_t &port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        std::perror("link_proxy: listen");
        std::exit(2);
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool write_all(int fd, const std::vector<std::uint8_t> &bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + at, bytes.size() - at);
        if (written <= 0) {
            return false;
        }
        at += static_cast<std::size_t>(written);
    }
    return true;
}

struct end {
    int listening = -1;
    int connected = -1;
    bool closed = false;
    std::vector<std::uint8_t> waiting;  // bytes for it that came before it connected
};

struct settings {
    link_wire::faults faults;
    std::uint32_t seed = 1;
    long timeout_s = 120;
};

// The options, each with a number; false for an unknown one.
bool parse(int argc, char **argv, settings &out) {
    struct number_option {
        std::string_view name;
        double *rate;
        unsigned *count;
    };
    link_wire::faults &f = out.faults;
    const std::array<number_option, 7> options = {{
        {"--drop", &f.drop, nullptr},
        {"--flip", &f.flip, nullptr},
        {"--repeat", &f.repeat, nullptr},
        {"--insert", &f.insert, nullptr},
        {"--burst", &f.burst, nullptr},
        {"--burst-min", nullptr, &f.burst_min},
        {"--burst-max", nullptr, &f.burst_max},
    }};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const double value = std::strtod(argv[i + 1], nullptr);
        bool known = name == "--seed" || name == "--timeout";
        if (name == "--seed") {
            out.seed = static_cast<std::uint32_t>(value);
        } else if (name == "--timeout") {
            out.timeout_s = static_cast<long>(value);
        }
        for (const number_option &option : options) {
            if (name == option.name) {
                known = true;
                if (option.rate != nullptr) {
                    *option.rate = value;
                } else {
                    *option.count = static_cast<unsigned>(value);
                }
            }
        }
        if (!known) {
            (void)std::fprintf(stderr, "link_proxy: unknown option %s\n", argv[i]);
            return false;
        }
    }
    return true;
}

// What is readable at one end: its connection taken, or its bytes passed
// through its line's faults to the other end.
void serve(end &from, end &to, link_wire::line &line, std::vector<std::uint8_t> &arrived) {
    if (from.connected < 0) {
        from.connected = accept(from.listening, nullptr, nullptr);
        if (from.connected >= 0 && !from.waiting.empty()) {
            (void)write_all(from.connected, from.waiting);
            from.waiting.clear();
        }
        return;
    }
    std::array<std::uint8_t, 512> buffer{};
    const ssize_t got = read(from.connected, buffer.data(), buffer.size());
    if (got <= 0) {
        from.closed = true;
        return;
    }
    arrived.clear();
    for (ssize_t n = 0; n < got; ++n) {
        (void)link_wire::line::write(&line, &buffer[static_cast<std::size_t>(n)], 1);
        line.tick(arrived);
    }
    if (to.connected >= 0) {
        (void)write_all(to.connected, arrived);
    } else {
        to.waiting.insert(to.waiting.end(), arrived.begin(), arrived.end());
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Gone with the test that started it.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    (void)std::signal(SIGPIPE, SIG_IGN);
    settings chosen;
    if (!parse(argc, argv, chosen)) {
        return 2;
    }
    std::array<end, 2> ends;
    std::array<std::uint16_t, 2> ports{};
    for (std::size_t i = 0; i < 2; ++i) {
        ends[i].listening = listen_on_free_port(ports[i]);
    }
    std::printf("ports %u %u\n", ports[0], ports[1]);
    (void)std::fflush(stdout);

    // lines[i] carries what end i sends to the other.
    std::array<link_wire::line, 2> lines{{link_wire::line(chosen.faults, chosen.seed, SIZE_MAX),
                                          link_wire::line(chosen.faults, chosen.seed * 7919U + 1U, SIZE_MAX)}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(chosen.timeout_s);
    std::vector<std::uint8_t> arrived;
    while (!(ends[0].closed && ends[1].closed)) {
        if (std::chrono::steady_clock::now() > deadline) {
            (void)std::fprintf(stderr, "link_proxy: stopped after %ld s\n", chosen.timeout_s);
            break;
        }
        std::array<pollfd, 2> watched{};
        for (std::size_t i = 0; i < 2; ++i) {
            watched[i].fd = ends[i].closed ? -1 : (ends[i].connected >= 0 ? ends[i].connected : ends[i].listening);
            watched[i].events = POLLIN;
        }
        if (poll(watched.data(), watched.size(), 100) < 0) {
            continue;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                serve(ends[i], ends[1 - i], lines[i], arrived);
            }
        }
    }
    for (std::size_t i = 0; i < 2; ++i) {
        const link_wire::line_stats &s = lines[i].stats();
        std::printf(
            "from %zu: %llu bytes, %llu dropped, %llu flipped, %llu repeated, %llu inserted, %llu lost in "
            "bursts\n",
            i, static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.dropped),
            static_cast<unsigned long long>(s.flipped), static_cast<unsigned long long>(s.repeated),
            static_cast<unsigned long long>(s.inserted), static_cast<unsigned long long>(s.burst_lost));
    }
    return ends[0].closed && ends[1].closed ? 0 : 1;
}

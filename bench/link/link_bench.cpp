// SPDX-License-Identifier: MIT
// The link's costs on the wire, for bench/link/run: the bytes a DATA frame
// of 4, 16 and 64 bytes takes on the wire (and the ACK that answers it),
// and the throughput of frames of each size over a simulated clean
// 115200-baud line (tests/link/pair.h), one way and both ways at once,
// against what the line can carry: 11 520 bytes a second, and of them the
// frame's own bytes at most n / (n + 12) with the framing. Prints "op",
// the name and the value, one line per figure.
#include <cstdio>
#include <vector>

#include "pair.h"
#include "quorvel_link.h"
#include "reference.h"

namespace {

constexpr double line_bytes_per_second = 115200.0 / 10.0;

struct counted {
    std::size_t bytes = 0;
    link_reference::reader frames{QUORVEL_LINK_MAX_FRAME};
};

std::size_t count(void *context, const void *data, std::size_t len) {
    auto &out = *static_cast<counted *>(context);
    out.bytes += len;
    out.frames.feed(static_cast<const std::uint8_t *>(data), len);
    return len;
}

// The bytes the link writes for one DATA frame of len bytes, and for the
// ACK its peer answers with, on a connection with a scripted peer.
void wire_bytes(std::size_t len) {
    quorvel_reset();
    quorvel_init();
    const std::int32_t port = quorvel_port_create();
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    counted written;
    quorvel_link *link = nullptr;
    quorvel_link_open(&count, &written, &link);
    quorvel_link_export(link, port, 1);
    (void)quorvel_link_poll(link, 0);
    const std::uint8_t own = written.frames.frames.at(0).source;  // its HELLO's
    link_reference::frame hello;
    hello.type = link_reference::hello;
    hello.source = 9;
    hello.destination = own;
    hello.max_frame = QUORVEL_LINK_MAX_FRAME;
    const auto answer = link_reference::wire_of(hello);
    quorvel_link_receive(link, answer.data(), answer.size());
    (void)quorvel_link_poll(link, 1);
    written.bytes = 0;
    // Bytes of an ordinary reading: no zero, no run of 254.
    std::vector<std::uint8_t> frame(len);
    for (std::size_t i = 0; i < len; ++i) {
        frame[i] = static_cast<std::uint8_t>(0x21 + i);
    }
    quorvel_send_sensor(static_cast<std::uint32_t>(port), frame.data(), frame.size());
    (void)quorvel_link_poll(link, 2);
    link_reference::frame ack;
    ack.type = link_reference::ack;
    ack.source = 9;
    ack.destination = own;
    ack.ack = 1;
    std::printf("op\twire bytes of a %zu-byte frame\t%zu\n", len, written.bytes);
    std::printf("op\tits share of the wire, %zu bytes\t%.1f %%\n", len,
                100.0 * static_cast<double>(len) / static_cast<double>(written.bytes));
    std::printf("op\twire bytes of the ACK that answers it\t%zu\n", link_reference::wire_of(ack).size());
    quorvel_link_close(link);
}

// Frames of len bytes at full pace on a clean line; the payload rate of
// each direction that sends.
void throughput(std::size_t len, bool both_ways) {
    link_pair::settings settings;
    settings.length = len;
    const std::uint32_t frames = len <= 16 ? 4000 : 1500;
    settings.frames = {{frames, both_ways ? frames : 0}};
    link_pair::pair pair(settings);
    if (!pair.run_until_done(3600U * 1000U)) {
        std::printf("op\tthroughput, %zu bytes: did not finish\t-\n", len);
        return;
    }
    // The time until the last frame was delivered: run_until_done adds
    // 100 ms for the last acknowledgements.
    const double seconds = (pair.now_ms() - 100) / 1000.0;
    const double rate = static_cast<double>(frames * len) / seconds;
    const double framing_limit = line_bytes_per_second * static_cast<double>(len) / static_cast<double>(len + 12);
    const char *way = both_ways ? "each way, both at once" : "one way";
    std::printf("op\tthroughput, %zu-byte frames, %s (bytes/s)\t%.0f\n", len, way, rate);
    std::printf("op\t  of the line's 11520 bytes/s, %zu bytes, %s\t%.1f %%\n", len, way,
                100.0 * rate / line_bytes_per_second);
    std::printf("op\t  of the most the framing leaves (%.0f bytes/s), %zu bytes, %s\t%.1f %%\n", framing_limit, len,
                way, 100.0 * rate / framing_limit);
}

}  // namespace

int main() {
    for (const std::size_t len : {4, 16, 64}) {
        wire_bytes(len);
    }
    for (const bool both_ways : {false, true}) {
        for (const std::size_t len : {4, 16, 64}) {
            throughput(len, both_ways);
        }
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// libFuzzer entry: the fuzzer's bytes drive one link as its peer would, and
// worse: raw bytes, frames of the wire format written by the reference
// codec (reference.h) with sessions, numbers, acknowledgements and bytes
// from the input and now and then one byte damaged, time passing, sends on
// the exported port, and restarts. After every step the link must hold to
// its contract; a breach aborts (the fuzzer's crash):
//   - it delivers only the bytes of a DATA frame the input carried intact;
//   - what it writes is well-formed frames (reference.h parses every one);
//   - poll returns 0 to QUORVEL_LINK_WINDOW, and sent + dropped counts every
//     send on the exported port.
// Built with -DQUORVEL_LINK_FUZZ_REPLAY, it is a program that runs files of
// inputs without libFuzzer (the corpus test).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "quorvel_link.h"
#include "reference.h"

namespace {

using link_reference::bytes;

struct input {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    bool done() const {
        return at >= size;
    }
    std::uint8_t next() {
        return at < size ? data[at++] : std::uint8_t{0};
    }
};

void fail(const char *what) {
    (void)std::fprintf(stderr, "link contract broken: %s\n", what);
    std::abort();
}

std::set<bytes> carried;  // payloads of the intact DATA frames the input sent
std::uint64_t delivered_frames = 0;
link_reference::reader *written_frames = nullptr;

void on_delivery(std::uint32_t /*port*/, const void *data, std::size_t len) {
    const auto *from = static_cast<const std::uint8_t *>(data);
    if (carried.count(bytes(from, from + len)) == 0) {
        fail("a delivered frame was never sent intact");
    }
    ++delivered_frames;
}

std::size_t check_written(void * /*context*/, const void *data, std::size_t len) {
    written_frames->feed(static_cast<const std::uint8_t *>(data), len);
    return len;
}

// The session this side wrote last, so that frames can name it.
std::uint8_t own_session() {
    return written_frames->frames.empty() ? std::uint8_t{1} : written_frames->frames.back().source;
}

struct harness {
    quorvel_link *link = nullptr;
    std::int32_t out_port = -1;
    std::int32_t in_port = -1;
    std::uint32_t now = 0;
    std::uint64_t sends = 0;
    quorvel_link_counters earlier{};  // of runs before a restart

    void open() {
        if (quorvel_link_open(&check_written, nullptr, &link) != QUORVEL_LINK_OK ||
            quorvel_link_export(link, out_port, static_cast<std::uint32_t>(in_port)) != QUORVEL_LINK_OK) {
            fail("open or export refused");
        }
    }

    static std::uint8_t session_from(std::uint8_t choice) {
        switch (choice % 4) {
            case 0:
                return 0;
            case 1:
                return own_session();
            case 2:
                return 9;  // the peer's usual session
            default:
                return choice;
        }
    }

    void peer_frame(input &in) {
        link_reference::frame value;
        value.type = in.next() % 4;
        value.source = session_from(in.next());
        value.destination = session_from(in.next());
        value.ack = in.next();
        value.sequence = in.next();
        value.channel = in.next() % 3;
        value.port = static_cast<std::uint8_t>(in.next() % 2 == 0 ? in_port : out_port);
        value.max_frame = in.next();
        value.payload.resize(in.next() % (QUORVEL_LINK_MAX_FRAME + 1));
        for (std::uint8_t &byte : value.payload) {
            byte = in.next();
        }
        bytes wire = link_reference::wire_of(value);
        const std::uint8_t damage = in.next();
        if (damage % 8 == 0) {
            wire[in.next() % wire.size()] ^= static_cast<std::uint8_t>(damage | 1U);
        } else if (value.type == link_reference::data) {
            carried.insert(value.payload);
        }
        quorvel_link_receive(link, wire.data(), wire.size());
    }

    void send(input &in) {
        bytes payload(in.next() % (QUORVEL_LINK_MAX_FRAME + 8));
        for (std::uint8_t &byte : payload) {
            byte = in.next();
        }
        ++sends;
        (void)quorvel_send_sensor(static_cast<std::uint32_t>(out_port), payload.data(), payload.size());
    }

    void poll() const {
        const std::int32_t result = quorvel_link_poll(link, now);
        if (result < 0 || result > QUORVEL_LINK_WINDOW) {
            fail("poll returned a value outside 0 to QUORVEL_LINK_WINDOW");
        }
        if (written_frames->bad != 0) {
            fail("the link wrote a frame that is not well-formed");
        }
        quorvel_link_counters counters{};
        quorvel_link_read_counters(link, &counters);
        if (earlier.sent + earlier.dropped + counters.sent + counters.dropped < sends) {
            fail("a send is in neither sent nor dropped");
        }
    }

    void restart() {
        quorvel_link_counters counters{};
        quorvel_link_read_counters(link, &counters);
        earlier.sent += counters.sent;
        earlier.dropped += counters.dropped;
        quorvel_link_close(link);
        open();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    quorvel_reset();
    quorvel_init();
    carried.clear();
    link_reference::reader reader(QUORVEL_LINK_MAX_FRAME);
    written_frames = &reader;
    harness run;
    run.out_port = quorvel_port_create();
    quorvel_port_set_type(run.out_port, QUORVEL_CHANNEL_SENSOR);
    run.in_port = quorvel_port_create();
    quorvel_port_set_type(run.in_port, QUORVEL_CHANNEL_STATUS);
    quorvel_port_add_handler(run.in_port, on_delivery);
    run.open();
    input in{data, size};
    while (!in.done()) {
        switch (in.next() % 6) {
            case 0: {
                bytes raw(in.next() % 48);
                for (std::uint8_t &byte : raw) {
                    byte = in.next();
                }
                quorvel_link_receive(run.link, raw.data(), raw.size());
                break;
            }
            case 1:
                run.peer_frame(in);
                break;
            case 2:
                run.now += in.next() * 4U;
                run.poll();
                break;
            case 3:
                run.send(in);
                break;
            case 4:
                if (in.next() % 8 == 0) {
                    run.restart();
                }
                break;
            default:
                run.poll();
                break;
        }
    }
    run.poll();
    quorvel_link_close(run.link);
    written_frames = nullptr;
    return 0;
}

#if defined(QUORVEL_LINK_FUZZ_REPLAY)
#include <filesystem>
#include <fstream>
#include <iterator>

int main(int argc, char **argv) {
    std::size_t inputs = 0;
    for (int n = 1; n < argc; ++n) {
        for (const auto &entry : std::filesystem::directory_iterator(argv[n])) {
            std::ifstream file(entry.path(), std::ios::binary);
            const bytes input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++inputs;
        }
    }
    if (inputs == 0) {
        (void)std::fprintf(stderr, "no inputs given\n");
        return 1;
    }
    std::printf("%zu inputs: the link kept its contract\n", inputs);
    return 0;
}
#endif

// SPDX-License-Identifier: MIT
// Several producer threads post numbered frames of every length while one
// thread dispatches: every frame a post took is delivered exactly once,
// whole and in its producer's order; a post refused full is counted and
// tried again, so that every frame is taken in the end; the counters add up.
// The dispatcher never polls: it sleeps on a semaphore that the post-ready
// hook gives after every committed post, and dispatches when woken, until it
// has taken every frame. A wake-up lost (the hook called before the commit,
// or not at all) leaves a frame that no wake-up comes for: the dispatcher
// waits in vain and the test fails. Built with ThreadSanitizer in CI.
//
//   post_stress_test [PRODUCERS] [FRAMES PER PRODUCER]
#include <semaphore.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "quorvel.h"
#include "quorvel_post.h"

namespace {

// A frame: producer, sequence number, then bytes that both determine, so a
// torn or mixed frame shows.
struct frame_head {
    uint32_t producer;
    uint32_t seq;
};

size_t length_of(uint32_t producer, uint32_t seq) {
    return sizeof(frame_head) + (producer * 13 + seq * 7) % (QUORVEL_POST_MAX_FRAME - sizeof(frame_head) + 1);
}

unsigned char byte_at(uint32_t producer, uint32_t seq, size_t i) {
    return static_cast<unsigned char>(producer * 101 + seq * 7 + i * 3);
}

struct producer_log {
    std::vector<uint8_t> taken;  // per sequence number: 1 if the post took it
    uint32_t refused = 0;
};

std::vector<producer_log> logs;
std::vector<uint32_t> next_expected;  // per producer: the next seq the consumer may see
std::vector<std::vector<uint8_t>> delivered;
uint32_t errors;

void fail(const char *what, uint32_t producer, uint32_t seq) {
    if (errors++ < 10) {
        (void)std::fprintf(stderr, "FAIL: %s (producer %u, frame %u)\n", what, producer, seq);
    }
}

void on_frame(uint32_t /*port*/, const void *data, size_t len) {
    frame_head head{};
    if (len < sizeof head) {
        fail("frame shorter than its head", 0, 0);
        return;
    }
    std::memcpy(&head, data, sizeof head);
    if (head.producer >= logs.size() || head.seq >= logs[head.producer].taken.size()) {
        fail("frame from no producer", head.producer, head.seq);
        return;
    }
    if (len != length_of(head.producer, head.seq)) {
        fail("wrong length", head.producer, head.seq);
    }
    const auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t i = sizeof head; i < len; ++i) {
        if (bytes[i] != byte_at(head.producer, head.seq, i)) {
            fail("torn bytes", head.producer, head.seq);
            break;
        }
    }
    if (head.seq < next_expected[head.producer]) {
        fail("out of order or duplicated", head.producer, head.seq);
    }
    next_expected[head.producer] = head.seq + 1;
    if (delivered[head.producer][head.seq]++ != 0) {
        fail("delivered twice", head.producer, head.seq);
    }
}

struct producer_job {
    uint32_t producer;
    uint32_t frames;
    uint32_t port;
};

void produce(const producer_job &job) {
    const uint32_t producer = job.producer;
    const uint32_t frames = job.frames;
    const uint32_t port = job.port;
    unsigned char buffer[QUORVEL_POST_MAX_FRAME];
    producer_log &log = logs[producer];
    for (uint32_t seq = 0; seq < frames; ++seq) {
        const frame_head head{producer, seq};
        const size_t len = length_of(producer, seq);
        std::memcpy(buffer, &head, sizeof head);
        for (size_t i = sizeof head; i < len; ++i) {
            buffer[i] = byte_at(producer, seq, i);
        }
        for (;;) {
            const int32_t result = quorvel_post_sensor(port, buffer, len);
            if (result == QUORVEL_POST_OK) {
                log.taken[seq] = 1;
                break;
            }
            if (result != QUORVEL_POST_FULL) {
                fail("unexpected post result", producer, seq);
                break;
            }
            ++log.refused;
            std::this_thread::yield();
        }
    }
}

// Given by the hook, after every committed post.
sem_t frames_ready;

// Waits for a wake-up; false when none came within the time a lost one
// would leave the dispatcher waiting.
bool wait_for_frames() {
    timespec deadline{};
    (void)clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    int result = 0;
    while ((result = sem_timedwait(&frames_ready, &deadline)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

// The router's thread: sleeps until the hook says a frame is there, then
// dispatches in small bites (3 frames at most) until the queue is empty,
// until every frame is taken. Returns the frames taken.
uint64_t consume(uint64_t expected, uint32_t &dispatches) {
    uint64_t taken = 0;
    while (taken < expected) {
        if (!wait_for_frames()) {
            fail("no wake-up for frames that were committed", 0, static_cast<uint32_t>(expected - taken));
            break;
        }
        for (int32_t n = 0; (n = quorvel_dispatch(3)) != 0; taken += static_cast<uint64_t>(n)) {
            ++dispatches;
            if (n < 0) {
                fail("dispatch refused", 0, 0);
                return taken;
            }
        }
    }
    return taken;
}

// Every post taken was delivered once, every other refused; returns the
// number taken and the number refused.
void check_deliveries(uint32_t producers, uint32_t frames, uint64_t &posted, uint64_t &refused) {
    for (uint32_t p = 0; p < producers; ++p) {
        for (uint32_t seq = 0; seq < frames; ++seq) {
            if (delivered[p][seq] != logs[p].taken[seq]) {
                fail(logs[p].taken[seq] != 0 ? "taken but never delivered" : "delivered but refused", p, seq);
            }
            posted += logs[p].taken[seq];
        }
        refused += logs[p].refused;
        if (posted != static_cast<uint64_t>(p + 1) * frames) {
            fail("frames never taken", p, 0);
        }
    }
}

}  // namespace

extern "C" void quorvel_on_post_ready(void) {
    (void)sem_post(&frames_ready);
}

int main(int argc, char **argv) {
    const uint32_t producers = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 4;
    const uint32_t frames = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 20000;
    quorvel_init();
    const int32_t port = quorvel_port_create();
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(port, on_frame);
    quorvel_post_counters before{};
    quorvel_post_read_counters(&before);

    logs.assign(producers, producer_log{});
    delivered.assign(producers, std::vector<uint8_t>(frames, 0));
    next_expected.assign(producers, 0);
    for (producer_log &log : logs) {
        log.taken.assign(frames, 0);
    }

    (void)sem_init(&frames_ready, 0, 0);
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([p, frames, port] { produce(producer_job{p, frames, static_cast<uint32_t>(port)}); });
    }
    uint32_t dispatches = 0;
    const uint64_t taken = consume(static_cast<uint64_t>(producers) * frames, dispatches);
    for (std::thread &thread : threads) {
        thread.join();
    }
    // Nothing is left over that a wake-up failed to fetch.
    if (quorvel_dispatch(UINT32_MAX) != 0) {
        fail("frames left in the queue", 0, 0);
    }

    uint64_t posted = 0;
    uint64_t refused = 0;
    check_deliveries(producers, frames, posted, refused);
    quorvel_post_counters after{};
    quorvel_post_read_counters(&after);
    const uint32_t counted_posted = after.posted - before.posted;
    const uint32_t counted_dispatched = after.dispatched - before.dispatched;
    const uint32_t counted_full = after.refused_full - before.refused_full;
    if (counted_posted != posted || counted_dispatched != posted || taken != posted || counted_full != refused) {
        fail("counters do not add up", 0, 0);
        (void)std::fprintf(stderr, "posted %u/%llu dispatched %u taken %llu refused %u/%llu\n", counted_posted,
                           static_cast<unsigned long long>(posted), counted_dispatched,
                           static_cast<unsigned long long>(taken), counted_full,
                           static_cast<unsigned long long>(refused));
    }
    if (after.high_water > QUORVEL_POST_QUEUE_BYTES) {
        fail("high-water mark above the queue's size", 0, 0);
    }
    std::printf(
        "%u producers x %u frames: %llu delivered once each, %llu posts refused full and tried again, "
        "%u dispatches, high water %u of %u bytes\n",
        producers, frames, static_cast<unsigned long long>(posted), static_cast<unsigned long long>(refused),
        dispatches, after.high_water, static_cast<unsigned>(QUORVEL_POST_QUEUE_BYTES));
    if (errors != 0) {
        std::printf("%u errors\n", errors);
        return 1;
    }
    return posted == 0 ? 1 : 0;  // nothing taken proves nothing
}

// SPDX-License-Identifier: MIT
// The post queue on the host (Google Benchmark): a 16-byte frame handed from
// producers to the router's thread and sent there, per frame, against what
// a user would otherwise write: a std::deque guarded by a std::mutex, with
// the same capacity in frames. bench/run runs it and writes the table.
//
//   same thread      post a batch, then dispatch it, on one thread
//   N producers      N threads post while the router's thread dispatches
//
// A producer whose frame is refused (queue full) tries again, as one would
// with a full hardware FIFO; the figures are wall-clock time per frame
// delivered.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvel.h"
#include "quorvel_post.h"

namespace {

constexpr std::size_t frame_len = 16;
constexpr std::uint32_t frames_per_producer = 4096;
// The queue's capacity in 16-byte frames (a record is 8 + 16 bytes).
constexpr std::size_t capacity = QUORVEL_POST_QUEUE_BYTES / (8 + frame_len);

std::atomic<std::uint64_t> delivered{0};
void count_frame(std::uint32_t /*port*/, const void *data, std::size_t len) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(len);
    delivered.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t router_port() {
    static const std::uint32_t port = [] {
        quorvel_init();
        const std::int32_t id = quorvel_port_create();
        quorvel_port_set_type(id, QUORVEL_CHANNEL_SENSOR);
        quorvel_port_add_handler(id, count_frame);
        return static_cast<std::uint32_t>(id);
    }();
    return port;
}

// ---- The mutex-guarded deque, bounded like the queue --------------------------

struct frame {
    std::uint32_t port;
    std::uint32_t len;
    std::array<std::uint8_t, QUORVEL_POST_MAX_FRAME> bytes;
};

class locked_deque {
public:
    bool push(std::uint32_t port, const void *data, std::size_t len) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (frames_.size() >= capacity) {
            return false;
        }
        frame &f = frames_.emplace_back();
        f.port = port;
        f.len = static_cast<std::uint32_t>(len);
        std::memcpy(f.bytes.data(), data, len);
        return true;
    }

    // Sends every frame queued, one at a time, outside the lock.
    std::uint32_t drain() {
        std::uint32_t taken = 0;
        for (;;) {
            frame f{};
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (frames_.empty()) {
                    return taken;
                }
                f = frames_.front();
                frames_.pop_front();
            }
            quorvel_send_sensor(f.port, f.bytes.data(), f.len);
            ++taken;
        }
    }

private:
    std::mutex mutex_;
    std::deque<frame> frames_;
};

locked_deque &deque_queue() {
    static locked_deque queue;
    return queue;
}

// ---- The two hand-offs behind one interface --------------------------------------

struct post_queue {
    static bool push(std::uint32_t port, const void *data, std::size_t len) {
        return quorvel_post_sensor(port, data, len) == QUORVEL_POST_OK;
    }
    static std::uint32_t drain() {
        return static_cast<std::uint32_t>(quorvel_dispatch(UINT32_MAX));
    }
};

struct mutex_deque {
    static bool push(std::uint32_t port, const void *data, std::size_t len) {
        return deque_queue().push(port, data, len);
    }
    static std::uint32_t drain() {
        return deque_queue().drain();
    }
};

const std::array<std::uint8_t, frame_len> payload{};

template <typename Queue>
void same_thread(benchmark::State &state) {
    const std::uint32_t port = router_port();
    for (auto _ : state) {
        for (std::size_t i = 0; i < capacity; ++i) {
            Queue::push(port, payload.data(), payload.size());
        }
        Queue::drain();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(capacity));
}

template <typename Queue>
void producers(benchmark::State &state) {
    const std::uint32_t port = router_port();
    const auto count = static_cast<std::uint32_t>(state.range(0));
    const std::uint64_t frames = std::uint64_t{count} * frames_per_producer;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        threads.reserve(count);
        for (std::uint32_t p = 0; p < count; ++p) {
            threads.emplace_back([port] {
                for (std::uint32_t i = 0; i < frames_per_producer; ++i) {
                    while (!Queue::push(port, payload.data(), payload.size())) {
                        std::this_thread::yield();
                    }
                }
            });
        }
        std::uint64_t taken = 0;
        while (taken < frames) {
            taken += Queue::drain();
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frames));
}

BENCHMARK(same_thread<post_queue>)->Name("post queue/same thread");
BENCHMARK(same_thread<mutex_deque>)->Name("mutex deque/same thread");
BENCHMARK(producers<post_queue>)->Name("post queue/producers")->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(producers<mutex_deque>)->Name("mutex deque/producers")->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

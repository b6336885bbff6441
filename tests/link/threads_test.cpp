// SPDX-License-Identifier: MIT
// quorvel_link_receive() from another context while quorvel_link_poll()
// runs: a thread stands in for the UART's interrupt and hands over the
// bytes of numbered frames one at a time while the main thread polls.
// Every frame must arrive once, in order, whole; CI runs this under
// ThreadSanitizer too, which reports any access to the receive ring that
// the two contexts do not order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quorvel_link.h"
#include "reference.h"

namespace {

constexpr std::uint32_t frames = 3000;
std::atomic<std::uint32_t> delivered{0};
std::vector<std::uint32_t> numbers;

void on_frame(std::uint32_t /*port*/, const void *data, std::size_t len) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::uint32_t number = 0;
    for (std::size_t i = 0; i < 4 && i < len; ++i) {
        number |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    }
    numbers.push_back(number);
    delivered.store(static_cast<std::uint32_t>(numbers.size()), std::memory_order_release);
}

std::size_t keep(void *context, const void *data, std::size_t len) {
    static_cast<link_reference::reader *>(context)->feed(static_cast<const std::uint8_t *>(data), len);
    return len;
}

TEST(Threads, ReceiveOnAnotherThreadWhilePolling) {
    quorvel_reset();
    quorvel_init();
    const std::int32_t port = quorvel_port_create();
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(port, on_frame);
    quorvel_link *link = nullptr;
    link_reference::reader written(QUORVEL_LINK_MAX_FRAME);
    ASSERT_EQ(quorvel_link_open(&keep, &written, &link), QUORVEL_LINK_OK);
    ASSERT_EQ(quorvel_link_poll(link, 0), 0);
    ASSERT_EQ(written.frames.size(), 1U);
    const std::uint8_t own = written.frames[0].source;  // from its HELLO
    constexpr std::uint8_t peer = 9;

    std::thread producer([&] {
        link_reference::frame hello;
        hello.type = link_reference::hello;
        hello.source = peer;
        hello.destination = own;
        hello.max_frame = QUORVEL_LINK_MAX_FRAME;
        for (const std::uint8_t byte : link_reference::wire_of(hello)) {
            quorvel_link_receive(link, &byte, 1);
        }
        for (std::uint32_t n = 0; n < frames; ++n) {
            link_reference::frame data;
            data.type = link_reference::data;
            data.source = peer;
            data.destination = own;
            data.sequence = static_cast<std::uint8_t>(n);
            data.channel = QUORVEL_CHANNEL_SENSOR;
            data.port = static_cast<std::uint8_t>(port);
            data.payload = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0, 0, 0, 1, 2};
            // Never more than the ring holds unpolled: two frames ahead.
            while (n - delivered.load(std::memory_order_acquire) >= 2) {
                std::this_thread::yield();
            }
            for (const std::uint8_t byte : link_reference::wire_of(data)) {
                quorvel_link_receive(link, &byte, 1);
            }
        }
    });
    std::uint32_t now = 2;
    while (delivered.load(std::memory_order_acquire) < frames && now < 100000000) {
        quorvel_link_poll(link, now++);
    }
    producer.join();
    quorvel_link_counters counters{};
    quorvel_link_read_counters(link, &counters);
    EXPECT_EQ(counters.overruns, 0U);
    EXPECT_EQ(counters.bad_frames, 0U);
    ASSERT_EQ(numbers.size(), frames);
    for (std::uint32_t n = 0; n < frames; ++n) {
        ASSERT_EQ(numbers[n], n & 0xFFFFU);
    }
    quorvel_link_close(link);
    quorvel_reset();
}

}  // namespace

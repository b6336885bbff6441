// SPDX-License-Identifier: MIT
// The frames of docs/link.md's example, byte for byte, as the first link a
// program opens writes them (its session is 1), against a scripted peer.
// A program of its own: a link opened before would have taken session 1.
#include <gtest/gtest.h>

#include <vector>

#include "quorvel_link.h"
#include "reference.h"

namespace {

using bytes = std::vector<std::uint8_t>;

std::size_t keep(void *context, const void *data, std::size_t len) {
    auto &written = *static_cast<bytes *>(context);
    const auto *from = static_cast<const std::uint8_t *>(data);
    written.insert(written.end(), from, from + len);
    return len;
}

TEST(Manual, TheExampleFramesByteForByte) {
    const char check[] = "123456789";
    EXPECT_EQ(link_reference::crc32c(reinterpret_cast<const std::uint8_t *>(check), 9), 0xE3069283U);

    quorvel_init();
    const std::int32_t sensor = quorvel_port_create();
    quorvel_port_set_type(sensor, QUORVEL_CHANNEL_SENSOR);
    bytes written;
    quorvel_link *link = nullptr;
    ASSERT_EQ(quorvel_link_open(&keep, &written, &link), QUORVEL_LINK_OK);
    ASSERT_EQ(quorvel_link_export(link, sensor, 3), QUORVEL_LINK_OK);

    EXPECT_EQ(quorvel_link_poll(link, 0), 0);
    EXPECT_EQ(written, (bytes{0x00, 0x03, 0x13, 0x01, 0x01, 0x06, 0x40, 0x16, 0x10, 0x5D, 0x1E, 0x00}));
    written.clear();

    // The peer, session 7, answers; the link acknowledges.
    link_reference::frame hello;
    hello.type = link_reference::hello;
    hello.source = 7;
    hello.destination = 1;
    hello.max_frame = 64;
    const bytes answer = link_reference::wire_of(hello);
    quorvel_link_receive(link, answer.data(), answer.size());
    EXPECT_EQ(quorvel_link_poll(link, 1), 0);
    written.clear();

    const std::uint8_t reading[] = {0x15, 0x00, 0x2A, 0x00};
    EXPECT_EQ(quorvel_send_sensor(static_cast<std::uint32_t>(sensor), reading, sizeof reading), QUORVEL_SEND_OK);
    EXPECT_EQ(quorvel_link_poll(link, 2), 1);
    EXPECT_EQ(written,
              (bytes{0x04, 0x10, 0x01, 0x07, 0x01, 0x03, 0x03, 0x15, 0x02, 0x2A, 0x05, 0xED, 0x7F, 0xE5, 0xA2, 0x00}));
    const bytes ack = {0x09, 0x11, 0x07, 0x01, 0x01, 0x5F, 0x2F, 0x7F, 0xE9, 0x00};
    quorvel_link_receive(link, ack.data(), ack.size());
    EXPECT_EQ(quorvel_link_poll(link, 3), 0);
    quorvel_link_close(link);
}

}  // namespace

// SPDX-License-Identifier: MIT
// The link's interface and wire format against a scripted peer: the tests
// write the peer's frames with the reference codec (reference.h), hand them
// to quorvel_link_receive(), and read back what the link wrote. Every result
// of quorvel_link.h, the examples of docs/link.md byte for byte, and each
// rule of the protocol that the two-link tests cannot aim at.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel_bind.h"
#include "quorvel_link.h"
#include "reference.h"

namespace {

using link_reference::bytes;
using link_reference::frame;

constexpr std::uint8_t peer_session = 7;
constexpr std::uint32_t remote_port = 5;

// A byte sink that takes at most `limit` bytes a call (all when 0).
struct sink {
    bytes written;
    std::size_t limit = 0;
    unsigned calls = 0;
    static std::size_t write(void *context, const void *data, std::size_t len) {
        auto &self = *static_cast<sink *>(context);
        ++self.calls;
        const std::size_t taken = self.limit != 0 && len > self.limit ? self.limit : len;
        const auto *from = static_cast<const std::uint8_t *>(data);
        self.written.insert(self.written.end(), from, from + taken);
        return taken;
    }
};

struct delivery {
    std::uint32_t port;
    bytes data;
};
std::vector<delivery> deliveries;

void record(std::uint32_t port, const void *data, std::size_t len) {
    const auto *from = static_cast<const std::uint8_t *>(data);
    deliveries.push_back({port, bytes(from, from + len)});
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        quorvel_reset();
        quorvel_init();
        deliveries.clear();
        out_port = quorvel_port_create();
        quorvel_port_set_type(out_port, QUORVEL_CHANNEL_SENSOR);
        in_port = quorvel_port_create();
        quorvel_port_set_type(in_port, QUORVEL_CHANNEL_CONTROL);
        quorvel_port_add_handler(in_port, record);
        ASSERT_EQ(quorvel_link_open(&sink::write, &out, &link), QUORVEL_LINK_OK);
        ASSERT_EQ(quorvel_link_export(link, out_port, remote_port), QUORVEL_LINK_OK);
        // The first poll's HELLO gives this side's session.
        ASSERT_EQ(poll(), 0);
        const auto first = written();
        ASSERT_EQ(first.size(), 1U);
        ASSERT_EQ(first[0].type, link_reference::hello);
        EXPECT_EQ(first[0].destination, 0);
        EXPECT_EQ(first[0].max_frame, QUORVEL_LINK_MAX_FRAME);
        own_session = first[0].source;
    }
    void TearDown() override {
        quorvel_link_close(link);
        quorvel_reset();
    }

    std::int32_t poll() {
        return quorvel_link_poll(link, now);
    }
    void peer_sends(const frame &value) {
        peer_sends_raw(link_reference::wire_of(value));
    }
    // In pieces the receive buffer holds, polled in between, as an
    // interrupt's bytes would be.
    void peer_sends_raw(const bytes &wire) {
        constexpr std::size_t piece = QUORVEL_LINK_RECEIVE_BYTES / 2;
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            if (at != 0) {
                poll();
            }
            quorvel_link_receive(link, wire.data() + at, std::min(piece, wire.size() - at));
        }
    }
    // The frames written since the last call.
    std::vector<frame> written() {
        link_reference::reader reader(QUORVEL_LINK_MAX_FRAME);
        reader.feed(out.written.data(), out.written.size());
        EXPECT_EQ(reader.bad, 0U);
        out.written.clear();
        return reader.frames;
    }
    quorvel_link_counters counters() const {
        quorvel_link_counters values{};
        quorvel_link_read_counters(link, &values);
        return values;
    }
    static frame hello(std::uint8_t source, std::uint8_t destination) {
        frame value;
        value.type = link_reference::hello;
        value.source = source;
        value.destination = destination;
        value.max_frame = QUORVEL_LINK_MAX_FRAME;
        return value;
    }
    frame from_peer(std::uint8_t type, std::uint8_t ack) const {
        frame value;
        value.type = type;
        value.source = peer_session;
        value.destination = own_session;
        value.ack = ack;
        return value;
    }
    frame data_from_peer(std::uint8_t sequence, bytes payload, std::uint8_t ack = 0) const {
        frame value = from_peer(link_reference::data, ack);
        value.sequence = sequence;
        value.channel = QUORVEL_CHANNEL_CONTROL;
        value.port = static_cast<std::uint8_t>(in_port);
        value.payload = std::move(payload);
        return value;
    }
    // The handshake with the scripted peer after the link's HELLO: the
    // peer's answer, the link's ACK.
    void connect() {
        peer_sends(hello(peer_session, own_session));
        poll();
        const auto answer = written();
        ASSERT_EQ(answer.size(), 1U);
        EXPECT_EQ(answer[0].type, link_reference::ack);
    }
    void send(const bytes &payload) const {
        EXPECT_EQ(quorvel_send_sensor(static_cast<std::uint32_t>(out_port), payload.data(), payload.size()),
                  QUORVEL_SEND_OK);
    }

    sink out;
    quorvel_link *link = nullptr;
    std::int32_t out_port = -1;
    std::int32_t in_port = -1;
    std::uint8_t own_session = 0;
    std::uint32_t now = 1000;
};

// ---- Results ----------------------------------------------------------------------

TEST(Open, RefusesNullArgumentsAndAFullPool) {
    sink out;
    quorvel_link *link = nullptr;
    EXPECT_EQ(quorvel_link_open(nullptr, &out, &link), QUORVEL_LINK_NULL_FUNCTION);
    EXPECT_EQ(quorvel_link_open(&sink::write, &out, nullptr), QUORVEL_LINK_NULL_FUNCTION);
    EXPECT_EQ(link, nullptr);
    std::array<quorvel_link *, QUORVEL_MAX_LINKS> links{};
    for (quorvel_link *&each : links) {
        ASSERT_EQ(quorvel_link_open(&sink::write, &out, &each), QUORVEL_LINK_OK);
    }
    EXPECT_EQ(quorvel_link_open(&sink::write, &out, &link), QUORVEL_LINK_FULL);
    EXPECT_EQ(link, nullptr);
    quorvel_link_close(links[0]);
    EXPECT_EQ(quorvel_link_open(&sink::write, &out, &link), QUORVEL_LINK_OK);
    EXPECT_EQ(link, links[0]);
    for (quorvel_link *each : links) {
        quorvel_link_close(each);
    }
}

TEST_F(LinkTest, ExportChecksTheLinkThenThePorts) {
    quorvel_link *closed = nullptr;
    ASSERT_EQ(quorvel_link_open(&sink::write, &out, &closed), QUORVEL_LINK_OK);
    quorvel_link_close(closed);
    int not_a_link = 0;
    EXPECT_EQ(quorvel_link_export(nullptr, out_port, 1), QUORVEL_LINK_BAD_LINK);
    EXPECT_EQ(quorvel_link_export(closed, out_port, 1), QUORVEL_LINK_BAD_LINK);
    EXPECT_EQ(quorvel_link_export(reinterpret_cast<quorvel_link *>(&not_a_link), out_port, 1), QUORVEL_LINK_BAD_LINK);
    EXPECT_EQ(quorvel_link_export(reinterpret_cast<quorvel_link *>(reinterpret_cast<char *>(link) + 1), out_port, 1),
              QUORVEL_LINK_BAD_LINK);
    EXPECT_EQ(quorvel_link_export(link, out_port, 64), QUORVEL_LINK_BAD_PORT);
    EXPECT_EQ(quorvel_link_export(link, -1, 1), QUORVEL_LINK_BAD_PORT);
    EXPECT_EQ(quorvel_link_export(link, 64, 1), QUORVEL_LINK_BAD_PORT);
    EXPECT_EQ(quorvel_link_export(link, 40, 1), QUORVEL_LINK_BAD_PORT);  // free
    const std::int32_t full = quorvel_port_create();
    quorvel_handler_fn handlers[QUORVEL_MAX_HANDLERS] = {};
    for (quorvel_handler_fn &handler : handlers) {
        ASSERT_EQ(quorvel_bind_last(
                      [](std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/, void * /*context*/) {},
                      nullptr, &handler),
                  QUORVEL_BIND_OK);
        ASSERT_EQ(quorvel_port_add_handler(full, handler), QUORVEL_ADD_OK);
    }
    EXPECT_EQ(quorvel_link_export(link, full, 1), QUORVEL_LINK_PORT_FULL);
    for (quorvel_handler_fn handler : handlers) {
        quorvel_unbind(handler);
    }
    quorvel_reset();
    EXPECT_EQ(quorvel_link_export(link, out_port, 1), QUORVEL_LINK_BAD_PORT);
}

TEST_F(LinkTest, ExportingAgainChangesTheRemotePortWithOneHandler) {
    connect();
    ASSERT_EQ(quorvel_port_handler_count(out_port), 1);
    ASSERT_EQ(quorvel_link_export(link, out_port, 9), QUORVEL_LINK_OK);
    EXPECT_EQ(quorvel_port_handler_count(out_port), 1);
    send({1, 2, 3});
    poll();
    const auto frames = written();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].port, 9);
    EXPECT_EQ(frames[0].channel, QUORVEL_CHANNEL_SENSOR);
    // After its handlers were cleared, exporting again puts it back.
    quorvel_port_clear_handlers(out_port);
    ASSERT_EQ(quorvel_link_export(link, out_port, 9), QUORVEL_LINK_OK);
    EXPECT_EQ(quorvel_port_handler_count(out_port), 1);
}

TEST_F(LinkTest, PollRefusesBadLinks) {
    int not_a_link = 0;
    EXPECT_EQ(quorvel_link_poll(nullptr, 0), QUORVEL_LINK_BAD_LINK);
    EXPECT_EQ(quorvel_link_poll(reinterpret_cast<quorvel_link *>(&not_a_link), 0), QUORVEL_LINK_BAD_LINK);
    quorvel_link_close(link);
    EXPECT_EQ(quorvel_link_poll(link, 0), QUORVEL_LINK_BAD_LINK);
}

quorvel_link *polled_from_handler;
std::int32_t nested_result;
void poll_again(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    nested_result = quorvel_link_poll(polled_from_handler, 0);
}
void close_it(std::uint32_t /*port*/, const void * /*data*/, std::size_t /*len*/) {
    quorvel_link_close(polled_from_handler);
}

TEST_F(LinkTest, PollFromAHandlerOfItsOwnPollIsBusy) {
    connect();
    polled_from_handler = link;
    quorvel_port_add_handler(in_port, poll_again);
    peer_sends(data_from_peer(0, {1}));
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(nested_result, QUORVEL_LINK_BUSY);
    EXPECT_EQ(deliveries.size(), 1U);
}

TEST_F(LinkTest, CloseFromAHandlerEndsThePollAndTheLink) {
    connect();
    polled_from_handler = link;
    quorvel_port_add_handler(in_port, close_it);
    // Two frames: the first one's handler closes the link, so the second is
    // never delivered.
    peer_sends(data_from_peer(0, {1}));
    peer_sends(data_from_peer(1, {2}));
    EXPECT_EQ(poll(), QUORVEL_LINK_BAD_LINK);
    EXPECT_EQ(deliveries.size(), 1U);
    EXPECT_EQ(quorvel_port_handler_count(out_port), 0);
    EXPECT_EQ(poll(), QUORVEL_LINK_BAD_LINK);
    quorvel_link *again = nullptr;
    EXPECT_EQ(quorvel_link_open(&sink::write, &out, &again), QUORVEL_LINK_OK);
    EXPECT_EQ(again, link);
    link = again;
}

TEST_F(LinkTest, CloseTakesItsHandlerOffAndKeepsTheCounters) {
    connect();
    send({1});
    quorvel_link_close(link);
    EXPECT_EQ(quorvel_port_handler_count(out_port), 0);
    EXPECT_EQ(quorvel_send_sensor(static_cast<std::uint32_t>(out_port), "x", 1), QUORVEL_SEND_NO_HANDLER);
    EXPECT_EQ(counters().sent, 1U);
    quorvel_link_close(link);  // again: nothing
    quorvel_link_close(nullptr);
}

TEST_F(LinkTest, ReadCountersWritesNothingWithoutALinkOrAPlace) {
    quorvel_link_counters values{};
    values.sent = 77;
    int not_a_link = 0;
    quorvel_link_read_counters(nullptr, &values);
    quorvel_link_read_counters(reinterpret_cast<quorvel_link *>(&not_a_link), &values);
    EXPECT_EQ(values.sent, 77U);
    quorvel_link_read_counters(link, nullptr);
    quorvel_link_read_counters(link, &values);
    EXPECT_EQ(values.sent, 0U);
}

// ---- Sending ------------------------------------------------------------------------

TEST_F(LinkTest, WhatTheLinkCannotTakeIsDroppedAndCounted) {
    connect();
    for (unsigned i = 0; i < QUORVEL_LINK_WINDOW; ++i) {
        send({static_cast<std::uint8_t>(i)});
    }
    send({99});                                  // no room
    send(bytes(QUORVEL_LINK_MAX_FRAME + 1, 1));  // too long
    EXPECT_EQ(quorvel_send_sensor(static_cast<std::uint32_t>(out_port), nullptr, 3), QUORVEL_SEND_OK);
    EXPECT_EQ(counters().sent, QUORVEL_LINK_WINDOW);
    EXPECT_EQ(counters().dropped, 3U);
    EXPECT_EQ(poll(), QUORVEL_LINK_WINDOW);
    const auto frames = written();
    ASSERT_EQ(frames.size(), QUORVEL_LINK_WINDOW);
    for (unsigned i = 0; i < QUORVEL_LINK_WINDOW; ++i) {
        EXPECT_EQ(frames[i].sequence, i);
        EXPECT_EQ(frames[i].payload, bytes{static_cast<std::uint8_t>(i)});
    }
}

TEST_F(LinkTest, FramesSentBeforeTheHandshakeWaitForIt) {
    send({1, 2});
    send({});
    EXPECT_EQ(poll(), 2);
    EXPECT_TRUE(written().empty());
    peer_sends(hello(peer_session, own_session));
    poll();
    const auto frames = written();
    ASSERT_EQ(frames.size(), 2U);  // the acknowledgement rides on the first
    EXPECT_EQ(frames[0].payload, (bytes{1, 2}));
    EXPECT_EQ(frames[1].payload, bytes{});
    EXPECT_EQ(frames[1].sequence, 1);
}

TEST_F(LinkTest, APeerThatTakesShorterFramesGetsNoneLonger) {
    send(bytes(9, 1));
    send(bytes(8, 2));
    frame shorter = hello(peer_session, own_session);
    shorter.max_frame = 8;
    peer_sends(shorter);
    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(counters().dropped, 1U);
    send(bytes(9, 3));
    EXPECT_EQ(counters().dropped, 2U);
    const auto frames = written();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].sequence, 0);
    EXPECT_EQ(frames[0].payload, bytes(8, 2));
}

TEST_F(LinkTest, AWriteFunctionThatTakesLittleGetsTheRestLater) {
    connect();
    out.limit = 1;
    send(bytes(40, 0));  // zeros: COBS at work
    for (int i = 0; i < 200; ++i) {
        poll();
    }
    const auto frames = written();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].payload, bytes(40, 0));
    EXPECT_GT(out.calls, 40U);
}

TEST_F(LinkTest, UnacknowledgedFramesAreSentAgainAfterTheTimeoutDoublingEachTime) {
    connect();
    send({1});
    send({2});
    poll();
    EXPECT_EQ(written().size(), 2U);
    now += QUORVEL_LINK_RETRANSMIT_MS - 1;
    poll();
    EXPECT_EQ(written().size(), 0U);
    now += 1;
    poll();
    auto again = written();
    ASSERT_EQ(again.size(), 2U);
    EXPECT_EQ(again[0].sequence, 0);
    EXPECT_EQ(counters().retransmitted, 2U);
    now += 2 * QUORVEL_LINK_RETRANSMIT_MS - 1;
    poll();
    EXPECT_EQ(written().size(), 0U);
    now += 1;
    poll();
    EXPECT_EQ(written().size(), 2U);
    // An acknowledgement of the first ends its resending, and the timeout's
    // doubling.
    peer_sends(from_peer(link_reference::ack, 1));
    EXPECT_EQ(poll(), 1);
    now += QUORVEL_LINK_RETRANSMIT_MS;
    poll();
    again = written();
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].sequence, 1);
}

TEST_F(LinkTest, ANakOfTheOldestSendsAgainAtOnce) {
    connect();
    send({1});
    send({2});
    poll();
    written();
    peer_sends(from_peer(link_reference::nak, 0));
    poll();
    const auto again = written();
    ASSERT_EQ(again.size(), 2U);
    EXPECT_EQ(again[0].sequence, 0);
    // A NAK of a later frame acknowledges those before it and sends the
    // rest again.
    peer_sends(from_peer(link_reference::nak, 1));
    EXPECT_EQ(poll(), 1);
    const auto rest = written();
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0].sequence, 1);
}

TEST_F(LinkTest, AnAckOfWhatWasNeverWrittenIsIgnored) {
    connect();
    send({1});
    EXPECT_EQ(poll(), 1);
    peer_sends(from_peer(link_reference::ack, 2));
    EXPECT_EQ(poll(), 1);
    peer_sends(from_peer(link_reference::ack, 200));
    EXPECT_EQ(poll(), 1);
    peer_sends(from_peer(link_reference::ack, 1));
    EXPECT_EQ(poll(), 0);
}

// ---- Receiving ----------------------------------------------------------------------

TEST_F(LinkTest, DataInOrderIsDeliveredOnItsPortAndChannel) {
    connect();
    peer_sends(data_from_peer(0, {4, 0, 5}));
    poll();
    ASSERT_EQ(deliveries.size(), 1U);
    EXPECT_EQ(deliveries[0].port, static_cast<std::uint32_t>(in_port));
    EXPECT_EQ(deliveries[0].data, (bytes{4, 0, 5}));
    EXPECT_EQ(counters().delivered, 1U);
    const auto ack = written();
    ASSERT_EQ(ack.size(), 1U);
    EXPECT_EQ(ack[0].type, link_reference::ack);
    EXPECT_EQ(ack[0].ack, 1);
}

TEST_F(LinkTest, ASendThatFailsIsCountedAndAcknowledged) {
    connect();
    frame wrong_channel = data_from_peer(0, {1});
    wrong_channel.channel = QUORVEL_CHANNEL_SENSOR;
    peer_sends(wrong_channel);
    frame free_port = data_from_peer(1, {1});
    free_port.port = 50;
    peer_sends(free_port);
    poll();
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(counters().undeliverable, 2U);
    const auto ack = written();
    ASSERT_EQ(ack.size(), 1U);
    EXPECT_EQ(ack[0].ack, 2);
}

TEST_F(LinkTest, DuplicatesAreDroppedAndAcknowledgedAgain) {
    connect();
    peer_sends(data_from_peer(0, {1}));
    poll();
    written();
    peer_sends(data_from_peer(0, {1}));
    peer_sends(data_from_peer(static_cast<std::uint8_t>(1 - 128), {1}));  // the oldest a duplicate can be
    poll();
    EXPECT_EQ(deliveries.size(), 1U);
    EXPECT_EQ(counters().duplicates, 2U);
    const auto ack = written();
    ASSERT_EQ(ack.size(), 1U);
    EXPECT_EQ(ack[0].ack, 1);
}

TEST_F(LinkTest, AGapIsAnsweredWithOneNakUntilTheSenderGoesBack) {
    connect();
    peer_sends(data_from_peer(1, {2}));
    peer_sends(data_from_peer(2, {3}));
    poll();
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(counters().out_of_order, 2U);
    auto answer = written();
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, link_reference::nak);
    EXPECT_EQ(answer[0].ack, 0);
    // The sender went back (frame 1 again) and frame 0 was lost again: a new NAK.
    peer_sends(data_from_peer(1, {2}));
    poll();
    answer = written();
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, link_reference::nak);
    peer_sends(data_from_peer(0, {1}));
    peer_sends(data_from_peer(1, {2}));
    poll();
    ASSERT_EQ(deliveries.size(), 2U);
    answer = written();
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, link_reference::ack);
    EXPECT_EQ(answer[0].ack, 2);
}

TEST_F(LinkTest, FramesOfAnotherConnectionAreStale) {
    connect();
    frame other_source = data_from_peer(0, {1});
    other_source.source = peer_session + 1;
    frame other_destination = data_from_peer(0, {1});
    other_destination.destination = static_cast<std::uint8_t>(own_session + 1);
    peer_sends(other_source);
    peer_sends(other_destination);
    poll();
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(counters().stale, 2U);
}

TEST_F(LinkTest, NothingIsAcceptedBeforeAHelloNamesThePeer) {
    peer_sends(data_from_peer(0, {1}));
    poll();
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(counters().stale, 1U);
}

TEST_F(LinkTest, BadFramesAreCountedAndTheNextGoodOneGetsThrough) {
    connect();
    bytes good = link_reference::wire_of(data_from_peer(0, {1, 2, 3}));
    bytes flipped = good;
    flipped[5] ^= 0x10;
    frame wrong_version = from_peer(link_reference::ack, 0);
    bytes version_body = link_reference::body_of(wrong_version);
    version_body[0] = 0x21;
    const std::uint32_t crc = link_reference::crc32c(version_body.data(), version_body.size() - 4);
    for (unsigned i = 0; i < 4; ++i) {
        version_body[version_body.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    bytes version_wire = link_reference::cobs_encode(version_body);
    version_wire.push_back(0);
    frame bad_channel = data_from_peer(0, {1});
    bad_channel.channel = 3;
    // A HELLO body one byte short: an ACK's length.
    bytes short_hello_body = link_reference::body_of(from_peer(link_reference::ack, 0));
    short_hello_body[0] = 0x13;
    const std::uint32_t hello_crc = link_reference::crc32c(short_hello_body.data(), 4);
    for (unsigned i = 0; i < 4; ++i) {
        short_hello_body[4 + i] = static_cast<std::uint8_t>(hello_crc >> (8 * i));
    }
    bytes short_hello = link_reference::cobs_encode(short_hello_body);
    short_hello.push_back(0);
    const std::vector<bytes> arrivals = {
        flipped,
        version_wire,
        link_reference::wire_of(bad_channel),
        short_hello,
        {0x05, 0x11, 0x00},  // a code byte past the end
        {0x00, 0x00, 0x00},  // empty: not frames
        bytes(100, 0x41),    // longer than any body, and no zero ...
        bytes(100, 0x41),
        {0x00},        // ... until here
        {0x01, 0x00},  // an empty body
        good,
    };
    for (const bytes &arrival : arrivals) {
        peer_sends_raw(arrival);
        poll();
    }
    EXPECT_EQ(counters().bad_frames, 7U);
    ASSERT_EQ(deliveries.size(), 1U);
    EXPECT_EQ(deliveries[0].data, (bytes{1, 2, 3}));
}

TEST_F(LinkTest, BytesBeyondTheRoomAreCountedAsOverruns) {
    bytes many(QUORVEL_LINK_RECEIVE_BYTES + 10, 0x41);
    quorvel_link_receive(link, many.data(), many.size());
    EXPECT_EQ(counters().overruns, 10U);
    quorvel_link_receive(link, nullptr, 5);
    quorvel_link_receive(nullptr, many.data(), 5);
    EXPECT_EQ(counters().overruns, 10U);
    poll();
    quorvel_link_receive(link, many.data(), 5);
    EXPECT_EQ(counters().overruns, 10U);
}

// The longest frame, with no zero in it: at 254 bytes and more, COBS's
// longest code, both ways.
TEST_F(LinkTest, TheLongestFrameWithoutZerosGoesBothWays) {
    connect();
    const bytes longest(QUORVEL_LINK_MAX_FRAME, 0x41);
    send(longest);
    poll();
    const auto frames = written();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].payload, longest);
    peer_sends(data_from_peer(0, longest, 1));
    EXPECT_EQ(poll(), 0);
    ASSERT_EQ(deliveries.size(), 1U);
    EXPECT_EQ(deliveries[0].data, longest);
}

// ---- The wire budget ----------------------------------------------------------------------

// At least half of the wire carries the frame's own bytes for frames of 16
// (docs/link.md, "The costs", measures all sizes).
TEST_F(LinkTest, ASixteenByteFrameIsAtLeastHalfOfItsWireBytes) {
    connect();
    bytes reading(16);
    for (std::size_t i = 0; i < reading.size(); ++i) {
        reading[i] = static_cast<std::uint8_t>(0x21 + i);
    }
    send(reading);
    poll();
    EXPECT_LE(out.written.size(), 2 * reading.size());
    EXPECT_EQ(out.written.size(), reading.size() + 12);
}

// ---- Sessions and restarts -----------------------------------------------------------

TEST_F(LinkTest, APeerThatRestartedIsNoticedAndTheWaitingFramesGoAgain) {
    connect();
    send({1});
    send({2});
    poll();
    written();
    peer_sends(from_peer(link_reference::ack, 1));  // the first arrived
    EXPECT_EQ(poll(), 1);
    // The peer restarts: its HELLO does not know this side.
    peer_sends(hello(peer_session, 0));
    poll();
    auto answer = written();
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, link_reference::hello);
    EXPECT_EQ(answer[0].destination, peer_session);
    EXPECT_NE(answer[0].source, own_session);  // a new session on this side
    EXPECT_EQ(counters().restarts, 1U);
    EXPECT_EQ(counters().unconfirmed, 1U);
    own_session = answer[0].source;
    // The peer's confirmation; the waiting frame goes again as number 0.
    peer_sends(from_peer(link_reference::ack, 0));
    EXPECT_EQ(poll(), 1);
    answer = written();
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, link_reference::data);
    EXPECT_EQ(answer[0].sequence, 0);
    EXPECT_EQ(answer[0].payload, bytes{2});
    // Its numbers start again too: the peer's first frame is number 0.
    peer_sends(data_from_peer(0, {9}));
    poll();
    EXPECT_EQ(deliveries.size(), 1U);
}

TEST_F(LinkTest, APeerThatStartedOverWithANewSessionIsNoticedToo) {
    connect();
    peer_sends(data_from_peer(0, {1}));
    poll();
    written();
    peer_sends(hello(peer_session + 1, own_session));
    poll();
    const auto answer = written();
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, link_reference::ack);
    EXPECT_EQ(answer[0].destination, peer_session + 1);
    EXPECT_EQ(answer[0].ack, 0);
    EXPECT_EQ(counters().restarts, 1U);
}

TEST_F(LinkTest, AHelloOfThePeerThatKnowsThisSideIsAnsweredWithoutStartingOver) {
    connect();
    peer_sends(hello(peer_session, own_session));
    poll();
    const auto answer = written();
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, link_reference::ack);
    EXPECT_EQ(counters().restarts, 0U);
}

TEST_F(LinkTest, HellosRepeatWithADoublingIntervalUntilAnswered) {
    std::vector<std::uint32_t> at;
    for (std::uint32_t ms = 1; ms <= 40 * QUORVEL_LINK_RETRANSMIT_MS; ++ms) {
        quorvel_link_poll(link, now + ms);
        if (!written().empty()) {
            at.push_back(ms);
        }
    }
    const std::uint32_t r = QUORVEL_LINK_RETRANSMIT_MS;
    ASSERT_GE(at.size(), 4U);
    EXPECT_EQ(at[0], r);
    EXPECT_EQ(at[1], r + 2 * r);
    EXPECT_EQ(at[2], r + 2 * r + 4 * r);
    // A HELLO that does not know this side is answered at once.
    peer_sends(hello(peer_session, 0));
    quorvel_link_poll(link, now + 40 * r + 1);
    const auto answer = written();
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].destination, peer_session);
}

TEST_F(LinkTest, TwoSidesStartingTogetherAreConnectedAfterThreeFrames) {
    peer_sends(hello(peer_session, 0));  // the peer's first HELLO crossed this side's
    poll();
    auto answer = written();
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, link_reference::hello);
    EXPECT_EQ(answer[0].destination, peer_session);
    peer_sends(hello(peer_session, own_session));
    poll();
    answer = written();
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0].type, link_reference::ack);
    send({1});
    poll();
    EXPECT_EQ(written().size(), 1U);
    EXPECT_EQ(counters().restarts, 0U);
}

}  // namespace

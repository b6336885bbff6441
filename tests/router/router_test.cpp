// SPDX-License-Identifier: MIT
// Unit tests of the router's behaviour: lifecycle, the port table, handler
// lists, result codes and the order of their tests, typed delivery, and what
// a handler may do to its own port while a send is delivering.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "delivery_rules.h"
#include "quorvel.h"

// The named result codes are part of the interface: their values never change.
static_assert(QUORVEL_SEND_OK == 0 && QUORVEL_SEND_UNINITIALISED == -1 && QUORVEL_SEND_BAD_PORT == -2 &&
                  QUORVEL_SEND_WRONG_CHANNEL == -3 && QUORVEL_SEND_NO_HANDLER == -4,
              "send results");
// Some tables and helpers below write results as bare numbers, such as -3 for a refused duplicate.
// These assertions keep the numbers and the named constants equal, so both spellings can be mixed.
static_assert(QUORVEL_ADD_OK == 0 && QUORVEL_ADD_BAD_PORT == -1 && QUORVEL_ADD_FULL == -2 &&
                  QUORVEL_ADD_DUPLICATE == -3 && QUORVEL_ADD_NULL_HANDLER == -4,
              "add results");
static_assert(QUORVEL_REMOVE_OK == 0 && QUORVEL_REMOVE_BAD_PORT == -1 && QUORVEL_REMOVE_NOT_FOUND == -2,
              "remove results");
// Tests below pass a plain -1 as the channel of an unbound port; it stands for
// QUORVEL_CHANNEL_NONE only as long as this holds.
static_assert(QUORVEL_INVALID == -1 && QUORVEL_CHANNEL_NONE == -1, "invalid port and no channel");

namespace {

// ---- Recording probes ---------------------------------------------------------

struct call {
    int probe;
    uint32_t port;
    // Kept as an address and never read through, so a test may send a null pointer with a length,
    // or a length far beyond the real bytes.
    const void *data;
    size_t len;

    // Data is compared by address, not by content: a router that passed on a copy with equal bytes
    // would fail the payload tests.
    bool operator==(const call &other) const {
        return probe == other.probe && port == other.port && data == other.data && len == other.len;
    }
};

// GoogleTest finds this operator through the type's namespace and uses it to print a call readably
// when a comparison of recorded calls fails.
std::ostream &operator<<(std::ostream &out, const call &c) {
    return out << "{probe " << c.probe << ", port " << c.port << ", data " << c.data << ", len " << c.len << "}";
}

// Two more than the four handlers that fill a port in the cases below, so a full port can still be
// offered a handler it does not hold.
constexpr int probe_count = 6;
// A handler receives no context argument, so the probes can only report through shared state.
// Whatever a test sends adds to this log; a test that judges one delivery out of several empties
// it first.
std::vector<call> calls;
// What each probe does after recording its call; empty means nothing.
std::array<std::function<void()>, probe_count> actions;

template <int N>
void probe(uint32_t port, const void *data, size_t len) {
    // The call is recorded before the action runs. A send made inside the action therefore appears
    // after the call that caused it, which the tests of nested delivery rely on.
    calls.push_back({N, port, data, len});
    // Calling an empty std::function throws, so a probe without an action must skip the call.
    if (actions[N]) {
        actions[N]();
    }
}

// Distinct functions: the router tells handlers apart by address.
constexpr std::array<quorvel_handler_fn, probe_count> probe_handlers = {probe<0>, probe<1>, probe<2>,
                                                                        probe<3>, probe<4>, probe<5>};

std::vector<int> probes_called() {
    std::vector<int> order;
    order.reserve(calls.size());
    for (const call &c : calls) {
        order.push_back(c.probe);
    }
    return order;
}

using send_fn = int32_t (*)(uint32_t, const void *, size_t);
// The position is the channel id, which lets tests loop over channels and pick the matching send
// by index.
constexpr std::array<send_fn, QUORVEL_CHANNEL_COUNT> sends = {quorvel_send_sensor, quorvel_send_status,
                                                              quorvel_send_control};

// Actions may capture a test's local variables by reference. Emptying them keeps a later delivery
// from running one whose variables are gone.
void clear_probes() {
    calls.clear();
    for (auto &action : actions) {
        action = nullptr;
    }
}

// Each test starts from a freshly initialised, empty router.
class Router : public ::testing::Test {
protected:
    void SetUp() override {
        // Init alone is not enough for a clean start: a second init keeps existing ports and
        // handlers, as one of the tests below requires. Reset has to come first to drop whatever
        // an earlier test left behind.
        quorvel_reset();
        quorvel_init();
        clear_probes();
    }
    void TearDown() override {
        clear_probes();
        quorvel_reset();
    }

    // A new port bound to `channel` with the given probes, in slot order.
    static int32_t port_with(int32_t channel, std::initializer_list<int> probes) {
        const int32_t port = quorvel_port_create();
        // An EXPECT rather than an ASSERT, because a fatal GoogleTest assertion returns without a
        // value and cannot be used in a function that returns one. After a failed create the
        // helper carries on, and its later checks fail as well.
        EXPECT_GE(port, 0);
        quorvel_port_set_type(port, channel);
        for (int p : probes) {
            EXPECT_EQ(quorvel_port_add_handler(port, probe_handlers[p]), 0);
        }
        return port;
    }

    // The order in which one sensor send reaches the port's handlers.
    static std::vector<int> delivery_order(int32_t port) {
        // Earlier deliveries are dropped so that the answer holds this send alone. The port must
        // be bound to the sensor channel and have at least one handler, since the send is expected
        // to answer 0.
        calls.clear();
        EXPECT_EQ(quorvel_send_sensor(static_cast<uint32_t>(port), "x", 1), 0);
        return probes_called();
    }
};

// ---- Lifecycle ------------------------------------------------------------------

class Uninitialised : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset without an init leaves the router uninitialised. A test that needs it running
        // calls quorvel_init itself, and TearDown resets again whether it did or not.
        quorvel_reset();
        clear_probes();
    }
    void TearDown() override {
        quorvel_reset();
    }
};

TEST_F(Uninitialised, EveryPortOperationFailsOrDoesNothing) {
    EXPECT_EQ(quorvel_port_create(), QUORVEL_INVALID);
    // Ids 0 and 63 lie within the range of the table and -1 and 999 outside it; before init all
    // four must be refused in the same way.
    for (int32_t id : {0, 63, -1, 999}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(quorvel_port_get_type(id), QUORVEL_CHANNEL_NONE);
        EXPECT_EQ(quorvel_port_handler_count(id), QUORVEL_INVALID);
        EXPECT_EQ(quorvel_port_add_handler(id, probe_handlers[0]), QUORVEL_ADD_BAD_PORT);
        EXPECT_EQ(quorvel_port_remove_handler(id, probe_handlers[0]), QUORVEL_REMOVE_BAD_PORT);
        // These three calls return nothing, so their effect can only be looked for afterwards. Id
        // 0 is in the list because the first port created after init gets that id, and a type or
        // handler stored too early would show up there.
        quorvel_port_set_type(id, QUORVEL_CHANNEL_SENSOR);
        quorvel_port_clear_handlers(id);
        quorvel_port_delete(id);
    }
    // Nothing done above may have left a trace once the router starts.
    quorvel_init();
    EXPECT_EQ(quorvel_port_create(), 0);
    EXPECT_EQ(quorvel_port_get_type(0), QUORVEL_CHANNEL_NONE);
    EXPECT_EQ(quorvel_port_handler_count(0), 0);
}

TEST_F(Uninitialised, EverySendAnswersMinusOneWhateverItsArguments) {
    for (send_fn send : sends) {
        // Ids inside and outside the table, with and without data, must all give the same answer.
        // This fixes the initialisation test as the first one a send makes: an id such as 999
        // would otherwise be reported as a bad port.
        for (uint32_t id : {0U, 63U, 64U, 999U, UINT32_MAX}) {
            EXPECT_EQ(send(id, "d", 1), QUORVEL_SEND_UNINITIALISED) << "port " << id;
            EXPECT_EQ(send(id, nullptr, 0), QUORVEL_SEND_UNINITIALISED) << "port " << id;
        }
    }
}

TEST_F(Uninitialised, ResetAfterUseBehavesLikeNeverInitialised) {
    quorvel_init();
    const int32_t port = quorvel_port_create();
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    ASSERT_EQ(quorvel_port_add_handler(port, probe_handlers[0]), 0);

    quorvel_reset();
    EXPECT_EQ(quorvel_send_sensor(static_cast<uint32_t>(port), "d", 1), QUORVEL_SEND_UNINITIALISED);
    EXPECT_EQ(quorvel_port_create(), QUORVEL_INVALID);
    EXPECT_EQ(quorvel_port_get_type(port), QUORVEL_CHANNEL_NONE);
    EXPECT_TRUE(calls.empty());

    quorvel_init();
    // The port in use before the reset had id 0. Getting 0 again, unbound and with no handlers,
    // shows that the id was freed and that its old contents did not come back.
    EXPECT_EQ(quorvel_port_create(), 0);
    EXPECT_EQ(quorvel_port_get_type(0), QUORVEL_CHANNEL_NONE);
    EXPECT_EQ(quorvel_port_handler_count(0), 0);
    EXPECT_EQ(quorvel_port_create(), 1) << "reset must free every port";
}

TEST_F(Router, SecondInitKeepsPortsTypesAndHandlers) {
    const int32_t port = port_with(QUORVEL_CHANNEL_STATUS, {0, 1});
    quorvel_init();
    EXPECT_EQ(quorvel_port_get_type(port), QUORVEL_CHANNEL_STATUS);
    EXPECT_EQ(quorvel_port_handler_count(port), 2);
    // The next id is one above the existing port, so the second init has left that port allocated.
    // The send that follows shows that its handlers also kept their order.
    EXPECT_EQ(quorvel_port_create(), port + 1);
    EXPECT_EQ(quorvel_send_status(static_cast<uint32_t>(port), "d", 1), 0);
    EXPECT_EQ(probes_called(), (std::vector<int>{0, 1}));
}

// ---- Port table ---------------------------------------------------------------

TEST_F(Router, CreatesIdsInAscendingOrderUntilTheTableIsFull) {
    for (int32_t expected = 0; expected < QUORVEL_MAX_PORTS; ++expected) {
        ASSERT_EQ(quorvel_port_create(), expected);
    }
    EXPECT_EQ(quorvel_port_create(), QUORVEL_INVALID);
    // Id 40 is now the only free one in a full table, so the next create has to find it, and the
    // one after that must fail again.
    quorvel_port_delete(40);
    EXPECT_EQ(quorvel_port_create(), 40);
    EXPECT_EQ(quorvel_port_create(), QUORVEL_INVALID);
}

TEST_F(Router, CreateTakesTheLowestFreeId) {
    ASSERT_EQ(quorvel_port_create(), 0);
    ASSERT_EQ(quorvel_port_create(), 1);
    ASSERT_EQ(quorvel_port_create(), 2);
    quorvel_port_delete(1);
    EXPECT_EQ(quorvel_port_create(), 1);
    // Id 2 is still taken, so the search has to pass over it and answer 3.
    EXPECT_EQ(quorvel_port_create(), 3);
    // Id 2 is freed before id 0, so a router that handed ids out again in the order they were
    // freed would answer 2 first and fail.
    quorvel_port_delete(2);
    quorvel_port_delete(0);
    EXPECT_EQ(quorvel_port_create(), 0);
    EXPECT_EQ(quorvel_port_create(), 2);
}

// Every pair of free ids, in both words of a 32-bit target's bitmap and
// across them: create answers the lower, then the higher, then nothing.
TEST_F(Router, CreateFindsTheLowestFreeIdWhereverItIs) {
    for (int32_t id = 0; id < QUORVEL_MAX_PORTS; ++id) {
        ASSERT_EQ(quorvel_port_create(), id);
    }
    // Each round frees two ids and takes both back, so the table is full again before the next
    // pair. The assertions are fatal because a wrong answer would leave other ids free and make
    // the later rounds meaningless. With 64 ports this covers 64 * 63 / 2 = 2016 pairs.
    for (int32_t low = 0; low < QUORVEL_MAX_PORTS; ++low) {
        for (int32_t high = low + 1; high < QUORVEL_MAX_PORTS; ++high) {
            quorvel_port_delete(high);
            quorvel_port_delete(low);
            ASSERT_EQ(quorvel_port_create(), low) << "free: " << low << " and " << high;
            ASSERT_EQ(quorvel_port_create(), high) << "free: " << high;
            ASSERT_EQ(quorvel_port_create(), QUORVEL_INVALID);
        }
    }
}

TEST_F(Router, DeletingInvalidOrFreePortsChangesNothing) {
    const int32_t port = port_with(QUORVEL_CHANNEL_SENSOR, {0});
    quorvel_port_delete(-1);
    quorvel_port_delete(64);
    quorvel_port_delete(9999);
    quorvel_port_delete(INT32_MIN);
    quorvel_port_delete(port + 1);  // free
    EXPECT_EQ(quorvel_port_get_type(port), QUORVEL_CHANNEL_SENSOR);
    EXPECT_EQ(quorvel_port_handler_count(port), 1);
    // Deleting the free id must leave it available exactly once. This create takes it, so in the
    // steps below the original port is the only low id that becomes free.
    EXPECT_EQ(quorvel_port_create(), port + 1);

    // The second delete hits a port that is already free. It must neither fail nor disturb the
    // table, and the id is handed out again as usual.
    quorvel_port_delete(port);
    quorvel_port_delete(port);
    EXPECT_EQ(quorvel_port_create(), port);
}

TEST_F(Router, ReusedEntryStartsUnboundWithNoHandlers) {
    const int32_t port = port_with(QUORVEL_CHANNEL_SENSOR, {0, 1, 2});
    quorvel_port_delete(port);
    ASSERT_EQ(quorvel_port_create(), port);
    EXPECT_EQ(quorvel_port_get_type(port), QUORVEL_CHANNEL_NONE);
    EXPECT_EQ(quorvel_port_handler_count(port), 0);

    // The old handlers are unreachable: not called, not found, not duplicates.
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    EXPECT_EQ(quorvel_send_sensor(static_cast<uint32_t>(port), "d", 1), QUORVEL_SEND_NO_HANDLER);
    EXPECT_EQ(quorvel_port_remove_handler(port, probe_handlers[0]), QUORVEL_REMOVE_NOT_FOUND);
    // Probe 2 was registered before the delete. An answer of 0 rather than the duplicate code
    // shows that the old list is not searched, and the delivery that follows must reach the probe
    // once, with no old neighbours.
    EXPECT_EQ(quorvel_port_add_handler(port, probe_handlers[2]), 0);
    EXPECT_EQ(delivery_order(port), (std::vector<int>{2}));
}

TEST_F(Router, SetTypeStoresAnyValueAndSendsAnswerMinusThreeForNonChannels) {
    const int32_t port = port_with(-1, {0});
    // The sequence mixes channels with values that are none, so each read has to return the value
    // just stored, not one adjusted to the valid range or left from the step before.
    for (int32_t type : {QUORVEL_CHANNEL_CONTROL, 7, -1, 3, INT32_MIN, QUORVEL_CHANNEL_SENSOR}) {
        quorvel_port_set_type(port, type);
        EXPECT_EQ(quorvel_port_get_type(port), type);
    }
    // The values just outside the channels on either side, and one further off. The port has a
    // handler throughout, so the answer can only come from the channel test.
    for (int32_t type : {-1, 3, 7, -2}) {
        quorvel_port_set_type(port, type);
        for (send_fn send : sends) {
            EXPECT_EQ(send(static_cast<uint32_t>(port), "d", 1), QUORVEL_SEND_WRONG_CHANNEL) << "type " << type;
        }
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(quorvel_port_handler_count(port), 1) << "binding leaves handlers in place";
}

TEST_F(Router, SetTypeOnAFreePortDoesNothing) {
    const int32_t port = port_with(QUORVEL_CHANNEL_STATUS, {});
    quorvel_port_delete(port);
    quorvel_port_set_type(port, QUORVEL_CHANNEL_CONTROL);
    // An ignored set_type and a stored one could look alike here, since a free port answers no
    // channel anyway. Creating the port again and reading its type once more brings out a value
    // that was stored regardless.
    EXPECT_EQ(quorvel_port_get_type(port), QUORVEL_CHANNEL_NONE);
    ASSERT_EQ(quorvel_port_create(), port);
    EXPECT_EQ(quorvel_port_get_type(port), QUORVEL_CHANNEL_NONE);
}

TEST_F(Router, QueriesAnswerMinusOneForInvalidIds) {
    ASSERT_EQ(quorvel_port_create(), 0);
    // Only port 0 exists, so 1 and 63 are in range but free, while the others are out of range.
    // The type query gives the same -1 for an allocated but unbound port; the handler count tells
    // the two apart, as it answers 0 for such a port and -1 for these ids.
    for (int32_t id : {-1, 1, 63, 64, 999, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(quorvel_port_get_type(id), QUORVEL_CHANNEL_NONE);
        EXPECT_EQ(quorvel_port_handler_count(id), QUORVEL_INVALID);
        EXPECT_EQ(quorvel_port_add_handler(id, probe_handlers[0]), QUORVEL_ADD_BAD_PORT);
        EXPECT_EQ(quorvel_port_remove_handler(id, probe_handlers[0]), QUORVEL_REMOVE_BAD_PORT);
    }
}

// ---- Handler lists: result codes and the order of their tests -----------------

struct add_case {
    const char *name;
    int handlers_before;  // probes 0.. registered first
    int32_t port_offset;  // 0: the prepared port; otherwise an invalid id
    int probe;            // -1 for a null handler
    int32_t expected;
};

// The parameterised fixtures inherit from Router, so every row of a table runs as its own test
// with its own fresh router, and no row depends on another.
class AddHandler : public Router, public ::testing::WithParamInterface<add_case> {};

TEST_P(AddHandler, AnswersTheFirstFailingTest) {
    const add_case &c = GetParam();
    const int32_t port = quorvel_port_create();
    for (int p = 0; p < c.handlers_before; ++p) {
        ASSERT_EQ(quorvel_port_add_handler(port, probe_handlers[p]), 0);
    }
    // Despite its name, a non-zero port_offset is used as the id itself and is not added to
    // anything: 5 means port 5, which is free because only port 0 was created.
    const int32_t target = c.port_offset == 0 ? port : c.port_offset;
    const quorvel_handler_fn handler = c.probe < 0 ? nullptr : probe_handlers[c.probe];
    EXPECT_EQ(quorvel_port_add_handler(target, handler), c.expected);

    // The count is read from the prepared port even when the add went to another id, so a refused
    // add must leave this port alone too. In the "full" row four handlers are present and the add
    // is refused, so the count stays 4.
    const int expected_count = c.handlers_before + (c.expected == 0 ? 1 : 0);
    EXPECT_EQ(quorvel_port_handler_count(port), expected_count);
}

// Several rows break two rules at once to fix the order of the tests. Adding probe 0 again to a
// port holding four handlers answers full, not duplicate; a null handler on a full port answers
// null; a null handler on an invalid port answers bad port. The order is therefore port, null,
// full, duplicate. The row names become test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(ResultCodes, AddHandler,
                         ::testing::Values(add_case{"added", 0, 0, 0, 0}, add_case{"fourth_added", 3, 0, 3, 0},
                                           add_case{"duplicate", 2, 0, 1, QUORVEL_ADD_DUPLICATE},
                                           add_case{"full", 4, 0, 4, QUORVEL_ADD_FULL},
                                           add_case{"full_before_duplicate", 4, 0, 0, QUORVEL_ADD_FULL},
                                           add_case{"null", 0, 0, -1, QUORVEL_ADD_NULL_HANDLER},
                                           add_case{"null_before_full", 4, 0, -1, QUORVEL_ADD_NULL_HANDLER},
                                           add_case{"invalid_before_null", 0, -1, -1, QUORVEL_ADD_BAD_PORT},
                                           add_case{"free_port", 0, 5, 0, QUORVEL_ADD_BAD_PORT},
                                           add_case{"out_of_range", 0, 64, 0, QUORVEL_ADD_BAD_PORT}),
                         [](const ::testing::TestParamInfo<add_case> &info) { return std::string(info.param.name); });

TEST_F(Router, RemoveAnswersMinusTwoForAHandlerNotRegistered) {
    const int32_t port = port_with(QUORVEL_CHANNEL_SENSOR, {0, 1});
    EXPECT_EQ(quorvel_port_remove_handler(port, probe_handlers[2]), QUORVEL_REMOVE_NOT_FOUND);
    // Removal has no separate code for a null handler: it counts as one that is not registered,
    // whereas an add reports it with a code of its own.
    EXPECT_EQ(quorvel_port_remove_handler(port, nullptr), QUORVEL_REMOVE_NOT_FOUND);
    EXPECT_EQ(quorvel_port_handler_count(port), 2);
    EXPECT_EQ(delivery_order(port), (std::vector<int>{0, 1}));
}

struct removal_case {
    const char *name;
    std::vector<int> registered;
    int removed;
    std::vector<int> order_after;
};

class RemoveHandler : public Router, public ::testing::WithParamInterface<removal_case> {};

// Removal moves the last occupied slot into the freed one.
TEST_P(RemoveHandler, LastSlotFillsTheGap) {
    const removal_case &c = GetParam();
    const int32_t port = port_with(QUORVEL_CHANNEL_SENSOR, {});
    for (int p : c.registered) {
        ASSERT_EQ(quorvel_port_add_handler(port, probe_handlers[p]), 0);
    }
    EXPECT_EQ(quorvel_port_remove_handler(port, probe_handlers[c.removed]), 0);
    EXPECT_EQ(quorvel_port_handler_count(port), static_cast<int32_t>(c.order_after.size()));
    EXPECT_EQ(delivery_order(port), c.order_after);
}

// In "second_of_four" the slots hold 0, 1, 2, 3. Removing probe 1 moves probe 3 from the last slot
// into its place, which gives 0, 3, 2 and not the 0, 2, 3 that shifting would give. In
// "last_of_three" the removed slot is itself the last, so nothing moves.
INSTANTIATE_TEST_SUITE_P(SlotOrder, RemoveHandler,
                         ::testing::Values(removal_case{"first_of_three", {0, 1, 2}, 0, {2, 1}},
                                           removal_case{"middle_of_three", {0, 1, 2}, 1, {0, 2}},
                                           removal_case{"last_of_three", {0, 1, 2}, 2, {0, 1}},
                                           removal_case{"second_of_four", {0, 1, 2, 3}, 1, {0, 3, 2}},
                                           removal_case{"first_of_two", {0, 1}, 0, {1}}),
                         [](const ::testing::TestParamInfo<removal_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Router, ReaddingAfterRemovalAppends) {
    const int32_t port = port_with(QUORVEL_CHANNEL_SENSOR, {0, 1, 2});
    ASSERT_EQ(quorvel_port_remove_handler(port, probe_handlers[2]), 0);
    ASSERT_EQ(quorvel_port_add_handler(port, probe_handlers[2]), 0);
    EXPECT_EQ(delivery_order(port), (std::vector<int>{0, 1, 2}));
    // Removing probe 0 from 0, 1, 2 moves probe 2 to the front, leaving 2, 1. Adding probe 0 again
    // puts it at the end, so the order becomes 2, 1, 0 and the old position is not restored.
    ASSERT_EQ(quorvel_port_remove_handler(port, probe_handlers[0]), 0);
    ASSERT_EQ(quorvel_port_add_handler(port, probe_handlers[0]), 0);
    EXPECT_EQ(delivery_order(port), (std::vector<int>{2, 1, 0}));
}

TEST_F(Router, ClearForgetsEveryHandler) {
    const int32_t port = port_with(QUORVEL_CHANNEL_SENSOR, {0, 1});
    quorvel_port_clear_handlers(port);
    EXPECT_EQ(quorvel_port_handler_count(port), 0);
    EXPECT_EQ(quorvel_send_sensor(static_cast<uint32_t>(port), "d", 1), QUORVEL_SEND_NO_HANDLER);
    EXPECT_EQ(quorvel_port_remove_handler(port, probe_handlers[0]), QUORVEL_REMOVE_NOT_FOUND);
    // The probes come back in the opposite order, so the delivery shows that the list was refilled
    // from its first slot and that neither probe was still taken for a duplicate.
    EXPECT_EQ(quorvel_port_add_handler(port, probe_handlers[1]), 0);
    EXPECT_EQ(quorvel_port_add_handler(port, probe_handlers[0]), 0);
    EXPECT_EQ(delivery_order(port), (std::vector<int>{1, 0}));
    EXPECT_EQ(quorvel_port_get_type(port), QUORVEL_CHANNEL_SENSOR) << "clear leaves the type";
}

TEST_F(Router, ClearOnInvalidIdsTouchesNoOtherPort) {
    const int32_t port = port_with(QUORVEL_CHANNEL_SENSOR, {0});
    for (int32_t id : {-1, port + 1, 64, 999}) {
        quorvel_port_clear_handlers(id);
    }
    EXPECT_EQ(quorvel_port_handler_count(port), 1);
}

TEST_F(Router, HandlerListsArePerPort) {
    const int32_t a = port_with(QUORVEL_CHANNEL_SENSOR, {0, 1});
    // Both ports hold the same two functions in opposite order, so being a duplicate is a matter
    // within one port. Removing a probe from one must neither shorten nor reorder the other.
    const int32_t b = port_with(QUORVEL_CHANNEL_SENSOR, {1, 0});
    ASSERT_EQ(quorvel_port_remove_handler(a, probe_handlers[1]), 0);
    EXPECT_EQ(delivery_order(a), (std::vector<int>{0}));
    EXPECT_EQ(delivery_order(b), (std::vector<int>{1, 0}));
}

TEST_F(Router, HandlersSurviveBindingAndRebinding) {
    // Handlers are accepted while the port has no channel yet, so binding first is not required.
    // The two type changes that follow must leave the list and its order intact.
    const int32_t port = port_with(-1, {0, 1});
    quorvel_port_set_type(port, QUORVEL_CHANNEL_CONTROL);
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    EXPECT_EQ(delivery_order(port), (std::vector<int>{0, 1}));
}

// ---- Send: result codes and the order of their tests --------------------------

struct send_case {
    const char *name;
    bool initialised;
    bool allocated;
    int32_t type;
    int handlers;
    uint32_t port_override;  // UINT32_MAX - 1 keeps the created port's id
    int32_t expected;
};

// UINT32_MAX itself cannot be the marker, because one row sends to it as a real id: that is what
// -1 becomes when converted to unsigned.
constexpr uint32_t created_port_id = UINT32_MAX - 1;

class SendResult : public Router, public ::testing::WithParamInterface<send_case> {};

TEST_P(SendResult, AnswersTheFirstFailingTestAndCallsNoHandler) {
    const send_case &c = GetParam();
    const int32_t port = port_with(c.type, {});
    for (int p = 0; p < c.handlers; ++p) {
        ASSERT_EQ(quorvel_port_add_handler(port, probe_handlers[p]), 0);
    }
    // The port is always built in full first and then deleted or reset. A refused send therefore
    // has a channel and handlers that existed a moment ago, and would expose a router that still
    // looked at them.
    if (!c.allocated) {
        quorvel_port_delete(port);
    }
    if (!c.initialised) {
        quorvel_reset();
    }
    const uint32_t id = c.port_override == created_port_id ? static_cast<uint32_t>(port) : c.port_override;
    EXPECT_EQ(quorvel_send_sensor(id, "d", 1), c.expected);
    if (c.expected != 0) {
        EXPECT_TRUE(calls.empty());
    } else {
        EXPECT_EQ(static_cast<int>(calls.size()), c.handlers);
    }
}

// Rows with more than one fault fix the order of the tests. Id 999 on an uninitialised router
// answers uninitialised, not bad port; a deleted port that had the wrong type answers bad port; a
// control port without handlers answers wrong channel, not no handler. The id 0x80000000 would
// turn negative if it were made signed, and so slip under a test of the upper limit alone.
INSTANTIATE_TEST_SUITE_P(
    ResultCodes, SendResult,
    ::testing::Values(
        send_case{"delivered", true, true, QUORVEL_CHANNEL_SENSOR, 2, created_port_id, 0},
        send_case{"uninitialised_before_range", false, true, QUORVEL_CHANNEL_SENSOR, 1, 999,
                  QUORVEL_SEND_UNINITIALISED},
        send_case{"out_of_range", true, true, QUORVEL_CHANNEL_SENSOR, 1, 64, QUORVEL_SEND_BAD_PORT},
        send_case{"negative_id_arrives_large", true, true, QUORVEL_CHANNEL_SENSOR, 1, static_cast<uint32_t>(-1),
                  QUORVEL_SEND_BAD_PORT},
        send_case{"sign_bit_id", true, true, QUORVEL_CHANNEL_SENSOR, 1, 0x80000000U, QUORVEL_SEND_BAD_PORT},
        send_case{"free_port", true, true, QUORVEL_CHANNEL_SENSOR, 1, 5, QUORVEL_SEND_BAD_PORT},
        send_case{"deleted_before_type", true, false, QUORVEL_CHANNEL_STATUS, 1, created_port_id,
                  QUORVEL_SEND_BAD_PORT},
        send_case{"wrong_channel", true, true, QUORVEL_CHANNEL_STATUS, 1, created_port_id, QUORVEL_SEND_WRONG_CHANNEL},
        send_case{"type_before_handlers", true, true, QUORVEL_CHANNEL_CONTROL, 0, created_port_id,
                  QUORVEL_SEND_WRONG_CHANNEL},
        send_case{"unbound", true, true, -1, 2, created_port_id, QUORVEL_SEND_WRONG_CHANNEL},
        send_case{"no_handler", true, true, QUORVEL_CHANNEL_SENSOR, 0, created_port_id, QUORVEL_SEND_NO_HANDLER}),
    [](const ::testing::TestParamInfo<send_case> &info) { return std::string(info.param.name); });

// Each send operation delivers only on its own channel.
TEST_F(Router, EachSendRequiresItsOwnChannel) {
    for (int32_t channel = 0; channel < QUORVEL_CHANNEL_COUNT; ++channel) {
        const int32_t port = port_with(channel, {0});
        // Each port is tried with all the sends, and the call count is checked next to the result:
        // a send that answers -3 must not have reached the handler first.
        for (int32_t op = 0; op < QUORVEL_CHANNEL_COUNT; ++op) {
            calls.clear();
            const int32_t expected = op == channel ? 0 : -3;
            EXPECT_EQ(sends[op](static_cast<uint32_t>(port), "d", 1), expected)
                << "channel " << channel << ", send " << op;
            EXPECT_EQ(calls.size(), op == channel ? 1U : 0U);
        }
    }
}

// Whatever changes one of the facts a send tests (allocated, bound to the
// channel, a handler present), every send answers for the state after it.
struct change_case {
    const char *name;
    std::function<void(int32_t port)> change;  // applied to a sensor port with probe 0
    // Indexed by the channel of the send: {-3, 0, -3} means that only the status send delivers
    // after the change.
    std::array<int32_t, QUORVEL_CHANNEL_COUNT> expected;
};

class SendAfterChange : public Router, public ::testing::WithParamInterface<change_case> {};

TEST_P(SendAfterChange, AnswersForTheNewState) {
    const change_case &c = GetParam();
    const int32_t port = port_with(QUORVEL_CHANNEL_SENSOR, {0});
    c.change(port);
    for (int32_t channel = 0; channel < QUORVEL_CHANNEL_COUNT; ++channel) {
        calls.clear();
        EXPECT_EQ(sends[channel](static_cast<uint32_t>(port), "d", 1), c.expected[channel]) << "send " << channel;
        // A successful send must call exactly one handler, which works because no change in the
        // table leaves more than one registered. A new row that ends with two would need a
        // different check here.
        EXPECT_EQ(calls.size(), c.expected[channel] == 0 ? 1U : 0U) << "send " << channel;
    }
}

// A change that is meant to be refused passes the code it expects, such as -3 for a duplicate; the
// refusal is then checked as well as the state after it.
void add_probe(int32_t port, int probe_index, int32_t expected = 0) {
    EXPECT_EQ(quorvel_port_add_handler(port, probe_handlers[probe_index]), expected);
}

void remove_probe(int32_t port, int probe_index, int32_t expected = 0) {
    EXPECT_EQ(quorvel_port_remove_handler(port, probe_handlers[probe_index]), expected);
}

void recreate(int32_t port) {
    quorvel_port_delete(port);
    // Relies on create answering the lowest free id, so no lower id may be free when this is
    // called. A failed assertion here returns only from this helper, and the caller carries on.
    ASSERT_EQ(quorvel_port_create(), port);
}

// Most rows alter a single fact, and the others alter several to catch a stored answer that was
// not brought up to date. The types 256 and 258 are there because their low eight bits are 0 and
// 2, the ids of the sensor and control channels: a router that kept only those bits would deliver
// by mistake.
INSTANTIATE_TEST_SUITE_P(
    ReadyFollowsTheTable, SendAfterChange,
    ::testing::Values(
        change_case{"unchanged", [](int32_t) {}, {0, -3, -3}},
        change_case{"rebound", [](int32_t p) { quorvel_port_set_type(p, QUORVEL_CHANNEL_STATUS); }, {-3, 0, -3}},
        change_case{"rebound_and_back",
                    [](int32_t p) {
                        quorvel_port_set_type(p, QUORVEL_CHANNEL_CONTROL);
                        quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
                    },
                    {0, -3, -3}},
        change_case{"unbound", [](int32_t p) { quorvel_port_set_type(p, -1); }, {-3, -3, -3}},
        change_case{"bound_to_3", [](int32_t p) { quorvel_port_set_type(p, 3); }, {-3, -3, -3}},
        change_case{"bound_to_256", [](int32_t p) { quorvel_port_set_type(p, 256); }, {-3, -3, -3}},
        change_case{"bound_to_258", [](int32_t p) { quorvel_port_set_type(p, 258); }, {-3, -3, -3}},
        change_case{"bound_to_int_min", [](int32_t p) { quorvel_port_set_type(p, INT32_MIN); }, {-3, -3, -3}},
        change_case{"only_handler_removed", [](int32_t p) { remove_probe(p, 0); }, {-4, -3, -3}},
        change_case{"other_handler_removed",
                    [](int32_t p) {
                        add_probe(p, 1);
                        remove_probe(p, 0);
                    },
                    {0, -3, -3}},
        change_case{"unknown_handler_not_removed", [](int32_t p) { remove_probe(p, 1, -2); }, {0, -3, -3}},
        change_case{"removed_and_added_again",
                    [](int32_t p) {
                        remove_probe(p, 0);
                        add_probe(p, 0);
                    },
                    {0, -3, -3}},
        change_case{"duplicate_refused", [](int32_t p) { add_probe(p, 0, -3); }, {0, -3, -3}},
        change_case{"cleared", [](int32_t p) { quorvel_port_clear_handlers(p); }, {-4, -3, -3}},
        change_case{"emptied_unbound_then_handler_added",
                    [](int32_t p) {
                        // The binding is removed while the list is empty. The handler added
                        // afterwards must not make the port ready for its former sensor channel.
                        quorvel_port_clear_handlers(p);
                        quorvel_port_set_type(p, -1);
                        add_probe(p, 1);
                    },
                    {-3, -3, -3}},
        change_case{"emptied_then_rebound_then_handler_added",
                    [](int32_t p) {
                        // Here the port changes channel while it has no handler, so the added one
                        // must make it ready for control and not for sensor.
                        quorvel_port_clear_handlers(p);
                        quorvel_port_set_type(p, QUORVEL_CHANNEL_CONTROL);
                        add_probe(p, 1);
                    },
                    {-3, -3, 0}},
        change_case{"deleted", [](int32_t p) { quorvel_port_delete(p); }, {-2, -2, -2}},
        change_case{"deleted_then_set_type_and_add_refused",
                    [](int32_t p) {
                        // On a deleted port the binding is ignored and the add is refused with -1.
                        // Neither may bring the port back, so all three sends answer bad port.
                        quorvel_port_delete(p);
                        quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
                        add_probe(p, 1, -1);
                    },
                    {-2, -2, -2}},
        change_case{"recreated", [](int32_t p) { recreate(p); }, {-3, -3, -3}},
        change_case{"recreated_and_bound",
                    [](int32_t p) {
                        recreate(p);
                        quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
                    },
                    {-4, -3, -3}},
        change_case{"recreated_and_given_a_handler",
                    [](int32_t p) {
                        recreate(p);
                        add_probe(p, 1);
                    },
                    {-3, -3, -3}},
        change_case{"recreated_bound_and_given_a_handler",
                    [](int32_t p) {
                        // The handler comes before the channel, so binding is the step that
                        // completes the port; status sends must then deliver at once.
                        recreate(p);
                        add_probe(p, 1);
                        quorvel_port_set_type(p, QUORVEL_CHANNEL_STATUS);
                    },
                    {-3, 0, -3}},
        change_case{"second_init", [](int32_t) { quorvel_init(); }, {0, -3, -3}},
        change_case{"reset", [](int32_t) { quorvel_reset(); }, {-1, -1, -1}},
        change_case{"reset_and_init",
                    [](int32_t) {
                        // After the reset and init the router is running but the port is gone,
                        // which is why the sends answer -2 here and -1 in the row without the
                        // init.
                        quorvel_reset();
                        quorvel_init();
                    },
                    {-2, -2, -2}},
        change_case{"reset_init_and_rebuilt",
                    [](int32_t p) {
                        quorvel_reset();
                        quorvel_init();
                        ASSERT_EQ(quorvel_port_create(), p);
                        quorvel_port_set_type(p, QUORVEL_CHANNEL_SENSOR);
                        add_probe(p, 2);
                    },
                    {0, -3, -3}}),
    [](const ::testing::TestParamInfo<change_case> &info) { return std::string(info.param.name); });

struct payload_case {
    const char *name;
    const void *data;
    size_t len;
};

const char payload_bytes[] = "payload";

class SendPayload : public Router, public ::testing::WithParamInterface<payload_case> {};

// The router neither reads nor copies the data: every handler gets the
// caller's pointer and length unchanged, and the port id as given.
TEST_P(SendPayload, ReachesEveryHandlerUnchanged) {
    const payload_case &c = GetParam();
    for (int32_t channel = 0; channel < QUORVEL_CHANNEL_COUNT; ++channel) {
        quorvel_port_create();  // occupy low ids so the ids differ per channel
        const int32_t port = port_with(channel, {3, 1, 4});
        calls.clear();
        ASSERT_EQ(sends[channel](static_cast<uint32_t>(port), c.data, c.len), 0);
        // One extra port is created in each round, so the ids under test are 1, 3 and 5. A handler
        // given the channel number, or a fixed id, in place of the port would be noticed.
        const auto id = static_cast<uint32_t>(port);
        // The probes were registered as 3, 1, 4, so the comparison also shows that delivery
        // follows the slots and not some order of the handlers themselves.
        EXPECT_EQ(calls, (std::vector<call>{{3, id, c.data, c.len}, {1, id, c.data, c.len}, {4, id, c.data, c.len}}));
    }
}

// The rows include combinations that would be wrong to read through, such as a null pointer with
// length 16 or a length of SIZE_MAX. They may be sent only because neither the router nor the
// probes touch the bytes.
INSTANTIATE_TEST_SUITE_P(PassThrough, SendPayload,
                         ::testing::Values(payload_case{"bytes", payload_bytes, sizeof payload_bytes},
                                           payload_case{"zero_length", payload_bytes, 0},
                                           payload_case{"null_zero", nullptr, 0},
                                           payload_case{"null_with_length", nullptr, 16},
                                           payload_case{"interior_pointer", payload_bytes + 3, 2},
                                           payload_case{"huge_length", payload_bytes, SIZE_MAX}),
                         [](const ::testing::TestParamInfo<payload_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- A handler that changes its own port during a delivery --------------------

}  // namespace

namespace delivery_rules {
// GoogleTest looks for this function in the namespace of the printed type, so it has to stand in
// delivery_rules and outside the unnamed namespace. It makes a failing case show its rule's name.
void PrintTo(const rule &tested, std::ostream *out) {
    *out << tested.name;
}
}  // namespace delivery_rules

namespace {

// Each rule of the table (tests/model/delivery_rules.h), with the probes as
// the handlers and the C interface carrying out the actions.
class DuringDelivery : public Router, public ::testing::WithParamInterface<delivery_rules::rule> {};

// Works on port 0 throughout, which the test makes sure is the port being delivered. Adds,
// removals and creates are checked against the result in the table; the operations that return
// nothing are judged later by the state they leave.
void carry_out(const delivery_rules::rule &rule, const delivery_rules::action &a) {
    using delivery_rules::act;
    switch (a.kind) {
        case act::add:
            EXPECT_EQ(quorvel_port_add_handler(0, probe_handlers[static_cast<size_t>(a.handler)]), a.result);
            break;
        case act::remove:
            EXPECT_EQ(quorvel_port_remove_handler(0, probe_handlers[static_cast<size_t>(a.handler)]), a.result);
            break;
        case act::clear:
            quorvel_port_clear_handlers(0);
            break;
        case act::delete_port:
            quorvel_port_delete(0);
            break;
        case act::set_type:
            quorvel_port_set_type(0, a.value);
            break;
        case act::create:
            EXPECT_EQ(quorvel_port_create(), a.result);
            break;
        case act::reset:
            quorvel_reset();
            break;
        case act::reset_init:
            quorvel_reset();
            quorvel_init();
            break;
        case act::send:
            // This sends on the port whose delivery is still running, so the same probes are
            // entered again. The acted flags in the test are what stop this from repeating without
            // end.
            EXPECT_EQ(sends[static_cast<size_t>(rule.channel)](0, "d", 1), 0);
            break;
    }
}

TEST_P(DuringDelivery, FollowsTheDocumentedRule) {
    const delivery_rules::rule &rule = GetParam();
    // Fatal if the port is not 0, since the actions and the checks below name that id directly.
    ASSERT_EQ(port_with(rule.channel, {}), 0);
    for (int h = 0; h < rule.handlers; ++h) {
        ASSERT_EQ(quorvel_port_add_handler(0, probe_handlers[static_cast<size_t>(h)]), 0);
    }
    std::array<bool, probe_count> acted{};
    // All six probes get an action, not only those registered at the start, because a rule may add
    // a further handler during the delivery and that one may have actions too.
    for (int h = 0; h < probe_count; ++h) {
        actions[static_cast<size_t>(h)] = [&rule, &acted, h] {
            if (acted[static_cast<size_t>(h)]) {
                return;
            }
            // Set before the actions run, so that a nested send reaching this probe again returns
            // early and does not start them over. The nested call still appears in the log, as the
            // probe records it before coming here.
            acted[static_cast<size_t>(h)] = true;
            for (int i = 0; i < rule.action_count; ++i) {
                if (rule.actions[i].actor == h) {
                    carry_out(rule, rule.actions[i]);
                }
            }
        };
    }
    EXPECT_EQ(sends[static_cast<size_t>(rule.channel)](0, "d", 1), 0);
    EXPECT_EQ(probes_called(), std::vector<int>(rule.delivered, rule.delivered + rule.delivered_count));
    // The actions must go before the checks that follow: the sends below are meant to show the
    // state that was left, not to change it again. The delivered order has been compared by now,
    // so the log can be emptied with them.
    clear_probes();

    EXPECT_EQ(quorvel_port_handler_count(0), rule.count_after);
    EXPECT_EQ(quorvel_port_get_type(0), rule.type_after);
    for (int32_t channel = 0; channel < QUORVEL_CHANNEL_COUNT; ++channel) {
        calls.clear();
        // A channel that still delivers must reach the handlers in the order of rule.next; for a
        // refused send the log has to stay empty.
        const int32_t expected = rule.sends_after[channel];
        EXPECT_EQ(sends[static_cast<size_t>(channel)](0, "d", 1), expected) << "send " << channel;
        EXPECT_EQ(probes_called(),
                  expected == 0 ? std::vector<int>(rule.next, rule.next + rule.next_count) : std::vector<int>{})
            << "send " << channel;
    }
    // Comes last because a successful create takes an id and so changes the table. Rules that make
    // no statement about it hold the unchecked marker.
    if (rule.create_after != delivery_rules::unchecked) {
        EXPECT_EQ(quorvel_port_create(), rule.create_after);
    }
}

INSTANTIATE_TEST_SUITE_P(HandlerChangesItsPort, DuringDelivery, ::testing::ValuesIn(delivery_rules::rules),
                         [](const ::testing::TestParamInfo<delivery_rules::rule> &info) {
                             return std::string(info.param.name);
                         });

// A handler may send on another port; that delivery completes inside it.
TEST_F(Router, NestedSendOnAnotherPortCompletesInsideTheHandler) {
    const int32_t outer = port_with(QUORVEL_CHANNEL_SENSOR, {0, 1});
    const int32_t inner = port_with(QUORVEL_CHANNEL_CONTROL, {2, 3});
    // Starts at 1, which is not a send result, so a nested send that never ran cannot pass for a
    // successful one.
    int32_t inner_result = 1;
    actions[0] = [&] { inner_result = quorvel_send_control(static_cast<uint32_t>(inner), "i", 1); };
    EXPECT_EQ(quorvel_send_sensor(static_cast<uint32_t>(outer), "o", 1), 0);
    EXPECT_EQ(inner_result, 0);
    // The outer port holds probes 0 and 1. Probe 0 is recorded, its action then delivers to 2 and
    // 3 on the inner port, and only after that does the outer delivery go on to probe 1.
    EXPECT_EQ(probes_called(), (std::vector<int>{0, 2, 3, 1}));
}

// ---- Receive hooks and the channel catalogue ----------------------------------

int sensor_hook_calls;

}  // namespace

// This program's own sensor hook replaces the router's weak default.
extern "C" void quorvel_on_recv_sensor(uint32_t /*port*/, const void * /*data*/, size_t /*len*/) {
    ++sensor_hook_calls;
}

namespace {

TEST(ReceiveHooks, ProgramDefinitionReplacesTheDefaultOthersStayEmpty) {
    sensor_hook_calls = 0;
    quorvel_on_recv_sensor(0, "x", 1);
    // This program defines no status or control hook, so these two calls go to the defaults. They
    // must link, accept null data and leave the sensor count at 1.
    quorvel_on_recv_status(1, "x", 1);
    quorvel_on_recv_control(2, nullptr, 0);
    EXPECT_EQ(sensor_hook_calls, 1);
}

TEST(ReceiveHooks, RouterNeverCallsAHook) {
    // These tests do not use the Router fixture, so they set the router up and put it back
    // themselves.
    quorvel_reset();
    quorvel_init();
    sensor_hook_calls = 0;
    const int32_t port = quorvel_port_create();
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    // A probe is registered so that the send really delivers. The hook count staying at 0 then
    // means that hooks are not part of a delivery, rather than that nothing was delivered.
    ASSERT_EQ(quorvel_port_add_handler(port, probe_handlers[0]), 0);
    ASSERT_EQ(quorvel_send_sensor(static_cast<uint32_t>(port), "x", 1), 0);
    EXPECT_EQ(sensor_hook_calls, 0);
    clear_probes();
    quorvel_reset();
}

TEST(ChannelCatalogue, NamesAndDescriptionsInEveryRouterState) {
    const char *const names[] = {"sensor", "status", "control"};
    const char *const descs[] = {"Sensor data", "Status report", "Control command"};
    quorvel_reset();
    // The first pass runs on a router that has been reset, and the init at the end of the loop
    // body puts the second pass on a running one. The catalogue must answer the same in both.
    for (int state = 0; state < 2; ++state) {
        EXPECT_EQ(quorvel_channel_count(), QUORVEL_CHANNEL_COUNT);
        for (int32_t id = 0; id < QUORVEL_CHANNEL_COUNT; ++id) {
            ASSERT_NE(quorvel_channel_name(id), nullptr);
            ASSERT_NE(quorvel_channel_desc(id), nullptr);
            EXPECT_STREQ(quorvel_channel_name(id), names[id]);
            EXPECT_STREQ(quorvel_channel_desc(id), descs[id]);
            // Compares addresses, not text: two queries for the same channel must return the very
            // same string, which a buffer made anew for each call would not give.
            EXPECT_EQ(quorvel_channel_name(id), quorvel_channel_name(id)) << "texts are the router's own";
        }
        for (int32_t id : {-1, 3, 99, INT32_MIN, INT32_MAX}) {
            EXPECT_EQ(quorvel_channel_name(id), nullptr) << id;
            EXPECT_EQ(quorvel_channel_desc(id), nullptr) << id;
        }
        quorvel_init();
    }
    quorvel_reset();
}

}  // namespace

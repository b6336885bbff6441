// SPDX-License-Identifier: MIT
#include "fixed_cases.h"

#include <cstddef>
#include <limits>
#include <utility>

namespace quorvel_model {

// Builds scripted operation sequences for the router and its model, with the result codes and
// handler calls that key steps must give. Small helpers assemble an Op, step and expect wrap it
// without or with expectations, and sensor_port_with and concat put a common setup in front of a
// case's own steps. fixed_cases collects the finished sequences, and ops strips one of them down
// to its bare operations. Steps depend on those before them in the same case, because port ids,
// types and handler lists carry over, so inserting or moving a step changes what later steps
// should expect.
std::vector<Op> FixedCase::ops() const {
    std::vector<Op> result;
    for (const FixedStep &step : steps) {
        result.push_back(step.op);
    }
    return result;
}

namespace {

constexpr HandlerId h0 = 0;
constexpr HandlerId h1 = 1;
constexpr HandlerId h2 = 2;
constexpr HandlerId h3 = 3;
constexpr HandlerId h4 = 4;

Op simple(OpKind kind) {
    Op op;
    op.kind = kind;
    return op;
}

Op on_port(OpKind kind, int32_t port) {
    Op op = simple(kind);
    op.port = port;
    return op;
}

Op set_type(int32_t port, int32_t type) {
    Op op = on_port(OpKind::kSetType, port);
    op.value = type;
    return op;
}

Op with_handler(OpKind kind, int32_t port, HandlerId handler) {
    Op op = on_port(kind, port);
    op.handler = handler;
    return op;
}

// The channel id travels in value, not in port, and is not checked, so the catalogue case can ask
// for -1 or 256.
Op channel_query(OpKind kind, int32_t id) {
    Op op = simple(kind);
    op.value = id;
    return op;
}

// A send of one byte at the start of the buffer; a reaction names the handler
// that carries it out.
Op send(int32_t channel, uint32_t port, const std::vector<std::pair<HandlerId, Reaction>> &reactions = {}) {
    // Only 1 and 2 are tested, so channel 0 and any other number become a sensor send.
    Op op = simple(channel == 1 ? OpKind::kSendStatus : channel == 2 ? OpKind::kSendControl : OpKind::kSendSensor);
    op.send_port = port;
    op.len = 1;
    if (!reactions.empty()) {
        // One slot per pool handler, indexed by handler id: {{h2, r}} puts r in slot 2 and leaves
        // the rest at the default Reaction. Ids must lie inside the pool, and a handler listed
        // twice keeps its last entry.
        op.reactions.assign(kHandlerPoolSize, Reaction{});
        for (const auto &entry : reactions) {
            op.reactions[static_cast<size_t>(entry.first)] = entry.second;
        }
    }
    return op;
}

// Leaves own_port and port at their defaults; react_on is the variant that names a port.
Reaction react(ReactionKind kind, HandlerId handler = 0, int32_t value = 0) {
    Reaction reaction;
    reaction.kind = kind;
    reaction.handler = handler;
    reaction.value = value;
    return reaction;
}

// Clears own_port so that the reaction acts on the given port and not on the one being delivered
// to.
Reaction react_on(ReactionKind kind, int32_t port, HandlerId handler = 0) {
    Reaction reaction = react(kind, handler);
    reaction.own_port = false;
    reaction.port = port;
    return reaction;
}

// Carries no expectation, so the operation counts through its effect on later steps and through
// the comparison of model and router.
FixedStep step(Op op) {
    return FixedStep{std::move(op), std::nullopt, std::nullopt};
}

// Leaves the calls unset, which means unchecked. It does not claim that no handler ran.
FixedStep expect(Op op, int32_t code) {
    return FixedStep{std::move(op), code, std::nullopt};
}

// An empty list is a claim of its own: no handler may be called. Refused sends pass {} so that a
// right code with a stray call still fails.
FixedStep expect(Op op, int32_t code, std::vector<HandlerId> calls) {
    return FixedStep{std::move(op), code, std::move(calls)};
}

// init, then port 0 bound to channel with the given handlers added in order.
std::vector<FixedStep> sensor_port_with(const std::vector<HandlerId> &handlers, int32_t channel = 0) {
    std::vector<FixedStep> steps = {step(simple(OpKind::kInit)), expect(simple(OpKind::kCreate), 0),
                                    step(set_type(0, channel))};
    for (HandlerId handler : handlers) {
        // Each addition must return 0, so the handlers given have to be distinct, not null and no
        // more than a port holds.
        steps.push_back(expect(with_handler(OpKind::kAddHandler, 0, handler), 0));
    }
    return steps;
}

std::vector<FixedStep> concat(std::vector<FixedStep> first, const std::vector<FixedStep> &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

std::vector<FixedCase> fixed_cases() {
    constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
    std::vector<FixedCase> cases;

    // The missing init outranks the other tests: the null handler gives -1 rather than -4, and
    // port 999 gives -1 rather than -2. The channel count needs no init and is already 3.
    cases.push_back(
        {"uninitialised_router_refuses_everything",
         {expect(simple(OpKind::kCreate), -1), expect(on_port(OpKind::kGetType, 0), -1),
          expect(on_port(OpKind::kHandlerCount, 0), -1), expect(with_handler(OpKind::kAddHandler, 0, h0), -1),
          expect(with_handler(OpKind::kAddHandler, 0, kNullHandler), -1),
          expect(with_handler(OpKind::kRemoveHandler, 0, h0), -1), expect(send(0, 0), -1, {}),
          expect(send(1, 999), -1, {}), expect(send(2, 0xFFFFFFFFU), -1, {}), expect(simple(OpKind::kChannelCount), 3),
          step(channel_query(OpKind::kChannelName, 0)), step(channel_query(OpKind::kChannelDesc, 2))}});

    // A repeated init must not wipe the table. Port 0 keeps its type and its one handler, and the
    // next creation returns 1 because id 0 is still taken.
    cases.push_back({"second_init_keeps_ports",
                     concat(sensor_port_with({h0}),
                            {step(simple(OpKind::kInit)), expect(on_port(OpKind::kGetType, 0), 0),
                             expect(on_port(OpKind::kHandlerCount, 0), 1), expect(simple(OpKind::kCreate), 1)})});

    {
        std::vector<FixedStep> steps = {step(simple(OpKind::kInit))};
        for (int32_t id = 0; id < kMaxPorts; ++id) {
            steps.push_back(expect(simple(OpKind::kCreate), id));
        }
        steps.push_back(expect(simple(OpKind::kCreate), -1));
        // Freed as 40 then 5, but handed out as 5 then 40. A router that reused ids in the order
        // they were freed would return 40 first.
        steps.push_back(step(on_port(OpKind::kDelete, 40)));
        steps.push_back(step(on_port(OpKind::kDelete, 5)));
        steps.push_back(expect(simple(OpKind::kCreate), 5));
        steps.push_back(expect(simple(OpKind::kCreate), 40));
        steps.push_back(expect(simple(OpKind::kCreate), -1));
        cases.push_back({"table_exhaustion_and_lowest_free_id", steps});
    }

    // Setting type 1 on the deleted port must leave no trace: the recreated port 0 reads -1 and
    // has no handlers. Removing h0 gives -2, so the old list is no longer searched.
    cases.push_back({"recreated_port_starts_empty",
                     concat(sensor_port_with({h0, h1}),
                            {step(on_port(OpKind::kDelete, 0)), expect(send(0, 0), -2, {}), step(set_type(0, 1)),
                             expect(on_port(OpKind::kGetType, 0), -1), expect(simple(OpKind::kCreate), 0),
                             expect(on_port(OpKind::kGetType, 0), -1), expect(on_port(OpKind::kHandlerCount, 0), 0),
                             expect(with_handler(OpKind::kRemoveHandler, 0, h0), -2)})});

    // The full value is stored and compared. 256 and 257 have the low bytes 0 and 1, so a router
    // keeping one byte would deliver where -3 is expected. The handler is added early so that an
    // empty list, -4, cannot be the reason for a refusal.
    cases.push_back({"type_is_stored_unchecked",
                     {step(simple(OpKind::kInit)),
                      expect(simple(OpKind::kCreate), 0),
                      expect(with_handler(OpKind::kAddHandler, 0, h0), 0),
                      expect(send(0, 0), -3, {}),
                      step(set_type(0, 7)),
                      expect(on_port(OpKind::kGetType, 0), 7),
                      expect(send(0, 0), -3, {}),
                      expect(send(1, 0), -3, {}),
                      expect(send(2, 0), -3, {}),
                      step(set_type(0, 256)),
                      expect(on_port(OpKind::kGetType, 0), 256),
                      expect(send(0, 0), -3, {}),
                      step(set_type(0, 257)),
                      expect(send(1, 0), -3, {}),
                      step(set_type(0, kInt32Min)),
                      expect(on_port(OpKind::kGetType, 0), kInt32Min),
                      step(set_type(0, 1)),
                      expect(send(1, 0), 0, {h0}),
                      step(set_type(0, -1)),
                      expect(on_port(OpKind::kGetType, 0), -1),
                      expect(send(0, 0), -3, {})}});

    // 64, 256, 65536, 0x80000000 and 0xFFFFFFC0 all have their low six bits at zero, so masking an
    // id instead of checking its range would reach port 0. The clear, set_type and delete steps
    // carry no code; the last two steps judge them, since port 0 must still hold one handler and
    // deliver to it.
    cases.push_back(
        {"ids_out_of_range_never_alias_a_port",
         concat(sensor_port_with({h0}),
                {expect(on_port(OpKind::kGetType, 64), -1), expect(on_port(OpKind::kGetType, 256), -1),
                 expect(on_port(OpKind::kHandlerCount, -1), -1), expect(on_port(OpKind::kHandlerCount, kInt32Min), -1),
                 expect(with_handler(OpKind::kAddHandler, 64, h1), -1),
                 expect(with_handler(OpKind::kRemoveHandler, 65536, h0), -1),
                 step(on_port(OpKind::kClearHandlers, 256)), step(set_type(64, 1)), step(on_port(OpKind::kDelete, -64)),
                 step(on_port(OpKind::kDelete, 9999)), expect(send(0, 64), -2, {}), expect(send(0, 256), -2, {}),
                 expect(send(0, 0x80000000U), -2, {}), expect(send(0, 0xFFFFFFFFU), -2, {}),
                 expect(send(0, 0xFFFFFFC0U), -2, {}), expect(send(0, 0x100U), -2, {}),
                 expect(on_port(OpKind::kHandlerCount, 0), 1), expect(send(0, 0), 0, {h0})})});

    // Fixes the order of the tests: port, null handler, full list, duplicate. With three handlers
    // h1 is a duplicate, -3; once h3 makes four, the same h1 gives -2 because the full list is
    // tested first. Port 1 was not created, so even the null handler gives -1 there. Removing the
    // null handler is an ordinary miss, -2.
    cases.push_back({"add_handler_tests_in_order",
                     concat(sensor_port_with({h0, h1, h2}),
                            {expect(with_handler(OpKind::kAddHandler, 0, kNullHandler), -4),
                             expect(with_handler(OpKind::kAddHandler, 0, h1), -3),
                             expect(with_handler(OpKind::kAddHandler, 0, h3), 0),
                             expect(with_handler(OpKind::kAddHandler, 0, kNullHandler), -4),
                             expect(with_handler(OpKind::kAddHandler, 0, h1), -2),
                             expect(with_handler(OpKind::kAddHandler, 0, h4), -2),
                             expect(with_handler(OpKind::kAddHandler, 1, kNullHandler), -1),
                             expect(with_handler(OpKind::kRemoveHandler, 0, kNullHandler), -2),
                             expect(on_port(OpKind::kHandlerCount, 0), 4), expect(send(0, 0), 0, {h0, h1, h2, h3})})});

    // The last handler fills the gap; the others do not shift. Removing h0 from h0, h1, h2 leaves
    // h2, h1, where shifting would leave h1, h2. After a removal, delivery order is therefore no
    // longer the order of addition.
    cases.push_back({"removal_moves_the_last_handler",
                     concat(sensor_port_with({h0, h1, h2}),
                            {expect(with_handler(OpKind::kRemoveHandler, 0, h0), 0), expect(send(0, 0), 0, {h2, h1}),
                             expect(with_handler(OpKind::kRemoveHandler, 0, h1), 0), expect(send(0, 0), 0, {h2}),
                             expect(with_handler(OpKind::kAddHandler, 0, h1), 0), expect(send(0, 0), 0, {h2, h1}),
                             expect(with_handler(OpKind::kRemoveHandler, 0, h3), -2)})});

    // The port stays allocated and bound: the send fails with -4, not -2 or -3, and adding h1 is
    // enough to deliver again. The null handler must not match an emptied slot.
    cases.push_back({"clear_forgets_every_handler",
                     concat(sensor_port_with({h0, h1}),
                            {step(on_port(OpKind::kClearHandlers, 0)), expect(on_port(OpKind::kHandlerCount, 0), 0),
                             expect(send(0, 0), -4, {}), expect(with_handler(OpKind::kRemoveHandler, 0, h0), -2),
                             expect(with_handler(OpKind::kRemoveHandler, 0, kNullHandler), -2),
                             expect(with_handler(OpKind::kAddHandler, 0, h1), 0), expect(send(0, 0), 0, {h1})})});

    {
        // One send has a null pointer and the other claims the largest length a size_t can hold.
        // Both must still reach the two handlers, so the data may not be a reason to refuse a
        // send.
        Op null_send = send(0, 0);
        null_send.null_data = true;
        null_send.len = 0;
        Op huge_send = send(0, 0);
        huge_send.data_offset = 7;
        huge_send.len = std::numeric_limits<size_t>::max();
        cases.push_back(
            {"data_passes_through_unchanged",
             concat(sensor_port_with({h0, h1}), {expect(null_send, 0, {h0, h1}), expect(huge_send, 0, {h0, h1})})});
    }

    // The count is looked at anew for each slot, not fixed at the start. h0 in slot 0 appends h1
    // as slot 1, and the same send reaches it.
    cases.push_back(
        {"handler_added_during_delivery_is_called",
         concat(sensor_port_with({h0}), {expect(send(0, 0, {{h0, react(ReactionKind::kAddHandler, h1)}}), 0, {h0, h1}),
                                         expect(on_port(OpKind::kHandlerCount, 0), 2)})});

    // h2 moves from slot 2 into slot 0 while h0 is still running there. The delivery goes on to
    // slot 1, calls h1 and finds no slot 2, so h2 misses this send and comes first in the next.
    cases.push_back({"removing_itself_skips_the_moved_handler",
                     concat(sensor_port_with({h0, h1, h2}),
                            {expect(send(0, 0, {{h0, react(ReactionKind::kRemoveHandler, h0)}}), 0, {h0, h1}),
                             expect(send(0, 0), 0, {h2, h1})})});

    // h2 runs in slot 2 when h3 moves from slot 3 into slot 0, which has already been served.
    // Three handlers remain, so there is no slot 3 left to call.
    cases.push_back({"removing_a_lower_slot_skips_the_moved_handler",
                     concat(sensor_port_with({h0, h1, h2, h3}),
                            {expect(send(0, 0, {{h2, react(ReactionKind::kRemoveHandler, h0)}}), 0, {h0, h1, h2}),
                             expect(send(0, 0), 0, {h3, h1, h2})})});

    // Here the gap lies ahead: h3 moves into slot 1 before the delivery gets there, so it is
    // called next, before h2 in slot 2.
    cases.push_back({"removing_a_higher_slot_calls_the_moved_handler",
                     concat(sensor_port_with({h0, h1, h2, h3}),
                            {expect(send(0, 0, {{h0, react(ReactionKind::kRemoveHandler, h1)}}), 0, {h0, h3, h2})})});

    // The count drops to 0 while slot 1 runs, so h2 is not reached. The send under way still
    // returns 0; the empty list shows as -4 in the next one.
    cases.push_back({"clearing_ends_the_delivery",
                     concat(sensor_port_with({h0, h1, h2}),
                            {expect(send(0, 0, {{h1, react(ReactionKind::kClearHandlers)}}), 0, {h0, h1}),
                             expect(send(0, 0), -4, {})})});

    // The send still returns 0 although its handler reset the router. The next one gives -1, and
    // after an init -2, because the reset also freed port 0.
    cases.push_back({"reset_ends_the_delivery",
                     concat(sensor_port_with({h0, h1}, 2),
                            {expect(send(2, 0, {{h0, react(ReactionKind::kReset)}}), 0, {h0}),
                             expect(send(2, 0), -1, {}), step(simple(OpKind::kInit)), expect(send(2, 0), -2, {})})});

    // The router is initialised again by the time the handler returns, so testing that alone would
    // not end the delivery. The port's emptied list has to.
    cases.push_back(
        {"reset_and_init_end_the_delivery",
         concat(sensor_port_with({h0, h1}),
                {expect(send(0, 0, {{h0, react(ReactionKind::kResetInit)}}), 0, {h0}), expect(send(0, 0), -2, {})})});

    // Deletion frees the id at once, as the later -2 and -1 show, but the delivery under way still
    // finds h1 and h2.
    cases.push_back({"deleting_the_port_does_not_stop_the_delivery",
                     concat(sensor_port_with({h0, h1, h2}),
                            {expect(send(0, 0, {{h0, react(ReactionKind::kDelete)}}), 0, {h0, h1, h2}),
                             expect(send(0, 0), -2, {}), expect(on_port(OpKind::kHandlerCount, 0), -1)})});

    // After h0 deletes the port the delivery goes on to h1, whose create gets id 0 back with an
    // empty list, so h2 is not reached. Creation, not deletion, ends the delivery.
    cases.push_back(
        {"recreating_the_port_mid_delivery_ends_it",
         concat(
             sensor_port_with({h0, h1, h2}),
             {expect(send(0, 0, {{h0, react(ReactionKind::kDelete)}, {h1, react(ReactionKind::kCreate)}}), 0, {h0, h1}),
              expect(on_port(OpKind::kGetType, 0), -1)})});

    // The channel is tested once, before the first call. h1 is still called for the channel 0 send
    // after h0 has set type 1, and the new type counts from the next send.
    cases.push_back({"changing_the_type_does_not_stop_the_delivery",
                     concat(sensor_port_with({h0, h1}),
                            {expect(send(0, 0, {{h0, react(ReactionKind::kSetType, 0, 1)}}), 0, {h0, h1}),
                             expect(send(0, 0), -3, {}), expect(send(1, 0), 0, {h0, h1})})});

    // Each change of a fact a send tests, one after another on one port,
    // then the same changes made by a handler during deliveries.
    cases.push_back(
        {"sends_follow_every_change_of_the_port",
         concat(sensor_port_with({h0}), {expect(send(0, 0), 0, {h0}),
                                         step(set_type(0, 1)),
                                         expect(send(0, 0), -3, {}),
                                         expect(send(1, 0), 0, {h0}),
                                         expect(with_handler(OpKind::kRemoveHandler, 0, h0), 0),
                                         expect(send(1, 0), -4, {}),
                                         expect(with_handler(OpKind::kAddHandler, 0, h1), 0),
                                         expect(send(1, 0), 0, {h1}),
                                         step(set_type(0, 257)),
                                         expect(send(1, 0), -3, {}),
                                         step(set_type(0, 2)),
                                         expect(send(2, 0), 0, {h1}),
                                         step(on_port(OpKind::kClearHandlers, 0)),
                                         expect(send(2, 0), -4, {}),
                                         expect(with_handler(OpKind::kAddHandler, 0, h2), 0),
                                         step(on_port(OpKind::kDelete, 0)),
                                         expect(send(2, 0), -2, {}),
                                         expect(simple(OpKind::kCreate), 0),
                                         expect(send(2, 0), -3, {}),
                                         step(set_type(0, 2)),
                                         expect(send(2, 0), -4, {}),
                                         expect(with_handler(OpKind::kAddHandler, 0, h3), 0),
                                         expect(send(2, 0, {{h3, react(ReactionKind::kSetType, 0, 0)}}), 0, {h3}),
                                         expect(send(2, 0), -3, {}),
                                         expect(send(0, 0, {{h3, react(ReactionKind::kRemoveHandler, h3)}}), 0, {h3}),
                                         expect(send(0, 0), -4, {}),
                                         expect(with_handler(OpKind::kAddHandler, 0, h0), 0),
                                         expect(send(0, 0, {{h0, react(ReactionKind::kDelete)}}), 0, {h0}),
                                         expect(send(0, 0), -2, {}),
                                         expect(simple(OpKind::kCreate), 0),
                                         step(set_type(0, 0)),
                                         expect(with_handler(OpKind::kAddHandler, 0, h1), 0),
                                         expect(send(0, 0, {{h1, react(ReactionKind::kResetInit)}}), 0, {h1}),
                                         expect(send(0, 0), -2, {}),
                                         step(simple(OpKind::kReset)),
                                         expect(send(0, 0), -1, {}),
                                         expect(simple(OpKind::kCreate), -1)})});

    // h0 sends before it returns, so the inner delivery calls h0 and h1 in full before the outer
    // one reaches its h1. The inner h0 does not send again.
    cases.push_back({"nested_send_delivers_inside_the_outer_one",
                     concat(sensor_port_with({h0, h1}),
                            {expect(send(0, 0, {{h0, react(ReactionKind::kSend, 0, 0)}}), 0, {h0, h0, h1, h1})})});

    // h0 on port 0 adds h2 to port 1, which shows in the next send there. During that send h1
    // clears port 0, and this must not cut short the delivery on port 1.
    cases.push_back({"handler_changes_another_port",
                     concat(concat(sensor_port_with({h0}), {expect(simple(OpKind::kCreate), 1), step(set_type(1, 0)),
                                                            expect(with_handler(OpKind::kAddHandler, 1, h1), 0)}),
                            {expect(send(0, 0, {{h0, react_on(ReactionKind::kAddHandler, 1, h2)}}), 0, {h0}),
                             expect(send(0, 1, {{h1, react_on(ReactionKind::kClearHandlers, 0)}}), 0, {h1, h2}),
                             expect(send(0, 0), -4, {})})});

    // No init comes first, as the catalogue does not depend on it. A FixedStep has no place for an
    // expected text, so names and descriptions, also for ids outside 0 to 2, are left to the
    // comparison of model and router.
    cases.push_back(
        {"channel_catalogue",
         {expect(simple(OpKind::kChannelCount), 3), step(channel_query(OpKind::kChannelName, 0)),
          step(channel_query(OpKind::kChannelName, 1)), step(channel_query(OpKind::kChannelName, 2)),
          step(channel_query(OpKind::kChannelName, -1)), step(channel_query(OpKind::kChannelName, 3)),
          step(channel_query(OpKind::kChannelName, 256)), step(channel_query(OpKind::kChannelDesc, 0)),
          step(channel_query(OpKind::kChannelDesc, 1)), step(channel_query(OpKind::kChannelDesc, 2)),
          step(channel_query(OpKind::kChannelDesc, kInt32Min)), step(channel_query(OpKind::kChannelDesc, 99))}});
    return cases;
}

}  // namespace quorvel_model

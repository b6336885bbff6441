// SPDX-License-Identifier: MIT
#include "fixed_cases.h"

#include <cstddef>
#include <limits>
#include <utility>

#include "delivery_rules.h"
#include "quorvel_post.h"

namespace quorvel_model {

// Builds the list of named scripts for the router, each step an operation with, where stated, the
// code it must answer and the handlers it must call, in order. Small makers fill in one operation
// each, step() and expect() pair it with its expectation, and sensor_port_with() and concat()
// supply the common opening. add_delivery_rules() turns the shared table into further scripts, and
// fixed_cases() gathers them all. Steps build on the state left by those before them, so their
// order within a case matters. fixed_case::ops() drops the expectations and returns the bare
// operations.
std::vector<operation> fixed_case::ops() const {
    std::vector<operation> result;
    for (const fixed_step &step : steps) {
        result.push_back(step.op);
    }
    return result;
}

namespace {

// Pool handler ids double as indexes into an operation's reaction slots, so one constant names
// both a handler and the place of its reaction.
constexpr handler_id h0 = 0;
constexpr handler_id h1 = 1;
constexpr handler_id h2 = 2;
constexpr handler_id h3 = 3;
constexpr handler_id h4 = 4;

// Fields other than the kind keep their defaults, so a kind without operands, such as init or
// create, is finished here.
operation simple(op_kind kind) {
    operation op;
    op.kind = kind;
    return op;
}

// The port is signed and not checked here, which lets the cases pass ids such as -64 or 9999.
operation on_port(op_kind kind, int32_t port) {
    operation op = simple(kind);
    op.port = port;
    return op;
}

operation set_type(int32_t port, int32_t type) {
    operation op = on_port(op_kind::set_type, port);
    op.value = type;
    return op;
}

operation with_handler(op_kind kind, int32_t port, handler_id handler) {
    operation op = on_port(kind, port);
    op.handler = handler;
    return op;
}

// The channel id travels in op.value, not op.port, which is also where the byte codec puts it for
// these kinds.
operation channel_query(op_kind kind, int32_t id) {
    operation op = simple(kind);
    op.value = id;
    return op;
}

// A send of one byte at the start of the buffer; a reaction names the handler
// that carries it out.
operation send(int32_t channel, uint32_t port,
               const std::vector<std::pair<handler_id, handler_reaction>> &reactions = {}) {
    // Channels 1 and 2 select status and control; any other number, 0 included, becomes a sensor
    // send.
    operation op = simple(channel == 1   ? op_kind::send_status
                          : channel == 2 ? op_kind::send_control
                                         : op_kind::send_sensor);
    op.send_port = port;
    op.len = 1;
    // Without reactions the vector stays empty. Otherwise it is indexed by pool id or by
    // reacting_name(), and a second reaction for the same handler would overwrite the first.
    if (!reactions.empty()) {
        op.reactions.assign(reaction_slot_count, handler_reaction{});
        for (const auto &entry : reactions) {
            op.reactions[static_cast<size_t>(entry.first)] = entry.second;
        }
    }
    return op;
}

// A post of len bytes from the start of the buffer.
operation post(int32_t channel, uint32_t port, size_t len = 1) {  // NOLINT(bugprone-easily-swappable-parameters)
    // Falls back to the sensor kind just as send() does. It takes no reactions, because posted
    // frames reach their handlers during a dispatch, and dispatch() is where those are given.
    operation op = simple(channel == 1   ? op_kind::post_status
                          : channel == 2 ? op_kind::post_control
                                         : op_kind::post_sensor);
    op.send_port = port;
    op.len = len;
    return op;
}

// The limit goes into op.value. With 0 a dispatch takes no frame, and with the default -1 it takes
// all that were queued when it began.
operation dispatch(int32_t max_frames = -1,
                   const std::vector<std::pair<handler_id, handler_reaction>> &reactions = {}) {
    operation op = simple(op_kind::dispatch);
    op.value = max_frames;
    if (!reactions.empty()) {
        op.reactions.assign(handler_pool_size, handler_reaction{});
        for (const auto &entry : reactions) {
            op.reactions[static_cast<size_t>(entry.first)] = entry.second;
        }
    }
    return op;
}

// Leaves own_port and port at their defaults. What value means depends on the kind: a type for
// set_type, a channel for sends and posts.
handler_reaction react(reaction_kind kind, handler_id handler = 0, int32_t value = 0) {
    handler_reaction reaction;
    reaction.kind = kind;
    reaction.handler = handler;
    reaction.value = value;
    return reaction;
}

// Clearing own_port is what makes the port number count; the byte codec, for one, replaces the
// port with 0 when the flag is set.
handler_reaction react_on(reaction_kind kind, int32_t port, handler_id handler = 0) {
    handler_reaction reaction = react(kind, handler);
    reaction.own_port = false;
    reaction.port = port;
    return reaction;
}

// Both expectations stay unset, so the step states nothing about its outcome and serves to bring
// the router into the state that later steps need.
fixed_step step(operation op) {
    return fixed_step{std::move(op), std::nullopt, std::nullopt};
}

// States the code alone. The calls stay unset, which is not the same as an empty list.
fixed_step expect(operation op, int32_t code) {
    return fixed_step{std::move(op), code, std::nullopt};
}

// An empty list is a statement of its own: no handler is called. Passing {} as the third argument
// selects this overload, as in expect(send(0, 0), -1, {}).
fixed_step expect(operation op, int32_t code, std::vector<handler_id> calls) {
    return fixed_step{std::move(op), code, std::move(calls)};
}

// init, then port 0 bound to channel with the given handlers added in order.
std::vector<fixed_step> sensor_port_with(const std::vector<handler_id> &handlers, int32_t channel = 0) {
    // Creation has to answer 0 because the following steps name port 0, so this opening suits only
    // a router whose lowest free id is 0.
    std::vector<fixed_step> steps = {step(simple(op_kind::init)), expect(simple(op_kind::create), 0),
                                     step(set_type(0, channel))};
    // The handlers must be distinct and at most four: a repeated one would answer -3 and a fifth
    // -2, not the 0 expected here. Their order becomes the order in which a send calls them.
    for (handler_id handler : handlers) {
        steps.push_back(expect(with_handler(op_kind::add_handler, 0, handler), 0));
    }
    return steps;
}

// The name is only the label under which the script refers to the binding; the number its calls
// are reported under is counted separately, see bound_call().
operation bind(int name, bind_form form) {
    operation op = simple(op_kind::bind);
    op.handler = name_ref(name);
    op.value = static_cast<int32_t>(form);
    return op;
}

// Takes any handler id, so a case can also try a pool handler or a name that was never bound; both
// are expected to answer -3.
operation unbind(handler_id handler) {
    operation op = simple(op_kind::unbind);
    op.handler = handler;
    return op;
}

// The reaction slot of a binding name, and the call of the n-th binding made.
constexpr handler_id reacting_name(int name) {
    // Names follow the pool in the reaction slots: with a pool of 8, name 0 reacts from slot 8.
    return handler_pool_size + name;
}
// serial counts the bindings that succeeded, not the names. In the bound handlers' case the bind
// of name 2 fails, so name 3 is the third binding and is reported as bound_call(2).
constexpr handler_id bound_call(int serial) {
    return first_bound_call + serial;
}

// The first list is taken by value and extended, so a caller's own list is not changed. The steps
// of second then run on the state that first leaves.
std::vector<fixed_step> concat(std::vector<fixed_step> first, const std::vector<fixed_step> &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The delivery rules' table (delivery_rules.h), each rule a case: the port,
// the send with the rule's actions as reactions, then the state after it.
// A rule in which one handler acts more than once is left to the other
// replays: a pool handler carries out one reaction per send.
void add_delivery_rules(std::vector<fixed_case> &cases) {
    using delivery_rules::act;
    for (const delivery_rules::rule &rule : delivery_rules::rules) {
        if (!rule.one_action_per_actor()) {
            continue;
        }
        std::vector<std::pair<handler_id, handler_reaction>> reactions;
        for (int i = 0; i < rule.action_count; ++i) {
            const delivery_rules::action &a = rule.actions[i];
            // Indexed by the enumerator's value, so the entries must follow the order of act
            // exactly: act::add is 0 and gives add_handler, act::send is 8 and gives sends. A new
            // act needs its entry at the matching place, or the later ones translate wrongly.
            static const reaction_kind kinds[] = {
                reaction_kind::add_handler, reaction_kind::remove_handler, reaction_kind::clear_handlers,
                reaction_kind::delete_port, reaction_kind::set_type,       reaction_kind::create,
                reaction_kind::reset,       reaction_kind::reset_init,     reaction_kind::sends};
            const reaction_kind kind = kinds[static_cast<int>(a.kind)];
            // A nested send takes its channel from the rule, since its action names none; the
            // other kinds pass a.value on. The action's result has no counterpart in a reaction,
            // so an add that fails shows only through the calls and the handler count: in
            // add_to_full_port_fails the count stays 4.
            reactions.emplace_back(a.actor, react(kind, a.handler, a.kind == act::send ? rule.channel : a.value));
        }
        // Handlers 0 to n - 1 are added in that order to an empty port, so at the start handler h
        // sits in slot h, as the rules assume.
        std::vector<handler_id> handlers(rule.handlers);
        for (int h = 0; h < rule.handlers; ++h) {
            handlers[static_cast<size_t>(h)] = h;
        }
        std::vector<fixed_step> steps = sensor_port_with(handlers, rule.channel);
        // The send is expected to answer 0 even where a handler deletes the port or resets the
        // router under it. In removes_itself_moved_handler_skipped, handlers 0, 1 and 2 start; 0
        // leaves, 2 moves into its slot, and the calls are 0 and 1.
        steps.push_back(expect(send(rule.channel, 0, reactions), 0,
                               std::vector<handler_id>(rule.delivered, rule.delivered + rule.delivered_count)));
        // The two queries and the sends below carry no reactions and change nothing, so each of
        // them sees the state the first send left behind.
        steps.push_back(expect(on_port(op_kind::handler_count, 0), rule.count_after));
        steps.push_back(expect(on_port(op_kind::get_type, 0), rule.type_after));
        // Trying each channel shows both the type and the handler order. After
        // removes_itself_moved_handler_skipped, channel 0 answers 0 and calls 2 then 1, while
        // channels 1 and 2 answer -3 and call nobody.
        for (int32_t channel = 0; channel < 3; ++channel) {
            const int32_t code = rule.sends_after[channel];
            steps.push_back(expect(send(channel, 0), code,
                                   code == 0 ? std::vector<handler_id>(rule.next, rule.next + rule.next_count)
                                             : std::vector<handler_id>{}));
        }
        // Kept for last, because a successful create would occupy an id and alter what the steps
        // before it observe.
        if (rule.create_after != delivery_rules::unchecked) {
            steps.push_back(expect(simple(op_kind::create), rule.create_after));
        }
        cases.push_back({rule.name, steps});
    }
}

}  // namespace

std::vector<fixed_case> fixed_cases() {
    // Serves as a port, a type and a channel id: it is negative, and its low 31 bits are zero, so
    // a check that drops the top bit would take it for 0.
    constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
    std::vector<fixed_case> cases;

    // The missing init is reported before any argument is looked at: a null handler, port 999 and
    // port 0xFFFFFFFF get the same -1 as valid arguments. The channel count needs no init and
    // still answers 3.
    cases.push_back(
        {"uninitialised_router_refuses_everything",
         {expect(simple(op_kind::create), -1), expect(on_port(op_kind::get_type, 0), -1),
          expect(on_port(op_kind::handler_count, 0), -1), expect(with_handler(op_kind::add_handler, 0, h0), -1),
          expect(with_handler(op_kind::add_handler, 0, null_handler), -1),
          expect(with_handler(op_kind::remove_handler, 0, h0), -1), expect(send(0, 0), -1, {}),
          expect(send(1, 999), -1, {}), expect(send(2, 0xFFFFFFFFU), -1, {}), expect(simple(op_kind::channel_count), 3),
          step(channel_query(op_kind::channel_name, 0)), step(channel_query(op_kind::channel_desc, 2))}});

    // The second init must not clear the table: port 0 keeps type 0 and its one handler, and the
    // next create answers 1 rather than 0.
    cases.push_back({"second_init_keeps_ports",
                     concat(sensor_port_with({h0}),
                            {step(simple(op_kind::init)), expect(on_port(op_kind::get_type, 0), 0),
                             expect(on_port(op_kind::handler_count, 0), 1), expect(simple(op_kind::create), 1)})});

    {
        std::vector<fixed_step> steps = {step(simple(op_kind::init))};
        // On a fresh table the ids come out in rising order, so the round numbered id must answer
        // id. After max_ports rounds the table is full and the next create answers -1.
        for (int32_t id = 0; id < max_ports; ++id) {
            steps.push_back(expect(simple(op_kind::create), id));
        }
        steps.push_back(expect(simple(op_kind::create), -1));
        // Port 40 is freed before port 5, yet 5 is handed out first. This tells the lowest free id
        // apart from the id freed first; the last create then finds the table full again.
        steps.push_back(step(on_port(op_kind::delete_port, 40)));
        steps.push_back(step(on_port(op_kind::delete_port, 5)));
        steps.push_back(expect(simple(op_kind::create), 5));
        steps.push_back(expect(simple(op_kind::create), 40));
        steps.push_back(expect(simple(op_kind::create), -1));
        cases.push_back({"table_exhaustion_and_lowest_free_id", steps});
    }

    // Setting a type on the deleted port must leave no trace: after the id is created again its
    // type is -1, not the 1 just written nor the old 0. The old handlers are gone as well, so
    // removing h0 answers -2.
    cases.push_back({"recreated_port_starts_empty",
                     concat(sensor_port_with({h0, h1}),
                            {step(on_port(op_kind::delete_port, 0)), expect(send(0, 0), -2, {}), step(set_type(0, 1)),
                             expect(on_port(op_kind::get_type, 0), -1), expect(simple(op_kind::create), 0),
                             expect(on_port(op_kind::get_type, 0), -1), expect(on_port(op_kind::handler_count, 0), 0),
                             expect(with_handler(op_kind::remove_handler, 0, h0), -2)})});

    // Any type can be stored and read back, but a send matches it at full width. Types 256 and 257
    // have the low bytes of channels 0 and 1, and sends on those channels must still answer -3.
    // Setting type 1 makes the port deliver, so the earlier refusals came from the type and not
    // from the port.
    cases.push_back({"type_is_stored_unchecked",
                     {step(simple(op_kind::init)),
                      expect(simple(op_kind::create), 0),
                      expect(with_handler(op_kind::add_handler, 0, h0), 0),
                      expect(send(0, 0), -3, {}),
                      step(set_type(0, 7)),
                      expect(on_port(op_kind::get_type, 0), 7),
                      expect(send(0, 0), -3, {}),
                      expect(send(1, 0), -3, {}),
                      expect(send(2, 0), -3, {}),
                      step(set_type(0, 256)),
                      expect(on_port(op_kind::get_type, 0), 256),
                      expect(send(0, 0), -3, {}),
                      step(set_type(0, 257)),
                      expect(send(1, 0), -3, {}),
                      step(set_type(0, int32_min)),
                      expect(on_port(op_kind::get_type, 0), int32_min),
                      step(set_type(0, 1)),
                      expect(send(1, 0), 0, {h0}),
                      step(set_type(0, -1)),
                      expect(on_port(op_kind::get_type, 0), -1),
                      expect(send(0, 0), -3, {})}});

    // Each of these ids would reach port 0 or another entry if it were cut down: 256 is 0 in eight
    // bits, 65536 is 0 in sixteen, and 64 and 0xFFFFFFC0 are 0 in six. The clear, the type change
    // and the deletes answer nothing, so the last two steps check that port 0 still has its
    // handler and delivers.
    cases.push_back(
        {"ids_out_of_range_never_alias_a_port",
         concat(
             sensor_port_with({h0}),
             {expect(on_port(op_kind::get_type, 64), -1), expect(on_port(op_kind::get_type, 256), -1),
              expect(on_port(op_kind::handler_count, -1), -1), expect(on_port(op_kind::handler_count, int32_min), -1),
              expect(with_handler(op_kind::add_handler, 64, h1), -1),
              expect(with_handler(op_kind::remove_handler, 65536, h0), -1), step(on_port(op_kind::clear_handlers, 256)),
              step(set_type(64, 1)), step(on_port(op_kind::delete_port, -64)),
              step(on_port(op_kind::delete_port, 9999)), expect(send(0, 64), -2, {}), expect(send(0, 256), -2, {}),
              expect(send(0, 0x80000000U), -2, {}), expect(send(0, 0xFFFFFFFFU), -2, {}),
              expect(send(0, 0xFFFFFFC0U), -2, {}), expect(send(0, 0x100U), -2, {}),
              expect(on_port(op_kind::handler_count, 0), 1), expect(send(0, 0), 0, {h0})})});

    // Pins which refusal wins when several apply. A bad port (-1) comes before a null handler
    // (-4), null before a full port (-2), and full before a duplicate (-3): h1 answers -3 while
    // there is room, but -2 once h3 has taken the fourth place. Removing null is an ordinary miss,
    // -2.
    cases.push_back({"add_handler_tests_in_order",
                     concat(sensor_port_with({h0, h1, h2}),
                            {expect(with_handler(op_kind::add_handler, 0, null_handler), -4),
                             expect(with_handler(op_kind::add_handler, 0, h1), -3),
                             expect(with_handler(op_kind::add_handler, 0, h3), 0),
                             expect(with_handler(op_kind::add_handler, 0, null_handler), -4),
                             expect(with_handler(op_kind::add_handler, 0, h1), -2),
                             expect(with_handler(op_kind::add_handler, 0, h4), -2),
                             expect(with_handler(op_kind::add_handler, 1, null_handler), -1),
                             expect(with_handler(op_kind::remove_handler, 0, null_handler), -2),
                             expect(on_port(op_kind::handler_count, 0), 4), expect(send(0, 0), 0, {h0, h1, h2, h3})})});

    // Removing h0 from h0, h1, h2 puts h2 in the freed slot, giving h2, h1, so call order is not
    // the order of adding after a removal. Adding h1 again appends it behind h2.
    cases.push_back({"removal_moves_the_last_handler",
                     concat(sensor_port_with({h0, h1, h2}),
                            {expect(with_handler(op_kind::remove_handler, 0, h0), 0), expect(send(0, 0), 0, {h2, h1}),
                             expect(with_handler(op_kind::remove_handler, 0, h1), 0), expect(send(0, 0), 0, {h2}),
                             expect(with_handler(op_kind::add_handler, 0, h1), 0), expect(send(0, 0), 0, {h2, h1}),
                             expect(with_handler(op_kind::remove_handler, 0, h3), -2)})});

    // The null handler must not match a cleared slot, hence -2 for removing it from the emptied
    // port. An empty port keeps its type: a send answers -4 rather than -3, and works again after
    // one add.
    cases.push_back({"clear_forgets_every_handler",
                     concat(sensor_port_with({h0, h1}),
                            {step(on_port(op_kind::clear_handlers, 0)), expect(on_port(op_kind::handler_count, 0), 0),
                             expect(send(0, 0), -4, {}), expect(with_handler(op_kind::remove_handler, 0, h0), -2),
                             expect(with_handler(op_kind::remove_handler, 0, null_handler), -2),
                             expect(with_handler(op_kind::add_handler, 0, h1), 0), expect(send(0, 0), 0, {h1})})});

    {
        // Null data with length 0 is a valid send: it answers 0 and reaches both handlers.
        operation null_send = send(0, 0);
        null_send.null_data = true;
        null_send.len = 0;
        operation huge_send = send(0, 0);
        huge_send.data_offset = 7;
        // The largest length, from offset 7, exceeds what any buffer could hold from there. The
        // send is not refused for it and calls both handlers, so a handler in this case must not
        // read len bytes.
        huge_send.len = std::numeric_limits<size_t>::max();
        cases.push_back(
            {"data_passes_through_unchanged",
             concat(sensor_port_with({h0, h1}), {expect(null_send, 0, {h0, h1}), expect(huge_send, 0, {h0, h1})})});
    }

    add_delivery_rules(cases);

    // Each change of a fact a send tests, one after another on one port,
    // then the same changes made by a handler during deliveries.
    cases.push_back(
        {"sends_follow_every_change_of_the_port",
         concat(sensor_port_with({h0}), {expect(send(0, 0), 0, {h0}),
                                         step(set_type(0, 1)),
                                         expect(send(0, 0), -3, {}),
                                         expect(send(1, 0), 0, {h0}),
                                         expect(with_handler(op_kind::remove_handler, 0, h0), 0),
                                         expect(send(1, 0), -4, {}),
                                         expect(with_handler(op_kind::add_handler, 0, h1), 0),
                                         expect(send(1, 0), 0, {h1}),
                                         step(set_type(0, 257)),
                                         expect(send(1, 0), -3, {}),
                                         step(set_type(0, 2)),
                                         expect(send(2, 0), 0, {h1}),
                                         step(on_port(op_kind::clear_handlers, 0)),
                                         expect(send(2, 0), -4, {}),
                                         expect(with_handler(op_kind::add_handler, 0, h2), 0),
                                         step(on_port(op_kind::delete_port, 0)),
                                         expect(send(2, 0), -2, {}),
                                         expect(simple(op_kind::create), 0),
                                         expect(send(2, 0), -3, {}),
                                         step(set_type(0, 2)),
                                         expect(send(2, 0), -4, {}),
                                         expect(with_handler(op_kind::add_handler, 0, h3), 0),
                                         expect(send(2, 0, {{h3, react(reaction_kind::set_type, 0, 0)}}), 0, {h3}),
                                         expect(send(2, 0), -3, {}),
                                         expect(send(0, 0, {{h3, react(reaction_kind::remove_handler, h3)}}), 0, {h3}),
                                         expect(send(0, 0), -4, {}),
                                         expect(with_handler(op_kind::add_handler, 0, h0), 0),
                                         expect(send(0, 0, {{h0, react(reaction_kind::delete_port)}}), 0, {h0}),
                                         expect(send(0, 0), -2, {}),
                                         expect(simple(op_kind::create), 0),
                                         step(set_type(0, 0)),
                                         expect(with_handler(op_kind::add_handler, 0, h1), 0),
                                         expect(send(0, 0, {{h1, react(reaction_kind::reset_init)}}), 0, {h1}),
                                         expect(send(0, 0), -2, {}),
                                         step(simple(op_kind::reset)),
                                         expect(send(0, 0), -1, {}),
                                         expect(simple(op_kind::create), -1)})});

    // Reactions here cross ports. While port 0 delivers, h0 adds h2 to port 1, and the next send
    // on port 1 therefore calls h1 and h2. During that send h1 clears port 0, whose own next send
    // finds no handlers and answers -4.
    cases.push_back({"handler_changes_another_port",
                     concat(concat(sensor_port_with({h0}), {expect(simple(op_kind::create), 1), step(set_type(1, 0)),
                                                            expect(with_handler(op_kind::add_handler, 1, h1), 0)}),
                            {expect(send(0, 0, {{h0, react_on(reaction_kind::add_handler, 1, h2)}}), 0, {h0}),
                             expect(send(0, 1, {{h1, react_on(reaction_kind::clear_handlers, 0)}}), 0, {h1, h2}),
                             expect(send(0, 0), -4, {})})});

    // Posting: taken before init and kept through a reset; a dispatch sends
    // only what was queued when it began (a handler's post waits, a
    // handler's dispatch is busy); failed sends are taken too.
    cases.push_back(
        {"posts_wait_for_dispatch_and_survive_reset",
         {expect(post(0, 0), 0), expect(post(0, 0, QUORVEL_POST_MAX_FRAME + 1), -2), expect(dispatch(), 1, {}),
          step(simple(op_kind::init)), expect(simple(op_kind::create), 0), step(set_type(0, 0)),
          expect(with_handler(op_kind::add_handler, 0, h0), 0), expect(post(0, 0), 0), expect(post(1, 0), 0),
          step(simple(op_kind::reset)), step(simple(op_kind::init)), expect(simple(op_kind::create), 0),
          step(set_type(0, 0)), expect(with_handler(op_kind::add_handler, 0, h1), 0), expect(dispatch(0), 0, {}),
          expect(dispatch(), 2, {h1})}});
    // In the first dispatch h0 posts a frame, yet the answer is 1 because that frame was not
    // queued at the start. The second dispatch takes it, and h0's attempt to dispatch from inside
    // adds nothing to the count. The third finds the queue empty and answers 0.
    cases.push_back(
        {"posts_from_handlers_wait_for_the_next_dispatch",
         concat(sensor_port_with({h0}),
                {expect(post(0, 0), 0), expect(dispatch(-1, {{h0, react(reaction_kind::posts, 0, 0)}}), 1, {h0}),
                 expect(dispatch(-1, {{h0, react(reaction_kind::dispatches, 0, -1)}}), 1, {h0}),
                 expect(dispatch(), 0, {})})});
    {
        // The queue full of largest frames, then refused; one dispatch later
        // one more fits.
        std::vector<fixed_step> steps = sensor_port_with({h2});
        // Stops one short of the quotient and the next loop adds three, so the total is the
        // quotient plus two: if the division gives 4, three posts are followed by three more, six
        // in all. The posts state no codes, which leaves open exactly which one is refused first.
        for (int i = 0; i < QUORVEL_POST_QUEUE_BYTES / (8 + QUORVEL_POST_MAX_FRAME) - 1; ++i) {
            steps.push_back(step(post(0, 0, QUORVEL_POST_MAX_FRAME)));
        }
        for (int i = 0; i < 3; ++i) {
            steps.push_back(step(post(0, 0, QUORVEL_POST_MAX_FRAME)));
        }
        // Taking a single frame makes room at the front while the others stay queued, so the post
        // after it lands behind frames that are still waiting. The final dispatch takes what is
        // left.
        steps.push_back(step(dispatch(1)));
        steps.push_back(step(post(0, 0, QUORVEL_POST_MAX_FRAME)));
        steps.push_back(step(dispatch()));
        cases.push_back({"full_queue_refuses_and_keeps_its_frames", steps});
    }
    {
        // Calls are expected under bound_call() numbers while the operations use these references.
        // Binding works before init, and the count is still 2 after the reset. Once b0 is unbound
        // its entry goes to b3, bound in the same form, so the b0 left on the port calls the third
        // binding, and adding b3 is refused as a duplicate with -3.
        const handler_id b0 = name_ref(0);
        const handler_id b1 = name_ref(1);
        const handler_id b2 = name_ref(2);
        const handler_id b3 = name_ref(3);
        cases.push_back(
            {"bound_handlers_call_their_own_binding",
             {expect(bind(0, bind_form::context_first), 0), expect(bind(1, bind_form::context_last), 0),
              expect(bind(2, bind_form::null_function), -2), expect(simple(op_kind::binding_count), 2),
              step(simple(op_kind::init)), expect(simple(op_kind::create), 0), step(set_type(0, 0)),
              expect(with_handler(op_kind::add_handler, 0, b0), 0),
              expect(with_handler(op_kind::add_handler, 0, h0), 0),
              expect(with_handler(op_kind::add_handler, 0, b1), 0),
              expect(with_handler(op_kind::add_handler, 0, b2), -4),
              expect(send(0, 0), 0, {bound_call(0), h0, bound_call(1)}), expect(unbind(h0), -3), expect(unbind(b2), -3),
              // b0 unbinds itself in slot 0: b1 moves there and is skipped.
              expect(send(0, 0, {{reacting_name(0), react(reaction_kind::unbind, b0)}}), 0, {bound_call(0), h0}),
              expect(send(0, 0), 0, {bound_call(1), h0}), expect(unbind(b0), -3),
              // A stale copy calls nothing, until its entry is bound again in its form.
              expect(with_handler(op_kind::add_handler, 0, b0), 0), expect(send(0, 0), 0, {bound_call(1), h0}),
              expect(bind(3, bind_form::context_first), 0), expect(send(0, 0), 0, {bound_call(1), h0, bound_call(2)}),
              expect(with_handler(op_kind::add_handler, 0, b3), -3), step(simple(op_kind::reset)),
              expect(simple(op_kind::binding_count), 2), expect(unbind(b1), 0), expect(unbind(b3), 0),
              expect(simple(op_kind::binding_count), 0)}});
    }

    // Runs without an init, as the catalogue does not depend on router state. Ids 0 to 2 exist; -1
    // and 3 lie just outside, and 256 would pass for 0 if cut to a byte. The name and description
    // queries state no code to compare.
    cases.push_back(
        {"channel_catalogue",
         {expect(simple(op_kind::channel_count), 3), step(channel_query(op_kind::channel_name, 0)),
          step(channel_query(op_kind::channel_name, 1)), step(channel_query(op_kind::channel_name, 2)),
          step(channel_query(op_kind::channel_name, -1)), step(channel_query(op_kind::channel_name, 3)),
          step(channel_query(op_kind::channel_name, 256)), step(channel_query(op_kind::channel_desc, 0)),
          step(channel_query(op_kind::channel_desc, 1)), step(channel_query(op_kind::channel_desc, 2)),
          step(channel_query(op_kind::channel_desc, int32_min)), step(channel_query(op_kind::channel_desc, 99))}});
    return cases;
}

}  // namespace quorvel_model

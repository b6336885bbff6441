// SPDX-License-Identifier: MIT
#include "generator.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "quorvel_post.h"

namespace quorvel_model {

// Draws one router operation per call to op_generator::next, steered by a router_model so that
// most operations hit meaningful state and some hit edge cases. The seed fixes a weight profile in
// the constructor; after that, next refreshes the allocated and stopped ports, chooses a kind, and
// fills in its port, handler, value, payload and handler reactions. The picking functions read
// that refreshed state, so it must be updated before they run. Stopped ports are found by
// comparing the model with the previous call, so the model should have taken the last operation
// before next is called again.
uint64_t prng::next() {
    // This is the SplitMix64 step: the state moves by a fixed odd constant and the output is a mix
    // of the new state. Unsigned wraparound is part of the algorithm. A seed therefore gives the
    // same sequence on each platform, which makes a run repeatable.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The result is in 0 to bound - 1. The bound must not be zero, so callers that draw an index into
// a vector test it for emptiness first. The remainder slightly favours small values, which is
// negligible for the small bounds used here.
uint64_t prng::below(uint64_t bound) {
    return next() % bound;
}

// The top 53 bits fill a double's mantissa and are scaled into [0, 1), so a probability of 0 never
// succeeds and 1 always does. Each call uses up one draw; behind a short-circuiting && the draw is
// skipped when the left side is false, so reordering such a test changes every later operation of
// that seed.
bool prng::chance(double probability) {
    return static_cast<double>(next() >> 11) * 0x1.0p-53 < probability;
}

namespace {

constexpr int32_t int32_min = std::numeric_limits<int32_t>::min();
constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();

// N is deduced from the array, so adding a value to a list widens the draw without a separate
// count to update.
template <typename T, size_t N>
T pick_from(prng &random, const T (&values)[N]) {
    return values[random.below(N)];
}

std::vector<int32_t> allocated_ports(const router_model &model) {
    std::vector<int32_t> ports;
    ports.reserve(max_ports);
    for (int32_t port = 0; port < max_ports; ++port) {
        if (model.in_use(port)) {
            ports.push_back(port);
        }
    }
    return ports;
}

// The channel a send delivers on at this port, or -1 when none does.
int32_t delivering_channel(const router_model &model, int32_t port) {
    const int32_t type = model.type_of(port);
    // A stored type outside the channel range yields -1, just as a free port or one without
    // handlers does. Moving a port from type 1 to type 7 therefore counts as ceasing to deliver.
    const bool delivers = model.initialized() && model.in_use(port) && type >= 0 && type < channel_total &&
                          !model.handlers_of(port).empty();
    return delivers ? type : -1;
}

// Ports a send can deliver on: in use, bound to a channel, with handlers.
std::vector<int32_t> deliverable_ports(const router_model &model) {
    std::vector<int32_t> ports;
    for (int32_t port = 0; port < max_ports; ++port) {
        if (delivering_channel(model, port) >= 0) {
            ports.push_back(port);
        }
    }
    return ports;
}

// The allocated ports below the lowest free id: deleting one and creating
// hands the same id back.
std::vector<int32_t> ports_below_lowest_free(const router_model &model) {
    std::vector<int32_t> ports;
    // The loop stops at the first free id. With 0, 1, 2 and 4 in use it returns 0, 1 and 2; port 4
    // is left out because deleting it would still leave 3 as the lowest free id. The result is
    // empty when port 0 is free.
    for (int32_t port = 0; port < max_ports && model.in_use(port); ++port) {
        ports.push_back(port);
    }
    return ports;
}

// Any channel other than 1 or 2 maps to the sensor kind, so the result is a valid send even for an
// unexpected channel number.
op_kind send_kind(int32_t channel) {
    return channel == 1 ? op_kind::send_status : channel == 2 ? op_kind::send_control : op_kind::send_sensor;
}

op_kind post_kind(int32_t channel) {
    return channel == 1 ? op_kind::post_status : channel == 2 ? op_kind::post_control : op_kind::post_sensor;
}

}  // namespace

op_generator::op_generator(uint64_t seed) : random_(seed), profile_{} {
    double *w = profile_.weights;
    // Weights are indexed by the numeric value of op_kind, so the enumerators must run from 0
    // without gaps up to op_kind_count. They are relative, not percentages: the base weights add
    // up to 106.8, so add_handler at 16 is drawn about 15% of the time.
    const auto set = [w](op_kind kind, double weight) { w[static_cast<size_t>(kind)] = weight; };
    set(op_kind::init, 1);
    set(op_kind::reset, 0.3);
    set(op_kind::create, 9);
    set(op_kind::delete_port, 4);
    set(op_kind::set_type, 8);
    set(op_kind::get_type, 4);
    set(op_kind::handler_count, 4);
    set(op_kind::add_handler, 16);
    set(op_kind::remove_handler, 7);
    set(op_kind::clear_handlers, 2);
    set(op_kind::send_sensor, 10);
    set(op_kind::send_status, 10);
    set(op_kind::send_control, 10);
    set(op_kind::channel_count, 0.6);
    set(op_kind::channel_name, 1.2);
    set(op_kind::channel_desc, 1.2);
    set(op_kind::bind, 3);
    set(op_kind::unbind, 2);
    set(op_kind::binding_count, 0.5);
    set(op_kind::post_sensor, 3);
    set(op_kind::post_status, 3);
    set(op_kind::post_control, 3);
    set(op_kind::dispatch, 4);
    // The chance that a send or a dispatch carries handler reactions at all; fill_reactions tests
    // it once per operation.
    profile_.reaction_chance = 0.35;
    // One draw picks the emphasis for the whole life of the generator. Each case overrides some
    // base weights and leaves the others as set above; a draw of 5 keeps the base mix.
    switch (random_.below(6)) {
        case 0:  // fill the table
            set(op_kind::create, 30);
            set(op_kind::delete_port, 2);
            set(op_kind::reset, 0.2);
            break;
        case 1:  // churn ports and handlers
            set(op_kind::delete_port, 9);
            set(op_kind::remove_handler, 14);
            set(op_kind::clear_handlers, 4);
            break;
        case 2:  // deliver, with handlers acting during the deliveries
            set(op_kind::send_sensor, 18);
            set(op_kind::send_status, 18);
            set(op_kind::send_control, 18);
            profile_.reaction_chance = 0.65;
            break;
        case 3:  // bound handlers: bind until the pool runs out, unbind, deliver to them
            set(op_kind::bind, 14);
            set(op_kind::unbind, 6);
            set(op_kind::binding_count, 2);
            break;
        case 4:  // post (up to a full queue) and dispatch, handlers acting
            set(op_kind::post_sensor, 14);
            set(op_kind::post_status, 14);
            set(op_kind::post_control, 14);
            set(op_kind::dispatch, 8);
            profile_.reaction_chance = 0.5;
            break;
        default:
            break;
    }
}

op_kind op_generator::pick_kind(const router_model &model) {
    // An uninitialised router refuses nearly everything: do not linger there.
    if (!model.initialized() && random_.chance(0.4)) {
        // The remaining 60% go on to the weighted draw, so calls on an uninitialised router are
        // still exercised.
        return op_kind::init;
    }
    // Nor with an empty table, after the start or a reset.
    if (model.initialized() && allocated_.empty() && random_.chance(0.5)) {
        return op_kind::create;
    }
    double total = 0;
    for (double weight : profile_.weights) {
        total += weight;
    }
    // The point lies in [0, total) and each weight is subtracted until it goes negative. With
    // weights 1, 0.3 and 9 and a point of 1.2, it becomes 0.2 and then about -0.1, which picks the
    // second kind. A kind of weight zero cannot be picked, as subtracting nothing does not turn
    // the point negative.
    double point = static_cast<double>(random_.next() >> 11) * 0x1.0p-53 * total;
    for (int kind = 0; kind < op_kind_count; ++kind) {
        point -= profile_.weights[kind];
        if (point < 0) {
            return static_cast<op_kind>(kind);
        }
    }
    // Reached only if floating-point rounding leaves the point at or above zero after the last
    // weight.
    return op_kind::create;
}

// With an empty table this returns any id below max_ports, so the result is a valid table index
// but not necessarily a port in use. It reads the list taken at the start of next.
int32_t op_generator::pick_any_allocated() {
    const std::vector<int32_t> &ports = allocated_;
    return ports.empty() ? static_cast<int32_t>(random_.below(max_ports)) : ports[random_.below(ports.size())];
}

// Tries in turn a port matching the preference, any allocated port, any id in the table's range,
// and an odd id. Without a preference and with some port allocated, about 6.75% of draws take the
// third route and 8.25% the last. Callers must therefore expect negative and out-of-range results.
int32_t op_generator::pick_port(const router_model &model, port_preference prefer) {
    const std::vector<int32_t> &ports = allocated_;
    if (prefer != port_preference::any && random_.chance(0.7)) {
        std::vector<int32_t> preferred;
        for (int32_t port : ports) {
            const size_t handlers = model.handlers_of(port).size();
            const int32_t type = model.type_of(port);
            const bool bound = type >= 0 && type < channel_total;
            // The last branch stands for bound_with_room, since any was excluded above. Adding
            // another preference needs its own branch here, or it would be treated as that one.
            const bool wanted = prefer == port_preference::unbound         ? !bound
                                : prefer == port_preference::with_handlers ? handlers > 0
                                                                           : bound && handlers < max_handlers;
            if (wanted) {
                preferred.push_back(port);
            }
        }
        // When no port fits the preference, the choice falls through to the general draw below
        // rather than failing.
        if (!preferred.empty()) {
            return preferred[random_.below(preferred.size())];
        }
    }
    if (!ports.empty() && random_.chance(0.85)) {
        return ports[random_.below(ports.size())];
    }
    if (random_.chance(0.45)) {
        return static_cast<int32_t>(random_.below(max_ports));  // often free
    }
    // Out of range, negative, and ids whose low bits name a real port.
    const int32_t near = pick_any_allocated();
    // These catch a router that masks or truncates an id before checking its range. For near 5,
    // near + 64 is 69, whose low six bits are 5, and near - 64 is -59. The last entry sets the
    // sign bit through unsigned arithmetic, giving -2147483643.
    const int32_t odd_ids[] = {
        -1,         -2,           -64,       int32_min,
        int32_max,  64,           65,        127,
        999,        9999,         near + 64, near + 128,
        near + 256, near + 65536, near - 64, static_cast<int32_t>(static_cast<uint32_t>(near) | 0x80000000U)};
    return pick_from(random_, odd_ids);
}

int32_t op_generator::pick_type() {
    // Overall 72% of types are real channels, 14% are -1 and 14% come from the odd list.
    if (random_.chance(0.72)) {
        return static_cast<int32_t>(random_.below(channel_total));
    }
    if (random_.chance(0.5)) {
        return -1;
    }
    // Stored as given; 256 to 258 look like channels to a router that keeps
    // only the low byte.
    const int32_t odd_types[] = {3, 7, -2, 255, 256, 257, 258, 65536, int32_min, int32_max};
    return pick_from(random_, odd_types);
}

handler_id op_generator::pick_handler_to_add() {
    if (random_.chance(0.04)) {
        return null_handler;
    }
    // A binding name's handler: live, stale or never bound.
    if (random_.chance(0.3)) {
        return name_ref(static_cast<int>(random_.below(binding_name_count)));
    }
    return static_cast<handler_id>(random_.below(handler_pool_size));
}

// The port may be -1 or one of the odd ids, so its range is checked before the model is asked
// about it. In 30% of cases, or when the port has no handlers, the result comes from the general
// draw and may be absent from the port, or null.
handler_id op_generator::pick_handler_on(const router_model &model, int32_t port) {
    if (port >= 0 && port < max_ports && model.in_use(port) && !model.handlers_of(port).empty() &&
        random_.chance(0.7)) {
        const std::vector<handler_id> &handlers = model.handlers_of(port);
        const handler_id handler = handlers[random_.below(handlers.size())];
        if (!is_bound_address(handler)) {
            return handler;
        }
        // A bound handler is named by a name that holds it; an unnamed one
        // (its name was bound again) cannot be named.
        const handler_id named = model.name_holding(handler);
        if (named != null_handler) {
            return named;
        }
    }
    return pick_handler_to_add();
}

handler_id op_generator::pick_name_to_bind(const router_model &model) {
    // Mostly a name that holds no live binding; sometimes a live one, which
    // leaves its binding live and unnamed, and runs the pool out.
    std::vector<int> free_names;
    for (int name = 0; name < binding_name_count; ++name) {
        if (!model.name_live(name)) {
            free_names.push_back(name);
        }
    }
    // When every name is live this is skipped, and the draw below must rebind a live one. That
    // draw covers all names, so it can also return a free one.
    if (!free_names.empty() && random_.chance(0.8)) {
        return name_ref(free_names[random_.below(free_names.size())]);
    }
    return name_ref(static_cast<int>(random_.below(binding_name_count)));
}

int32_t op_generator::pick_bind_form() {
    return random_.chance(0.05) ? static_cast<int32_t>(bind_form::null_function)
                                : static_cast<int32_t>(random_.below(2));
}

handler_reaction op_generator::pick_reaction(const router_model &model, handler_id reacting, send_target send) {
    // The reaction is decided before the send runs, from the model as it stands now. By the time a
    // handler carries it out, earlier reactions may have changed the port.
    handler_reaction reaction;
    reaction.own_port = random_.chance(0.8);
    reaction.port = reaction.own_port ? 0 : pick_port(model);
    // The port whose handlers a remove or unbind reaction chooses from. For a send to an odd id it
    // can be -1, which pick_handler_on accepts.
    const int32_t target = reaction.own_port ? send.port : reaction.port;
    const uint64_t budget_draw = random_.below(20);
    // Gives a budget of 1 in 65% of cases, 2 in 25% and 3 in 10%.
    reaction.budget = budget_draw < 13 ? 1 : budget_draw < 18 ? 2 : 3;
    // The limits below are cumulative, so each branch's share is the gap to the one before: adding
    // takes 20%, removing 22%, and the final else 12%. Changing one limit also changes the share
    // of the next branch.
    const uint64_t draw = random_.below(100);
    if (draw < 20) {
        reaction.kind = reaction_kind::add_handler;
        reaction.handler = pick_handler_to_add();
    } else if (draw < 42) {
        reaction.kind = reaction_kind::remove_handler;
        // Half the time the handler removes itself while it is being called; otherwise it aims at
        // a handler of the target port.
        reaction.handler = random_.chance(0.5) ? reacting : pick_handler_on(model, target);
    } else if (draw < 50) {
        reaction.kind = reaction_kind::clear_handlers;
    } else if (draw < 58) {
        reaction.kind = reaction_kind::delete_port;
    } else if (draw < 66) {
        reaction.kind = reaction_kind::set_type;
        reaction.value = pick_type();
    } else if (draw < 73) {
        reaction.kind = reaction_kind::create;
    } else if (draw < 75) {
        reaction.kind = reaction_kind::reset;
    } else if (draw < 79) {
        reaction.kind = reaction_kind::reset_init;
    } else if (draw < 85) {
        // Unbinding itself, or another handler of the port, mid-delivery.
        reaction.kind = reaction_kind::unbind;
        reaction.handler = random_.chance(0.5) ? reacting : pick_handler_on(model, target);
    } else if (draw < 88) {
        reaction.kind = reaction_kind::bind;
        reaction.handler = pick_name_to_bind(model);
        reaction.value = pick_bind_form();
    } else {
        pick_delivery_reaction(reaction, send.channel);
    }
    return reaction;
}

// What the rest of the draws give: a send (mostly), a post or a dispatch.
void op_generator::pick_delivery_reaction(handler_reaction &reaction, int32_t channel) {
    const uint64_t draw = random_.below(12);
    // Out of twelve draws, seven give a send, four a post and one a dispatch.
    reaction.kind = draw < 7 ? reaction_kind::sends : draw < 11 ? reaction_kind::posts : reaction_kind::dispatches;
    if (reaction.kind == reaction_kind::dispatches) {
        reaction.value = static_cast<int32_t>(random_.below(3));
        // Returns here because value holds the dispatch argument, 0 to 2, and the line below would
        // overwrite it with a channel.
        return;
    }
    reaction.value = random_.chance(0.7) ? channel : static_cast<int32_t>(random_.below(channel_total));
}

// Compares each port with what it did at the previous call. If port 5 delivered on channel 1 and
// has since been deleted, or rebound to channel 2, the entry {5, 1} is recorded. An entry lasts
// for one call, because the stored channel is updated at once.
void op_generator::note_stopped_ports(const router_model &model) {
    stopped_.clear();
    for (int32_t port = 0; port < max_ports; ++port) {
        const int32_t now = delivering_channel(model, port);
        const int32_t before = delivering_on_[static_cast<size_t>(port)];
        if (before >= 0 && now != before) {
            stopped_.push_back(stopped_port{port, before});
        }
        delivering_on_[static_cast<size_t>(port)] = now;
    }
}

void op_generator::fill_send(const router_model &model, operation &op) {
    // The incoming kind says whether this is a send or a post and gives a first channel, which the
    // port choice below may replace.
    int32_t channel = send_channel(op.kind);
    const std::vector<int32_t> deliverable = deliverable_ports(model);
    // Stays -1 when an odd id is used, so the reactions are not tied to a real port's handlers.
    int32_t port = -1;
    if (!stopped_.empty() && random_.chance(0.7)) {
        const stopped_port &stopped = stopped_[random_.below(stopped_.size())];
        port = stopped.port;
        // The old channel is used, not the port's present type: a router that failed to drop the
        // port from that channel would show up as an extra delivery.
        channel = stopped.channel;
        op.send_port = static_cast<uint32_t>(port);
    } else if (!deliverable.empty() && random_.chance(0.8)) {
        port = deliverable[random_.below(deliverable.size())];
        // In the other 10% the channel of the incoming kind stays, which may not match the port's
        // type.
        if (random_.chance(0.9)) {
            channel = model.type_of(port);
        }
        op.send_port = static_cast<uint32_t>(port);
    } else if (random_.chance(0.65)) {
        port = pick_any_allocated();
        op.send_port = static_cast<uint32_t>(port);
    } else {
        // Unsigned, so these sums wrap without undefined behaviour. For near 5, 0xFFFFFFC0 + near
        // is 0xFFFFFFC5, which reads as -59 in a signed 32-bit id and has the low six bits of 5.
        const auto near = static_cast<uint32_t>(pick_any_allocated());
        const uint32_t odd_ids[] = {64U,
                                    65U,
                                    999U,
                                    0xFFFFFFFFU,
                                    0x80000000U,
                                    near + 64U,
                                    near + 256U,
                                    near + 65536U,
                                    near | 0x80000000U,
                                    0xFFFFFFC0U + near,
                                    0x7FFFFFFFU,
                                    0xFFFFFF00U + near};
        op.send_port = pick_from(random_, odd_ids);
    }
    // Rebuilds the kind because the channel may have changed, while a post remains a post.
    op.kind = is_post(op.kind) ? post_kind(channel) : send_kind(channel);

    // Drawn separately from the length, so null data occurs with zero, ordinary and huge lengths
    // alike.
    op.null_data = random_.chance(0.12);
    op.data_offset = static_cast<size_t>(random_.below(data_buffer_size));
    // Lengths of 1 take 35%, 0 takes 15%, and ordinary ones 25%. The ordinary range starts at 2,
    // so its top is one more than the bound: QUORVEL_POST_MAX_FRAME + 1 for a post, the first
    // length that is too long.
    const uint64_t len_draw = random_.below(100);
    if (len_draw < 35) {
        op.len = 1;
    } else if (len_draw < 50) {
        op.len = 0;
    } else if (len_draw < 75) {
        // Posts: every length up to the largest frame, and just past it.
        op.len = static_cast<size_t>(2 + random_.below(is_post(op.kind) ? QUORVEL_POST_MAX_FRAME : data_buffer_size));
    } else if (len_draw < 83) {
        op.len = std::numeric_limits<size_t>::max();
    } else if (len_draw < 88) {
        op.len = static_cast<size_t>(uint64_t{1} << 40);  // 0 where size_t has 32 bits
    } else if (len_draw < 93) {
        // Gives 2^31 to 2^31 + 3, lengths that turn negative if narrowed to a signed 32-bit
        // integer.
        op.len = (size_t{1} << 31) + static_cast<size_t>(random_.below(4));
    } else {
        op.len = static_cast<size_t>(random_.next());
    }

    // A post gets no reactions of its own; the dispatch case in next attaches them to the
    // operation that runs the handlers.
    if (!is_post(op.kind)) {
        fill_reactions(model, op, send_target{port, channel});
    }
}

void op_generator::fill_reactions(const router_model &model, operation &op, send_target target) {
    const int32_t port = target.port;
    if (!random_.chance(profile_.reaction_chance)) {
        return;
    }
    // Every slot starts with a default reaction, so handlers not chosen below keep that default.
    op.reactions.assign(reaction_slot_count, handler_reaction{});
    // One to three attempts, not a guaranteed count: a null handler is skipped, and a handler
    // drawn twice keeps the later reaction.
    const size_t reacting_count = 1 + static_cast<size_t>(random_.below(3));
    for (size_t n = 0; n < reacting_count; ++n) {
        const handler_id reacting = random_.chance(0.8) ? pick_handler_on(model, port)
                                                        : static_cast<handler_id>(random_.below(handler_pool_size));
        if (reacting == null_handler) {
            continue;
        }
        // A binding name's reaction is carried out by the bindings made under it.
        const size_t slot = is_name_ref(reacting) ? static_cast<size_t>(handler_pool_size + reacting - first_name_ref)
                                                  : static_cast<size_t>(reacting);
        // Pool handlers use the first handler_pool_size slots and binding names follow, so
        // first_name_ref + 2 lands in slot handler_pool_size + 2. Raw bound addresses do not get
        // here, because pick_handler_on turns them into names.
        op.reactions[slot] = pick_reaction(model, reacting, target);
    }
}

operation op_generator::next(const router_model &model) {
    allocated_ = allocated_ports(model);
    // Runs before the early return below, so that the forced create does not skip a comparison and
    // leave delivering_on_ a step behind.
    note_stopped_ports(model);
    operation op;
    // Completes the pair begun by a delete below the lowest free id: the create follows
    // immediately, so nothing else can take the id in between.
    if (create_next_) {
        create_next_ = false;
        op.kind = op_kind::create;
        return op;
    }
    // A port that just stopped delivering is the first place to send to.
    op.kind = !stopped_.empty() && random_.chance(0.5) ? op_kind::send_sensor : pick_kind(model);
    // The send_sensor chosen for a stopped port is a placeholder: fill_send usually aims at that
    // port and switches the kind to the channel it used to deliver on.
    switch (op.kind) {
        case op_kind::delete_port: {
            const std::vector<int32_t> below = ports_below_lowest_free(model);
            if (!below.empty() && random_.chance(0.3)) {
                op.port = below[random_.below(below.size())];
                // With ports 0 to 3 in use, deleting 2 and then creating returns 2 again, which
                // tests whether the new port inherits anything from the old one.
                create_next_ = random_.chance(0.8);
            } else {
                op.port = pick_port(model);
            }
            break;
        }
        case op_kind::get_type:
        case op_kind::handler_count:
        case op_kind::clear_handlers:
            op.port = pick_port(model);
            break;
        case op_kind::set_type:
            // Half the draws favour ports that still need a channel, the other half ports whose
            // handlers would be affected by a change of type.
            op.port = pick_port(model, random_.chance(0.5) ? port_preference::unbound : port_preference::with_handlers);
            op.value = pick_type();
            break;
        case op_kind::add_handler:
            // Favouring bound ports with room builds up ports that sends can deliver on; the
            // fallbacks in pick_port still reach full and invalid ones.
            op.port = pick_port(model, port_preference::bound_with_room);
            op.handler = pick_handler_to_add();
            break;
        case op_kind::remove_handler:
            op.port = pick_port(model, port_preference::with_handlers);
            op.handler = pick_handler_on(model, op.port);
            break;
        case op_kind::send_sensor:
        case op_kind::send_status:
        case op_kind::send_control:
        case op_kind::post_sensor:
        case op_kind::post_status:
        case op_kind::post_control:
            fill_send(model, op);
            break;
        case op_kind::dispatch: {
            // Mostly everything; sometimes a few, or none. The handlers
            // react as in a send; their ports are not known here.
            const uint64_t draw = random_.below(10);
            // Draws 0 to 5 give -1, and 6 to 9 give 0 to 3, so each small limit has a 10% share.
            op.value = draw < 6 ? -1 : static_cast<int32_t>(draw - 6);
            const std::vector<int32_t> deliverable = deliverable_ports(model);
            const int32_t port =
                deliverable.empty() ? pick_any_allocated() : deliverable[random_.below(deliverable.size())];
            // A port with a negative type, such as -1, is given channel 0, so that reactions which
            // send or post have a usable channel number.
            fill_reactions(model, op, send_target{port, std::max<int32_t>(0, model.type_of(port % max_ports))});
            break;
        }
        case op_kind::bind:
            op.handler = pick_name_to_bind(model);
            op.value = pick_bind_form();
            break;
        case op_kind::unbind: {
            // Mostly a live binding's handler; also stale, unbound and plain ones.
            std::vector<int> live;
            for (int name = 0; name < binding_name_count; ++name) {
                if (model.name_live(name)) {
                    live.push_back(name);
                }
            }
            // The fallback can yield a null handler, a name without a live binding or a plain pool
            // handler, so unbind is also tried where there is nothing to undo.
            op.handler = !live.empty() && random_.chance(0.75) ? name_ref(live[random_.below(live.size())])
                                                               : pick_handler_to_add();
            break;
        }
        case op_kind::channel_name:
        case op_kind::channel_desc: {
            // Covers the ids next to the valid range and values whose low byte looks valid: 256
            // and -256 end in 0, and 257 ends in 1.
            const int32_t odd_ids[] = {-1, 3, 4, 256, 257, -256, int32_min, int32_max};
            op.value =
                random_.chance(0.6) ? static_cast<int32_t>(random_.below(channel_total)) : pick_from(random_, odd_ids);
            break;
        }
        // The remaining kinds, such as init, reset, create and the two counts, take no arguments,
        // so the default fields stand.
        default:
            break;
    }
    return op;
}

}  // namespace quorvel_model

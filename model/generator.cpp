// SPDX-License-Identifier: MIT
#include "generator.h"

#include <cstddef>
#include <limits>

namespace quorvel_model {

// Produces a random but repeatable stream of operations, steered by the current state of the
// model. The seed settles a weight profile, and next then yields one operation per call: it
// refreshes what it knows about the ports, picks a kind and fills in the arguments through the
// pick_ methods. These lean towards ports and handlers on which the operation has an effect and
// mix in a share of odd values. Adding, dropping or reordering a draw changes the rest of the
// sequence for a given seed.
uint64_t Random::next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// bound must not be 0; the result runs from 0 to bound - 1.
uint64_t Random::below(uint64_t bound) {
    return next() % bound;
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them to a value from 0 up
// to but not including 1. A probability of 0 therefore never succeeds and 1 always does.
bool Random::chance(double probability) {
    return static_cast<double>(next() >> 11) * 0x1.0p-53 < probability;
}

namespace {

constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

template <typename T, size_t N>
T pick_from(Random &random, const T (&values)[N]) {
    return values[random.below(N)];
}

std::vector<int32_t> allocated_ports(const RouterModel &model) {
    std::vector<int32_t> ports;
    ports.reserve(kMaxPorts);
    for (int32_t port = 0; port < kMaxPorts; ++port) {
        if (model.in_use(port)) {
            ports.push_back(port);
        }
    }
    return ports;
}

// The channel a send delivers on at this port, or -1 when none does.
int32_t delivering_channel(const RouterModel &model, int32_t port) {
    const int32_t type = model.type_of(port);
    // The handlers are asked for last, once the port is known to be in use. A stored type of 257
    // fails the range test and counts as no channel.
    const bool delivers = model.initialized() && model.in_use(port) && type >= 0 && type < kChannelCount &&
                          !model.handlers_of(port).empty();
    return delivers ? type : -1;
}

// Ports a send can deliver on: in use, bound to a channel, with handlers.
std::vector<int32_t> deliverable_ports(const RouterModel &model) {
    std::vector<int32_t> ports;
    for (int32_t port = 0; port < kMaxPorts; ++port) {
        if (delivering_channel(model, port) >= 0) {
            ports.push_back(port);
        }
    }
    return ports;
}

// The allocated ports below the lowest free id: deleting one and creating
// hands the same id back.
std::vector<int32_t> ports_below_lowest_free(const RouterModel &model) {
    std::vector<int32_t> ports;
    // Stops at the first gap: with 0, 1 and 3 in use it returns 0 and 1. Port 3 would not do,
    // because a create after its deletion returns 2.
    for (int32_t port = 0; port < kMaxPorts && model.in_use(port); ++port) {
        ports.push_back(port);
    }
    return ports;
}

OpKind send_kind(int32_t channel) {
    return channel == 1 ? OpKind::kSendStatus : channel == 2 ? OpKind::kSendControl : OpKind::kSendSensor;
}

}  // namespace

OpGenerator::OpGenerator(uint64_t seed) : random_(seed), profile_{} {
    double *w = profile_.weights;
    // Weights are relative and need no fixed total, since pick_kind adds them up. They start at
    // zero, and a kind left at zero is not drawn by weight.
    const auto set = [w](OpKind kind, double weight) { w[static_cast<size_t>(kind)] = weight; };
    set(OpKind::kInit, 1);
    set(OpKind::kReset, 0.3);
    set(OpKind::kCreate, 9);
    set(OpKind::kDelete, 4);
    set(OpKind::kSetType, 8);
    set(OpKind::kGetType, 4);
    set(OpKind::kHandlerCount, 4);
    set(OpKind::kAddHandler, 16);
    set(OpKind::kRemoveHandler, 7);
    set(OpKind::kClearHandlers, 2);
    set(OpKind::kSendSensor, 10);
    set(OpKind::kSendStatus, 10);
    set(OpKind::kSendControl, 10);
    set(OpKind::kChannelCount, 0.6);
    set(OpKind::kChannelName, 1.2);
    set(OpKind::kChannelDesc, 1.2);
    profile_.reaction_chance = 0.35;
    // The first draw settles the profile for the generator's whole life. Each case replaces a few
    // base weights: in case 2 the sends go from 30 of 88.3 to 54 of 112.3, from about a third to
    // nearly half.
    switch (random_.below(4)) {
        case 0:  // fill the table
            set(OpKind::kCreate, 30);
            set(OpKind::kDelete, 2);
            set(OpKind::kReset, 0.2);
            break;
        case 1:  // churn ports and handlers
            set(OpKind::kDelete, 9);
            set(OpKind::kRemoveHandler, 14);
            set(OpKind::kClearHandlers, 4);
            break;
        case 2:  // deliver, with handlers acting during the deliveries
            set(OpKind::kSendSensor, 18);
            set(OpKind::kSendStatus, 18);
            set(OpKind::kSendControl, 18);
            profile_.reaction_chance = 0.65;
            break;
        default:
            break;
    }
}

OpKind OpGenerator::pick_kind(const RouterModel &model) {
    // An uninitialised router refuses nearly everything: do not linger there.
    if (!model.initialized() && random_.chance(0.4)) {
        return OpKind::kInit;
    }
    // Nor with an empty table, after the start or a reset.
    if (model.initialized() && allocated_.empty() && random_.chance(0.5)) {
        return OpKind::kCreate;
    }
    double total = 0;
    for (double weight : profile_.weights) {
        total += weight;
    }
    // Walks a point between 0 and the total down through the weights; the kind that takes it below
    // zero is chosen. With weights 1, 0.3 and 9 and a point of 1.2, the steps leave 0.2 and then
    // -0.1, so it is the second kind.
    double point = static_cast<double>(random_.next() >> 11) * 0x1.0p-53 * total;
    for (int kind = 0; kind < kOpKindCount; ++kind) {
        point -= profile_.weights[kind];
        if (point < 0) {
            return static_cast<OpKind>(kind);
        }
    }
    // Reached only if rounding leaves the point at or just above zero after the last weight.
    return OpKind::kCreate;
}

int32_t OpGenerator::pick_any_allocated() {
    const std::vector<int32_t> &ports = allocated_;
    return ports.empty() ? static_cast<int32_t>(random_.below(kMaxPorts)) : ports[random_.below(ports.size())];
}

int32_t OpGenerator::pick_port(const RouterModel &model, Prefer prefer) {
    const std::vector<int32_t> &ports = allocated_;
    // The preference is tried 7 times in 10 and holds only if some port matches. Otherwise the
    // general choice below applies, so callers must cope with a port that does not fit or an id
    // outside the table.
    if (prefer != Prefer::kAny && random_.chance(0.7)) {
        std::vector<int32_t> preferred;
        for (int32_t port : ports) {
            const size_t handlers = model.handlers_of(port).size();
            const int32_t type = model.type_of(port);
            const bool bound = type >= 0 && type < kChannelCount;
            const bool wanted = prefer == Prefer::kUnbound        ? !bound
                                : prefer == Prefer::kWithHandlers ? handlers > 0
                                                                  : bound && handlers < kMaxHandlers;
            if (wanted) {
                preferred.push_back(port);
            }
        }
        if (!preferred.empty()) {
            return preferred[random_.below(preferred.size())];
        }
    }
    // Of the picks that get here with ports allocated, 85 in 100 take one of them, about 7 any id
    // in the table and about 8 an odd id.
    if (!ports.empty() && random_.chance(0.85)) {
        return ports[random_.below(ports.size())];
    }
    if (random_.chance(0.45)) {
        return static_cast<int32_t>(random_.below(kMaxPorts));  // often free
    }
    // Out of range, negative, and ids whose low bits name a real port.
    const int32_t near = pick_any_allocated();
    // For near = 5 the derived ids include 69, 133, 261, 65541 and -59, and the low six bits of
    // each are still 5.
    const int32_t odd_ids[] = {
        -1,         -2,           -64,       kInt32Min,
        kInt32Max,  64,           65,        127,
        999,        9999,         near + 64, near + 128,
        near + 256, near + 65536, near - 64, static_cast<int32_t>(static_cast<uint32_t>(near) | 0x80000000U)};
    return pick_from(random_, odd_ids);
}

int32_t OpGenerator::pick_type() {
    if (random_.chance(0.72)) {
        return static_cast<int32_t>(random_.below(kChannelCount));
    }
    if (random_.chance(0.5)) {
        return -1;
    }
    // Stored as given; 256 to 258 look like channels to a router that keeps
    // only the low byte.
    const int32_t odd_types[] = {3, 7, -2, 255, 256, 257, 258, 65536, kInt32Min, kInt32Max};
    return pick_from(random_, odd_types);
}

HandlerId OpGenerator::pick_handler_to_add() {
    return random_.chance(0.04) ? kNullHandler : static_cast<HandlerId>(random_.below(kHandlerPoolSize));
}

HandlerId OpGenerator::pick_handler_on(const RouterModel &model, int32_t port) {
    // The range test must come first: port may be an odd id from pick_port, or the -1 that
    // fill_send passes when it aimed outside the table.
    if (port >= 0 && port < kMaxPorts && model.in_use(port) && !model.handlers_of(port).empty() &&
        random_.chance(0.7)) {
        const std::vector<HandlerId> &handlers = model.handlers_of(port);
        return handlers[random_.below(handlers.size())];
    }
    return pick_handler_to_add();
}

Reaction OpGenerator::pick_reaction(const RouterModel &model, HandlerId reacting, SendTarget send) {
    Reaction reaction;
    reaction.own_port = random_.chance(0.8);
    reaction.port = reaction.own_port ? 0 : pick_port(model);
    // The port the reaction will act on, used to pick a handler that is there now. Earlier
    // reactions in the same send may have changed it by the time this one runs.
    const int32_t target = reaction.own_port ? send.port : reaction.port;
    const uint64_t budget_draw = random_.below(20);
    // Draws 0 to 12 give 1, 13 to 17 give 2, and 18 and 19 give 3: shares of 65, 25 and 10 in 100.
    reaction.budget = budget_draw < 13 ? 1 : budget_draw < 18 ? 2 : 3;
    const uint64_t draw = random_.below(100);
    // Each limit minus the one before is the share in 100: removal gets 42 - 20 = 22, and sends
    // get the 21 left from 79 up.
    if (draw < 20) {
        reaction.kind = ReactionKind::kAddHandler;
        reaction.handler = pick_handler_to_add();
    } else if (draw < 42) {
        reaction.kind = ReactionKind::kRemoveHandler;
        // Half the removals take out the reacting handler itself, so that another one moves into
        // the slot being served.
        reaction.handler = random_.chance(0.5) ? reacting : pick_handler_on(model, target);
    } else if (draw < 50) {
        reaction.kind = ReactionKind::kClearHandlers;
    } else if (draw < 58) {
        reaction.kind = ReactionKind::kDelete;
    } else if (draw < 66) {
        reaction.kind = ReactionKind::kSetType;
        reaction.value = pick_type();
    } else if (draw < 73) {
        reaction.kind = ReactionKind::kCreate;
    } else if (draw < 75) {
        reaction.kind = ReactionKind::kReset;
    } else if (draw < 79) {
        reaction.kind = ReactionKind::kResetInit;
    } else {
        reaction.kind = ReactionKind::kSend;
        reaction.value = random_.chance(0.7) ? send.channel : static_cast<int32_t>(random_.below(kChannelCount));
    }
    return reaction;
}

void OpGenerator::note_stopped_ports(const RouterModel &model) {
    stopped_.clear();
    for (int32_t port = 0; port < kMaxPorts; ++port) {
        const int32_t now = delivering_channel(model, port);
        const int32_t before = delivering_on_[static_cast<size_t>(port)];
        // Compares with the snapshot of the previous call, so this has to run once per operation.
        // A switch of channel counts too: a port going from 1 to 2 is listed with 1, the channel
        // it must now refuse. The list is rebuilt each time, so an entry lasts for one operation.
        if (before >= 0 && now != before) {
            stopped_.push_back(StoppedPort{port, before});
        }
        delivering_on_[static_cast<size_t>(port)] = now;
    }
}

void OpGenerator::fill_send(const RouterModel &model, Op &op) {
    int32_t channel = send_channel(op.kind);
    const std::vector<int32_t> deliverable = deliverable_ports(model);
    // Stays -1 when an odd id is sent to, and handlers are then picked from the whole pool.
    int32_t port = -1;
    if (!stopped_.empty() && random_.chance(0.7)) {
        const StoppedPort &stopped = stopped_[random_.below(stopped_.size())];
        port = stopped.port;
        channel = stopped.channel;
        op.send_port = static_cast<uint32_t>(port);
    } else if (!deliverable.empty() && random_.chance(0.8)) {
        port = deliverable[random_.below(deliverable.size())];
        // One time in ten the channel of the drawn kind is kept, which may not match the port's
        // type and then leads to a refusal.
        if (random_.chance(0.9)) {
            channel = model.type_of(port);
        }
        op.send_port = static_cast<uint32_t>(port);
    } else if (random_.chance(0.65)) {
        port = pick_any_allocated();
        op.send_port = static_cast<uint32_t>(port);
    } else {
        const auto near = static_cast<uint32_t>(pick_any_allocated());
        // The sums may wrap, which is defined for unsigned values: 0xFFFFFFC0 + 5 is 0xFFFFFFC5,
        // or 5 - 64, with 5 still in its low six bits.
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
    // The channel may have been replaced above, so the kind is written back to match. This also
    // settles the kind when next passed kSendSensor just to get here.
    op.kind = send_kind(channel);

    op.null_data = random_.chance(0.12);
    op.data_offset = static_cast<size_t>(random_.below(kDataBufferSize));
    // The length is drawn without regard to data_offset or the buffer size, so it is no count of
    // readable bytes.
    const uint64_t len_draw = random_.below(100);
    if (len_draw < 35) {
        op.len = 1;
    } else if (len_draw < 50) {
        op.len = 0;
    } else if (len_draw < 75) {
        op.len = static_cast<size_t>(2 + random_.below(kDataBufferSize));
    } else if (len_draw < 83) {
        op.len = std::numeric_limits<size_t>::max();
    } else if (len_draw < 88) {
        op.len = static_cast<size_t>(uint64_t{1} << 40);  // 0 where size_t has 32 bits
    } else if (len_draw < 93) {
        op.len = (size_t{1} << 31) + static_cast<size_t>(random_.below(4));
    } else {
        op.len = static_cast<size_t>(random_.next());
    }

    if (!random_.chance(profile_.reaction_chance)) {
        return;
    }
    op.reactions.assign(kHandlerPoolSize, Reaction{});
    // One to three draws, not always as many handlers: a repeat overwrites the earlier reaction,
    // and the null handler is skipped before it could serve as an index.
    const size_t reacting_count = 1 + static_cast<size_t>(random_.below(3));
    for (size_t n = 0; n < reacting_count; ++n) {
        const HandlerId reacting = random_.chance(0.8) ? pick_handler_on(model, port)
                                                       : static_cast<HandlerId>(random_.below(kHandlerPoolSize));
        if (reacting == kNullHandler) {
            continue;
        }
        op.reactions[static_cast<size_t>(reacting)] = pick_reaction(model, reacting, SendTarget{port, channel});
    }
}

Op OpGenerator::next(const RouterModel &model) {
    // Both calls come before the early return below, so a forced create does not leave the port
    // list and the delivery snapshot one operation behind.
    allocated_ = allocated_ports(model);
    note_stopped_ports(model);
    Op op;
    if (create_next_) {
        create_next_ = false;
        op.kind = OpKind::kCreate;
        return op;
    }
    // A port that just stopped delivering is the first place to send to.
    op.kind = !stopped_.empty() && random_.chance(0.5) ? OpKind::kSendSensor : pick_kind(model);
    switch (op.kind) {
        case OpKind::kDelete: {
            const std::vector<int32_t> below = ports_below_lowest_free(model);
            // Three in ten deletes take a port below the first gap if there is one, and four in
            // five of those force a create next, which gets the same id back. That exercises a
            // recreated port.
            if (!below.empty() && random_.chance(0.3)) {
                op.port = below[random_.below(below.size())];
                create_next_ = random_.chance(0.8);
            } else {
                op.port = pick_port(model);
            }
            break;
        }
        case OpKind::kGetType:
        case OpKind::kHandlerCount:
        case OpKind::kClearHandlers:
            op.port = pick_port(model);
            break;
        case OpKind::kSetType:
            // Either binds a port that has no channel or changes the type under existing handlers,
            // which can make a delivering port stop.
            op.port = pick_port(model, random_.chance(0.5) ? Prefer::kUnbound : Prefer::kWithHandlers);
            op.value = pick_type();
            break;
        case OpKind::kAddHandler:
            op.port = pick_port(model, Prefer::kBoundWithRoom);
            op.handler = pick_handler_to_add();
            break;
        case OpKind::kRemoveHandler:
            op.port = pick_port(model, Prefer::kWithHandlers);
            op.handler = pick_handler_on(model, op.port);
            break;
        case OpKind::kSendSensor:
        case OpKind::kSendStatus:
        case OpKind::kSendControl:
            fill_send(model, op);
            break;
        case OpKind::kChannelName:
        case OpKind::kChannelDesc: {
            // 256 and 257 have the low bytes 0 and 1, so they would pass for channels if cut to
            // one byte.
            const int32_t odd_ids[] = {-1, 3, 4, 256, 257, -256, kInt32Min, kInt32Max};
            op.value =
                random_.chance(0.6) ? static_cast<int32_t>(random_.below(kChannelCount)) : pick_from(random_, odd_ids);
            break;
        }
        // The remaining kinds take no arguments.
        default:
            break;
    }
    return op;
}

}  // namespace quorvel_model

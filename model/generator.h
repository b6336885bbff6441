/* SPDX-License-Identifier: MIT */
// Random operations for the model test, chosen from the model's current
// state so that sends find ports with handlers bound to the right channel,
// lists fill up, the table runs out and handlers act during deliveries.
#ifndef QUORVEL_MODEL_GENERATOR_H
#define QUORVEL_MODEL_GENERATOR_H

#include <cstdint>
#include <vector>

#include "operations.h"
#include "router_model.h"

namespace quorvel_model {

// splitmix64: the same numbers from the same seed on every platform and
// standard library, so that --seed N replays anywhere.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next();
    uint64_t below(uint64_t bound);  // 0 to bound - 1; bound > 0
    bool chance(double probability);

private:
    uint64_t state_;
};

class OpGenerator {
public:
    explicit OpGenerator(uint64_t seed);
    Op next(const RouterModel &model);

private:
    // Relative weight of each OpKind; drawn per random seed so that some
    // sequences fill the table and others churn handlers or deliver.
    struct Profile {
        double weights[kOpKindCount];
        double reaction_chance;
    };

    // Which allocated ports an operation prefers, so that ports end up both
    // bound to a channel and holding handlers.
    enum class Prefer { kAny, kUnbound, kBoundWithRoom, kWithHandlers };

    OpKind pick_kind(const RouterModel &model);
    int32_t pick_port(const RouterModel &model, Prefer prefer = Prefer::kAny);
    int32_t pick_type();
    HandlerId pick_handler_to_add();
    HandlerId pick_handler_on(const RouterModel &model, int32_t port);
    void fill_send(const RouterModel &model, Op &op);
    // The port and channel of the send whose handlers react.
    struct SendTarget {
        int32_t port;
        int32_t channel;
    };
    Reaction pick_reaction(const RouterModel &model, HandlerId reacting, SendTarget send);
    int32_t pick_any_allocated();
    // Notes the ports that delivered before the last operation and no longer
    // do, with the channel they delivered on.
    void note_stopped_ports(const RouterModel &model);

    Random random_;
    Profile profile_;
    std::vector<int32_t> allocated_;  // the model's allocated ports, for this next()
    // The channel each port delivered on after the previous operation, or -1.
    std::vector<int32_t> delivering_on_ = std::vector<int32_t>(kMaxPorts, -1);
    // Sends aimed at a port that just stopped delivering, on its old channel,
    // catch a router that still delivers there.
    struct StoppedPort {
        int32_t port;
        int32_t channel;
    };
    std::vector<StoppedPort> stopped_;
    // A delete below the lowest free id is followed by a create, which must
    // hand the same id back and start it empty.
    bool create_next_ = false;
};

}  // namespace quorvel_model

#endif

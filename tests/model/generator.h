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
class prng {
public:
    explicit prng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    uint64_t below(uint64_t bound);  // 0 to bound - 1; bound > 0
    bool chance(double probability);

private:
    uint64_t state_;
};

class op_generator {
public:
    explicit op_generator(uint64_t seed);
    operation next(const router_model &model);

private:
    // Relative weight of each op_kind; drawn per random seed so that some
    // sequences fill the table and others churn handlers or deliver.
    struct op_profile {
        double weights[op_kind_count];
        double reaction_chance;
    };

    // Which allocated ports an operation prefers, so that ports end up both
    // bound to a channel and holding handlers.
    enum class port_preference { any, unbound, bound_with_room, with_handlers };

    op_kind pick_kind(const router_model &model);
    int32_t pick_port(const router_model &model, port_preference prefer = port_preference::any);
    int32_t pick_type();
    handler_id pick_handler_to_add();
    handler_id pick_handler_on(const router_model &model, int32_t port);
    handler_id pick_name_to_bind(const router_model &model);
    int32_t pick_bind_form();
    void fill_send(const router_model &model, operation &op);
    // The port and channel of the send whose handlers react.
    struct send_target {
        int32_t port;
        int32_t channel;
    };
    handler_reaction pick_reaction(const router_model &model, handler_id reacting, send_target send);
    void pick_delivery_reaction(handler_reaction &reaction, int32_t channel);
    // The reactions of a send's or a dispatch's handlers, some of the time.
    void fill_reactions(const router_model &model, operation &op, send_target target);
    int32_t pick_any_allocated();
    // Notes the ports that delivered before the last operation and no longer
    // do, with the channel they delivered on.
    void note_stopped_ports(const router_model &model);

    prng random_;
    op_profile profile_;
    std::vector<int32_t> allocated_;  // the model's allocated ports, for this next()
    // The channel each port delivered on after the previous operation, or -1.
    std::vector<int32_t> delivering_on_ = std::vector<int32_t>(max_ports, -1);
    // Sends aimed at a port that just stopped delivering, on its old channel,
    // catch a router that still delivers there.
    struct stopped_port {
        int32_t port;
        int32_t channel;
    };
    std::vector<stopped_port> stopped_;
    // A delete below the lowest free id is followed by a create, which must
    // hand the same id back and start it empty.
    bool create_next_ = false;
};

}  // namespace quorvel_model

#endif

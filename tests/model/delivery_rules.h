/* SPDX-License-Identifier: MIT */
// The delivery rules of quorvel_send_sensor() (router/quorvel.h), stated once
// as a table: what a handler may do to its own port while a send delivers,
// whom that send calls, and the port's state after it. The model's fixed
// cases (fixed_cases.cpp), the router's unit tests, the bound-handler checks
// and the C++ layer's tests each replay every row with their own handlers:
// pool handlers, plain functions, bound C functions, port::bind() callables.
// Header-only and free of the C++ library, so that the board programs use it.
#ifndef QUORVEL_TESTS_DELIVERY_RULES_H
#define QUORVEL_TESTS_DELIVERY_RULES_H

#include <cstdint>

namespace delivery_rules {

// What a handler does to its own port, on its first call only.
enum class act : std::uint8_t {
    add,          // add `handler`; answers `result`
    remove,       // remove `handler` (a bound handler removing itself unbinds); answers `result`
    clear,        // clear the port's handlers
    delete_port,  // delete the port
    set_type,     // bind the port to channel `value`
    create,       // create a port; answers `result` (the lowest free id)
    reset,        // reset the router
    reset_init,   // reset the router, then initialise it
    send,         // send again on the port, on the rule's channel
};

struct action {
    int actor;  // the handler that acts
    act kind;
    int handler = 0;
    std::int32_t value = 0;
    std::int32_t result = 0;
};

// Handlers are numbered 0 to max_handler_id; a rule starts from an
// initialised router and a port 0 bound to `channel` with handlers 0 to
// handlers - 1 in slot order, then sends once on that channel.
constexpr int max_handler_id = 5;
constexpr std::int32_t unchecked = 99;

struct rule {
    const char *name;
    std::int32_t channel;
    int handlers;
    action actions[4];
    int action_count;
    int delivered[6];  // the handlers the send called, in order (a nested send's inside)
    int delivered_count;
    // After the send: port 0's handler count and type (-1 when it is free
    // or the router is not), what quorvel_port_create() answers (unchecked:
    // not called), what a send on each channel answers, and whom the one
    // that delivers calls.
    std::int32_t count_after;
    std::int32_t type_after;
    std::int32_t create_after;
    std::int32_t sends_after[3];
    int next[4];
    int next_count;

    // Whether one handler carries out more than one action (the model's
    // reactions are one per handler and send).
    constexpr bool one_action_per_actor() const {
        for (int i = 0; i < action_count; ++i) {
            for (int j = i + 1; j < action_count; ++j) {
                if (actions[i].actor == actions[j].actor) {
                    return false;
                }
            }
        }
        return true;
    }
};

// clang-format off
inline constexpr rule rules[] = {
    {"the_only_handler_adds_one", 0, 1, {{0, act::add, 1}}, 1, {0, 1}, 2,
     2, 0, unchecked, {0, -3, -3}, {0, 1}, 2},
    {"adds_a_handler_called_later", 0, 2, {{0, act::add, 5}}, 1, {0, 1, 5}, 3,
     3, 0, unchecked, {0, -3, -3}, {0, 1, 5}, 3},
    {"last_handler_adds_one", 0, 2, {{1, act::add, 5}}, 1, {0, 1, 5}, 3,
     3, 0, unchecked, {0, -3, -3}, {0, 1, 5}, 3},
    {"add_to_full_port_fails", 0, 4, {{0, act::add, 5, 0, -2}}, 1, {0, 1, 2, 3}, 4,
     4, 0, unchecked, {0, -3, -3}, {0, 1, 2, 3}, 4},
    // Removal moves the last handler into the freed slot; at or below the
    // running slot it is skipped this time.
    {"removes_itself_moved_handler_skipped", 0, 3, {{0, act::remove, 0}}, 1, {0, 1}, 2,
     2, 0, unchecked, {0, -3, -3}, {2, 1}, 2},
    {"removes_itself_from_the_middle", 0, 4, {{1, act::remove, 1}}, 1, {0, 1, 2}, 3,
     3, 0, unchecked, {0, -3, -3}, {0, 3, 2}, 3},
    {"removes_an_earlier_handler", 0, 3, {{1, act::remove, 0}}, 1, {0, 1}, 2,
     2, 0, unchecked, {0, -3, -3}, {2, 1}, 2},
    {"removing_a_lower_slot_skips_the_moved_handler", 0, 4, {{2, act::remove, 0}}, 1, {0, 1, 2}, 3,
     3, 0, unchecked, {0, -3, -3}, {3, 1, 2}, 3},
    {"removes_a_later_handler_last_moves_up", 0, 4, {{0, act::remove, 1}}, 1, {0, 3, 2}, 3,
     3, 0, unchecked, {0, -3, -3}, {0, 3, 2}, 3},
    {"removes_the_last_handler", 0, 3, {{0, act::remove, 2}}, 1, {0, 1}, 2,
     2, 0, unchecked, {0, -3, -3}, {0, 1}, 2},
    {"removes_the_only_handler", 0, 1, {{0, act::remove, 0}}, 1, {0}, 1,
     0, 0, unchecked, {-4, -3, -3}, {}, 0},
    {"removes_itself_and_readds", 0, 3, {{0, act::remove, 0}, {0, act::add, 0}}, 2, {0, 1, 0}, 3,
     3, 0, unchecked, {0, -3, -3}, {2, 1, 0}, 3},
    // Clearing, or a reset, ends the delivery after the running handler.
    {"clears_ends_after_running_handler", 0, 3, {{1, act::clear}}, 1, {0, 1}, 2,
     0, 0, unchecked, {-4, -3, -3}, {}, 0},
    {"resets_router_ends_delivery", 0, 3, {{0, act::reset}}, 1, {0}, 1,
     -1, -1, -1, {-1, -1, -1}, {}, 0},
    {"reset_ends_the_delivery_on_control", 2, 2, {{0, act::reset}}, 1, {0}, 1,
     -1, -1, unchecked, {-1, -1, -1}, {}, 0},
    {"reset_and_init_end_the_delivery", 0, 2, {{0, act::reset_init}}, 1, {0}, 1,
     -1, -1, unchecked, {-2, -2, -2}, {}, 0},
    // A fresh port in the same entry starts with a zero count, so its new
    // handler sits in a slot the running delivery has already passed.
    {"resets_and_rebuilds_the_port", 0, 3,
     {{0, act::reset_init}, {0, act::create, 0, 0, 0}, {0, act::set_type, 0, 0}, {0, act::add, 4}}, 4, {0}, 1,
     1, 0, unchecked, {0, -3, -3}, {4}, 1},
    // Deleting the port, or changing its type, does not stop the delivery.
    {"deletes_port_delivery_goes_on", 0, 3, {{0, act::delete_port}}, 1, {0, 1, 2}, 3,
     -1, -1, unchecked, {-2, -2, -2}, {}, 0},
    {"deletes_and_recreates_the_port", 0, 3, {{0, act::delete_port}, {0, act::create, 0, 0, 0}}, 2, {0}, 1,
     0, -1, unchecked, {-3, -3, -3}, {}, 0},
    {"recreating_the_port_mid_delivery_ends_it", 0, 3, {{0, act::delete_port}, {1, act::create, 0, 0, 0}}, 2,
     {0, 1}, 2, 0, -1, unchecked, {-3, -3, -3}, {}, 0},
    {"changes_type_delivery_goes_on", 0, 3, {{0, act::set_type, 0, 1}}, 1, {0, 1, 2}, 3,
     3, 1, unchecked, {-3, 0, -3}, {0, 1, 2}, 3},
    {"rebinds_and_empties_then_refills", 0, 2,
     {{0, act::set_type, 0, 2}, {0, act::clear}, {0, act::add, 3}, {0, act::add, 4}}, 4, {0, 4}, 2,
     2, 2, unchecked, {-3, -3, 0}, {3, 4}, 2},
    // A nested send on the port delivers inside the outer one.
    {"nested_send_delivers_inside_the_outer_one", 0, 2, {{0, act::send}}, 1, {0, 0, 1, 1}, 4,
     2, 0, unchecked, {0, -3, -3}, {0, 1}, 2},
};
// clang-format on

}  // namespace delivery_rules

#endif

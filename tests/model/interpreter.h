/* SPDX-License-Identifier: MIT */
// Drives the real router and the reference model with the same operations
// and reports the first difference in a result, in the handler calls a send
// makes (and what those handlers do), or in the state of the port table.
#ifndef QUORVEL_MODEL_INTERPRETER_H
#define QUORVEL_MODEL_INTERPRETER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "operations.h"
#include "router_model.h"

namespace quorvel_model {

// What an operation returned: nothing, a code, or a channel text.
struct op_result {
    enum class result_kind : uint8_t { none, code, text };
    result_kind kind = result_kind::none;
    int32_t code = 0;
    bool text_null = false;
    std::string text;

    bool operator==(const op_result &other) const;
    bool operator!=(const op_result &other) const {
        return !(*this == other);
    }
    std::string to_string() const;
};

// One handler call during a send, or the reaction a handler carried out.
struct delivery_event {
    enum class event_kind : uint8_t { call, reaction };
    event_kind kind = event_kind::call;
    int depth = 0;  // 1 for the operation's own send, 2 for a send nested in it
    handler_id handler = 0;
    uint32_t port = 0;
    const void *data = nullptr;
    size_t len = 0;
    reaction_kind reaction = reaction_kind::none;
    int32_t result = 0;
    // A call with a dispatched frame, or inside the delivery of one: its data
    // point into the queue's copy (the router's or the model's), so the
    // bytes are compared (through their FNV-1a hash, which keeps the event
    // small on a 16 KiB board), not the address.
    bool copied = false;
    uint32_t bytes_hash = 0;

    bool operator==(const delivery_event &other) const;
    std::string to_string() const;
};

// Counts of what the model saw, to check that random runs reach the states
// worth testing.
struct run_stats {
    uint64_t operations = 0;
    uint64_t sequences = 0;
    std::array<uint64_t, op_kind_count> by_kind{};
    uint64_t while_uninitialised = 0;
    std::array<uint64_t, 5> send_results{};    // indexed by -result
    std::array<uint64_t, 5> add_results{};     // indexed by -result
    std::array<uint64_t, 3> remove_results{};  // indexed by -result
    uint64_t creates_ok = 0;
    uint64_t creates_exhausted = 0;  // -1 from an initialised router
    uint64_t sends_large_id = 0;     // id at or above 2^31
    uint64_t sends_null_data = 0;
    uint64_t sends_zero_len = 0;
    uint64_t sends_huge_len = 0;  // far beyond any buffer
    uint64_t deliveries = 0;
    uint64_t deliveries_full = 0;  // started with four handlers
    uint64_t deliveries_nested = 0;
    uint64_t deliveries_cut_short = 0;  // fewer calls than handlers at the start
    uint64_t deliveries_extended = 0;   // more calls than handlers at the start
    uint64_t handler_calls = 0;
    std::array<uint64_t, 3> bind_results{};    // indexed by -result
    std::array<uint64_t, 2> unbind_results{};  // ok, not bound
    uint64_t bound_calls = 0;
    std::array<uint64_t, reaction_kind_count> reactions{};
    std::array<uint64_t, 4> post_results{};  // indexed by -result
    uint64_t frames_dispatched = 0;
    uint64_t dispatches_busy = 0;

    std::string to_string() const;
};

class side;

// How much of the port table (type and handler count of every port) is
// compared besides the results and the handler calls.
enum class table_check : uint8_t {
    every_port,     // all 64 ports after every step
    touched_ports,  // after a step the ports it named; all 64 in finish()
};

class lockstep_interpreter {
public:
    lockstep_interpreter();
    ~lockstep_interpreter();
    lockstep_interpreter(const lockstep_interpreter &) = delete;
    lockstep_interpreter &operator=(const lockstep_interpreter &) = delete;

    // Resets the router and a fresh model: both uninitialised and empty.
    void begin();

    // Applies op to both; false when they disagree, see mismatch().
    bool step(const operation &op);

    // Compares the whole table once more; false when it differs.
    bool finish();

    const router_model &model() const;
    const op_result &last_result() const {
        return model_result_;
    }
    const std::vector<delivery_event> &last_events() const;
    const std::string &mismatch() const {
        return mismatch_;
    }
    void set_stats(run_stats *stats);
    void set_table_check(table_check check) {
        table_check_ = check;
    }

private:
    void record_stats(const operation &op, bool was_initialised);
    void record_binding_stats(op_kind kind, int32_t code);
    bool compare_tables(uint64_t ports);

    std::unique_ptr<side> router_;
    std::unique_ptr<side> model_;
    op_result model_result_;
    std::string mismatch_;
    run_stats *stats_ = nullptr;
    table_check table_check_ = table_check::every_port;
};

struct run_outcome {
    bool failed = false;
    size_t failed_step = 0;  // index into the operations
    std::string detail;
};

// Runs ops from the start state and stops at the first difference.
run_outcome run_sequence(const std::vector<operation> &ops, run_stats *stats = nullptr,
                         table_check check = table_check::every_port);

// The shortest failing sequence found by dropping operations (and the
// reactions of sends) from a failing one. It checks every port after every
// step, which fails wherever a lighter check fails, and earlier.
std::vector<operation> shrink(std::vector<operation> ops);

// Numbered listing of ops with the model's results, and the difference at
// the failing step.
std::string listing(const std::vector<operation> &ops);

}  // namespace quorvel_model

#endif

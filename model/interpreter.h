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
struct Result {
    enum class Kind : uint8_t { kNone, kCode, kText };
    Kind kind = Kind::kNone;
    int32_t code = 0;
    bool text_null = false;
    std::string text;

    bool operator==(const Result &other) const;
    bool operator!=(const Result &other) const {
        return !(*this == other);
    }
    std::string to_string() const;
};

// One handler call during a send, or the reaction a handler carried out.
struct Event {
    enum class Kind : uint8_t { kCall, kReaction };
    Kind kind = Kind::kCall;
    int depth = 0;  // 1 for the operation's own send, 2 for a send nested in it
    HandlerId handler = 0;
    uint32_t port = 0;
    const void *data = nullptr;
    size_t len = 0;
    ReactionKind reaction = ReactionKind::kNone;
    int32_t result = 0;

    bool operator==(const Event &other) const;
    std::string to_string() const;
};

// Counts of what the model saw, to check that random runs reach the states
// worth testing.
struct Stats {
    uint64_t operations = 0;
    uint64_t sequences = 0;
    std::array<uint64_t, kOpKindCount> by_kind{};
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
    std::array<uint64_t, kReactionKindCount> reactions{};

    std::string to_string() const;
};

class Side;

// How much of the port table (type and handler count of every port) is
// compared besides the results and the handler calls.
enum class TableCheck : uint8_t {
    kEveryPort,     // all 64 ports after every step
    kTouchedPorts,  // after a step the ports it named; all 64 in finish()
};

class Interpreter {
public:
    Interpreter();
    ~Interpreter();
    Interpreter(const Interpreter &) = delete;
    Interpreter &operator=(const Interpreter &) = delete;

    // Resets the router and a fresh model: both uninitialised and empty.
    void begin();

    // Applies op to both; false when they disagree, see mismatch().
    bool step(const Op &op);

    // Compares the whole table once more; false when it differs.
    bool finish();

    const RouterModel &model() const;
    const Result &last_result() const {
        return model_result_;
    }
    const std::vector<Event> &last_events() const;
    const std::string &mismatch() const {
        return mismatch_;
    }
    void set_stats(Stats *stats);
    void set_table_check(TableCheck check) {
        table_check_ = check;
    }

private:
    void record_stats(const Op &op, bool was_initialised);
    bool compare_tables(uint64_t ports);

    std::unique_ptr<Side> router_;
    std::unique_ptr<Side> model_;
    Result model_result_;
    std::string mismatch_;
    Stats *stats_ = nullptr;
    TableCheck table_check_ = TableCheck::kEveryPort;
};

struct RunOutcome {
    bool failed = false;
    size_t failed_step = 0;  // index into the operations
    std::string detail;
};

// Runs ops from the start state and stops at the first difference.
RunOutcome run_sequence(const std::vector<Op> &ops, Stats *stats = nullptr, TableCheck check = TableCheck::kEveryPort);

// The shortest failing sequence found by dropping operations (and the
// reactions of sends) from a failing one. It checks every port after every
// step, which fails wherever a lighter check fails, and earlier.
std::vector<Op> shrink(std::vector<Op> ops);

// Numbered listing of ops with the model's results, and the difference at
// the failing step.
std::string listing(const std::vector<Op> &ops);

}  // namespace quorvel_model

#endif

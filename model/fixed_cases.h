/* SPDX-License-Identifier: MIT */
// Hand-written operation sequences for the documented edge cases, each with
// the results and handler calls the documentation gives for its key steps.
// They check the model as much as the router: the interpreter compares the
// two at every step, and these expectations hold the model to the document.
#ifndef QUORVEL_MODEL_FIXED_CASES_H
#define QUORVEL_MODEL_FIXED_CASES_H

#include <optional>
#include <string>
#include <vector>

#include "operations.h"

namespace quorvel_model {

struct FixedStep {
    Op op;
    std::optional<int32_t> expected_code;
    // Handlers in call order, nested sends included; checked when set.
    std::optional<std::vector<HandlerId>> expected_calls;
};

struct FixedCase {
    std::string name;
    std::vector<FixedStep> steps;

    std::vector<Op> ops() const;
};

std::vector<FixedCase> fixed_cases();

}  // namespace quorvel_model

#endif

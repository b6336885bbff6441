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

struct fixed_step {
    operation op;
    std::optional<int32_t> expected_code;
    // Handlers in call order, nested sends included; checked when set.
    std::optional<std::vector<handler_id>> expected_calls;
};

struct fixed_case {
    std::string name;
    std::vector<fixed_step> steps;

    std::vector<operation> ops() const;
};

std::vector<fixed_case> fixed_cases();

}  // namespace quorvel_model

#endif

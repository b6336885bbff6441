// SPDX-License-Identifier: MIT
// libFuzzer entry: the fuzzer's bytes decoded into router operations, run on
// the router and the reference model side by side. A difference prints the
// shortest failing sequence found and aborts, which the fuzzer reports as a
// crash and saves as an input file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "byte_codec.h"
#include "interpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace quorvel_model;
    const std::vector<operation> ops = decode_ops(data, size);
    // Every port after every step would triple the cost of an input.
    const run_outcome outcome = run_sequence(ops, nullptr, table_check::touched_ports);
    if (!outcome.failed) {
        return 0;
    }
    const std::vector<operation> shortest = shrink(ops);
    (void)std::fprintf(stderr,
                       "router and model disagree at or before operation %zu of %zu\n"
                       "shortest failing sequence found (%zu operations; router state is reset before step 1):\n%s"
                       "replay: this program, or model_test --replay, with the input file\n",
                       outcome.failed_step + 1, ops.size(), shortest.size(), listing(shortest).c_str());
    std::abort();
}

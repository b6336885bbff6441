// SPDX-License-Identifier: MIT
// The model test's random sequences for a board whose flash cannot hold
// the C++ stream library that model_test uses (the micro:bit: 256 KiB of
// flash, 16 KiB of RAM). Same generator, interpreter and shrinking as
// model_test, printed with printf; on a mismatch it prints the failing seed, the
// shortest failing sequence and the command that replays it.
//
//   model_random_small [--start S] [--seeds COUNT] [--length L]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "generator.h"
#include "interpreter.h"

namespace {

using namespace quorvel_model;

struct options {
    unsigned long start = 1;
    unsigned long seeds = 80;
    unsigned long length = 250;
};

bool parse_options(int argc, char **argv, options &parsed) {
    for (int n = 1; n + 1 < argc; n += 2) {
        char *end = nullptr;
        const unsigned long value = std::strtoul(argv[n + 1], &end, 10);
        if (end == argv[n + 1] || *end != '\0') {
            return false;
        }
        if (std::strcmp(argv[n], "--start") == 0) {
            parsed.start = value;
        } else if (std::strcmp(argv[n], "--seeds") == 0) {
            parsed.seeds = value;
        } else if (std::strcmp(argv[n], "--length") == 0) {
            parsed.length = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

// As model_test's run_seed(): per-step checks of the touched ports, the
// whole table at the end. Only the running operation is kept, unless ops
// is given (to list a failing sequence): a sequence of 250 does not fit in
// 16 KiB beside the interpreter. Returns the operations run, and false in
// agrees when router and model disagree.
unsigned long run_seed(unsigned long seed, unsigned long length, run_stats *stats, std::vector<operation> *ops,
                       bool &agrees) {
    op_generator generator(seed);
    lockstep_interpreter interpreter;
    interpreter.set_stats(stats);
    interpreter.set_table_check(table_check::touched_ports);
    interpreter.begin();
    agrees = false;
    for (unsigned long n = 0; n < length; ++n) {
        const operation op = generator.next(interpreter.model());
        if (ops != nullptr) {
            ops->push_back(op);
        }
        if (!interpreter.step(op)) {
            return n + 1;
        }
    }
    agrees = interpreter.finish();
    return length;
}

}  // namespace

int main(int argc, char **argv) {
    options parsed;
    if (!parse_options(argc, argv, parsed)) {
        std::printf("usage: %s [--start S] [--seeds COUNT] [--length L]\n", argc > 0 ? argv[0] : "model_random_small");
        return 2;
    }
    run_stats stats;
    for (unsigned long seed = parsed.start; seed < parsed.start + parsed.seeds; ++seed) {
        bool agrees = false;
        const unsigned long count = run_seed(seed, parsed.length, &stats, nullptr, agrees);
        if (!agrees) {
            std::printf("FAIL random seed %lu: router and model disagree at operation %lu\n", seed, count);
            (void)std::fflush(stdout);
            // The generator draws from the model's state: the same seed gives
            // the same operations again.
            std::vector<operation> ops;
            run_seed(seed, count, nullptr, &ops, agrees);
            const std::vector<operation> shortest = shrink(ops);
            std::printf(
                "shortest failing sequence found (%lu of %lu operations; router state is reset before step 1):\n",
                static_cast<unsigned long>(shortest.size()), count);
            (void)std::fputs(listing(shortest).c_str(), stdout);
            std::printf("replay: %s --start %lu --seeds 1 --length %lu\n", argv[0], seed, parsed.length);
            return 1;
        }
    }
    std::printf("%lu random operations in %lu sequences agree\n", static_cast<unsigned long>(stats.operations),
                parsed.seeds);
    return 0;
}

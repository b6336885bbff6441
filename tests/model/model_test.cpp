// SPDX-License-Identifier: MIT
// Model test: the router against its reference model, on hand-written cases
// and on random operation sequences. On a difference it prints the shortest
// failing sequence it finds and the command that replays it.
//
//   model_test                 fixed cases, then random seeds 1 to 1000
//   model_test --fixed         fixed cases only
//   model_test --random        random seeds only (--start S --seeds COUNT --length L)
//   model_test --seed N        random seed N alone; --list prints its operations
//   model_test --verbose       also print what the random operations reached
//   model_test --replay FILE   run a fuzzer input (a crash file, say)
//   model_test --write-corpus DIR   write the fixed cases as fuzzer inputs
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "byte_codec.h"
#include "fixed_cases.h"
#include "generator.h"
#include "interpreter.h"

namespace {

using namespace quorvel_model;

struct run_options {
    bool fixed = true;
    bool random = true;
    bool verbose = false;
    bool list = false;
    uint64_t start = 1;
    uint64_t seeds = 1000;
    size_t length = 250;
    std::string replay_file;
    std::string corpus_dir;
};

void print_failure(const std::vector<operation> &ops, const std::string &replay) {
    const std::vector<operation> shortest = shrink(ops);
    std::cout << "shortest failing sequence found (" << shortest.size() << " of " << ops.size()
              << " operations; router state is reset before step 1):\n"
              << listing(shortest) << "replay: " << replay << "\n";
}

// What the model's step did that the documentation says it should not, or "".
std::string check_expectations(const fixed_step &step, const lockstep_interpreter &interpreter) {
    std::string problem;
    const op_result &result = interpreter.last_result();
    if (step.expected_code && (result.kind != op_result::result_kind::code || result.code != *step.expected_code)) {
        problem =
            "expected result " + std::to_string(*step.expected_code) + ", model gave " + result.to_string() + "\n";
    }
    if (step.expected_calls) {
        std::vector<handler_id> calls;
        for (const delivery_event &event : interpreter.last_events()) {
            if (event.kind == delivery_event::event_kind::call) {
                calls.push_back(event.handler);
            }
        }
        if (calls != *step.expected_calls) {
            problem += "handler calls differ from the expected ones:";
            for (handler_id handler : *step.expected_calls) {
                problem += " " + handler_name(handler);
            }
            problem += "\n";
        }
    }
    return problem;
}

// The fuzzer reads the same operations from bytes; they must survive the trip.
bool survives_byte_encoding(const std::vector<operation> &ops) {
    const std::vector<uint8_t> bytes = encode_ops(ops);
    const std::vector<operation> decoded = decode_ops(bytes.data(), bytes.size());
    if (decoded.size() != ops.size()) {
        return false;
    }
    for (size_t n = 0; n < ops.size(); ++n) {
        if (describe(decoded[n]) != describe(ops[n])) {
            return false;
        }
    }
    return true;
}

// Runs one fixed case; "" when it passes, else the problem and its step.
std::string run_fixed_case(const fixed_case &fixed) {
    lockstep_interpreter interpreter;
    for (size_t index = 0; index < fixed.steps.size(); ++index) {
        const fixed_step &step = fixed.steps[index];
        std::string problem;
        if (!interpreter.step(step.op)) {
            problem = "router and model disagree:\n" + interpreter.mismatch();
        } else {
            problem = check_expectations(step, interpreter);
        }
        if (!problem.empty()) {
            return "at step " + std::to_string(index + 1) + ": " + problem;
        }
    }
    if (!survives_byte_encoding(fixed.ops())) {
        return "operations do not survive encoding as bytes and decoding\n";
    }
    return "";
}

bool run_fixed_cases() {
    size_t failures = 0;
    const std::vector<fixed_case> cases = fixed_cases();
    for (const fixed_case &fixed : cases) {
        const std::string problem = run_fixed_case(fixed);
        if (problem.empty()) {
            std::cout << "PASS " << fixed.name << "\n";
            continue;
        }
        ++failures;
        std::cout << "FAIL " << fixed.name << " " << problem << listing(fixed.ops());
    }
    std::cout << (cases.size() - failures) << " passed, " << failures << " failed (fixed cases)\n";
    return failures == 0;
}

// Generates random seed N against the interpreter; ops receives what ran.
// Each step compares the ports it named and the end compares them all; the
// shrinking that follows a failure compares every port at every step.
bool run_seed(uint64_t seed, size_t length, run_stats *stats, std::vector<operation> &ops) {
    op_generator generator(seed);
    lockstep_interpreter interpreter;
    interpreter.set_stats(stats);
    interpreter.set_table_check(table_check::touched_ports);
    interpreter.begin();
    ops.clear();
    for (size_t n = 0; n < length; ++n) {
        ops.push_back(generator.next(interpreter.model()));
        if (!interpreter.step(ops.back())) {
            return false;
        }
    }
    return interpreter.finish();
}

bool run_random(const run_options &options, const char *program) {
    run_stats stats;
    std::vector<operation> ops;
    for (uint64_t seed = options.start; seed < options.start + options.seeds; ++seed) {
        if (!run_seed(seed, options.length, &stats, ops)) {
            std::cout << "FAIL random seed " << seed << ": router and model disagree at operation " << ops.size()
                      << "\n";
            print_failure(ops, std::string(program) + " --seed " + std::to_string(seed));
            return false;
        }
        if (options.list) {
            std::cout << "random seed " << seed << ":\n" << listing(ops);
        }
    }
    if (options.verbose) {
        std::cout << stats.to_string();
    }
    std::cout << stats.operations << " random operations in " << options.seeds << " sequences agree\n";
    return true;
}

bool replay_file(const std::string &path, const char *program) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << path << "\n";
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<operation> ops = decode_ops(bytes.data(), bytes.size());
    if (!run_sequence(ops).failed) {
        std::cout << path << ": " << ops.size() << " operations, router and model agree\n";
        return true;
    }
    std::cout << "FAIL " << path << "\n";
    print_failure(ops, std::string(program) + " --replay " + path);
    return false;
}

bool write_corpus(const std::string &dir) {
    for (const fixed_case &fixed : fixed_cases()) {
        const std::vector<uint8_t> bytes = encode_ops(fixed.ops());
        const std::string path = dir + "/" + fixed.name + ".bin";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::cerr << "cannot write " << path << "\n";
            return false;
        }
    }
    return true;
}

bool parse_number(const char *text, uint64_t &value) {
    char *end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

bool parse_options(int argc, char **argv, run_options &options) {
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        const bool has_value = n + 1 < argc;
        uint64_t value = 0;
        if (arg == "--fixed") {
            options.random = false;
        } else if (arg == "--random") {
            options.fixed = false;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--seed" && has_value && parse_number(argv[++n], value)) {
            options.fixed = false;
            options.start = value;
            options.seeds = 1;
        } else if (arg == "--start" && has_value && parse_number(argv[++n], value)) {
            options.start = value;
        } else if (arg == "--seeds" && has_value && parse_number(argv[++n], value)) {
            options.seeds = value;
        } else if (arg == "--length" && has_value && parse_number(argv[++n], value)) {
            options.length = static_cast<size_t>(value);
        } else if (arg == "--replay" && has_value) {
            options.replay_file = argv[++n];
        } else if (arg == "--write-corpus" && has_value) {
            options.corpus_dir = argv[++n];
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--fixed | --random] [--seed N | --start N --seeds COUNT] [--length L] [--verbose]"
                         " [--list] [--replay FILE] [--write-corpus DIR]\n";
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    run_options options;
    if (!parse_options(argc, argv, options)) {
        return 2;
    }
    if (!options.corpus_dir.empty()) {
        return write_corpus(options.corpus_dir) ? 0 : 1;
    }
    if (!options.replay_file.empty()) {
        return replay_file(options.replay_file, argv[0]) ? 0 : 1;
    }
    bool ok = true;
    if (options.fixed) {
        ok = run_fixed_cases() && ok;
    }
    if (options.random) {
        ok = run_random(options, argv[0]) && ok;
    }
    return ok ? 0 : 1;
}

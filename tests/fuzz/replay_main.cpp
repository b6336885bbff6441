// SPDX-License-Identifier: MIT
// Runs fuzzer inputs through the harness without libFuzzer, so that any
// compiler can check the committed corpus: each argument is a file or a
// directory of files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool run_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << path << "\n";
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    size_t inputs = 0;
    for (int n = 1; n < argc; ++n) {
        const std::filesystem::path path = argv[n];
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(path)) {
            for (const auto &entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
        } else {
            files.push_back(path);
        }
        for (const auto &file : files) {
            if (!run_file(file)) {
                return 1;
            }
            ++inputs;
        }
    }
    if (inputs == 0) {
        std::cerr << "no inputs given\n";
        return 1;
    }
    std::cout << inputs << " inputs: router and model agree\n";
    return 0;
}

// SPDX-License-Identifier: MIT
// Two functions with the same machine code: prints "folded" when the linker
// merged them into one address. It shows that a build with identical-code
// folding really folds, so that the self-test built the same way is a real
// test of its probes.
#include <cstdio>

namespace {
int counter;
}  // namespace

__attribute__((noinline)) void first_identical() {
    ++counter;
}
__attribute__((noinline)) void second_identical() {
    ++counter;
}

int main() {
    void (*volatile first)() = first_identical;
    void (*volatile second)() = second_identical;
    std::puts(first == second ? "folded" : "distinct");
    return 0;
}

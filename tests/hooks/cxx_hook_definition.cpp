// SPDX-License-Identifier: MIT
// A C++ program replaces a receive hook without writing extern "C": the
// header's declaration gives the definition C linkage, so the call made from
// a C unit reaches it and the router's empty default is not used.
#include <cstdio>

#include "call_hooks.h"
#include "quorvel.h"

namespace {
int control_hook_calls;
}  // namespace

void quorvel_on_recv_control(uint32_t port, const void *data, size_t len) {
    if (port == 2 && data != nullptr && len == 1) {
        ++control_hook_calls;
    }
}

int main() {
    call_every_hook();
    std::printf("control hook called %d time(s)\n", control_hook_calls);
    return control_hook_calls == 1 ? 0 : 1;
}

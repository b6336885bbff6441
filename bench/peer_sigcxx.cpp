// SPDX-License-Identifier: MIT
// libsigc++ 3 peer: one signal with a slot per handler.
#include <sigc++/sigc++.h>

#include "delivery_handlers.h"
#include "delivery_loops.h"
#include "send_benchmark.h"

namespace bench {
namespace {

void send_sigcxx(benchmark::State &state) {
    const int handler_count = handler_count_of(state);
    sigc::signal<handler_signature> signal;
    for (int i = 0; i < handler_count; ++i) {
        signal.connect(sigc::ptr_fun(delivery_handlers[i]));
    }
    reset_deliveries();
    for (auto _ : state) {
        signal.emit(payload_port, payload, payload_len);
    }
    report_deliveries(state, handler_count);
}

}  // namespace

void register_sigcxx_benchmark() {
    register_send_benchmark("send/sigcxx", send_sigcxx);
}

}  // namespace bench

// SPDX-License-Identifier: MIT
// Boost.Signals2 peer: one signal with a slot per handler.
#include <boost/signals2/signal.hpp>

#include "delivery_handlers.h"
#include "delivery_loops.h"
#include "send_benchmark.h"

namespace bench {
namespace {

// Times one signal emission per iteration, with the first handler_count handlers connected.
// Connecting happens before the timed loop and so costs it nothing; clearing the counters there
// too leaves them holding this run's deliveries alone.
void send_boost_signals2(benchmark::State &state) {
    const int handler_count = handler_count_of(state);
    boost::signals2::signal<handler_signature> signal;
    for (int i = 0; i < handler_count; ++i) {
        signal.connect(delivery_handlers[i]);
    }
    reset_deliveries();
    for (auto _ : state) {
        signal(payload_port, payload, payload_len);
    }
    report_deliveries(state, handler_count);
}

}  // namespace

void register_boost_signals2_benchmark() {
    register_send_benchmark("send/boost_signals2", send_boost_signals2);
}

}  // namespace bench

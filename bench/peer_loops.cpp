// SPDX-License-Identifier: MIT
// The peers' deliveries in plain loops, for the instruction-count driver:
// the same signal set-up and call as peer_boost_signals2.cpp and
// peer_sigcxx.cpp, each compiled in only when its library was found.
#if defined(QUORVEL_BENCH_HAVE_BOOST_SIGNALS2)
#include <boost/signals2/signal.hpp>
#endif
#if defined(QUORVEL_BENCH_HAVE_SIGCXX)
#include <sigc++/sigc++.h>
#endif

#include "delivery_handlers.h"
#include "delivery_loops.h"
#include "send_benchmark.h"

namespace bench {

#if defined(QUORVEL_BENCH_HAVE_BOOST_SIGNALS2)
void run_boost_signals2_sends(int handler_count, long sends) {
    boost::signals2::signal<handler_signature> signal;
    for (int i = 0; i < handler_count; ++i) {
        signal.connect(delivery_handlers[i]);
    }
    for (long i = 0; i < sends; ++i) {
        signal(payload_port, payload, payload_len);
    }
}
#endif

#if defined(QUORVEL_BENCH_HAVE_SIGCXX)
void run_sigcxx_sends(int handler_count, long sends) {
    sigc::signal<handler_signature> signal;
    for (int i = 0; i < handler_count; ++i) {
        signal.connect(sigc::ptr_fun(delivery_handlers[i]));
    }
    for (long i = 0; i < sends; ++i) {
        signal.emit(payload_port, payload, payload_len);
    }
}
#endif

}  // namespace bench

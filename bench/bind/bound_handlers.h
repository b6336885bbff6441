/* SPDX-License-Identifier: MIT */
// The ports that the bound-handler benchmarks send on: the same four
// counters as the plain delivery handlers (bench::deliveries), reached
// through a plain handler, a bound C function of either form, a C++ lambda
// or a member function. Every handler does the same work, one increment,
// so that the differences between mechanisms are the cost of reaching it.
// Shared by the host driver (callgrind) and the target benchmark (QEMU).
#ifndef QUORVEL_BENCH_BIND_BOUND_HANDLERS_H
#define QUORVEL_BENCH_BIND_BOUND_HANDLERS_H

#include <cstdint>

namespace bench_bind {

enum class mechanism {
    plain,                // bench::count_delivery_N: the counter is a global
    bound_first,          // quorvel_bind(): fn(context, port, data, len)
    bound_last,           // quorvel_bind_last(): fn(port, data, len, context)
    cpp_lambda,           // port::bind([counter](...) { ++*counter; })
    cpp_member,           // port::bind(object, &counter_object::count)
    cpp_member_template,  // port::bind<&counter_object::count>(object)
};
constexpr int mechanism_count = 6;

const char *mechanism_name(mechanism kind);
// The mechanism of a name, or false when there is none.
bool mechanism_of(const char *name, mechanism &kind);

// Initialises the router and opens a sensor port with `handlers` (1 to 4)
// handlers of the mechanism; exits with 2 when the router refuses.
std::uint32_t open_port(mechanism kind, int handlers);
// Unbinds and resets what open_port() set up.
void close_port();

}  // namespace bench_bind

#endif  // QUORVEL_BENCH_BIND_BOUND_HANDLERS_H

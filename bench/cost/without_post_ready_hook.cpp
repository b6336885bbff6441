// SPDX-License-Identifier: MIT
// The failed-send hook of a program linked with the router that leaves the
// post-ready hook out (without_post_ready_hook.h), built without default
// hooks.
#include <cstddef>
#include <cstdint>

extern "C" void quorvel_on_dispatch_failed(std::uint32_t /*port*/, std::int32_t /*channel*/, std::int32_t /*result*/,
                                           const void * /*data*/, std::size_t /*len*/) {}

// SPDX-License-Identifier: MIT
#include "floor.h"

namespace bench {

// Calls the first count entries of a shared table in order; the table must be filled beforehand.
floor_table floor_handlers;

__attribute__((noinline)) void call_floor_table(std::uint32_t port, const void *data, std::size_t len) {
    for (int i = 0; i < floor_handlers.count; ++i) {
        floor_handlers.slots[i](port, data, len);
    }
}

}  // namespace bench

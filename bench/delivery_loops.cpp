// SPDX-License-Identifier: MIT
#include "delivery_loops.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

// Prepares the two ways of delivering that get compared, a bare table of function pointers and a
// router port, each loaded with the first handler_count entries of delivery_handlers.
pointer_table floor_table;

void fill_pointer_table(pointer_table &table, int handler_count) {
    for (int i = 0; i < handler_count; ++i) {
        table.slots[i] = delivery_handlers[i];
    }
    // Slots past the count keep old pointers, which call_pointer_table never reaches.
    table.count = handler_count;
}

std::uint32_t open_sensor_port(int handler_count) {
    quorvel_init();
    const int32_t port = quorvel_port_create();
    // Tested while still signed: cast first, -1 would pass as port 4294967295.
    if (port < 0) {
        (void)std::fprintf(stderr, "cannot create a port\n");
        std::exit(2);
    }
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    for (int i = 0; i < handler_count; ++i) {
        if (quorvel_port_add_handler(port, delivery_handlers[i]) != 0) {
            (void)std::fprintf(stderr, "cannot register handler %d on port %d\n", i, static_cast<int>(port));
            std::exit(2);
        }
    }
    return static_cast<std::uint32_t>(port);
}

}  // namespace bench

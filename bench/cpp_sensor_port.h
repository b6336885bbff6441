// SPDX-License-Identifier: MIT
// The C++ layer's counterpart of open_sensor_port(), shared by the
// benchmark and the instruction-count driver: the send case
// port<channel::sensor>::send is measured on a port set up this way.
#ifndef QUORVEL_BENCH_CPP_SENSOR_PORT_H
#define QUORVEL_BENCH_CPP_SENSOR_PORT_H

#include <cstdio>
#include <cstdlib>

#include "delivery_handlers.h"
#include "quorvel.hpp"

namespace bench {

using cpp_sensor_port = quorvel::port<quorvel::channel::sensor>;

// Initialises the router and returns a sensor port carrying the first
// handler_count delivery handlers.
inline cpp_sensor_port open_cpp_sensor_port(int handler_count) {
    quorvel::init();
    cpp_sensor_port port = cpp_sensor_port::open();
    if (!port) {
        (void)std::fprintf(stderr, "cannot open a port\n");
        std::exit(2);
    }
    for (int i = 0; i < handler_count; ++i) {
        if (port.add(delivery_handlers[i]) != quorvel::add_result::ok) {
            (void)std::fprintf(stderr, "cannot register handler %d on port %d\n", i, static_cast<int>(port.id()));
            std::exit(2);
        }
    }
    return port;
}

}  // namespace bench

#endif  // QUORVEL_BENCH_CPP_SENSOR_PORT_H

/* SPDX-License-Identifier: MIT */
/*
 * The hooks called from C: a call from a C unit binds to the C symbol, so it
 * reaches a C++ definition only if that definition has C linkage.
 */
#include "call_hooks.h"

#include "quorvel.h"

void call_every_hook(void) {
    quorvel_on_recv_sensor(0, "s", 1);
    quorvel_on_recv_status(1, "t", 1);
    quorvel_on_recv_control(2, "c", 1);
}

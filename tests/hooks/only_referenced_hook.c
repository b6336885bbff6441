/* SPDX-License-Identifier: MIT */
/*
 * Linked with a router built with QUORVEL_NO_DEFAULT_HOOKS: the program
 * defines the one hook it calls and none of the others, and still links.
 */
#include <stdio.h>

#include "quorvel.h"

static int sensor_hook_calls;

void quorvel_on_recv_sensor(uint32_t port, const void *data, size_t len) {
    (void)port;
    (void)data;
    (void)len;
    ++sensor_hook_calls;
}

int main(void) {
    quorvel_on_recv_sensor(0, NULL, 0);
    printf("sensor hook called %d time(s)\n", sensor_hook_calls);
    return sensor_hook_calls == 1 ? 0 : 1;
}

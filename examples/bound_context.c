/* SPDX-License-Identifier: MIT */
/*
 * quorvel bound-handler example in C: one handler function, two contexts.
 *
 * quorvel_bind() turns a function that takes a context pointer, and the
 * pointer, into a plain handler. Here two meters of one kind count the
 * frames of one port, each in its own struct, through the same function;
 * then one is unbound, which takes it off the port first.
 *
 * Exit status 0 when every router call answered as expected.
 */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "quorvel.h"
#include "quorvel_bind.h"

struct meter {
    const char *name;
    unsigned frames;
    size_t bytes;
};

static int failures;

static void expect(int32_t result, int32_t expected, const char *what) {
    if (result != expected) {
        printf("unexpected: %s returned %" PRId32 ", expected %" PRId32 "\n", what, result, expected);
        ++failures;
    }
}

/* The bound function: the context is the meter this handler was bound to. */
static void count_frame(void *context, uint32_t port, const void *data, size_t len) {
    struct meter *self = context;
    (void)data;
    ++self->frames;
    self->bytes += len;
    printf("  %s: port %" PRIu32 ", %u frames, %u bytes\n", self->name, port, self->frames, (unsigned)self->bytes);
}

int main(void) {
    struct meter inbound = {"inbound", 0, 0};
    struct meter audit = {"audit", 0, 0};
    quorvel_handler_fn inbound_handler = NULL;
    quorvel_handler_fn audit_handler = NULL;
    int32_t port;

    printf("quorvel %d.%d.%d bound-context example\n", QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR,
           QUORVEL_VERSION_PATCH);
    quorvel_init();
    port = quorvel_port_create();
    quorvel_port_set_type(port, QUORVEL_CHANNEL_STATUS);

    expect(quorvel_bind(count_frame, &inbound, &inbound_handler), QUORVEL_BIND_OK, "bind inbound");
    expect(quorvel_bind(count_frame, &audit, &audit_handler), QUORVEL_BIND_OK, "bind audit");
    printf("one function, two handlers: %s\n", inbound_handler != audit_handler ? "distinct" : "the same");
    expect(quorvel_port_add_handler(port, inbound_handler), QUORVEL_ADD_OK, "add inbound");
    expect(quorvel_port_add_handler(port, audit_handler), QUORVEL_ADD_OK, "add audit");

    printf("send_status on port %" PRId32 "\n", port);
    expect(quorvel_send_status((uint32_t)port, "ready", 5), QUORVEL_SEND_OK, "send ready");
    printf("unbind audit\n");
    expect(quorvel_unbind(audit_handler), QUORVEL_BIND_OK, "unbind audit");
    printf("port %" PRId32 " has %" PRId32 " handler, %" PRId32 " binding in use\n", port,
           quorvel_port_handler_count(port), quorvel_binding_count());
    printf("send_status on port %" PRId32 "\n", port);
    expect(quorvel_send_status((uint32_t)port, "busy", 4), QUORVEL_SEND_OK, "send busy");
    expect(quorvel_unbind(audit_handler), QUORVEL_BIND_NOT_BOUND, "unbind audit again");
    expect(quorvel_unbind(inbound_handler), QUORVEL_BIND_OK, "unbind inbound");
    quorvel_reset();
    printf("done\n");
    return failures == 0 ? 0 : 1;
}

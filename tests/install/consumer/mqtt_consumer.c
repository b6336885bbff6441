/* SPDX-License-Identifier: MIT */
/*
 * Uses the installed bridge without a broker: its defaults, a refused
 * configuration, and its default delivery into the router (the path every
 * inbound frame takes). It includes the bridge's header alone: the header
 * brings the router's, whose names it uses.
 */
#include <stdio.h>

#include "quorvel_mqtt.h"

static int delivered;

static void count_frame(uint32_t port, const void *data, size_t len) {
    (void)port;
    (void)data;
    delivered += (int)len;
}

int main(void) {
    quorvel_mqtt_config config;
    quorvel_mqtt_config_init(&config);
    printf("defaults: port %d, qos %d, max payload %u\n", (int)config.port, (int)config.qos,
           (unsigned)config.max_payload);

    quorvel_mqtt *bridge = (quorvel_mqtt *)&config;
    const int32_t created = quorvel_mqtt_create(&config, &bridge); /* no host, prefix or node */
    printf("create without a host: %d, bridge %s\n", (int)created, bridge == NULL ? "null" : "set");

    quorvel_init();
    const int32_t port = quorvel_port_create();
    quorvel_port_set_type(port, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_add_handler(port, count_frame);
    const int32_t sent = quorvel_mqtt_deliver_send(NULL, QUORVEL_CHANNEL_SENSOR, (uint32_t)port, "abc", 3);
    const int32_t refused = quorvel_mqtt_deliver_send(NULL, QUORVEL_CHANNEL_STATUS, (uint32_t)port, "abc", 3);
    printf("delivered: %d (%d bytes), on the wrong channel: %d\n", (int)sent, delivered, (int)refused);
    const int as_documented =
        created == QUORVEL_MQTT_BAD_ARGUMENT && sent == QUORVEL_SEND_OK && refused == QUORVEL_SEND_WRONG_CHANNEL;
    return as_documented ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/* A port layer of the post queue's own kind (quorvel_post_port.h), as a
 * firmware would give it through QUORVEL_POST_PORT_HEADER: no
 * compare-and-swap, so every reservation runs in a masked section, here a
 * counter of nested sections instead of an interrupt mask. The unit tests
 * run against it on the host, single-threaded: the masked path of the
 * Cortex-M0 and AVR, and the override itself. */
#ifndef QUORVEL_TEST_COUNTING_PORT_H
#define QUORVEL_TEST_COUNTING_PORT_H

#include <stdint.h>

#define QUORVEL_POST_HAS_CAS 0
#define QUORVEL_POST_SINGLE_CORE 1

typedef uint32_t quorvel_post_mask_state;

/* Sections entered and sections open now, for the tests to read. */
#ifdef __cplusplus
extern "C" {
#endif
extern uint32_t quorvel_test_masked_sections;
extern uint32_t quorvel_test_masked_depth;
#ifdef __cplusplus
}
#endif

static inline quorvel_post_mask_state quorvel_post_mask(void) {
    ++quorvel_test_masked_sections;
    return quorvel_test_masked_depth++;
}

static inline void quorvel_post_unmask(quorvel_post_mask_state state) {
    quorvel_test_masked_depth = state;
}

static inline uint8_t quorvel_post_load_u8(const uint8_t *at) {
    return *(const volatile uint8_t *)at;
}

static inline void quorvel_post_store_u8(uint8_t *at, uint8_t value) {
    *(volatile uint8_t *)at = value;
}

static inline uint32_t quorvel_post_load_u32(const uint32_t *at) {
    return *(const volatile uint32_t *)at;
}

static inline void quorvel_post_store_u32(uint32_t *at, uint32_t value) {
    *(volatile uint32_t *)at = value;
}

#endif /* QUORVEL_TEST_COUNTING_PORT_H */

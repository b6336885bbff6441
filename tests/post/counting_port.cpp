// SPDX-License-Identifier: MIT
// The counters of counting_port.h.
#include <cstdint>

extern "C" {
extern uint32_t quorvel_test_masked_sections;
extern uint32_t quorvel_test_masked_depth;
uint32_t quorvel_test_masked_sections = 0;
uint32_t quorvel_test_masked_depth = 0;
}

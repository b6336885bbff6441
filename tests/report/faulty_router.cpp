// SPDX-License-Identifier: MIT
// The real router with one deliberate fault, chosen at build time, so that
// the self-test program can be shown to report failures correctly:
//   QUORVEL_FAULT_CREATE_FAILS    port creation always fails
//   QUORVEL_FAULT_NULL_TEXTS      the catalogue answers null for the name of
//                                 channel 1 and the description of channel 0
//   QUORVEL_FAULT_COUNT_OFF       the handler count query answers one too many
// The faulted operation is renamed on its way in and redefined below.
#if defined(QUORVEL_FAULT_CREATE_FAILS)
#define quorvel_port_create quorvel_port_create_unfaulted
#elif defined(QUORVEL_FAULT_NULL_TEXTS)
#define quorvel_channel_name quorvel_channel_name_unfaulted
#define quorvel_channel_desc quorvel_channel_desc_unfaulted
#elif defined(QUORVEL_FAULT_COUNT_OFF)
#define quorvel_port_handler_count quorvel_port_handler_count_unfaulted
#else
#error "define one QUORVEL_FAULT_* to choose the fault"
#endif

#include "quorvel.cpp"  // NOLINT(bugprone-suspicious-include): the real router, faulted

#if defined(QUORVEL_FAULT_CREATE_FAILS)
#undef quorvel_port_create
extern "C" int32_t quorvel_port_create(void) {
    return QUORVEL_INVALID;
}
#elif defined(QUORVEL_FAULT_NULL_TEXTS)
#undef quorvel_channel_name
#undef quorvel_channel_desc
extern "C" const char *quorvel_channel_name(int32_t channel) {
    return channel == 1 ? nullptr : quorvel_channel_name_unfaulted(channel);
}
extern "C" const char *quorvel_channel_desc(int32_t channel) {
    return channel == 0 ? nullptr : quorvel_channel_desc_unfaulted(channel);
}
#elif defined(QUORVEL_FAULT_COUNT_OFF)
#undef quorvel_port_handler_count
extern "C" int32_t quorvel_port_handler_count(int32_t port) {
    return quorvel_port_handler_count_unfaulted(port) + 1;
}
#endif

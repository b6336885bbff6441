/* SPDX-License-Identifier: MIT */
#ifndef QUORVEL_TESTS_HOOKS_CALL_HOOKS_H
#define QUORVEL_TESTS_HOOKS_CALL_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Calls each of the three receive hooks once, from a C translation unit. */
void call_every_hook(void);

#ifdef __cplusplus
}
#endif

#endif

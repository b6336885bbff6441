/* SPDX-License-Identifier: MIT */
/* Forced into each unit of a router built only to measure what the
 * post-ready hook costs a post: the post's call of the hook becomes a call
 * of an empty inline function, which the compiler removes. Built with
 * QUORVEL_NO_DEFAULT_HOOKS, so that the unit defines no hook of that name;
 * the program defines quorvel_on_dispatch_failed
 * (without_post_ready_hook.cpp). Never part of a product. */
#ifndef QUORVEL_BENCH_WITHOUT_POST_READY_HOOK_H
#define QUORVEL_BENCH_WITHOUT_POST_READY_HOOK_H

#define quorvel_on_post_ready quorvel_on_post_ready_left_out
#ifdef __cplusplus
extern "C" {
#endif
static inline void quorvel_on_post_ready_left_out(void) {}
#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_BENCH_WITHOUT_POST_READY_HOOK_H */

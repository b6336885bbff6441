/* SPDX-License-Identifier: MIT */
/* The result names, and the catalogue's send and post of a channel, from C:
 * every value each operation returns has its constant's name, every other
 * value none. Exits 0 when all hold; prints each one that does not. */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "quorvel.h"
#include "quorvel_bind.h"
#include "quorvel_post.h"
#include "quorvel_result_names.h"

/* Checks that each operation's name function turns that operation's result codes into the names of
   their constants and answers NULL for other codes, then that the channel lookups answer the right
   send and post functions. A table of expectations goes row by row through one comparing function,
   which a second sweep reuses with rows built on the spot. The channel checks compare function
   pointers directly. Every mismatch is printed and added to one shared counter, so a run carries
   on after a failure, and the counter decides the exit status at the end. */
typedef const char *(*name_fn)(int32_t code);

/* One expectation: name_of(code) must answer name. The operation text only labels the printed line
   and plays no part in the comparison. */
struct named_code {
    const char *operation;
    name_fn name_of;
    int32_t code;
    const char *name; /* NULL: no name */
};

/* Each operation's results, then values around and between them that it
 * never returns (a neighbour's code included). */
static const struct named_code cases[] = {
    {"send", quorvel_send_result_name, 0, "QUORVEL_SEND_OK"},
    {"send", quorvel_send_result_name, -1, "QUORVEL_SEND_UNINITIALISED"},
    {"send", quorvel_send_result_name, -2, "QUORVEL_SEND_BAD_PORT"},
    {"send", quorvel_send_result_name, -3, "QUORVEL_SEND_WRONG_CHANNEL"},
    {"send", quorvel_send_result_name, -4, "QUORVEL_SEND_NO_HANDLER"},
    {"send", quorvel_send_result_name, -5, NULL},
    {"send", quorvel_send_result_name, 1, NULL},
    {"add", quorvel_add_result_name, 0, "QUORVEL_ADD_OK"},
    {"add", quorvel_add_result_name, -1, "QUORVEL_ADD_BAD_PORT"},
    {"add", quorvel_add_result_name, -2, "QUORVEL_ADD_FULL"},
    {"add", quorvel_add_result_name, -3, "QUORVEL_ADD_DUPLICATE"},
    {"add", quorvel_add_result_name, -4, "QUORVEL_ADD_NULL_HANDLER"},
    {"add", quorvel_add_result_name, -5, NULL},
    {"add", quorvel_add_result_name, 1, NULL},
    {"remove", quorvel_remove_result_name, 0, "QUORVEL_REMOVE_OK"},
    {"remove", quorvel_remove_result_name, -1, "QUORVEL_REMOVE_BAD_PORT"},
    {"remove", quorvel_remove_result_name, -2, "QUORVEL_REMOVE_NOT_FOUND"},
    {"remove", quorvel_remove_result_name, -3, NULL},
    {"remove", quorvel_remove_result_name, 1, NULL},
    {"post", quorvel_post_result_name, 0, "QUORVEL_POST_OK"},
    {"post", quorvel_post_result_name, -1, "QUORVEL_POST_FULL"},
    {"post", quorvel_post_result_name, -2, "QUORVEL_POST_TOO_LONG"},
    {"post", quorvel_post_result_name, -3, "QUORVEL_POST_NULL_DATA"},
    {"post", quorvel_post_result_name, -4, NULL},
    {"post", quorvel_post_result_name, 1, NULL},
    {"bind", quorvel_bind_result_name, 0, "QUORVEL_BIND_OK"},
    {"bind", quorvel_bind_result_name, -1, "QUORVEL_BIND_FULL"},
    {"bind", quorvel_bind_result_name, -2, "QUORVEL_BIND_NULL_FUNCTION"},
    {"bind", quorvel_bind_result_name, -3, "QUORVEL_BIND_NOT_BOUND"},
    {"bind", quorvel_bind_result_name, -4, NULL},
    {"bind", quorvel_bind_result_name, 1, NULL},
};

static int failures;

static void expect_name(const struct named_code *c) {
    const char *got = c->name_of(c->code);
    /* Both null tests come before strcmp, which must not be given a null pointer. For send code -5
       the row holds NULL, so a NULL answer passes through the first half, while any text fails
       both halves. */
    const int same = (got == NULL && c->name == NULL) || (got != NULL && c->name != NULL && strcmp(got, c->name) == 0);
    if (!same) {
        printf("%s result %ld: expected %s, got %s\n", c->operation, (long)c->code, c->name ? c->name : "NULL",
               got ? got : "NULL");
        ++failures;
    }
}

int main(void) {
    static const name_fn every_name[] = {quorvel_send_result_name, quorvel_add_result_name, quorvel_remove_result_name,
                                         quorvel_post_result_name, quorvel_bind_result_name};
    /* One list serves all five functions because each value lies outside 0 to -4, the widest range
       of results in the table. */
    static const int32_t never_a_result[] = {INT32_MIN, INT32_MIN + 1, -100, 2, 64, INT32_MAX};
    /* The position in both arrays is the channel id, so channel 1 must answer the status
       functions. */
    static const quorvel_send_fn sends[] = {quorvel_send_sensor, quorvel_send_status, quorvel_send_control};
    static const quorvel_post_fn posts[] = {quorvel_post_sensor, quorvel_post_status, quorvel_post_control};
    /* The ids just beyond either end of the valid range, then distant ones up to the limits of the
       type. */
    static const int32_t no_channel[] = {INT32_MIN, -2, QUORVEL_CHANNEL_NONE, QUORVEL_CHANNEL_COUNT, 64, INT32_MAX};
    size_t i;
    size_t j;

    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        expect_name(&cases[i]);
    }
    for (i = 0; i < sizeof every_name / sizeof every_name[0]; ++i) {
        for (j = 0; j < sizeof never_a_result / sizeof never_a_result[0]; ++j) {
            const struct named_code c = {"any", every_name[i], never_a_result[j], NULL};
            expect_name(&c);
        }
    }

    for (i = 0; i < QUORVEL_CHANNEL_COUNT; ++i) {
        if (quorvel_channel_send((int32_t)i) != sends[i] || quorvel_channel_post((int32_t)i) != posts[i]) {
            printf("channel %u: not the send and post of its name\n", (unsigned)i);
            ++failures;
        }
    }
    for (i = 0; i < sizeof no_channel / sizeof no_channel[0]; ++i) {
        if (quorvel_channel_send(no_channel[i]) != NULL || quorvel_channel_post(no_channel[i]) != NULL) {
            printf("channel id %ld: a send or post where there is no channel\n", (long)no_channel[i]);
            ++failures;
        }
    }
    /* The count is not returned itself: many systems keep only the low eight bits of an exit
       status, so 256 failures would read as success. */
    return failures == 0 ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/*
 * The C program of the route matrix: every C unit of the router in one
 * program, as a user's program combines them, built through each route to
 * the router (tests/routes/CMakeLists.txt) and run there; its whole output
 * is compared with routes_expected.txt.
 *
 * Four producers post numbered readings to a sensor port: four threads on a
 * host, the SysTick interrupt on a Cortex-M board. The main loop sleeps
 * until a post wakes it and dispatches; a bound handler keeps each
 * producer's count and checks its order. Every answer is printed by its
 * name. Exit status 0 when every call answered as expected.
 */
#if !defined(__ARM_ARCH_PROFILE) || __ARM_ARCH_PROFILE != 'M'
#define ROUTES_THREADS 1
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,readability-identifier-naming): POSIX's */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <semaphore.h>
#endif
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quorvel.h"
#include "quorvel_bind.h"
#include "quorvel_post.h"
#include "quorvel_result_names.h"

enum { producers = 4, readings_each = 1000 };

struct reading {
    uint32_t producer;
    uint32_t sequence;
};

/* What the bound handler saw, per producer. */
struct tally {
    uint32_t next[producers];
    uint32_t received;
    uint32_t out_of_order;
};

static struct tally tally;
static uint32_t sensor_port;
static int failures;

/* Prints what a call answered, by its name (NULL: no name), and counts an
 * answer other than the expected one. */
static void expect(const char *what, const char *name, const char *expected) {
    printf("%s: %s\n", what, name != NULL ? name : "no name");
    if (name == NULL ? expected != NULL : expected == NULL || strcmp(name, expected) != 0) {
        printf("unexpected: %s, expected %s\n", what, expected != NULL ? expected : "no name");
        ++failures;
    }
}

static void count_reading(uint32_t port, const void *data, size_t len, void *context);

#if defined(ROUTES_THREADS)
/* A post wakes the dispatcher (ready); the dispatcher gives a place back
 * (room) for each reading it took, so that a post never finds the queue
 * full: eight 8-byte frames fit any queue of 256 bytes or more. */
static sem_t ready;
static sem_t room;
static uint32_t refused; /* posts refused all the same: counted, never waited for */

static void *produce(void *argument) {
    const uint32_t producer = *(const uint32_t *)argument;
    for (uint32_t sequence = 0; sequence < readings_each; ++sequence) {
        const struct reading r = {producer, sequence};
        sem_wait(&room);
        if (quorvel_post_sensor(sensor_port, &r, sizeof r) != QUORVEL_POST_OK) {
            __atomic_fetch_add(&refused, 1, __ATOMIC_RELAXED);
        }
        sem_post(&ready);
    }
    return NULL;
}

static void run_producers(void) {
    pthread_t threads[producers];
    static uint32_t ids[producers];
    sem_init(&ready, 0, 0);
    sem_init(&room, 0, 8);
    for (uint32_t p = 0; p < producers; ++p) {
        ids[p] = p;
        pthread_create(&threads[p], NULL, produce, &ids[p]);
    }
    while (tally.received + __atomic_load_n(&refused, __ATOMIC_RELAXED) < producers * readings_each) {
        sem_wait(&ready);
        (void)quorvel_dispatch(UINT32_MAX);
    }
    for (uint32_t p = 0; p < producers; ++p) {
        pthread_join(threads[p], NULL);
    }
}

static void reading_taken(void) {
    sem_post(&room);
}
#else
/* SysTick (its CMSIS name) posts one reading of each producer per tick;
 * one refused as full is posted again on the next tick. The main loop
 * sleeps (wfi) with interrupts masked around its test of the flag, so that
 * a post between the test and the sleep still wakes it. */
#define SYST_CSR (*(volatile uint32_t *)0xE000E010U)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014U)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018U)

static uint32_t next_sequence[producers];
static volatile uint32_t posted_flag;

/* NOLINTBEGIN(readability-identifier-naming): CMSIS's name */
void SysTick_Handler(void);
void SysTick_Handler(void) {
    uint32_t done = 0;
    for (uint32_t p = 0; p < producers; ++p) {
        if (next_sequence[p] == readings_each) {
            ++done;
            continue;
        }
        const struct reading r = {p, next_sequence[p]};
        if (quorvel_post_sensor(sensor_port, &r, sizeof r) == QUORVEL_POST_OK) {
            ++next_sequence[p];
            posted_flag = 1;
        }
    }
    if (done == producers) {
        SYST_CSR = 0;
    }
}
/* NOLINTEND(readability-identifier-naming) */

static void run_producers(void) {
    SYST_RVR = 2000;
    SYST_CVR = 0;
    SYST_CSR = 0x7; /* enable, interrupt, processor clock */
    while (tally.received < producers * readings_each) {
        __asm volatile("cpsid i" : : : "memory");
        if (posted_flag == 0) {
            __asm volatile("wfi");
        }
        posted_flag = 0;
        __asm volatile("cpsie i" : : : "memory");
        (void)quorvel_dispatch(UINT32_MAX);
    }
}

static void reading_taken(void) {}
#endif

static void count_reading(uint32_t port, const void *data, size_t len, void *context) {
    struct tally *t = (struct tally *)context;
    struct reading r;
    (void)port;
    if (len != sizeof r) {
        ++failures;
        return;
    }
    memcpy(&r, data, sizeof r);
    if (r.producer >= producers || r.sequence != t->next[r.producer]) {
        ++t->out_of_order;
    } else {
        ++t->next[r.producer];
    }
    ++t->received;
    reading_taken();
}

/* A plain handler on the status port, reached through the channel's send. */
static void print_status(void *context, uint32_t port, const void *data, size_t len) {
    printf("  %s: port %lu says \"", (const char *)context, (unsigned long)port);
    (void)fwrite(data, 1, len, stdout);
    printf("\"\n");
}

int main(void) {
    printf("quorvel %d.%d.%d: core, post queue, bound handlers, result names\n", QUORVEL_VERSION_MAJOR,
           QUORVEL_VERSION_MINOR, QUORVEL_VERSION_PATCH);
    quorvel_init();
    const int32_t sensor = quorvel_port_create();
    const int32_t status = quorvel_port_create();
    quorvel_port_set_type(sensor, QUORVEL_CHANNEL_SENSOR);
    quorvel_port_set_type(status, QUORVEL_CHANNEL_STATUS);
    sensor_port = (uint32_t)sensor;

    quorvel_handler_fn counter = NULL;
    quorvel_handler_fn reporter = NULL;
    expect("bind the counter", quorvel_bind_result_name(quorvel_bind_last(count_reading, &tally, &counter)),
           "QUORVEL_BIND_OK");
    expect("bind the reporter", quorvel_bind_result_name(quorvel_bind(print_status, "reporter", &reporter)),
           "QUORVEL_BIND_OK");
    expect("add the counter", quorvel_add_result_name(quorvel_port_add_handler(sensor, counter)), "QUORVEL_ADD_OK");
    expect("add the reporter", quorvel_add_result_name(quorvel_port_add_handler(status, reporter)), "QUORVEL_ADD_OK");
    expect("add the counter again", quorvel_add_result_name(quorvel_port_add_handler(sensor, counter)),
           "QUORVEL_ADD_DUPLICATE");

    printf("%d producers post %d readings each\n", producers, readings_each);
    run_producers();
    uint32_t in_order = tally.out_of_order == 0;
    for (uint32_t p = 0; p < producers; ++p) {
        in_order = in_order && tally.next[p] == readings_each;
    }
    quorvel_post_counters counters;
    quorvel_post_read_counters(&counters);
    printf("received %lu readings, each producer's in order: %s\n", (unsigned long)tally.received,
           in_order ? "yes" : "no");
    printf("posted %lu, dispatched %lu\n", (unsigned long)counters.posted, (unsigned long)counters.dispatched);
    failures += !in_order || counters.posted != counters.dispatched;

    static const char too_long[QUORVEL_POST_MAX_FRAME + 1] = {0};
    expect("post a frame too long",
           quorvel_post_result_name(quorvel_post_sensor(sensor_port, too_long, sizeof too_long)),
           "QUORVEL_POST_TOO_LONG");
    expect("send status on the sensor port", quorvel_send_result_name(quorvel_send_status(sensor_port, "x", 1)),
           "QUORVEL_SEND_WRONG_CHANNEL");
    const quorvel_send_fn send_status = quorvel_channel_send(QUORVEL_CHANNEL_STATUS);
    expect("send status on the status port", quorvel_send_result_name(send_status((uint32_t)status, "done", 4)),
           "QUORVEL_SEND_OK");
    expect("unbind the counter", quorvel_bind_result_name(quorvel_unbind(counter)), "QUORVEL_BIND_OK");
    expect("remove the unbound counter", quorvel_remove_result_name(quorvel_port_remove_handler(sensor, counter)),
           "QUORVEL_REMOVE_NOT_FOUND");
    expect("unbind it again", quorvel_bind_result_name(quorvel_unbind(counter)), "QUORVEL_BIND_NOT_BOUND");
    expect("a code no send returns", quorvel_send_result_name(1), NULL);

    quorvel_reset();
    printf("%s\n", failures == 0 ? "done" : "FAILED");
    return failures == 0 ? 0 : 1;
}

// SPDX-License-Identifier: MIT
// picolibc's stdout and stderr on the host's standard output and standard
// error, through the semihosting files ":tt" (opened for writing: the
// host's standard output; for appending: its standard error), one line at
// a time; and _exit(), which picolibc's exit() ends in.
//
// picolibc's own semihosting back end writes both streams a character at a
// time to QEMU's console, which is the host's standard error: a report
// compared on standard output would come out empty.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "board.h"

enum { sys_open = 0x01, sys_write = 0x05 };
enum { open_write = 4, open_append = 8 };
enum { console_buffer_size = 128 };

struct console {
    uint32_t open_mode;
    int32_t handle;  // 0 until opened; -1 when it could not be
    size_t used;
    char buffer[console_buffer_size];
};

static struct console console_out = {open_write, 0, 0, {0}};
static struct console console_err = {open_append, 0, 0, {0}};

static int console_flush(struct console *console) {
    if (console->used == 0) {
        return 0;
    }
    if (console->handle == 0) {
        static char terminal[] = ":tt";
        uint32_t block[3] = {(uint32_t)(uintptr_t)terminal, console->open_mode, sizeof terminal - 1};
        console->handle = board_semihosting_call(sys_open, block);
    }
    const size_t used = console->used;
    console->used = 0;
    if (console->handle == -1) {
        return EOF;
    }
    // The result is the count of bytes not written.
    uint32_t block[3] = {(uint32_t)console->handle, (uint32_t)(uintptr_t)console->buffer, (uint32_t)used};
    return board_semihosting_call(sys_write, block) == 0 ? 0 : EOF;
}

static int console_put(struct console *console, char character) {
    console->buffer[console->used++] = character;
    if (character == '\n' || console->used == console_buffer_size) {
        return console_flush(console) == 0 ? (unsigned char)character : EOF;
    }
    return (unsigned char)character;
}

static int put_out(char character, FILE *file) {
    (void)file;
    return console_put(&console_out, character);
}

static int put_err(char character, FILE *file) {
    (void)file;
    return console_put(&console_err, character);
}

static int flush_out(FILE *file) {
    (void)file;
    return console_flush(&console_out);
}

static int flush_err(FILE *file) {
    (void)file;
    return console_flush(&console_err);
}

// picolibc's streams are FILE objects that the program defines; none is
// ever copied.
// NOLINTBEGIN(cert-fio38-c)
static FILE file_out = FDEV_SETUP_STREAM(put_out, NULL, flush_out, _FDEV_SETUP_WRITE);
static FILE file_err = FDEV_SETUP_STREAM(put_err, NULL, flush_err, _FDEV_SETUP_WRITE);
// NOLINTEND(cert-fio38-c)

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): names fixed by picolibc
FILE *const stdout = &file_out;
FILE *const stderr = &file_err;
FILE *const stdin = NULL;

void _exit(int status) {
    (void)console_flush(&console_out);
    (void)console_flush(&console_err);
    board_exit(status);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

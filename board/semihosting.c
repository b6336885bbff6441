// SPDX-License-Identifier: MIT
// What the target programs' startup shares on every architecture: the
// command line and the exit through semihosting (QEMU's own exit status
// becomes the program's), abort(), and the text helpers of the fault
// handlers.
#include <stddef.h>
#include <stdlib.h>

#include "board.h"

enum { application_exit = 0x20026, run_time_error = 0x20023 };

void board_exit(int32_t status) {
    uint32_t block[2] = {application_exit, (uint32_t)status};
    board_semihosting_call(board_sys_exit_extended, block);
    // Without the extended call, only success and failure can be told apart;
    // the plain call takes its reason code in place of a pointer.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    board_semihosting_call(board_sys_exit, (void *)(uintptr_t)(status == 0 ? application_exit : run_time_error));
    for (;;) {
    }
}

// Room for the command line, and for the argv built from it.
enum { command_line_size = 256, max_arguments = 16 };
static char command_line[command_line_size];
static char *arguments[max_arguments + 1];

int board_read_arguments(char ***argv) {
    struct {
        char *buffer;
        uint32_t size;
    } block = {command_line, command_line_size};
    *argv = arguments;
    if (board_semihosting_call(board_sys_get_cmdline, &block) != 0) {
        return 0;
    }
    int count = 0;
    char *cursor = command_line;
    while (*cursor != '\0' && count < max_arguments) {
        while (*cursor == ' ') {
            *cursor++ = '\0';
        }
        if (*cursor == '\0') {
            break;
        }
        arguments[count++] = cursor;
        while (*cursor != '\0' && *cursor != ' ') {
            ++cursor;
        }
    }
    arguments[count] = NULL;
    return count;
}

// In place of the C library's, which exits 1 without a word, as a failed
// check would: std::terminate (an allocation that failed, say) and
// assert() end here.
void abort(void) {
    board_semihosting_call(
        board_sys_write0,
        "ABORT: abort() called (std::terminate, a failed assert or no memory left): program stopped\n");
    board_exit(board_abort_status);
}

void board_append_text(char **cursor, const char *text) {
    while (*text != '\0') {
        *(*cursor)++ = *text++;
    }
}

void board_append_hex(char **cursor, uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    board_append_text(cursor, "0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
        *(*cursor)++ = digits[(value >> (uint32_t)shift) & 0xfU];
    }
}

void board_append_decimal(char **cursor, uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10U);
        value /= 10U;
    } while (value != 0);
    while (count > 0) {
        *(*cursor)++ = digits[--count];
    }
}

// SPDX-License-Identifier: MIT
// A target program that goes wrong on purpose, so that the tests can show
// that a fault or a hang on the board ends as a failed test:
//   fault_probe bad_read                a load from an address with no memory
//   fault_probe undefined_instruction   an instruction the core rejects
//   fault_probe hang                    a loop that never ends
//   fault_probe                         a report that faults half-way
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// No memory or device there on any of the boards.
#define QUORVEL_UNMAPPED_ADDRESS 0x90000000U

static uint32_t read_unmapped(void) {
    return *(const volatile uint32_t *)QUORVEL_UNMAPPED_ADDRESS;
}

int main(int argc, char **argv) {
    const char *probe = argc > 1 ? argv[1] : "";
    if (strcmp(probe, "bad_read") == 0) {
        printf("read 0x%08lx\n", (unsigned long)read_unmapped());
    } else if (strcmp(probe, "undefined_instruction") == 0) {
#if defined(__riscv)
        __asm volatile("unimp");
#else
        __asm volatile("udf #0");
#endif
        printf("undefined instruction executed\n");
    } else if (strcmp(probe, "hang") == 0) {
        for (volatile int forever = 1; forever != 0;) {
        }
    } else {
        printf("first half of the report\n");
        (void)fflush(stdout);
        printf("read 0x%08lx\n", (unsigned long)read_unmapped());
        printf("second half of the report\n");
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// A target program that goes wrong on purpose, so that the tests can show
// that a fault or a hang on the board ends as a failed test:
//   fault_probe bad_read                a load from an address with no memory
//   fault_probe undefined_instruction   an instruction the core rejects
//   fault_probe hang                    a loop that never ends
//   fault_probe timer_without_handler   a SysTick interrupt (on RISC-V the
//                                       machine timer's) that the program
//                                       has no handler for
//   fault_probe irq_without_handler     an external interrupt (IRQ 3) that
//                                       the program has no handler for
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
    } else if (strcmp(probe, "timer_without_handler") == 0) {
#if defined(__riscv)
        // The CLINT of QEMU's virt board: the timer compare at 0 fires at
        // once when the machine timer interrupt (mie.MTIE) and interrupts
        // (mstatus.MIE) are on.
        *(volatile uint32_t *)0x02004004U = 0;  // NOLINT(performance-no-int-to-ptr)
        *(volatile uint32_t *)0x02004000U = 0;  // NOLINT(performance-no-int-to-ptr)
        __asm volatile(".option push\n.option arch, +zicsr\ncsrs mie, %0\ncsrs mstatus, %1\n.option pop"
                       :
                       : "r"(1U << 7), "r"(1U << 3));
#else
        *(volatile uint32_t *)0xE000E014U = 1000;  // NOLINT(performance-no-int-to-ptr): SysTick's reload
        *(volatile uint32_t *)0xE000E018U = 0;     // NOLINT(performance-no-int-to-ptr): its count
        *(volatile uint32_t *)0xE000E010U = 0x7;   // NOLINT(performance-no-int-to-ptr): on, interrupt, core clock
#endif
        for (volatile uint32_t wait = 0; wait < 100000000U; ++wait) {
        }
        printf("no interrupt came\n");
    } else if (strcmp(probe, "irq_without_handler") == 0) {
#if !defined(__riscv)
        *(volatile uint32_t *)0xE000E100U = 1U << 3;  // NOLINT(performance-no-int-to-ptr): NVIC enable
        *(volatile uint32_t *)0xE000E200U = 1U << 3;  // NOLINT(performance-no-int-to-ptr): NVIC pending
        __asm volatile("dsb\n\tisb" : : : "memory");
#endif
        printf("no interrupt came\n");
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

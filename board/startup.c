// SPDX-License-Identifier: MIT
// Startup for quorvel's target programs on emulated Cortex-M boards: the
// vector table, with CMSIS's names for the core's exceptions (weak: a
// program defines the handlers it wants), the reset handler (RAM set up,
// semihosting opened, C++ constructors run, main() called with the
// semihosting command line) and one handler for every fault and every
// exception without a handler of the program's, which prints a single line
// naming it and exits 2.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "board.h"

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): names fixed by newlib and its linker scripts
// From the linker script.
extern uint32_t __data_load[];
extern uint32_t __data_start[];
extern uint32_t __data_end[];
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
extern uint32_t __stack_top[];
extern uint32_t __stack_limit[];

// newlib's sbrk (rdimon) grows the heap up to this address.
extern void *__heap_limit;

// From newlib: rdimon's semihosting file handles, and the constructors.
extern void initialise_monitor_handles(void);
extern void __libc_init_array(void);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

extern int main(int argc, char **argv);

void reset_handler(void);
void fault_handler(void);

// Words between two linker symbols (distinct objects to the compiler).
static size_t words_between(const uint32_t *start, const uint32_t *end) {
    return ((uintptr_t)end - (uintptr_t)start) / sizeof(uint32_t);
}

void reset_handler(void) {
#if defined(__ARM_FP)
    // Built with the FPU (-mfpu=..., hard or softfp float ABI): the core
    // leaves reset with it off, and the first floating-point instruction
    // would fault. Full access for coprocessors 10 and 11 (CPACR), then
    // the barriers after which the next instruction sees it.
    volatile uint32_t *const cpacr = (volatile uint32_t *)0xE000ED88U;  // NOLINT(performance-no-int-to-ptr)
    *cpacr |= 0xFU << 20;
    __asm volatile("dsb\n\tisb" : : : "memory");
#endif
    const size_t data_words = words_between(__data_start, __data_end);
    for (size_t i = 0; i < data_words; ++i) {
        __data_start[i] = __data_load[i];
    }
    const size_t bss_words = words_between(__bss_start__, __bss_end__);
    for (size_t i = 0; i < bss_words; ++i) {
        __bss_start__[i] = 0;
    }
    // The heap ends where the stack's reserve begins, so that running out
    // of memory fails an allocation instead of overwriting the stack.
    __heap_limit = __stack_limit;
    initialise_monitor_handles();
    __libc_init_array();
    char **arguments = NULL;
    const int count = board_read_arguments(&arguments);
    exit(main(count, arguments));
}

// Armv6-M has one fault (HardFault) and no fault status registers.
#if defined(__ARM_ARCH_7M__) || defined(__ARM_ARCH_7EM__) || defined(__ARM_ARCH_8M_MAIN__)
#define BOARD_HAS_FAULT_STATUS 1
#else
#define BOARD_HAS_FAULT_STATUS 0
#endif

// The core's exceptions by number, as CMSIS names their handlers (less
// "_Handler"); numbers 16 and up are the external interrupts, IRQ 0 on.
static const char *const exception_names[16] = {
    NULL, "Reset", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault", "SecureFault",
    NULL, NULL,    NULL,  "SVC",       "DebugMon",  NULL,       "PendSV",     "SysTick",
};

// Called by fault_handler with the stacked exception frame (r0-r3, r12,
// lr, pc, xpsr). A fault (HardFault to SecureFault) is named; any other
// exception came here because the program has no handler for it, and the
// line says which, by number and by the name of the handler to define.
// Writes straight to semihosting, since the fault may have hit inside the
// C library.
void board_report_fault(const uint32_t *frame, uint32_t exception_number);
void board_report_fault(const uint32_t *frame, uint32_t exception_number) {
    char line[160];
    char *cursor = line;
    board_append_text(&cursor, "FAULT: ");
    if (exception_number >= 3 && exception_number <= 7) {
        board_append_text(&cursor, exception_names[exception_number]);
    } else {
        board_append_text(&cursor, "no handler for exception ");
        board_append_decimal(&cursor, exception_number);
        if (exception_number >= 16) {
            board_append_text(&cursor, " (IRQ ");
            board_append_decimal(&cursor, exception_number - 16);
            board_append_text(&cursor, ")");
        } else if (exception_names[exception_number] != NULL) {
            board_append_text(&cursor, " (");
            board_append_text(&cursor, exception_names[exception_number]);
            board_append_text(&cursor, "_Handler)");
        }
    }
    board_append_text(&cursor, " at pc ");
    board_append_hex(&cursor, frame[6]);
    board_append_text(&cursor, ", lr ");
    board_append_hex(&cursor, frame[5]);
#if BOARD_HAS_FAULT_STATUS
    const volatile uint32_t *const cfsr = (const volatile uint32_t *)0xE000ED28U;
    const volatile uint32_t *const bfar = (const volatile uint32_t *)0xE000ED38U;
    board_append_text(&cursor, ", cfsr ");
    board_append_hex(&cursor, *cfsr);
    board_append_text(&cursor, ", bfar ");
    board_append_hex(&cursor, *bfar);
#endif
    board_append_text(&cursor, ": program stopped\n");
    *cursor = '\0';
    board_semihosting_call(board_sys_write0, line);
    board_exit(board_fault_status);
}

// The frame is on the main stack: target programs never switch to the
// process stack.
__attribute__((naked)) void fault_handler(void) {
    __asm volatile(
        "mrs r0, msp\n"
        "mrs r1, ipsr\n"
        "ldr r2, =board_report_fault\n"
        "bx r2\n"
        ".ltorg\n");
}

// The handlers a program may define (docs/targets.md, "Vectors"): the
// core's exceptions by their CMSIS names; the external interrupt that no
// device of the board raises, for software to trigger, as
// board_software_irq_handler. Without a definition of the program's, each
// is the fault handler. SysTick_Handler may also be defined as
// board_systick_handler, this board's earlier name: sections.ld provides
// SysTick_Handler as that when the program has no SysTick_Handler.
#define BOARD_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("fault_handler")))
BOARD_WEAK_HANDLER(NMI_Handler);
BOARD_WEAK_HANDLER(HardFault_Handler);
BOARD_WEAK_HANDLER(MemManage_Handler);
BOARD_WEAK_HANDLER(BusFault_Handler);
BOARD_WEAK_HANDLER(UsageFault_Handler);
BOARD_WEAK_HANDLER(SecureFault_Handler);
BOARD_WEAK_HANDLER(SVC_Handler);
BOARD_WEAK_HANDLER(DebugMon_Handler);
BOARD_WEAK_HANDLER(PendSV_Handler);
BOARD_WEAK_HANDLER(board_systick_handler);
BOARD_WEAK_HANDLER(board_software_irq_handler);
void SysTick_Handler(void);  // NOLINT(readability-identifier-naming): CMSIS's name

typedef void (*vector_entry)(void);

enum { board_external_irqs = 32 };

struct vector_table {
    uint32_t *initial_stack;
    vector_entry handlers[15];
    vector_entry external[board_external_irqs];
};

_Static_assert(BOARD_SOFTWARE_IRQ < board_external_irqs, "the software interrupt has an entry");

#define BOARD_IRQ(n) [n] = (n) == BOARD_SOFTWARE_IRQ ? board_software_irq_handler : fault_handler

__attribute__((section(".vectors"), used)) const struct vector_table board_vectors = {
    __stack_top,
    {
        reset_handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        SecureFault_Handler,  // Armv8-M
        NULL,
        NULL,
        NULL,
        SVC_Handler,
        DebugMon_Handler,
        NULL,
        PendSV_Handler,
        SysTick_Handler,
    },
    {
        BOARD_IRQ(0),  BOARD_IRQ(1),  BOARD_IRQ(2),  BOARD_IRQ(3),  BOARD_IRQ(4),  BOARD_IRQ(5),  BOARD_IRQ(6),
        BOARD_IRQ(7),  BOARD_IRQ(8),  BOARD_IRQ(9),  BOARD_IRQ(10), BOARD_IRQ(11), BOARD_IRQ(12), BOARD_IRQ(13),
        BOARD_IRQ(14), BOARD_IRQ(15), BOARD_IRQ(16), BOARD_IRQ(17), BOARD_IRQ(18), BOARD_IRQ(19), BOARD_IRQ(20),
        BOARD_IRQ(21), BOARD_IRQ(22), BOARD_IRQ(23), BOARD_IRQ(24), BOARD_IRQ(25), BOARD_IRQ(26), BOARD_IRQ(27),
        BOARD_IRQ(28), BOARD_IRQ(29), BOARD_IRQ(30), BOARD_IRQ(31),
    },
};

/* SPDX-License-Identifier: MIT */
/* Sections of quorvel's target programs; each board's script defines the
 * FLASH and RAM regions (and may set __stack_size) and includes this one.
 * The stack is at the top of RAM; the heap grows from the end of .bss up to
 * the stack's reserve (the startup code gives newlib's sbrk that limit). */
ENTRY(reset_handler)

/* The SysTick vector: a program's SysTick_Handler (CMSIS's name), or else
 * its board_systick_handler (this board's earlier name), or else the fault
 * handler (board/startup.c). */
PROVIDE(SysTick_Handler = board_systick_handler);

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        *(.text .text.*)
        KEEP(*(.init))
        KEEP(*(.fini))
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    /* C++ unwinding tables, which libstdc++ refers to by these names. */
    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    .preinit_array :
    {
        PROVIDE_HIDDEN(__preinit_array_start = .);
        KEEP(*(.preinit_array))
        PROVIDE_HIDDEN(__preinit_array_end = .);
    } > FLASH
    .init_array :
    {
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        PROVIDE_HIDDEN(__init_array_end = .);
    } > FLASH
    .fini_array :
    {
        PROVIDE_HIDDEN(__fini_array_start = .);
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        PROVIDE_HIDDEN(__fini_array_end = .);
    } > FLASH

    .data :
    {
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start__ = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end__ = .;
    } > RAM

    /* The heap starts here (newlib's sbrk). */
    . = ALIGN(8);
    end = .;
    __end__ = .;

    __stack_size = DEFINED(__stack_size) ? __stack_size : 64K;
    __stack_top = ORIGIN(RAM) + LENGTH(RAM);
    __stack_limit = __stack_top - __stack_size;
    ASSERT(__stack_limit >= end, "no room for the stack")
}

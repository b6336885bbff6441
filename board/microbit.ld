/* SPDX-License-Identifier: MIT */
/* microbit (nRF51822): 256 KiB of flash at 0 and 16 KiB of RAM at 0x20000000. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}
/* The stack's reserve; the rest of RAM past .bss is heap. */
__stack_size = 2K;
INCLUDE sections.ld

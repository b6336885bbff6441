/* SPDX-License-Identifier: MIT */
/* mps2-an500: 4 MiB of code SRAM at 0 (where QEMU loads the program and the core
 * finds its vector table), 4 MiB of data SRAM at 0x20000000. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 4M
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}
INCLUDE sections.ld

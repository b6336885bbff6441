/* SPDX-License-Identifier: MIT */
/* mps2-an505 (Armv8-M, running in the Secure state): the Secure alias of
 * the 4 MiB code SRAM at 0x10000000, where the core boots, and 2 MiB of
 * Secure data SRAM at 0x38000000. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x10000000, LENGTH = 4M
    RAM (rwx) : ORIGIN = 0x38000000, LENGTH = 2M
}
INCLUDE sections.ld

/* SPDX-License-Identifier: MIT */
/* QEMU's virt board (RISC-V), as a microcontroller would see it: the first
 * 4 MiB of its RAM at 0x80000000 stand for flash (QEMU loads the program
 * there and starts it at its entry), the next 4 MiB are RAM. The sections
 * are picolibc's own linker script's, which places .data, thread-local
 * data, .bss, the heap and a stack reserve (__stack_size) at the top of RAM. */
__flash = 0x80000000;
__flash_size = 4M;
__ram = 0x80400000;
__ram_size = 4M;
__stack_size = 64K;
INCLUDE picolibc.ld

// SPDX-License-Identifier: MIT
// Port I/O for the lamp programs: write a byte to an x86 I/O port address.
//
// The library decides how the byte reaches the port (a parallel port, GPIO
// lines or a virtual port file: its backends), from
// INPOUT32_* environment variables, else `key = value` lines of
// $XDG_CONFIG_HOME/inpout32.conf (~/.config/inpout32.conf), else of
// /etc/inpout32.conf, read at the first call. `inpout32 keys` lists the
// settings, `inpout32 show` tells which backend a call would use and why.
// Nothing is returned and nothing is reported to the caller: a write that
// cannot be carried out is skipped and, the first time, explained on stderr.
// A call never blocks for more than about 100 ms, and may come from any thread.
#ifndef INPOUT32_H
#define INPOUT32_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(INPOUT32_BUILDING)
#define INPOUT32_API __attribute__((visibility("default")))
#else
#define INPOUT32_API
#endif

/* The lamp's port: LPT1's data register, 0x378 (888). The gpio and relay
   backends carry this port only. */
#define INPOUT32_LAMP_PORT 0x378

/* Writes the low eight bits of value to I/O port address port. */
INPOUT32_API void Out32(short port, short value);

#ifdef __cplusplus
}
#endif

#endif

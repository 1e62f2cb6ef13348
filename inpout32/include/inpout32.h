// Port I/O for the lamp programs: write a byte to an x86 I/O port address.
//
// The library decides how the byte reaches the port (the kernel's ppdev
// device, direct port I/O, or a virtual port file); see the README section
// "The port library" for its settings. Nothing is returned and nothing is
// reported to the caller: a write that cannot be carried out is skipped and,
// the first time, explained on stderr.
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

/* Writes the low eight bits of value to I/O port address port. */
INPOUT32_API void Out32(short port, short value);

#ifdef __cplusplus
}
#endif

#endif

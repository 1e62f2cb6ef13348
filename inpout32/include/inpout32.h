// Port I/O for the lamp programs: write a byte to an x86 I/O port address.
//
// The library decides how the byte reaches the port; the settings are
// environment variables, else `key = value` lines of
// $XDG_CONFIG_HOME/inpout32.conf (~/.config/inpout32.conf), else of
// /etc/inpout32.conf (key in brackets), read at the first call:
//   INPOUT32_BACKEND       [backend] auto (default): the GPIO lines when a
//                          mapping is configured, else ppdev, else direct,
//                          else virtual; ppdev: /dev/parportN of the port
//                          with that base address, claimed and released at
//                          every call; direct: ioperm() + outb(), root on
//                          x86 only; virtual: a 65,536-byte file, byte A =
//                          port A; gpio: the GPIO lines below.
//   INPOUT32_GPIO          [gpio] <chip>:<line>[,<line>...], D0 first, 1-8
//                          lines; chip a path, gpiochipN or a label; line an
//                          offset or a name, '!' in front for active-low.
//   INPOUT32_GPIO_HOLD     [gpio_hold] 1: hold the lines from the first call
//                          until exit; 0 (default): request them per call.
//   INPOUT32_VIRTUAL_FILE  [virtual_file] the virtual port file; by default
//                          $XDG_RUNTIME_DIR/inpout32/ports, or
//                          /tmp/inpout32-<uid>/ports without XDG_RUNTIME_DIR.
//   INPOUT32_TRACE         [trace] a file that gets one line per call:
//                          "<CLOCK_MONOTONIC ns> <port> <value>".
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

/* Writes the low eight bits of value to I/O port address port. */
INPOUT32_API void Out32(short port, short value);

#ifdef __cplusplus
}
#endif

#endif

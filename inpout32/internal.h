// Internal interface between Out32 and its backends. Nothing here is exported
// from the shared library; portview links the virtual port part statically.
#ifndef INPOUT32_INTERNAL_H
#define INPOUT32_INTERNAL_H

#include "gpio_mapping.h"

#include <cstdint>
#include <string>

namespace inpout32 {

enum class Result {
    Written,  // the byte reached the port
    Skipped,  // the port is there but was busy: this write is dropped
    Unusable, // this backend cannot reach the port; why says what fixes it
};

struct Outcome {
    Result result;
    std::string why; // one line, without the "inpout32: " prefix; empty: already said
};

// Prints "inpout32: <line>" on stderr, once per distinct line per process.
void diagnoseOnce(const std::string &line);

// Prefixes a system path (/proc/..., /dev/..., /sys/...) with the value of
// INPOUT32_TEST_ROOT. That variable exists only so that tests can stage a
// fake /proc and /dev; it is empty in normal use.
std::string systemPath(const std::string &path);

// Where the virtual port file lives.
struct VirtualTarget {
    std::string folder;   // folder created on demand (0700); empty for an explicit file
    std::string file;     // full path of the 65,536-byte file
    bool guarded = false; // shared /tmp: the folder must be ours and private
};

VirtualTarget virtualTarget();
Outcome virtualWrite(const VirtualTarget &target, uint16_t port, uint8_t value);
Outcome ppdevWrite(uint16_t port, uint8_t value);
Outcome directWrite(uint16_t port, uint8_t value);

// The GPIO lines that carry the data register 0x378.
struct GpioTarget {
    GpioMapping mapping;
    bool hold = false;   // request once and keep the lines until exit
    std::string problem; // set when there is no usable mapping: every write says this
};

Outcome gpioWrite(const GpioTarget &target, uint16_t port, uint8_t value);

} // namespace inpout32

#endif

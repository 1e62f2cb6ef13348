# SPDX-License-Identifier: MIT
"""The host's judgement of what gpiotest and the kernel report from the
emulated PC (see gpiotest.cpp and guest-gpio.sh): what a mapping makes of a
value on the lamp chip, and which writes the gpio_value trace shows.

The expected lines are worked out here from the mapping's text and the
chip's line names as the guest created them, apart from the library.
"""
import re

def mapping_lines(mapping, names):
    """[(offset, active_low)] for data lines D0, D1, ... of MAPPING
    ("<chip>:<line>[,<line>...]", a line an offset or a name, "!" = active-low)."""
    lines = []
    for line in mapping.rpartition(":")[2].split(","):
        low = line.startswith("!")
        line = line[1:] if low else line
        lines.append((int(line) if line.isdigit() else names.index(line), low))
    return lines


def expected_lines(mapping, value, names):
    """The lamp chip's levels (bit N = offset N) with VALUE written: bit i of
    the value on data line i, inverted where active-low; other lines low."""
    levels = 0
    for i, (offset, low) in enumerate(mapping_lines(mapping, names)):
        levels |= (((value >> i) & 1) ^ low) << offset
    return levels


def decode_writes(events, lines):
    """The values that EVENTS [(offset, level)] of one process set on the
    LINES of a mapping, one per complete request, and how many requests set
    only some of the lines (a request that failed half way)."""
    where = {offset: (i, low) for i, (offset, low) in enumerate(lines)}
    groups, current = [], {}
    for offset, level in events:
        if offset in current:
            groups.append(current)
            current = {}
        current[offset] = level
    if current:
        groups.append(current)
    values, partial = [], 0
    for g in groups:
        if set(g) != set(where):
            partial += 1
            continue
        values.append(sum((g[o] ^ where[o][1]) << where[o][0] for o in g))
    return values, partial


class GpioJudge:
    """Takes the guest's gpio markers in order and collects the failures."""

    def __init__(self, report, bound_ms):
        self.report = report          # prints one result line
        self.bound_ms = bound_ms      # no Out32 call may take this long
        self.chips = {}               # device -> (label, chip, base, names)
        self.pending = []             # @@CALLS not yet matched with a trace
        self.trace = None             # lines of the trace being received
        self.failures = []
        self.checks = 0
        self.slowest = {}

    def _fail(self, label, problem):
        self.failures.append(f"{label}: {problem}")

    def _timed(self, label, ms):
        self.slowest[label] = ms
        if ms >= self.bound_ms:
            return [f"a call took {ms} ms"]
        return []

    def marker(self, kind, rest):
        if kind == "CHIP":
            dev, label, chip, base, *names = rest.split()
            self.chips[dev] = (label, chip, int(base), names)
            print(f"guest: chip {dev}: {chip} label {label} base {base} lines {' '.join(names)}")
        elif kind == "LINES":
            self._lines(*rest.split())
        elif kind == "CALLS":
            label, pid, ms, mapping, values = rest.split()
            self.pending.append((label, int(pid), float(ms), mapping,
                                 [] if values == "-" else [int(v) for v in values.split(",")]))
        elif kind == "TRACE":
            self.trace = []
        elif kind == "TRACEEND":
            self._judge_trace(rest.strip(), self.trace or [])
            self.trace = None
        else:
            return False
        return True

    def text(self, line):
        """A console line without a marker: part of a trace, if one is open."""
        if self.trace is not None:
            m = re.fullmatch(r"\s*(\d+) (\d+) (\d+)\s*", line)
            if m:
                self.trace.append(tuple(int(g) for g in m.groups()))

    def _lines(self, label, ms, mapping, value, lamp, decoy):
        self.checks += 1
        names = self.chips["lamp"][3]
        want = expected_lines(mapping, int(value, 0), names)
        problems = self._timed(label, float(ms))
        if int(lamp, 0) != want:
            problems.append(f"lamp lines read {lamp}, expected 0x{want:02x}")
        if int(decoy, 0) != 0:
            problems.append(f"decoy lines read {decoy}, expected 0x00")
        self.report(label, ms, f"{mapping} {value} -> {lamp}", problems)
        if problems:
            self._fail(label, "; ".join(problems))

    def _judge_trace(self, block, events):
        _, _, base, names = self.chips["lamp"]
        nlines = len(names)
        by_pid = {}
        for pid, gpio, level in events:
            if not base <= gpio < base + nlines:
                self._fail(block, f"process {pid} set GPIO {gpio}, which is not on the lamp chip")
                continue
            by_pid.setdefault(pid, []).append((gpio - base, level))
        for label, pid, ms, mapping, values in self.pending:
            self.checks += 1
            events = by_pid.pop(pid, [])
            problems = self._timed(label, ms)
            if not values:  # nothing may reach the chip (the mapping may name no line of it)
                got, partial = [], 0
                if events:
                    problems.append(f"{len(events)} lines were set: {events[:8]}")
            else:
                got, partial = decode_writes(events, mapping_lines(mapping, names))
            if got != values:
                problems.append(f"the chip got {describe(got)}, expected {describe(values)}")
            # Two writers at once may meet in the kernel between the line
            # check and the request: such a request drives some lines first.
            if partial and not label.startswith("race"):
                problems.append(f"{partial} requests drove only some of the lines")
            note = f"{len(got)} writes" + (f", {partial} half-done requests" if partial else "")
            self.report(label, f"{ms:.1f}", f"{mapping} {note}", problems)
            if problems:
                self._fail(label, "; ".join(problems))
        for pid, evs in by_pid.items():
            self._fail(block, f"process {pid}, which made no checked calls, set lines {evs[:8]}")
        self.pending = []

    def finish(self):
        if self.pending:
            self._fail(self.pending[0][0], "calls without a trace to check them")


def describe(values):
    if len(values) > 8:
        return f"{len(values)} values {values[:4]}...{values[-2:]}"
    return "[" + ", ".join(f"0x{v:02x}" for v in values) + "]"

"""The host's judgement of the emulated relay boards (see relayboards.cpp,
relaytest.cpp and guest-relay.sh): what each board must have received and
must hold after a step, worked out here from what the step asked and from
the boards' protocols, apart from the guest's programs.

The boards' log and state come from relayboards, which sits behind
/dev/uhid: a program talking to a hidraw node cannot write them.
"""
import re

FEATURE_KINDS = ("usbrelay", "decoy")
WAITED_MS = 1000  # an unanswered request waits for the kernel's 5 s timeout


def apply(kind, channels, mask, payload):
    """MASK after a board of KIND with CHANNELS relays took PAYLOAD (the
    bytes after the report id)."""
    if not payload:
        return mask
    every = (1 << channels) - 1
    cmd = payload[0]
    ch = payload[1] if len(payload) > 1 else 0
    if kind in FEATURE_KINDS:
        if cmd in (0xFF, 0xFD) and 1 <= ch <= channels:
            bit = 1 << (ch - 1)
            return mask | bit if cmd == 0xFF else mask & ~bit
        return {0xFE: every, 0xFC: 0}.get(cmd, mask)
    if 0xF1 <= cmd <= 0xF8 and cmd - 0xF0 <= channels:
        return mask | 1 << (cmd - 0xF1)
    if 0x01 <= cmd <= 0x08 and cmd <= channels:
        return mask & ~(1 << (cmd - 1))
    return {0xF9: every, 0x09: 0}.get(cmd, mask)


class Board:
    def __init__(self, ident, kind, usbid, node, channels, name):
        self.id, self.kind, self.usbid, self.node = ident, kind, usbid, node
        self.channels, self.name = int(channels), name.replace("_", " ")
        self.mask, self.muted = 0, False


class RelayJudge:
    """Takes the guest's relay markers in order and collects the failures."""

    def __init__(self, report):
        self.report = report    # prints one result line
        self.boards = {}        # id -> Board
        self.pending = []       # (label, board id, [(step, result, ms)]) since the last dump
        self.costs = []         # (label, board id, round trips) since the last dump
        self.block = None       # lines of the dump being received
        self.failures = []
        self.checks = 0
        self.round_trip_ms = None

    def _board(self, node):
        for b in self.boards.values():
            if b.node == node:
                return b
        return None

    def marker(self, kind, rest):
        if kind == "BOARDS":  # a new set of boards follows
            self.boards = {}
        elif kind == "BOARD":
            ident, bkind, usbid, node, channels, name = rest.split(maxsplit=5)
            self.boards[ident] = Board(ident, bkind, usbid, node, channels, name)
            print(f"guest: board {ident}: {bkind} {usbid} /dev/{node} {channels} relays, '{name}'")
        elif kind == "MUTE":
            ident, on = rest.split()
            self.boards[ident].muted = on == "1"
        elif kind == "RAW":
            label, node, steps = rest.split()
            b = self._board(node)
            if b is None:
                self.failures.append(f"{label}: /dev/{node} is none of the boards")
                return True
            parsed = []
            for s in steps.split(","):
                m = re.fullmatch(r"(.+)=(.+)/([\d.]+)", s)
                parsed.append((m.group(1), m.group(2), float(m.group(3))))
            self.pending.append((label, b.id, parsed, {i: x.muted for i, x in self.boards.items()}))
        elif kind == "COST":
            label, node, n, set_ms, get_ms = rest.split()
            b = self._board(node)
            self.costs.append((label, b.id if b else node, int(n)))
            self.round_trip_ms = (float(set_ms) / int(n), float(get_ms) / int(n))
            print(f"guest: {label}: {n} sets of a feature report in {set_ms} ms, {n} gets in {get_ms} ms")
        elif kind == "RELAYS":
            self.block = []
        elif kind == "RELAYSEND":
            self._judge(rest.strip(), self.block or [])
            self.block = None
        else:
            return False
        return True

    def text(self, line):
        """A console line without a marker: part of a dump, if one is open."""
        if self.block is not None and re.match(r"(state|log) ", line):
            self.block.append(line.split())

    def _expect_raw(self, b, steps, muted):
        """The log lines a raw run on B must leave, the problems with its
        results, and B's mask after it."""
        lines, problems, mask = ["open"], [], b.mask
        for step, result, ms in steps:
            what, _, arg = step.partition(":")
            data = bytes.fromhex(arg) if arg else b""
            tail = " unanswered" if muted else ""
            if what == "set":
                lines.append(f"set feature:{data[0]} {arg}{tail}")
                fits = b.kind in FEATURE_KINDS and data[0] == 0
                want = "ok" if fits else "an error"
                if not muted and fits:
                    mask = apply(b.kind, b.channels, mask, data[1:])
            elif what == "write":
                lines.append(f"out output:{data[0]} {arg}")
                want = "ok"
                if b.kind == "hidrelay":
                    mask = apply(b.kind, b.channels, mask, data[1:])
            else:
                lines.append(f"get feature:0{tail}")
                if b.kind in FEATURE_KINDS:
                    serial = b.id.encode().hex()
                    want = f"00{serial}0000{mask:02x}"
                else:
                    want = "an error"
            if muted:
                want = "an error"
                if ms < WAITED_MS:
                    problems.append(f"{step} on a muted board returned after {ms} ms, not at the kernel's timeout")
            ok = result.startswith("e") if want == "an error" else result == want
            if not ok:
                problems.append(f"{step} gave {result}, expected {want}")
        lines.append("close")
        return lines, problems, mask

    def _judge(self, label, block):
        states = {row[1]: (int(row[2], 0), row[3]) for row in block if row[0] == "state" and len(row) == 4}
        logs = {}
        for row in block:
            if row[0] == "log":
                logs.setdefault(row[1], []).append(" ".join(row[2:]))
        expected = {i: [] for i in self.boards}
        problems = []
        for run_label, ident, steps, muted in self.pending:
            b = self.boards[ident]
            lines, step_problems, b.mask = self._expect_raw(b, steps, muted[ident])
            expected[ident] += lines
            problems += [f"{run_label}: {p}" for p in step_problems]
        for run_label, ident, n in self.costs:
            b = self.boards[ident]
            expected[ident] += (["open"] + [f"set feature:0 00fd01{'00' * 6}"] * n
                                + ["get feature:0"] * n + ["close"])
            b.mask = apply(b.kind, b.channels, b.mask, bytes([0xFD, 1]))
        for ident, b in self.boards.items():
            got = logs.pop(ident, [])
            if got != expected[ident]:
                problems.append(f"{ident} logged {brief(got)}, expected {brief(expected[ident])}")
            if ident not in states:
                problems.append(f"{ident} has no state")
                continue
            mask, is_open = states[ident]
            if mask != b.mask:
                problems.append(f"{ident} holds 0x{mask:02x}, expected 0x{b.mask:02x}")
            if is_open != "0":
                problems.append(f"{ident}'s node is still open")
        for ident, got in logs.items():
            problems.append(f"an unknown board {ident} logged {brief(got)}")
        self.checks += 1
        what = ", ".join(f"{i}=0x{b.mask:02x}" for i, b in self.boards.items())
        self.report(label, 0, what, problems)
        if problems:
            self.failures.append(f"{label}: {'; '.join(problems)}")
        self.pending, self.costs = [], []

    def finish(self):
        if self.pending or self.costs:
            self.failures.append("relay requests without a dump to check them")


def brief(lines):
    if len(lines) > 8:
        return f"{len(lines)} lines [{'; '.join(lines[:3])}; ...; {'; '.join(lines[-2:])}]"
    return "[" + "; ".join(lines) + "]"

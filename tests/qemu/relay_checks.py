# SPDX-License-Identifier: MIT
"""The host's judgement of the emulated relay boards (see relayboards.cpp,
relaytest.cpp and guest-relay.sh): what each board must have received and
must hold after a step, worked out here from what the step asked and from
the boards' protocols, apart from the guest's programs.

The boards' log and state come from relayboards, which sits behind
/dev/uhid: a program talking to a hidraw node cannot write them.
"""
import errno
import re

FEATURE_KINDS = ("usbrelay", "decoy")
RELAY_KINDS = ("usbrelay", "hidrelay")  # the decoy is no relay board: its USB id is another
WAITED_MS = 1000  # an unanswered request waits for the kernel's 5 s timeout
# No Out32 call may take longer, a board that does not answer included. The
# library gives up at 90 ms; the emulated PC's clock and scheduling on a busy
# host add to what the guest measures, and a call that waited for the board
# would take the kernel's 5 s.
CALL_BOUND_MS = 150
# The requests a board may get from a call: its own commands, well formed
# (a feature report is its id 0 and 8 bytes), and gets, which only read.
SENDING = re.compile(r"(set|out) ")
WELL_FORMED = {
    "usbrelay": re.compile(r"set feature:0 00(?:(?:ff|fd)0[1-8]0{12}|(?:fe|fc)0{14})( unanswered)?"),
    "hidrelay": re.compile(r"out output:0 00(?:f[1-9]|0[1-9])"),
}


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


def parse_mapping(mapping):
    """(board, [(channel, inverted)] for D0, D1, ...) of a relay mapping
    "<board>:<ch>[,<ch>...]" ("!" before a channel inverts it; the board is
    everything before the last ":"), or None where it does not parse: no
    board, a channel that is not a number from 1, one named twice, more
    than 8."""
    board, colon, channels = mapping.rpartition(":")
    if not colon or not board:
        return None
    lines = []
    for ch in channels.split(","):
        inverted = ch.startswith("!")
        ch = ch[1:] if inverted else ch
        if not ch.isdigit() or int(ch) < 1:
            return None
        lines.append((int(ch), inverted))
    numbers = [ch for ch, _ in lines]
    if len(set(numbers)) != len(numbers) or len(lines) > 8:
        return None
    return board, lines


def expected_mask(lines, value, before):
    """A board's mask after Out32(888, VALUE) on the mapping's LINES: bit i of
    VALUE on the i-th channel (inverted where marked), the channels the
    mapping does not name as they were in BEFORE."""
    mask = before
    for i, (ch, inverted) in enumerate(lines):
        bit = 1 << (ch - 1)
        on = bool(value >> i & 1) != inverted
        mask = mask | bit if on else mask & ~bit
    return mask


class Board:
    def __init__(self, ident, kind, usbid, node, channels, name):
        self.id, self.kind, self.usbid, self.node = ident, kind, usbid, node
        self.channels, self.name = int(channels), name.replace("_", " ")
        self.mask, self.muted = 0, False


class RelayJudge:
    """Takes the guest's relay markers in order and collects the failures."""

    def __init__(self, report, bound_ms=CALL_BOUND_MS, log=print):
        self.report = report    # prints one result line
        self.log = log          # prints what the guest reported
        self.bound_ms = bound_ms
        self.calls = []         # (label, ms, mapping, [values]) since the last dump
        self.boards = {}        # id -> Board
        self.pending = []       # (label, board id, [(step, result, ms)]) since the last dump
        self.costs = []         # (label, board id, round trips) since the last dump
        self.races = []         # (label, board id, sets per writer) since the last dump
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
            self.log(f"guest: board {ident}: {bkind} {usbid} /dev/{node} {channels} relays, '{name}'")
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
        elif kind == "CALLS":
            # @@CALLS <label> <pid> <slowest call ms> <mapping> <v1,v2,...|->: the
            # values a process wrote to 888, in order; "-": nothing may be sent.
            label, _pid, ms, mapping, values = rest.split()
            self.calls.append((label, float(ms), mapping,
                               [] if values == "-" else [int(v, 0) for v in values.split(",")]))
        elif kind == "COST":
            label, node, n, set_ms, get_ms = rest.split()
            b = self._board(node)
            self.costs.append((label, b.id if b else node, int(n)))
            self.round_trip_ms = (float(set_ms) / int(n), float(get_ms) / int(n))
            self.log(f"guest: {label}: {n} sets of a feature report in {set_ms} ms, {n} gets in {get_ms} ms")
        elif kind == "RACE":
            label, node, n = rest.split()
            b = self._board(node)
            self.races.append((label, b.id if b else node, int(n)))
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
        if steps[0][0] == "open":  # a caller without access: nothing reaches the board
            want = f"e{errno.EACCES}"
            return [], [] if steps[0][1] == want else [f"the open gave {steps[0][1]}, expected {want}"], b.mask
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

    def _target(self, board):
        """The board a mapping's board text names, or None."""
        if board.startswith("/dev/"):
            return self._board(board[len("/dev/"):])
        relays = [b for b in self.boards.values() if b.kind in RELAY_KINDS]
        if board == "hid":
            return relays[0] if len(relays) == 1 else None
        if board.startswith("hid="):
            found = [b for b in relays if b.kind == "usbrelay" and b.id == board[4:]]
            return found[0] if found else None
        return None

    def _judge_calls(self, logs, states):
        """Problems with the calls of one dump: every mapped board holds what
        the last value makes of it (for writers at once, "race...", one of
        their last values), no other board got a command, none malformed,
        nothing at all sent for calls that must send nothing, every call
        within the bound."""
        problems, targets = [], {}
        for label, ms, mapping, values in self.calls:
            if ms >= self.bound_ms:
                problems.append(f"{label}: a call took {ms} ms")
            if not values:
                continue
            parsed = parse_mapping(mapping)
            b = self._target(parsed[0]) if parsed else None
            if b is None:
                problems.append(f"{label}: {mapping} names none of the boards, yet values must land")
                continue
            before = targets.get(b.id, (b.mask, []))[0]
            finals = targets.get(b.id, (None, []))[1]
            final = before
            for v in values:
                final = expected_mask(parsed[1], v, final)
            if label.startswith("race"):
                finals.append(expected_mask(parsed[1], values[-1], b.mask))
            else:
                finals = [final]
            targets[b.id] = (final, finals)
        silent = all(not values for _, _, _, values in self.calls)
        for ident, b in self.boards.items():
            got = logs.get(ident, [])
            sent = [line for line in got if SENDING.match(line)]
            if ident not in targets:
                if sent:
                    problems.append(f"{ident} got {brief(sent)}, but "
                                    + ("nothing may be sent" if silent else "no mapping names it"))
                continue
            bad = [line for line in sent if b.kind not in WELL_FORMED or not WELL_FORMED[b.kind].fullmatch(line)]
            if bad:
                problems.append(f"{ident} got requests that are not its commands: {brief(bad)}")
            mask = states.get(ident, (None,))[0]
            finals = [] if b.muted else targets[ident][1]
            want = finals or [b.mask]
            if mask not in want:
                problems.append(f"{ident} holds {mask if mask is None else f'0x{mask:02x}'}, expected "
                                + " or ".join(f"0x{m:02x}" for m in want))
            elif mask is not None:
                b.mask = mask
        for ident, b in self.boards.items():
            got = logs.get(ident, [])
            if got.count("open") != got.count("close"):
                problems.append(f"{ident} was opened {got.count('open')} times and closed {got.count('close')}")
        return problems

    def _judge(self, label, block):
        states = {row[1]: (int(row[2], 0), row[3]) for row in block if row[0] == "state" and len(row) == 4}
        logs = {}
        for row in block:
            if row[0] == "log":
                logs.setdefault(row[1], []).append(" ".join(row[2:]))
        if self.calls:
            if self.pending or self.costs or self.races:
                problems = ["a dump holds raw requests and calls: dump between them"]
            else:
                problems = self._judge_calls(logs, states)
            problems += [f"{i}'s node is still open" for i, (_, o) in states.items() if o != "0" and i in self.boards]
            self.checks += 1
            self.report(label, 0, ", ".join(f"{i}=0x{b.mask:02x}" for i, b in self.boards.items()), problems)
            if problems:
                self.failures.append(f"{label}: {'; '.join(problems)}")
            self.calls = []
            return
        expected = {i: [] for i in self.boards}
        problems = []
        for run_label, ident, steps, muted in self.pending:
            b = self.boards[ident]
            lines, step_problems, b.mask = self._expect_raw(b, steps, muted[ident])
            if run_label.startswith("noaccess") and steps[0][0] != "open":
                step_problems.append(f"/dev/{b.node} opened for a caller without access")
            expected[ident] += lines
            problems += [f"{run_label}: {p}" for p in step_problems]
        for run_label, ident, n in self.costs:
            b = self.boards[ident]
            expected[ident] += (["open"] + [f"set feature:0 00fd01{'00' * 6}"] * n
                                + ["get feature:0"] * n + ["close"])
            b.mask = apply(b.kind, b.channels, b.mask, bytes([0xFD, 1]))
        # Two writers at once: each set arrives once, in any order between them.
        unordered = set()
        for run_label, ident, n in self.races:
            b = self.boards[ident]
            expected[ident] += [f"set feature:0 00ff0{ch}{'00' * 6}" for ch in (1, 2) for _ in range(n)]
            unordered.add(ident)
            for ch in (1, 2):
                b.mask = apply(b.kind, b.channels, b.mask, bytes([0xFF, ch]))
        for ident, b in self.boards.items():
            got = logs.pop(ident, [])
            if ident in unordered:
                sessions = got.count("open")
                if sessions < 1 or sessions != got.count("close"):
                    problems.append(f"{ident} was opened {sessions} times and closed {got.count('close')}")
                got = sorted(line for line in got if line not in ("open", "close"))
                expected[ident] = sorted(line for line in expected[ident] if line not in ("open", "close"))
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
        self.pending, self.costs, self.races = [], [], []

    def finish(self):
        if self.pending or self.costs or self.calls or self.races:
            self.failures.append("relay requests without a dump to check them")


def brief(lines):
    if len(lines) > 8:
        return f"{len(lines)} lines [{'; '.join(lines[:3])}; ...; {'; '.join(lines[-2:])}]"
    return "[" + "; ".join(lines) + "]"

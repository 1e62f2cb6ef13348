#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmarks of the clock as a lamp keeper; prints figures, asserts nothing.

Runs the real programs in a private Xvfb on a virtual port, in a runtime
folder on a tmpfs and in one on the disk filesystem under /tmp:
  - idle CPU of the clock against a minimal Qt program with the same 50 ms
    precise timer (the floor) and against the floor plus a label whose text
    changes once a second (floor+label), side by side, and the clock's peak
    RSS
  - focused: a clock just clicked into, while its caret may blink and after
    10 s without input, against floor+label
  - start to first mapped window and to its first paint, for both
    programs and floor+label
  - latency from a rewrite of config.lamp to the port write that follows it
  - latency from an outside write of the port to the clock's restoring write
  - tick interval statistics
  - CPU, tick intervals and peak RSS with state files of 1 KiB, 64 KiB and
    1 MiB, unchanged and rewritten 10 times a second
  - clicks: panel and clock in one folder on the disk, clicks at 20 a second
    on an idle disk and on a busy one: clicks the clock undid, click to port,
    click to saved file, click to the window answering again, error reports
  - replaced: the clock alone while config.lamp is replaced twice a second
    on a busy disk, its tick gaps beside the minimal timer's
  - relay: idle clocks on a serial relay board (an LCUS board emulated on a
    pseudo-terminal, one per clock) beside idle clocks on the virtual port
  - mqtt: the mqtt backend on a local mosquitto and a plug emulator
    (tests/bench/mqtt_bench.py): click -> command, button press ->
    correction, commands and idle CPU of clocks in a steady window, broker
    restart -> reconciled, and a program on another backend's RSS
  - bridge: lamp-mqtt on a mosquitto of its own (a Unix socket): set to
    port write p50/p99, a rewrite of config.lamp to its state published
    p50/p99, and its idle CPU over --seconds beside the broker's
  - crowded: a click's save in a folder of 100,000 names, the user's own
    and (as root) a shared one where another user put names of temporary
    files' shapes (tests/bench/crowded_save.cpp)
Usage: run_bench.py BUILD_DIR [--baseline OTHER_BUILD_DIR] [--seconds N] [--rounds N] [--changes N]
                    [--large-seconds N] [--clicks N] [--replaced-seconds N] [--writer-mib N]
                    [--crowded-names N] [--steps idle,focused,start,latency,large,clicks,replaced,crowded,relay,mqtt,bridge]
With --baseline, the clock of another build (its bin/clock and lib/) is
measured in the same run, side by side where the step allows it.
"""
import argparse
import os
import pty
import threading
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import mqtt_bench

PORT = 888


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def percentile(values, p):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, round(p / 100 * (len(ordered) - 1))))
    return ordered[index]


def cpu_seconds(pid):
    """CPU time of all the process's threads, in nanosecond resolution."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Trace:
    """Reads a port trace as it grows: (ns, port, value) per write."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.pending = b""

    def new_writes(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.pending + data
        lines = data.split(b"\n")
        self.pending = lines.pop()
        writes = []
        for line in lines:
            ns, port, value = line.split()
            writes.append((int(ns), int(port), int(value)))
        return writes

    def wait_for(self, predicate, timeout_s=2.0):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            for write in self.new_writes():
                if predicate(write):
                    return write
            time.sleep(0.0005)
        return None


def filesystem_of(path):
    """The type of the filesystem that holds path, from /proc/mounts."""
    path = os.path.realpath(path)
    best, kind = "", "?"
    with open("/proc/mounts") as f:
        for line in f:
            fields = line.split()
            mount = fields[1].replace("\\040", " ")
            if (path == mount or path.startswith(mount.rstrip("/") + "/")) and len(mount) >= len(best):
                best, kind = mount, fields[2]
    return kind


class Session:
    """A private Xvfb and a temp folder. The virtual port is found by the
    library's own rules: $XDG_RUNTIME_DIR/inpout32/ports, with the runtime
    folder either on a tmpfs (/dev/shm, as /run/user is in a desktop
    session) or on the disk filesystem under /tmp."""

    def __init__(self, build, baseline=None):
        self.build = build
        self.baseline = baseline
        self.tmp = tempfile.TemporaryDirectory(prefix="lamp-bench.")
        self.dir = self.tmp.name
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        self.shm = tempfile.TemporaryDirectory(prefix="lamp-bench.", dir="/dev/shm")
        self.runs = {"tmpfs": os.path.join(self.shm.name, "run"), "disk": os.path.join(self.dir, "run")}
        for run in self.runs.values():
            os.mkdir(run, 0o700)
        self.env = dict(os.environ)
        self.env.update(INPOUT32_BACKEND="virtual")
        self.env.pop("INPOUT32_VIRTUAL_FILE", None)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.processes = []
        read, write = os.pipe()
        # -noreset, as in the e2e tests: the clicks step stops all of a run's
        # clients, and the next run's must not meet the server resetting.
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=[write], stderr=subprocess.DEVNULL)
        os.close(write)
        self.processes.append(xvfb)
        display = os.read(read, 16).decode().strip()
        os.close(read)
        self.env["DISPLAY"] = ":" + display

    def where(self, port):
        return f"port on {port} ({filesystem_of(self.runs[port])})"

    def ports(self, port):
        return os.path.join(self.runs[port], "inpout32", "ports")

    def clocks(self):
        """(label, program) of the clock under test and of the baseline."""
        found = [("clock", os.path.join(self.build, "bin", "clock"))]
        if self.baseline:
            found.append(("baseline clock", os.path.join(self.baseline, "bin", "clock")))
        return found

    def tool(self, name):
        """A helper of tests/bench, from the build under test or else the
        baseline's, so that a build of another branch can be measured; a
        build with click_probe first, since its helpers are this bench's
        (an older minimal_timer logs no ticks)."""
        builds = [b for b in (self.build, self.baseline) if b]
        builds.sort(key=lambda b: not os.access(os.path.join(b, "tests", "bin", "click_probe"), os.X_OK))
        for build in builds:
            path = os.path.join(build, "tests", "bin", name)
            if os.access(path, os.X_OK):
                return path
        sys.exit(f"{name} is in neither {self.build}/tests/bin nor the baseline's; build it with "
                 f"cmake --build <build dir> --target {name}")

    def start(self, program, trace=None, args=(), port="disk", cwd=None, env=None):
        env = {**self.env, **(env or {})}
        env["XDG_RUNTIME_DIR"] = self.runs[port]
        if trace:
            env["INPOUT32_TRACE"] = trace
        process = subprocess.Popen([program, *args], cwd=cwd or self.work, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def write_state(self, text):
        # Like `printf 1 > config.lamp`: truncate, then write.
        with open(os.path.join(self.work, "config.lamp"), "wb") as f:
            f.write(text)

    def replace_state(self, text):
        # Like an editor's save: a whole new file renamed over the old one, so
        # that a tick never meets a half-written file (one without a state
        # would skip that tick's port write and look like a late tick).
        path = os.path.join(self.work, "config.lamp")
        with open(path + ".new", "wb") as f:
            f.write(text)
        os.replace(path + ".new", path)

    def write_port(self, value, port="disk"):
        fd = os.open(self.ports(port), os.O_WRONLY)
        os.pwrite(fd, bytes([value]), PORT)
        os.close(fd)

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
        for process in self.processes:
            process.wait()
        self.tmp.cleanup()
        self.shm.cleanup()


def ms(ns):
    return ns / 1e6


FLOOR_INSTANCES = 5
CLOCK_INSTANCES = 3


def idle_cpu(session, seconds, rounds):
    """All programs side by side in one window of time, so that the ratios
    compare like with like on a machine whose load changes. Copies of one
    program measured side by side differ by a fifth to a third (on a
    virtual machine, by how their ticks fall against each other's and
    against the host's), so the floor is the mean of several minimal
    programs and each clock figure the mean of several clocks; the window is
    cut into rounds, and the ratio of each round is printed too, to show how
    far a single short measurement wanders."""
    session.write_state(b"1")
    runs = []  # (label, processes)
    for label, program in session.clocks():
        for port in ("tmpfs", "disk"):
            runs.append((f"{label}, {session.where(port)}",
                         [session.start(program, port=port) for _ in range(CLOCK_INSTANCES)]))
    labelled = [session.start(session.tool("label_timer")) for _ in range(FLOOR_INSTANCES)]
    minimal = [session.start(os.path.join(session.build, "tests", "bin", "minimal_timer"))
               for _ in range(FLOOR_INSTANCES)]
    groups = [processes for _, processes in runs] + [labelled, minimal]
    everything = [p for group in groups for p in group]
    time.sleep(2)  # past start-up
    marks = [(time.monotonic(), [cpu_seconds(p.pid) for p in everything])]
    for _ in range(rounds):
        time.sleep(seconds / rounds)
        marks.append((time.monotonic(), [cpu_seconds(p.pid) for p in everything]))

    def percent(start, end):
        """Per group, each member's CPU in per cent of one core."""
        flat = [(e - s) / (end[0] - start[0]) * 100 for s, e in zip(start[1], end[1])]
        grouped, at = [], 0
        for group in groups:
            grouped.append(flat[at:at + len(group)])
            at += len(group)
        return grouped

    used = percent(marks[0], marks[-1])
    per_round = [percent(a, b) for a, b in zip(marks, marks[1:])]
    floors, labels = used[-1], used[-2]
    floor, label_floor = statistics.mean(floors), statistics.mean(labels)
    print(f"idle CPU over {seconds} s in {rounds} rounds, side by side: minimal Qt timer {floor:.3f} % "
          f"(mean of {len(floors)}: {', '.join(f'{f:.3f}' for f in floors)}); floor+label {label_floor:.3f} % "
          f"(mean of {len(labels)}: {', '.join(f'{f:.3f}' for f in labels)})")
    for i, (label, processes) in enumerate(runs):
        cpu = statistics.mean(used[i])
        ratio = cpu / floor if floor else float("inf")
        ratio_label = cpu / label_floor if label_floor else float("inf")
        round_ratios = [statistics.mean(r[i]) / statistics.mean(r[-1]) for r in per_round]
        round_label = [statistics.mean(r[i]) / statistics.mean(r[-2]) for r in per_round]
        peak = max(peak_rss_kib(p.pid) for p in processes) / 1024
        print(f"  {label}: {cpu:.3f} % (mean of {len(processes)}: {', '.join(f'{c:.3f}' for c in used[i])}), "
              f"ratio to the floor {ratio:.2f} (rounds {', '.join(f'{r:.2f}' for r in round_ratios)}), "
              f"to floor+label {ratio_label:.2f} (goal <= 1.3; rounds {', '.join(f'{r:.2f}' for r in round_label)}), "
              f"peak RSS {peak:.1f} MiB (goal <= 32)")
    for process in everything:
        process.terminate()
        process.wait()
        session.processes.remove(process)


def focused_cpu(session, rounds, click=True):
    """One clock per build beside five floor+label programs; in each round
    each clock in turn gets the focus and a click in its memo, as when a
    user has just used it, and is measured for two windows of 10 s: while
    its caret may blink after that click, and after 10 s without input."""
    session.write_state(b"1")
    clocks = [(label, session.start(program, port="tmpfs")) for label, program in session.clocks()]
    labelled = [session.start(session.tool("label_timer")) for _ in range(FLOOR_INSTANCES)]
    time.sleep(2)
    env = dict(session.env, LC_ALL="C.UTF-8")
    windows = {}
    for label, process in clocks:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and label not in windows:
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(process.pid)],
                                 env=env, capture_output=True, text=True).stdout.split()
            if out:
                windows[label] = out[0]
            time.sleep(0.05)
        if label not in windows:
            sys.exit(f"{label}: no window within 10 s")
    figures = {label: ([], []) for label, _ in clocks}  # (the clock, floor+label) per window
    for _ in range(rounds):
        for label, process in clocks:
            window = windows[label]
            subprocess.run(["xdotool", "windowraise", window], env=env, check=True)
            subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
            # A click in the memo (at 48+100, 40+16 in the window).
            subprocess.run(["xdotool", "mousemove", "--window", window, "148", "56", "click", "1"],
                           env=env, check=True)
            for slot in range(2):
                group = [process] + labelled
                start_cpu, start = [cpu_seconds(p.pid) for p in group], time.monotonic()
                time.sleep(10)
                used = [(cpu_seconds(p.pid) - c) / (time.monotonic() - start) * 100 for p, c in zip(group, start_cpu)]
                figures[label][slot].append((used[0], statistics.mean(used[1:])))
    print(f"focused clock, port on tmpfs, {rounds} rounds of a click in its memo and 2 x 10 s, "
          f"beside {FLOOR_INSTANCES} floor+label programs:")
    for label, _ in clocks:
        for slot, name in enumerate(("first 10 s after the click", "the next 10 s")):
            pairs = figures[label][slot]
            cpu = statistics.mean(c for c, _ in pairs)
            reference = statistics.mean(f for _, f in pairs)
            print(f"  {label}, {name}: {cpu:.3f} % against floor+label {reference:.3f} %, ratio "
                  f"{cpu / reference:.2f} (rounds {', '.join(f'{c / f:.2f}' for c, f in pairs)}; goal <= 1.3)")
    for process in [p for _, p in clocks] + labelled:
        stop(session, process)


class PtyBoard:
    """A serial relay board on a pseudo-terminal: its bytes are read and
    dropped, and one descriptor of the tty stays open, as on a real board
    whose tty keeps its settings between the library's calls."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        try:
            while os.read(self.master, 4096):
                pass
        except OSError:
            pass


def relay_cpu(session, seconds):
    """Idle clocks on a serial relay board beside idle clocks on the virtual
    port, in one window of time: each tick of a relay clock opens the board,
    sets the line, writes a channel's command and closes it."""
    session.write_state(b"1")
    runs = []  # (label, processes)
    boards = []
    for label, program in session.clocks():
        runs.append((f"{label}, virtual port", [session.start(program) for _ in range(CLOCK_INSTANCES)]))
        relay = []
        for _ in range(CLOCK_INSTANCES):
            boards.append(PtyBoard())
            relay.append(session.start(program, env={"INPOUT32_BACKEND": "relay",
                                                     "INPOUT32_RELAY": boards[-1].path + ":1"}))
        runs.append((f"{label}, serial relay board", relay))
    everything = [p for _, group in runs for p in group]
    time.sleep(2)  # past start-up
    start = (time.monotonic(), [cpu_seconds(p.pid) for p in everything])
    time.sleep(seconds)
    end = (time.monotonic(), [cpu_seconds(p.pid) for p in everything])
    flat = [(e - s) / (end[0] - start[0]) * 100 for s, e in zip(start[1], end[1])]
    print(f"relay clock on a serial board against the virtual one, idle, {seconds} s side by side:")
    for i in range(0, len(runs), 2):
        virtual = flat[i * CLOCK_INSTANCES:(i + 1) * CLOCK_INSTANCES]
        relay = flat[(i + 1) * CLOCK_INSTANCES:(i + 2) * CLOCK_INSTANCES]
        ratio = statistics.mean(relay) / statistics.mean(virtual)
        for (label, _), cpu in ((runs[i], virtual), (runs[i + 1], relay)):
            print(f"  {label}: {statistics.mean(cpu):.3f} % (mean of {len(cpu)}: "
                  f"{', '.join(f'{c:.3f}' for c in cpu)})")
        print(f"  ratio {ratio:.2f} (goal <= 1.3)")
    for process in everything:
        process.terminate()
        process.wait()
        session.processes.remove(process)


def start_to_map(session, runs=10):
    """Start to the first mapped window and to its first paint. A Qt window
    maps before it paints, and text laid out only in the first paint loads
    the font configuration after the map: the paint is what the user waits
    for."""
    map_timer = os.path.join(session.build, "tests", "bin", "map_timer")
    session.write_state(b"0")
    env = dict(session.env, XDG_RUNTIME_DIR=session.runs["disk"])
    programs = [("floor+label", session.tool("label_timer"))] + session.clocks() + [
        ("lampswitch", os.path.join(session.build, "bin", "lampswitch"))]
    # In turns, so that a change of the machine's load meets every program.
    times = {(name, figure): [] for name, _ in programs for figure in ("mapped", "painted")}
    for _ in range(runs):
        for name, program in programs:
            out = subprocess.run([map_timer, program], cwd=session.work,
                                 env=env, capture_output=True, text=True, check=True)
            mapped, painted = out.stdout.split()
            times[(name, "mapped")].append(float(mapped))
            if painted != "-":
                times[(name, "painted")].append(float(painted))
    for figure in ("mapped", "painted"):
        if not times[("floor+label", figure)]:
            print(f"start to {figure} window: not measured (the X server has no Damage extension)")
            continue
        reference = statistics.median(times[("floor+label", figure)])
        for name, _ in programs:
            found = times[(name, figure)]
            median = statistics.median(found)
            print(f"{name} start to {figure} window over {runs} runs, in turns: median {median:.1f} ms, "
                  f"min {min(found):.1f} ms, max {max(found):.1f} ms (goal <= 60), "
                  f"{median / reference:.2f} x floor+label's (goal <= 1.2)")


def keeper_latencies(session, changes):
    for label, program in session.clocks():
        for port in ("tmpfs", "disk"):
            print(f"{label}, {session.where(port)}:")
            clock_latencies(session, program, port, changes)


def clock_latencies(session, program, port, changes):
    trace_path = os.path.join(session.dir, f"trace.{port}")
    if os.path.exists(trace_path):
        os.remove(trace_path)
    session.write_state(b"0")
    clock = session.start(program, trace=trace_path, port=port)
    trace = Trace(trace_path)
    if not trace.wait_for(lambda w: w[2] == 0, 10):
        sys.exit("the clock did not start keeping the port")
    time.sleep(0.5)

    file_to_port = []
    for i in range(changes):
        time.sleep(random.uniform(0.02, 0.08))
        value = (i + 1) % 2
        trace.new_writes()
        t0 = now_ns()
        session.write_state(str(value).encode())
        write = trace.wait_for(lambda w, v=value, t=t0: w[0] > t and w[1] == PORT and w[2] == v)
        if write:
            file_to_port.append(write[0] - t0)

    session.write_state(b"1")
    trace.wait_for(lambda w: w[2] == 1)
    restore = []
    for _ in range(changes):
        time.sleep(random.uniform(0.02, 0.08))
        trace.new_writes()
        t0 = now_ns()
        session.write_port(255, port)
        write = trace.wait_for(lambda w, t=t0: w[0] > t and w[1] == PORT)
        if write:
            restore.append(write[0] - t0)

    session.write_state(b"1")
    time.sleep(0.2)
    trace.new_writes()
    time.sleep(10)
    ticks = [w[0] for w in trace.new_writes() if w[1] == PORT]
    intervals = [b - a for a, b in zip(ticks, ticks[1:])]

    def report(name, values, goal):
        print(f"  {name} over {len(values)} changes: p50 {ms(percentile(values, 50)):.1f} ms, "
              f"p99 {ms(percentile(values, 99)):.1f} ms, max {ms(max(values)):.1f} ms ({goal})")

    report("config.lamp change to port", file_to_port, "goal p99 <= 51, max <= 55")
    report("outside port write to restoring", restore, "goal max <= 55")
    print(f"  tick interval over {len(intervals)} ticks: mean {ms(statistics.mean(intervals)):.2f} ms, "
          f"p99 {ms(percentile(intervals, 99)):.2f} ms, max {ms(max(intervals)):.2f} ms (goal mean 50.0)")
    missed = changes - len(file_to_port)
    if missed:
        print(f"  note: {missed} file changes were not followed within 2 s")
    clock.terminate()
    clock.wait()
    session.processes.remove(clock)


def state_text(size, first, one_line=False):
    """size bytes: the first line, then 63-byte LF-terminated lines, or one
    line of size bytes after the first."""
    if one_line:
        return (first + b"\n" + b"x" * size)[:size]
    text = first + b"\n" + (b"x" * 62 + b"\n") * (size // 63 + 1)
    return text[:size]


def large_files(session, seconds):
    for name, program in session.clocks():
        print(f"{name}, {session.where('disk')}:")
        large_files_of(session, program, seconds)


def large_files_of(session, program, seconds):
    cases = [(size, label, False, changing)
             for size, label in ((1024, "1 KiB"), (64 * 1024, "64 KiB"), (1024 * 1024, "1 MiB"))
             for changing in (False, True)]
    cases.append((1024 * 1024, "1 MiB, one line", True, True))
    for size, label, one_line, changing in cases:
        trace_path = os.path.join(session.dir, f"trace.{size}.{int(one_line)}.{int(changing)}")
        texts = [state_text(size, b"1", one_line), state_text(size, b"0", one_line)]
        session.write_state(texts[0])
        if os.path.exists(trace_path):
            os.remove(trace_path)
        clock = session.start(program, trace=trace_path)
        trace = Trace(trace_path)
        mode = "rewritten 10/s" if changing else "unchanged"
        if not trace.wait_for(lambda w: w[1] == PORT, 10):
            print(f"  {label:>15} file, {mode:<14}: no port write within 10 s of the start")
            clock.terminate()
            clock.wait()
            session.processes.remove(clock)
            continue
        time.sleep(1)
        trace.new_writes()
        cpu_start = cpu_seconds(clock.pid)
        start = time.monotonic()
        n = 0
        while time.monotonic() - start < seconds:
            if changing:
                n += 1
                session.replace_state(texts[n % 2])
            time.sleep(0.1)
        cpu = (cpu_seconds(clock.pid) - cpu_start) / (time.monotonic() - start) * 100
        ticks = [w[0] for w in trace.new_writes() if w[1] == PORT]
        intervals = [b - a for a, b in zip(ticks, ticks[1:])]
        rss = peak_rss_kib(clock.pid)
        clock.terminate()
        clock.wait()
        session.processes.remove(clock)
        if not intervals:
            print(f"  {label:>15} file, {mode:<14}: fewer than two port writes in {seconds} s")
            continue
        print(f"  {label:>15} file, {mode:<14}: CPU {cpu:5.2f} %, tick mean {ms(statistics.mean(intervals)):.2f} ms, "
              f"p99 {ms(percentile(intervals, 99)):.2f} ms, max {ms(max(intervals)):.2f} ms over {len(intervals)} "
              f"ticks, peak RSS {rss / 1024:.1f} MiB (goal mean <= 50.5, p99 and max <= 60)")


# A bounded load on the disk: one file of `mib` MiB rewritten and fsync-ed
# over and over. Each rewrite truncates the last one, so the filesystem also
# frees (and, mounted with discard, discards) as many blocks as it writes.
DISK_WRITER = r"""
import os, signal, sys, time
path, mib = sys.argv[1], int(sys.argv[2])
block = os.urandom(1 << 20)
done = {"mib": 0, "fsyncs": 0}
start = time.monotonic()
def stop(*_):
    print(f"{done['mib']} MiB in {done['fsyncs']} fsync-ed files over {time.monotonic() - start:.1f} s", flush=True)
    os._exit(0)
signal.signal(signal.SIGTERM, stop)
while True:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    for _ in range(mib):
        os.write(fd, block)
        done["mib"] += 1
    os.fsync(fd)
    os.close(fd)
    done["fsyncs"] += 1
"""


class DiskWriter:
    """The background writer in the working folder's filesystem, stopped by
    its pid; stop() returns what it wrote."""

    def __init__(self, session, mib):
        self.session = session
        self.path = os.path.join(session.dir, "disk-writer.bin")
        self.process = subprocess.Popen([sys.executable, "-c", DISK_WRITER, self.path, str(mib)],
                                        stdout=subprocess.PIPE, text=True)
        session.processes.append(self.process)
        time.sleep(2)  # past its first files, into the steady load

    def stop(self):
        self.process.terminate()
        out, _ = self.process.communicate()
        self.session.processes.remove(self.process)
        if os.path.exists(self.path):
            os.remove(self.path)
        return out.strip() or "no figure (it ended early)"


def loads(busy_mib):
    """(label, writer size or None): an idle disk, then a busy one."""
    return [("idle disk", None), (f"disk busy with a writer of {busy_mib} MiB files", busy_mib)]


def window_of(session, title, timeout_s=10):
    env = dict(session.env, LC_ALL="C.UTF-8")  # xdotool matches UTF-8 titles only in a UTF-8 locale
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                             env=env, capture_output=True, text=True).stdout.split()
        if out:
            return out[0]
        time.sleep(0.05)
    sys.exit(f"no window titled '{title}' within {timeout_s} s")


def windows_titled(session, title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                         env=dict(session.env, LC_ALL="C.UTF-8"), capture_output=True, text=True).stdout
    return len(out.split())


def read_trace(path):
    return [w for w in Trace(path).new_writes() if w[1] == PORT]


def spread(values, unit=ms):
    if not values:
        return "none measured"
    return (f"p50 {unit(percentile(values, 50)):.1f} ms, p99 {unit(percentile(values, 99)):.1f} ms, "
            f"max {unit(max(values)):.1f} ms over {len(values)}")


def empty(folder):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def stop(session, process):
    """Stops a program of the step; one that ended before is named, since
    its figures then cover only part of the step."""
    code = process.poll()
    if code is not None:
        print(f"  note: {os.path.basename(process.args[0])} (pid {process.pid}) ended before the step's end, "
              f"exit status {code}")
    else:
        process.terminate()
        process.wait()
    session.processes.remove(process)


# Clicks exactly 50 ms apart would meet the clock's ticks at one phase all
# run long; spread within +-20 ms they meet them at every phase.
CLICK_JITTER_MS = 20


def on_disk(session):
    kind = filesystem_of(session.work)
    if kind in ("tmpfs", "ramfs"):
        print(f"note: {session.work} is on {kind}, not on a disk; point TMPDIR at a folder on one")
    return kind


def panel_clicks(session, count, busy_mib):
    for label, build in [("this build", session.build)] + ([("baseline", session.baseline)] if session.baseline else []):
        for load, mib in loads(busy_mib):
            print(f"{label}: {count} clicks at 20 a second (gaps 50 ms +- {CLICK_JITTER_MS}), panel and clock in "
                  f"{session.work} ({on_disk(session)}), {load}, port on tmpfs:")
            clicks_of(session, build, count, mib)


def clicks_of(session, build, count, mib):
    """Clicks on the panel while the clock keeps the port. A click is undone
    when a clock write after the click's port write (and before the next
    click's) carries the old state."""
    tag = f"{os.path.basename(build)}.{mib or 0}"
    panel_trace = os.path.join(session.shm.name, f"trace.panel.{tag}")
    clock_trace = os.path.join(session.shm.name, f"trace.clock.{tag}")
    for path in (panel_trace, clock_trace):
        open(path, "wb").close()
    empty(session.work)
    session.write_state(b"0")
    writer = DiskWriter(session, mib) if mib else None

    clock = session.start(os.path.join(build, "bin", "clock"), trace=clock_trace, port="tmpfs")
    window_of(session, "Лампа 2.0")
    if not Trace(clock_trace).wait_for(lambda w: w[1] == PORT, 10):
        sys.exit("the clock did not start keeping the port")
    panel = session.start(os.path.join(build, "bin", "lampswitch"), trace=panel_trace, port="tmpfs")
    window = window_of(session, "Лампа 1.0")
    env = dict(session.env, LC_ALL="C.UTF-8")
    subprocess.run(["xdotool", "windowraise", window], env=env, check=True)
    subprocess.run(["xdotool", "mousemove", "--window", window, "68", "44"], env=env, check=True)
    time.sleep(0.3)
    probe = subprocess.run([session.tool("click_probe"), window, str(count), "50",
                            str(CLICK_JITTER_MS), "3000", session.work, panel_trace], env=session.env, capture_output=True, text=True)
    if probe.returncode != 0:
        sys.exit(f"click_probe failed: {probe.stderr.strip()}")
    reports = {title: windows_titled(session, title) for title in ("lampswitch", "Clock")}
    stop(session, panel)
    stop(session, clock)
    written = writer.stop() if writer else None

    clicks, pongs, saves, maps = {}, {}, [], []
    for line in probe.stdout.splitlines():
        fields = line.split(" ", 4)
        if fields[0] == "click":
            clicks[int(fields[1])] = int(fields[2])
        elif fields[0] == "pong":
            pongs[int(fields[1])] = int(fields[2])
        elif fields[0] == "save" and fields[3] == "config.lamp":
            saves.append((int(fields[1]), fields[2]))
        elif fields[0] == "map":
            maps.append(fields[3] if len(fields) > 3 else "")
    panel_writes = read_trace(panel_trace)
    clock_writes = read_trace(clock_trace)

    to_port, to_saved, to_answer, handler = [], [], [], []
    undone, old_stood, by_next_click, old_writes, early_answers = 0, [], 0, 0, 0
    moved = [t for t, kind in saves if kind == "MOVED_TO"]
    closed = [t for t, kind in saves if kind == "CLOSE_WRITE"]
    for k, (at, _, value) in enumerate(panel_writes[:len(clicks)]):
        click = clicks[k]
        until = panel_writes[k + 1][0] if k + 1 < len(panel_writes) else float("inf")
        to_port.append(at - click)
        saved = next((t for t in moved if at <= t < until), None) or next((t for t in closed if at <= t < until), None)
        if saved:
            to_saved.append(saved - click)
        if k in pongs:
            to_answer.append(pongs[k] - click)
            handler.append(pongs[k] - at)
            if saved and pongs[k] < saved:
                early_answers += 1
        between = [w for w in clock_writes if at < w[0] < until]
        wrong = [w for w in between if w[2] != value]
        if wrong:
            undone += 1
            old_writes += len(wrong)
            back = next((w[0] for w in between if w[0] > wrong[0][0] and w[2] == value), None)
            if back is None:  # the next click (or the end) set the lamp again
                by_next_click += 1
                back = min(until, clock_writes[-1][0])
            old_stood.append(back - wrong[0][0])

    handled = min(len(panel_writes), len(clicks))
    print(f"  clicks sent {len(clicks)}, panel port writes {len(panel_writes)}, clock port writes "
          f"{len(clock_writes)}" + (f"; writer: {written}" if written else ""))
    if len(panel_writes) != len(clicks):
        print("  note: clicks and port writes differ in number; each port write is taken for the click of "
              "the same rank, which holds only while no click is lost")
    if not handled:
        print("  no click reached the port: nothing to measure")
        return
    print(f"  (a) undone clicks: {undone} of {handled} ({undone / handled * 100:.1f} %), {old_writes} clock writes "
          f"of the old state; the old state stood {spread(old_stood)}"
          + (f" ({by_next_click} of them until the next click's port write, the rest until the clock's "
             f"next write of the new state)" if by_next_click else ""))
    print(f"  (b) click to the panel's port write: {spread(to_port)}")
    print(f"  (c) click to the new config.lamp in place (inotify IN_MOVED_TO, else IN_CLOSE_WRITE, "
          f"stamped on receipt): {spread(to_saved)}")
    print(f"  (d) click to the panel's window answering a _NET_WM_PING sent at its port write: {spread(to_answer)}; "
          f"port write to that answer (the handler's rest and the loop's return): {spread(handler)}")
    if early_answers:
        print(f"  note: {early_answers} answers came before their click's save: (d) does not bound the handler there")
    titled = [t for t in maps if t in ("lampswitch", "Clock")]
    print(f"  (e) error reports: {len(titled)} mapped during the clicks"
          + (f" ({', '.join(sorted(set(titled)))})" if titled else "")
          + f", open at the end: lampswitch {reports['lampswitch']}, Clock {reports['Clock']}")
    with open(os.path.join(session.work, "config.lamp"), "rb") as f:
        last = f.read(1)
    if panel_writes and last != str(panel_writes[-1][2]).encode():
        print(f"  note: config.lamp starts with {last!r}, the last click wrote {panel_writes[-1][2]}")


def replaced_file(session, seconds, busy_mib):
    """The clock alone while config.lamp is replaced twice a second (temp
    file, fsync, rename, as an editor or the panel saves it), on a busy
    disk, beside the minimal timer in the same window of time. With a
    baseline each clock has a folder and a file of its own, replaced at the
    same moments: of two programs that hold one old file, only the last to
    let go of it pays for freeing it."""
    empty(session.work)
    print(f"clock alone, config.lamp (one per clock) in {session.work} ({on_disk(session)}) replaced twice a second "
          f"for {seconds} s, disk busy with a writer of {busy_mib} MiB files, port on tmpfs:")
    writer = DiskWriter(session, busy_mib)
    runs = []  # (label, process, trace path, is the floor)
    files = []
    for label, program in session.clocks():
        folder = os.path.join(session.work, f"clock{len(runs)}")
        os.mkdir(folder)
        files.append(os.path.join(folder, "config.lamp"))
        with open(files[-1], "wb") as f:
            f.write(b"1\r\n")
        path = os.path.join(session.shm.name, f"trace.replaced.{len(runs)}")
        runs.append((label, session.start(program, trace=path, port="tmpfs", cwd=folder), path, False))
    floor_path = os.path.join(session.shm.name, "ticks.minimal")
    runs.append(("minimal Qt timer (floor)",
                 session.start(session.tool("minimal_timer"), args=[floor_path]),
                 floor_path, True))
    for label, _, path, floor in runs:
        if not floor and not Trace(path).wait_for(lambda w: w[1] == PORT, 10):
            sys.exit(f"{label}: no port write within 10 s of the start")
    time.sleep(1)
    start = now_ns()
    replacements, slowest, n = 0, 0, 0
    while now_ns() - start < seconds * 1_000_000_000:
        n += 1
        for path in files:
            began = now_ns()
            with open(path + ".bench", "wb") as f:
                f.write(b"1\r\n" if n % 2 else b"0\r\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(path + ".bench", path)
            replacements += 1
            slowest = max(slowest, now_ns() - began)
        time.sleep(max(0.0, (start + n * 500_000_000 - now_ns()) / 1e9))
    end = now_ns()
    written = writer.stop()
    for _, process, _, _ in runs:
        stop(session, process)
    print(f"  {replacements} replacements (slowest {ms(slowest):.0f} ms); writer: {written}")
    for label, _, trace_path, floor in runs:
        if floor:
            if not os.path.exists(trace_path):
                print(f"  {label}: wrote no ticks; {session.tool('minimal_timer')} is older than this bench, "
                      f"rebuild it")
                continue
            with open(trace_path) as f:
                ticks = [int(line) for line in f if line.strip()]
        else:
            ticks = [w[0] for w in read_trace(trace_path)]
        ticks = [t for t in ticks if start <= t <= end]
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        if not gaps:
            print(f"  {label}: fewer than two ticks in the window")
            continue
        missed = sum(max(0, round(g / 50e6) - 1) for g in gaps)
        what = "tick" if floor else "port write"
        print(f"  {label}: gaps between {what}s p50 {ms(percentile(gaps, 50)):.1f} ms, p99 {ms(percentile(gaps, 99)):.1f} ms, "
              f"max {ms(max(gaps)):.1f} ms over {len(gaps)}; over 60 ms {sum(g > 60e6 for g in gaps)}, "
              f"over 100 ms {sum(g > 100e6 for g in gaps)}; missed {what}s {missed}")
    if windows_titled(session, "Clock"):
        print("  note: a Clock error report is open")


def crowded_folder(session, names):
    """A click's save among many names, by crowded_save of the build under
    test and, where it has one, of the baseline."""
    print(f"crowded: a click's save in a folder of {names} names")
    for label, build in (("this build", session.build), ("baseline", session.baseline)):
        program = os.path.join(build, "tests", "bin", "crowded_save") if build else None
        if program and os.access(program, os.X_OK):
            print(f"  {label}:", flush=True)
            subprocess.run([program, str(names)], check=False)

def bridge_figures(session, seconds, changes):
    """lamp-mqtt: set -> port write, file changed -> state published, idle CPU."""
    print("bridge: lamp-mqtt on a local mosquitto (Unix socket)")
    sock = os.path.join(session.tmp.name, "broker.sock")
    conf = os.path.join(session.tmp.name, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener 0 {sock}\nallow_anonymous true\npersistence false\n"
                + ("user root\n" if os.geteuid() == 0 else ""))
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    session.processes.append(broker)
    while not os.path.exists(sock):
        time.sleep(0.01)
    trace = os.path.join(session.tmp.name, "bridge.trace")
    session.write_state(b"0\r\n")
    env = {"INPOUT32_MQTT_BROKER": f"unix:{sock}", "INPOUT32_BRIDGE_TOPIC": "lamp/bench"}
    bridge = session.start(os.path.join(session.build, "bin", "lamp-mqtt"), trace=trace, env=env)
    sub = subprocess.Popen(["mosquitto_sub", "--unix", sock, "-t", "lamp/bench/state"],
                           stdout=subprocess.PIPE, text=True, bufsize=1)
    session.processes.append(sub)
    sub.stdout.readline()  # the retained state: subscribed, the bridge up
    pub = subprocess.Popen(["mosquitto_pub", "--unix", sock, "-q", "1", "-t", "lamp/bench/set", "-l"],
                           stdin=subprocess.PIPE, text=True, bufsize=1)
    sets = []
    for i in range(changes):
        on = i % 2 == 0
        sent = now_ns()
        pub.stdin.write("ON\n" if on else "OFF\n")
        pub.stdin.flush()
        sub.stdout.readline()  # its state, once saved
        sets.append(sent)
    pub.stdin.close()
    pub.wait()
    writes = [w[0] for w in read_trace(trace)]
    to_port = [w - s for s, w in zip(sets, writes)]
    print(f"  set -> port write: p50 {ms(percentile(to_port, 50)):.2f} ms, p99 {ms(percentile(to_port, 99)):.2f} ms "
          f"over {len(to_port)} (mosquitto_pub's own reading of the line included)")
    to_state = []
    for i in range(changes):
        text = b"1\r\nnote" if i % 2 == 0 else b"0\r\nnote"
        began = now_ns()
        session.replace_state(text)
        sub.stdout.readline()
        to_state.append(now_ns() - began)
    print(f"  file changed -> state received: p50 {ms(percentile(to_state, 50)):.2f} ms, "
          f"p99 {ms(percentile(to_state, 99)):.2f} ms, max {ms(max(to_state)):.2f} ms over {len(to_state)}")
    time.sleep(1)
    b0, m0 = cpu_seconds(bridge.pid), cpu_seconds(broker.pid)
    time.sleep(seconds)
    b1, m1 = cpu_seconds(bridge.pid), cpu_seconds(broker.pid)
    print(f"  idle over {seconds} s: lamp-mqtt {1000 * (b1 - b0):.2f} ms of CPU "
          f"({100 * (b1 - b0) / seconds:.4f} %), mosquitto {1000 * (m1 - m0):.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=60, help="idle step's length")
    parser.add_argument("--rounds", type=int, default=3, help="idle step's rounds, each ratio printed")
    parser.add_argument("--changes", type=int, default=200)
    parser.add_argument("--large-seconds", type=int, default=5)
    parser.add_argument("--baseline", help="another build folder whose clock runs alongside, for before/after")
    parser.add_argument("--clicks", type=int, default=300, help="clicks step's clicks per run")
    parser.add_argument("--replaced-seconds", type=int, default=40)
    parser.add_argument("--writer-mib", type=int, default=32, help="size of the busy disk's files")
    parser.add_argument("--crowded-names", type=int, default=100000, help="crowded step's names per folder")
    parser.add_argument("--steps", default="idle,focused,start,latency,large,clicks,replaced,crowded,mqtt,bridge",
                        help="comma-separated subset of idle,focused,start,latency,large,clicks,replaced,crowded,relay,mqtt,bridge")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    steps = {"idle": lambda s: idle_cpu(s, args.seconds, args.rounds),
             "focused": lambda s: focused_cpu(s, args.rounds), "start": start_to_map,
             "latency": lambda s: keeper_latencies(s, args.changes),
             "large": lambda s: large_files(s, args.large_seconds),
             "clicks": lambda s: panel_clicks(s, args.clicks, args.writer_mib),
             "replaced": lambda s: replaced_file(s, args.replaced_seconds, args.writer_mib),
             "crowded": lambda s: crowded_folder(s, args.crowded_names),
             "relay": lambda s: relay_cpu(s, args.seconds),
             "mqtt": lambda s: mqtt_bench.mqtt_step(s, args.seconds),
             "bridge": lambda s: bridge_figures(s, args.seconds, args.changes)}
    for name in args.steps.split(","):
        step = steps[name]
        session = Session(build, baseline)
        try:
            step(session)
        finally:
            session.close()


if __name__ == "__main__":
    main()

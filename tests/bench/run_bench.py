#!/usr/bin/env python3
"""Benchmarks of the clock as a lamp keeper; prints figures, asserts nothing.

Runs the real programs in a private Xvfb on a virtual port, in a runtime
folder on a tmpfs and in one on the disk filesystem under /tmp:
  - idle CPU of the clock against a minimal Qt program with the same 50 ms
    precise timer, side by side, and the clock's peak RSS
  - start to first mapped window, for both programs
  - latency from a rewrite of config.lamp to the port write that follows it
  - latency from an outside write of the port to the clock's restoring write
  - tick interval statistics
  - CPU, tick intervals and peak RSS with state files of 1 KiB, 64 KiB and
    1 MiB, unchanged and rewritten 10 times a second
Usage: run_bench.py BUILD_DIR [--baseline OTHER_BUILD_DIR] [--seconds N] [--rounds N] [--changes N]
                    [--large-seconds N] [--steps idle,start,latency,large]
With --baseline, the clock of another build (its bin/clock and lib/) is
measured in the same run, side by side where the step allows it.
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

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
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp"], pass_fds=[write], stderr=subprocess.DEVNULL)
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

    def start(self, program, trace=None, args=(), port="disk"):
        env = dict(self.env)
        env["XDG_RUNTIME_DIR"] = self.runs[port]
        if trace:
            env["INPOUT32_TRACE"] = trace
        process = subprocess.Popen([program, *args], cwd=self.work, env=env,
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
    minimal = [session.start(os.path.join(session.build, "tests", "bin", "minimal_timer"))
               for _ in range(FLOOR_INSTANCES)]
    groups = [processes for _, processes in runs] + [minimal]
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
    floors = used[-1]
    floor = statistics.mean(floors)
    print(f"idle CPU over {seconds} s in {rounds} rounds, side by side: minimal Qt timer {floor:.3f} % "
          f"(mean of {len(floors)}: {', '.join(f'{f:.3f}' for f in floors)})")
    for i, (label, processes) in enumerate(runs):
        cpu = statistics.mean(used[i])
        ratio = cpu / floor if floor else float("inf")
        round_ratios = [statistics.mean(r[i]) / statistics.mean(r[-1]) for r in per_round]
        peak = max(peak_rss_kib(p.pid) for p in processes) / 1024
        print(f"  {label}: {cpu:.3f} % (mean of {len(processes)}: {', '.join(f'{c:.3f}' for c in used[i])}), "
              f"ratio {ratio:.2f} (goal <= 2; rounds {', '.join(f'{r:.2f}' for r in round_ratios)}), "
              f"peak RSS {peak:.1f} MiB (goal <= 32)")
    for process in everything:
        process.terminate()
        process.wait()
        session.processes.remove(process)


def start_to_map(session, runs=10):
    map_timer = os.path.join(session.build, "tests", "bin", "map_timer")
    session.write_state(b"0")
    env = dict(session.env, XDG_RUNTIME_DIR=session.runs["disk"])
    programs = session.clocks() + [("lampswitch", os.path.join(session.build, "bin", "lampswitch"))]
    for name, program in programs:
        times = []
        for _ in range(runs):
            out = subprocess.run([map_timer, program], cwd=session.work,
                                 env=env, capture_output=True, text=True, check=True)
            times.append(float(out.stdout))
        print(f"{name} start to mapped window over {runs} runs: median {statistics.median(times):.1f} ms, "
              f"min {min(times):.1f} ms, max {max(times):.1f} ms (goal <= 60)")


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
        print(f"  {label:>15} file, {mode:<14}: CPU {cpu:5.2f} %, tick mean {ms(statistics.mean(intervals)):.2f} ms, "
              f"max {ms(max(intervals)):.2f} ms over {len(intervals)} ticks, peak RSS {rss / 1024:.1f} MiB "
              f"(goal mean <= 50.5, max <= 60)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=60, help="idle step's length")
    parser.add_argument("--rounds", type=int, default=3, help="idle step's rounds, each ratio printed")
    parser.add_argument("--changes", type=int, default=200)
    parser.add_argument("--large-seconds", type=int, default=5)
    parser.add_argument("--baseline", help="another build folder whose clock runs alongside, for before/after")
    parser.add_argument("--steps", default="idle,start,latency,large",
                        help="comma-separated subset of idle,start,latency,large")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    steps = {"idle": lambda s: idle_cpu(s, args.seconds, args.rounds), "start": start_to_map,
             "latency": lambda s: keeper_latencies(s, args.changes),
             "large": lambda s: large_files(s, args.large_seconds)}
    for name in args.steps.split(","):
        step = steps[name]
        session = Session(build, baseline)
        try:
            step(session)
        finally:
            session.close()


if __name__ == "__main__":
    main()

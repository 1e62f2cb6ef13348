"""The mqtt step of run_bench.py: the library on a local mosquitto with a
Tasmota plug emulator (tests/support/plug_emulator), judged from the
broker's side by mosquitto_sub; prints figures, asserts nothing.
  - a call after the first, and a whole one-shot program
  - click -> command at the broker: out32_call --stdin switching 0/1
  - button press -> correction, after the press's report
  - the clock on mqtt: commands in a steady window, its idle CPU against
    minimal Qt timers (the floor) and against a clock on the virtual port
  - broker restart -> reconciled: from the restarted broker's "running" to
    the plug back in the wanted state
  - a program that does not select mqtt: RSS and mapped objects of
    out32_call on the virtual port (run with --baseline for before/after)
"""
import os
import socket
import statistics
import subprocess
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * (len(ordered) - 1))))]


class Broker:
    def __init__(self, folder):
        self.port = free_port()
        self.conf = os.path.join(folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    + ("user root\n" if os.geteuid() == 0 else ""))
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stderr=subprocess.PIPE, text=True)
        for line in self.process.stderr:
            if " running" in line:
                break
        threading.Thread(target=lambda: [None for _ in self.process.stderr], daemon=True).start()
        return time.time_ns()

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Recorder:
    """Every delivery on '#': (receipt ns, realtime, of mosquitto_sub), topic, payload."""

    def __init__(self, broker):
        self.messages = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-t", "#", "-F", "%U %t %p"],
                                        stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self.read, daemon=True).start()
        time.sleep(0.3)

    def read(self):
        for line in self.process.stdout:
            stamp, topic, payload = (line.rstrip("\n").split(" ", 2) + ["", ""])[:3]
            sec, _, frac = stamp.partition(".")
            with self.lock:
                self.messages.append((int(sec) * 10**9 + int(frac.ljust(9, "0")[:9]), topic, payload))

    def wait(self, predicate, start, timeout=5.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                for i in range(start, len(self.messages)):
                    if predicate(self.messages[i]):
                        return i, self.messages[i]
            time.sleep(0.001)
        return None, None

    def size(self):
        with self.lock:
            return len(self.messages)

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Plug:
    def __init__(self, program, broker, name):
        self.process = subprocess.Popen([program, "--family", "tasmota", "--name", name, "--port", str(broker.port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        while "ready" not in self.process.stdout.readline():
            pass

    def control(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        while True:
            answer = self.process.stdout.readline()
            if answer.startswith(("ok", "state", "error")) or not answer:
                return answer.strip()

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


def mqtt_env(broker, name):
    return {"INPOUT32_BACKEND": "mqtt", "INPOUT32_MQTT": f"tasmota/{name}",
            "INPOUT32_MQTT_BROKER": f"mqtt://127.0.0.1:{broker.port}"}


def is_command(name):
    return lambda m: m[1] == f"cmnd/{name}/POWER"


def clicks(session, broker, recorder, clicks_count):
    call = subprocess.Popen([session.tool("out32_call"), "--stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env={**session.env, **mqtt_env(broker, "bench")}, text=True)
    latencies = []
    for i in range(clicks_count + 1):
        value = (i + 1) % 2
        start = recorder.size()
        sent = time.time_ns()
        call.stdin.write(f"0x378 {value}\n")
        call.stdin.flush()
        call.stdout.readline()
        at, command = recorder.wait(is_command("bench"), start)
        # The plug's report before the next click, so that each click is a change.
        recorder.wait(lambda m: m[1] == "stat/bench/POWER", at or start)
        if command and i > 0:  # the first call connects
            latencies.append(command[0] - sent)
    call.stdin.close()
    call.wait()
    ms = [v / 1e6 for v in latencies]
    print(f"mqtt click -> command at the broker over {len(ms)} clicks: p50 {pct(ms, 50):.2f} ms, "
          f"p99 {pct(ms, 99):.2f} ms, max {max(ms):.2f} ms (local broker)")


def call_cost(session, broker):
    """A call after the first: out32_call --repeat with 1 and with 100,001
    calls of one value; the difference over 100,000."""
    def run(n):
        started = time.monotonic_ns()
        subprocess.run([session.tool("out32_call"), "--repeat", str(n), "0x378", "1"],
                       env={**session.env, **mqtt_env(broker, "bench")}, stderr=subprocess.DEVNULL)
        return time.monotonic_ns() - started
    one = statistics.median(run(1) for _ in range(5))
    many = statistics.median(run(100001) for _ in range(5))
    print(f"mqtt Out32 after the first call: {(many - one) / 100000 / 1000:.3f} us a call "
          f"(a whole one-shot program: {one / 1e6:.1f} ms)")


def presses(session, broker, recorder, plug, count):
    call = subprocess.Popen([session.tool("out32_call"), "--stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env={**session.env, **mqtt_env(broker, "bench")}, text=True)
    call.stdin.write("0x378 1\n")
    call.stdin.flush()
    call.stdout.readline()
    time.sleep(0.5)
    corrections = []
    for _ in range(count):
        start = recorder.size()
        plug.control("press 1")
        at, report = recorder.wait(lambda m: m[1] == "stat/bench/POWER" and m[2] == "OFF", start)
        _, command = recorder.wait(is_command("bench"), at or start)
        recorder.wait(lambda m: m[1] == "stat/bench/POWER" and m[2] == "ON", at or start)
        if report and command:
            corrections.append((command[0] - report[0]) / 1e6)
        time.sleep(6.5)  # 10 corrections a minute at most, or the fight back-off starts
    call.stdin.close()
    call.wait()
    print(f"mqtt button press -> correction after its report over {len(corrections)} presses: "
          f"p50 {pct(corrections, 50):.2f} ms, p99 {pct(corrections, 99):.2f} ms")


def steady_clock(session, broker, recorder, seconds):
    session.write_state(b"1")
    clock = os.path.join(session.build, "bin", "clock")
    env = mqtt_env(broker, "bench")
    mqtt = [session.start(clock, env=env) for _ in range(3)]
    virtual = [session.start(clock) for _ in range(3)]
    minimal = [session.start(os.path.join(session.build, "tests", "bin", "minimal_timer")) for _ in range(3)]
    everything = mqtt + virtual + minimal
    time.sleep(3)  # past start-up and the first command
    start_count = recorder.size()
    from run_bench import cpu_seconds
    t0, c0 = time.monotonic(), [cpu_seconds(p.pid) for p in everything]
    time.sleep(seconds)
    t1, c1 = time.monotonic(), [cpu_seconds(p.pid) for p in everything]
    with recorder.lock:
        commands = [m for m in recorder.messages[start_count:] if is_command("bench")(m)]
    used = [(b - a) / (t1 - t0) * 100 for a, b in zip(c0, c1)]
    floor = statistics.mean(used[6:])
    print(f"mqtt clocks (3, one plug) steady for {seconds} s: {len(commands)} commands (goal 0)")
    print(f"  idle CPU: clock on mqtt {statistics.mean(used[:3]):.3f} %, clock on the virtual port "
          f"{statistics.mean(used[3:6]):.3f} %, minimal Qt timer {floor:.3f} %; "
          f"mqtt against the floor {statistics.mean(used[:3]) / floor:.2f} (goal <= 2.0)")
    return everything


def restart(session, broker, recorder, plug):
    recorder.stop()
    broker.stop()
    plug.control("set 1 off")  # a change nobody saw while the broker was away
    time.sleep(2)
    running = broker.start()
    end = time.monotonic() + 15
    while time.monotonic() < end and plug.control("state") != "state 1":
        time.sleep(0.005)
    print(f"mqtt broker restart -> reconciled (plug back on, from the broker's running line): "
          f"{(time.time_ns() - running) / 1e6:.0f} ms (the client tries every 5 s at most)")


def not_selected(session):
    builds = [("this build", session.build)] + ([("baseline", session.baseline)] if session.baseline else [])
    for label, build in builds:
        program = os.path.join(build, "tests", "bin", "out32_call")
        if not os.access(program, os.X_OK):
            continue
        rss, objects, mosquitto, took = [], [], False, []
        for _ in range(10):
            started = time.monotonic_ns()
            call = subprocess.Popen([program, "--stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    env={**session.env, "XDG_RUNTIME_DIR": session.runs["disk"]}, text=True)
            call.stdin.write("0x378 1\n")
            call.stdin.flush()
            call.stdout.readline()
            took.append((time.monotonic_ns() - started) / 1e6)
            with open(f"/proc/{call.pid}/status") as f:
                rss += [int(l.split()[1]) for l in f if l.startswith("VmRSS:")]
            with open(f"/proc/{call.pid}/maps") as f:
                files = {l.split()[-1] for l in f if "/" in l}
            objects.append(len(files))
            mosquitto |= any("mosquitto" in f or "libssl" in f for f in files)
            call.stdin.close()
            call.wait()
        print(f"a program on the virtual port ({label}): start to first call done median "
              f"{statistics.median(took):.2f} ms, RSS median {statistics.median(rss) / 1024:.2f} MiB, "
              f"{statistics.median(objects):.0f} mapped files, libmosquitto or libssl mapped: {mosquitto}")


def mqtt_step(session, seconds, clicks_count=200, press_count=10):
    broker = Broker(session.dir)
    broker.start()
    recorder = Recorder(broker)
    plug = Plug(session.tool("plug_emulator"), broker, "bench")
    try:
        not_selected(session)
        call_cost(session, broker)
        clicks(session, broker, recorder, clicks_count)
        presses(session, broker, recorder, plug, press_count)
        processes = steady_clock(session, broker, recorder, seconds)
        restart(session, broker, recorder, plug)
        for process in processes:
            process.terminate()
            process.wait()
            session.processes.remove(process)
    finally:
        plug.stop()
        recorder.stop()
        broker.stop()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Boots a Linux guest under QEMU (TCG) and runs an init script with test
programs inside it: an emulated PC with ISA parallel ports at 0x278 and 0x378
(amd64), or an arm64 machine (--arch arm64).

guest-init.sh and porttest: every write is checked by reading the port
latches from outside the guest through QMP (human-monitor-command "i /b PORT").
guest-gpio.sh and gpiotest (with --gpio-sim): two simulated GPIO chips; the
guest reports the chips' lines and the kernel's gpio_value trace events, and
gpio_checks.py judges them against the mappings.
guest-relay.sh, relayboards and relaytest (with --relay): USB relay boards
emulated over /dev/uhid (Debian's hid, hid-generic and uhid modules); the
guest reports the boards' log and state, and relay_checks.py judges them.

With --arch arm64 the machine is QEMU's virt board (its PL011 serial
console, no parallel port), and the programs and busybox are arm64 ones;
the gpio guest runs there unchanged.

The kernel and its modules come from Debian's kernel package (the one
linux-image-<arch> depends on), downloaded once with apt-get into the cache
folder (for another architecture than the machine's, through a private apt
state there: debian_archive.py); gpio-sim is built there once from Debian's
packages of the same version (gpio_sim_module.py).
"""
import argparse
import fcntl
import glob
import gzip
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import gpio_checks  # noqa: E402
import relay_checks  # noqa: E402
import gpio_sim_module  # noqa: E402
from debian_archive import Archive, ArchiveError, deb_field  # noqa: E402

BOOT_TIMEOUT = 90      # s from start to the guest's first marker
STEP_TIMEOUT = 30      # s between two markers
TOTAL_TIMEOUT = 300    # s for the whole run
CALL_BOUND_MS = 1000   # no Out32 call may block longer than this
# The image's modules the guests load, by their place under kernel/.
MODULES = {"parport": "drivers/parport/parport.ko", "parport_pc": "drivers/parport/parport_pc.ko",
           "ppdev": "drivers/char/ppdev.ko", "configfs": "fs/configfs/configfs.ko",
           "hid": "drivers/hid/hid.ko", "hid-generic": "drivers/hid/hid-generic.ko",
           "uhid": "drivers/hid/uhid.ko"}
# The relay guest's modules, in the order guest-relay.sh loads them (hidraw
# is in hid.ko; uhid needs no usbhid).
RELAY_MODULES = ("hid", "hid-generic", "uhid")


class Machine:
    """What the emulated machine of one Debian architecture is made of."""

    def __init__(self, qemu, package, args, console, elf, modules, cross="", busybox=None):
        self.qemu = qemu            # the emulator, from Debian's PACKAGE
        self.package = package
        self.args = args            # the board and its devices; {work}: the run's folder
        self.console = console      # the serial console the markers come on
        self.elf = elf              # e_machine of the programs the guest runs
        self.modules = modules      # of MODULES, the ones its image has
        self.cross = cross          # the compilers' prefix that build for it on amd64
        self.busybox = busybox      # the machine's own busybox, if it runs there


def machines():
    """The machines by architecture."""
    ports = []
    for i, (base, irq) in enumerate(((0x278, 5), (0x378, 7))):
        ports += ["-chardev", f"file,id=pp{i},path={{work}}/lpt-{base:x}.out",
                  "-device", f"isa-parallel,chardev=pp{i},iobase=0x{base:x},irq={irq}"]
    return {
        "amd64": Machine("qemu-system-x86_64", "qemu-system-x86", ["-M", "pc", "-m", "128"] + ports,
                         "ttyS0", 62, tuple(MODULES), busybox="/bin/busybox"),
        # A Cortex-A57 runs the gpio guest in about 5 s under TCG, "max" in
        # about 17 s (pointer authentication emulated); no parallel port.
        "arm64": Machine("qemu-system-aarch64", "qemu-system-arm",
                         ["-M", "virt", "-cpu", "cortex-a57", "-m", "256"], "ttyAMA0", 183,
                         ("configfs", "hid", "hid-generic", "uhid"), cross="aarch64-linux-gnu-"),
    }


def elf_machine(path):
    """e_machine of the ELF file at PATH, or None if it is no ELF file."""
    with open(path, "rb") as f:
        head = f.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    return int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")


def die(msg):
    print(f"qemu port test: {msg}", file=sys.stderr)
    sys.exit(1)


class Kernel:
    """Debian's kernel image unpacked in the cache: vmlinuz, the modules the
    guests load (of MODULES, those named), its release (6.1.0-59-amd64) and
    its package's version."""

    def __init__(self, folder, modules):
        self.folder = folder
        self.vmlinuz = os.path.join(folder, "vmlinuz")
        self.modules = {m: os.path.join(folder, m + ".ko") for m in modules}
        self.release = self._read("release")
        self.version = self._read("version")

    def _read(self, name):
        try:
            with open(os.path.join(self.folder, name)) as f:
                return f.read().strip()
        except OSError:
            return ""

    def complete(self):
        return (self.release and self.version and os.path.exists(self.vmlinuz)
                and all(os.path.exists(p) for p in self.modules.values()))


def module_depends(path):
    """The modules that the module at PATH needs loaded first (modinfo's depends)."""
    with open(path, "rb") as f:
        m = re.search(rb"(?:^|\0)depends=([^\0]*)", f.read())
    return [d for d in m.group(1).decode().split(",") if d] if m else []


def fetch_kernel(cache, archive, modules):
    """Returns the Kernel from the cache, filling it if needed."""
    os.makedirs(cache, exist_ok=True)
    meta = f"linux-image-{archive.arch}"
    pkg = archive.depends(meta, r"linux-image-[0-9][^\s]*")
    if pkg is None:
        cached = sorted(glob.glob(os.path.join(cache, f"linux-image-*-{archive.arch}", "vmlinuz")))
        if not cached or not Kernel(os.path.dirname(cached[-1]), modules).complete():
            die(f"apt-cache does not know {meta}: {archive.fix}")
        return Kernel(os.path.dirname(cached[-1]), modules)
    folder = os.path.join(cache, pkg)
    kernel = Kernel(folder, modules)
    archive_version = archive.candidate(pkg)
    if kernel.complete() and kernel.version == archive_version:
        return kernel
    # Missing or older than the archive's: fetch it again, so that a module
    # built for it matches the headers the archive has. The archive's own
    # version lacking a module (one added to MODULES since) keeps the rest.
    if kernel.version != archive_version:
        shutil.rmtree(folder, ignore_errors=True)

    try:
        debs = [archive.download(cache, pkg, archive_version)]
    except ArchiveError as e:
        die(str(e))
    unpack = tempfile.mkdtemp(dir=cache)
    try:
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", debs[0]], stdout=subprocess.PIPE)
        x = subprocess.run(["tar", "-x", "-C", unpack, "--wildcards", "./boot/vmlinuz-*"]
                           + [f"*/kernel/{MODULES[m]}*" for m in modules], stdin=tar.stdout)
        tar.stdout.close()
        if tar.wait() != 0 or x.returncode != 0:
            die(f"cannot unpack {debs[0]}")
        os.makedirs(folder, exist_ok=True)
        image = glob.glob(os.path.join(unpack, "boot", "vmlinuz-*"))[0]
        shutil.copy(image, kernel.vmlinuz)
        for m, dest in kernel.modules.items():
            found = glob.glob(os.path.join(unpack, "lib", "modules", "*", "kernel",
                                           MODULES[m] + "*"))
            if not found:
                die(f"{m}.ko is not in {debs[0]}")
            src = found[0]
            # busybox insmod takes plain .ko files only.
            if src.endswith(".xz"):
                subprocess.run(["xz", "-dk", src], check=True)
                src = src[:-3]
            elif src.endswith(".zst"):
                subprocess.run(["zstd", "-dq", src], check=True)
                src = src[:-4]
            shutil.copy(src, dest + ".part")
            os.rename(dest + ".part", dest)
        version = deb_field(debs[0], "Version")
        # Written last: they mark the folder complete.
        with open(os.path.join(folder, "version"), "w") as f:
            f.write(version + "\n")
        with open(os.path.join(folder, "release"), "w") as f:
            f.write(os.path.basename(image)[len("vmlinuz-"):] + "\n")
    finally:
        shutil.rmtree(unpack, ignore_errors=True)
    for d in debs:  # the unpacked files are the cache
        os.remove(d)
    return Kernel(folder, modules)


def fetch_busybox(cache, archive):
    """Returns the path of busybox-static's busybox for ARCHIVE's
    architecture, unpacked into the cache once per archive version."""
    folder = os.path.join(cache, "busybox")
    path, stamp = os.path.join(folder, "busybox"), os.path.join(folder, "version")
    version = archive.candidate("busybox-static")
    try:
        with open(stamp) as f:
            cached = f.read().strip()
    except OSError:
        cached = None
    if os.path.exists(path) and cached and cached == (version or cached):
        return path
    if version is None:
        die(f"apt-cache does not know busybox-static: {archive.fix}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    try:
        deb = archive.download(folder, "busybox-static", version)
    except ArchiveError as e:
        die(str(e))
    unpack = os.path.join(folder, "root")
    subprocess.run(["dpkg-deb", "-x", deb, unpack], check=True)
    os.rename(os.path.join(unpack, "bin", "busybox"), path)
    shutil.rmtree(unpack)
    os.remove(deb)
    with open(stamp, "w") as f:  # written last: it marks the folder complete
        f.write(version + "\n")
    return path


def newc(entries):
    """A cpio newc archive; entries are (name, mode, data, rdev_major, rdev_minor)."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data, major, minor) in enumerate(entries + [("TRAILER!!!", 0, b"", 0, 0)], 1):
        nameb = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, major, minor, len(nameb), 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields))
        out.extend(nameb)
        pad()
        out.extend(data)
        pad()
    return bytes(out)


def make_initramfs(path, init, programs, busybox, mods):
    """PROGRAMS {name: path} go to /bin, MODS {name: path} to /lib/<name>.ko."""
    def read(p):
        with open(p, "rb") as f:
            return f.read()
    d, x, c = 0o040755, 0o100755, 0o020600
    entries = [(n, d, b"", 0, 0) for n in ("bin", "dev", "lib", "proc", "sys", "tmp")]
    entries += [("dev/console", c, b"", 5, 1),
                ("init", x, read(init), 0, 0),
                ("bin/busybox", x, read(busybox), 0, 0)]
    entries += [(f"bin/{n}", x, read(p), 0, 0) for n, p in programs.items()]
    entries += [(f"lib/{m}.ko", 0o100644, read(p), 0, 0) for m, p in mods.items()]
    with open(path, "wb") as f:
        f.write(gzip.compress(newc(entries), compresslevel=1))


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    die("no QMP socket")
                time.sleep(0.05)
        self.sock.settimeout(10)
        self.buf = b""
        self._reply()  # greeting
        self.command("qmp_capabilities")

    def _reply(self):
        while True:
            while b"\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    die("QMP closed")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def command(self, name, **args):
        self.sock.sendall(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
        return self._reply()

    def latch(self, port):
        r = self.command("human-monitor-command", **{"command-line": f"i /b 0x{port:x}"})
        m = re.search(r"=\s*0x([0-9a-fA-F]+)", r.get("return", ""))
        if not m:
            die(f"unexpected monitor answer {r}")
        return int(m.group(1), 16)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", action="append", required=True, metavar="NAME=PATH",
                    help="a program for the guest's /bin")
    ap.add_argument("--gpio-sim", action="store_true",
                    help="build the gpio-sim module and give it to the guest")
    ap.add_argument("--relay", action="store_true",
                    help="give the guest the modules that emulate HID relay boards")
    ap.add_argument("--init", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--arch", default="amd64", help="the guest's Debian architecture")
    ap.add_argument("--busybox", help="busybox for the guest (default: the machine's own, or "
                    "busybox-static from the archive for another architecture)")
    a = ap.parse_args()
    known = machines()
    if a.arch not in known:
        die(f"no emulated machine for {a.arch}; there are {', '.join(known)}")
    machine = known[a.arch]
    if not shutil.which(machine.qemu):
        die(f"{machine.qemu} not found: install {machine.package} (scripts/install-deps.sh test)")
    busybox = a.busybox or machine.busybox
    if busybox and not os.path.exists(busybox):
        die(f"{busybox} not found: install busybox-static")

    programs = dict(p.split("=", 1) for p in a.program)

    t_start = time.monotonic()
    os.makedirs(a.cache, exist_ok=True)
    # One test at a time fills the cache (ctest runs the qemu tests in parallel).
    lock_path = os.path.join(a.cache, ".lock")
    with open(lock_path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            archive = Archive(a.arch, a.cache)
        except ArchiveError as e:
            die(str(e))
        kernel = fetch_kernel(a.cache, archive, machine.modules)
        busybox = busybox or fetch_busybox(a.cache, archive)
    # A program of another architecture would only fail in the guest, as
    # "not found" at best.
    for name, path in [*programs.items(), ("busybox", busybox)]:
        if not os.path.isfile(path):
            die(f"{name}: no file {path}")
        found = elf_machine(path)
        if found != machine.elf:
            die(f"{name} ({path}) is not a program for {a.arch} (ELF machine {found}, "
                f"expected {machine.elf})")
    relay_only = set(RELAY_MODULES)
    mods = {m: p for m, p in kernel.modules.items() if a.relay or m not in relay_only}
    if a.relay:
        # busybox insmod loads no dependencies: the guest loads these in order.
        for i, m in enumerate(RELAY_MODULES):
            missing = [d for d in module_depends(mods[m]) if d.replace("_", "-") not in RELAY_MODULES[:i]]
            if missing:
                die(f"{m}.ko of {kernel.release} needs {', '.join(missing)} loaded before it, which "
                    f"the relay guest does not do: add it to MODULES, RELAY_MODULES and guest-relay.sh")
    if a.gpio_sim:
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                mods["gpio-sim"] = gpio_sim_module.build(kernel.folder, kernel.release,
                                                         kernel.version, a.cache, archive,
                                                         machine.cross if archive.foreign else "")
            except gpio_sim_module.BuildError as e:
                die(f"cannot build gpio-sim for {kernel.release}: {e}")
    t_kernel = time.monotonic()
    work = tempfile.mkdtemp(prefix="inpout32-qemu-")
    initrd = os.path.join(work, "initrd.gz")
    make_initramfs(initrd, a.init, programs, busybox, mods)
    qmp_path = os.path.join(work, "qmp")
    console_log = os.path.join(work, "console.log")
    cmd = [machine.qemu, *(arg.replace("{work}", work) for arg in machine.args), "-accel", "tcg", "-nodefaults",
           "-display", "none", "-no-reboot", "-serial", "stdio",
           "-qmp", f"unix:{qmp_path},server=on,wait=off",
           "-kernel", kernel.vmlinuz, "-initrd", initrd,
           "-append", f"console={machine.console} quiet panic=-1"]
    t_boot = time.monotonic()
    qemu = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=open(os.path.join(work, "qemu.err"), "wb"))
    lines = queue.Queue()

    def reader():
        with open(console_log, "wb") as log:
            for raw in qemu.stdout:
                log.write(raw)
                log.flush()
                lines.put(raw.decode(errors="replace").rstrip("\r\n"))
        lines.put(None)
    threading.Thread(target=reader, daemon=True).start()

    failures, checks, first_marker, call_ms = [], 0, None, {}
    done = False

    def report(label, ms, what, problems):
        status = "FAIL" if problems else "ok"
        print(f"{status:4} {label:28} {ms:>7} ms  {what}  {'; '.join(problems)}", flush=True)
    gpio = gpio_checks.GpioJudge(report, CALL_BOUND_MS)
    relay = relay_checks.RelayJudge(report)
    try:
        qmp = Qmp(qmp_path, time.monotonic() + 10)
        deadline_total = t_boot + TOTAL_TIMEOUT
        while not done:
            wait = BOOT_TIMEOUT if first_marker is None else STEP_TIMEOUT
            try:
                line = lines.get(timeout=max(0.1, min(wait, deadline_total - time.monotonic())))
            except queue.Empty:
                failures.append(f"timed out waiting for the guest ({'boot' if first_marker is None else 'step'})")
                break
            if line is None:
                failures.append("QEMU ended before the guest was done")
                break
            m = re.search(r"@@(\w+)\s*(.*)$", line)
            if not m:
                gpio.text(line)
                relay.text(line)
                continue
            if first_marker is None:
                first_marker = time.monotonic()
            kind, rest = m.group(1), m.group(2)
            if kind == "INFO":
                print(f"guest: {rest}")
            elif kind == "FAIL":
                failures.append(f"guest: {rest}")
                break
            elif kind == "DONE":
                done = True
                gpio.finish()
                relay.finish()
            elif (a.relay and relay.marker(kind, rest)) or gpio.marker(kind, rest) or relay.marker(kind, rest):
                pass  # the relay guest's @@CALLS are the relay judge's
            elif kind == "CHECK":
                label, ms, *pairs = rest.split()
                checks += 1
                problems = []
                if float(ms) >= CALL_BOUND_MS:
                    problems.append(f"the call took {ms} ms")
                for p in pairs:
                    port, want = (int(v, 0) for v in p.split("="))
                    got = qmp.latch(port)
                    if got != want:
                        problems.append(f"0x{port:x} reads 0x{got:02x}, expected 0x{want:02x}")
                call_ms[label] = float(ms)
                report(label, ms, " ".join(pairs), problems)
                if problems:
                    failures.append(f"{label}: {'; '.join(problems)}")
                qemu.stdin.write(b"go\n")
                qemu.stdin.flush()
        if done:
            try:
                qmp.command("quit")
            except SystemExit:
                pass
    finally:
        try:
            qemu.wait(timeout=10)
        except subprocess.TimeoutExpired:
            qemu.kill()  # by its own pid
            qemu.wait()
    t_end = time.monotonic()
    failures += gpio.failures + relay.failures
    checks += gpio.checks + relay.checks
    call_ms.update(gpio.slowest)

    # Calls meeting a held port or held lines wait for it, within the bound.
    waited = [k for k in call_ms if ":held:" in k or k.startswith("busy")]
    busy = [call_ms[k] for k in waited]
    normal = [v for k, v in call_ms.items() if k not in waited and v > 0]
    print(f"timings: kernel ready {t_kernel - t_start:.1f} s, boot to first marker "
          f"{(first_marker or t_end) - t_boot:.1f} s, QEMU run {t_end - t_boot:.1f} s, "
          f"total {t_end - t_start:.1f} s")
    if normal:
        print(f"Out32 in the guest: free port max {max(normal):.1f} ms; "
              f"held port max {max(busy) if busy else 0:.1f} ms")
    if relay.round_trip_ms is not None:
        print("one feature-report round trip in the guest: set {:.0f} us, get {:.0f} us".format(
            *(ms * 1000 for ms in relay.round_trip_ms)))
    if failures or not done:
        with open(console_log, "rb") as f:
            tail = f.read()[-4000:].decode(errors="replace")
        print("---- guest console (tail) ----\n" + tail, file=sys.stderr)
        for f in failures:
            print(f"FAIL: {f}", file=sys.stderr)
        print(f"work folder kept: {work}", file=sys.stderr)
        sys.exit(1)
    shutil.rmtree(work, ignore_errors=True)
    print(f"qemu port test: all {checks} checks ok")


if __name__ == "__main__":
    main()

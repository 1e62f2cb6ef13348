# SPDX-License-Identifier: MIT
"""Builds the gpio-sim kernel module for Debian's kernel image from Debian's
own packages: Debian's kernel ships no simulated GPIO chip (CONFIG_GPIO_SIM
is not set), but its headers, kbuild and source packages of the same version
build one in a few seconds.

The module is gpio-sim.c (as sim-main.c) and irq_sim.c, which gpio-sim needs
and the image does not have (CONFIG_IRQ_SIM is off), linked as one module.
The built gpio-sim.ko is kept next to the image's files in the cache; the
downloaded packages are kept until a build has succeeded.
"""
import os
import re
import shutil
import subprocess
import tempfile

SOURCES = ("drivers/gpio/gpio-sim.c", "drivers/gpio/gpiolib.h", "kernel/irq/irq_sim.c")
# irq_to_desc is not exported to modules; generic_handle_irq does the same
# lookup and runs the handler irq_sim installed (handle_simple_irq).
IRQ_CALL = "handle_simple_irq(irq_to_desc(irqnum))"
IRQ_CALL_EXPORTED = "generic_handle_irq(irqnum)"
KBUILD = "obj-m := gpio-sim.o\ngpio-sim-y := sim-main.o irq_sim.o\n"
TOOLS = ("make", "gcc-12", "ld")
FIX = "run 'scripts/install-deps.sh test' as root"


class BuildError(Exception):
    pass


def packages(release):
    """The packages that build a module for image release RELEASE (6.1.0-59-amd64)."""
    flavour_less = release.rsplit("-", 1)[0]          # 6.1.0-59
    series = ".".join(release.split(".")[:2])         # 6.1
    return [f"linux-headers-{release}", f"linux-headers-{flavour_less}-common",
            f"linux-kbuild-{series}", f"linux-source-{series}"]


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True,
                          text=True, check=True).stdout.strip()


def download(folder, name, version):
    """Returns NAME's .deb of exactly VERSION, downloading it into FOLDER once."""
    for f in os.listdir(folder):
        if f.startswith(name + "_") and f.endswith(".deb"):
            path = os.path.join(folder, f)
            if deb_field(path, "Package") == name and deb_field(path, "Version") == version:
                return path
            os.remove(path)
    print(f"qemu gpio test: downloading {name} {version}", flush=True)
    r = subprocess.run(["apt-get", "download", f"{name}={version}"], cwd=folder,
                       capture_output=True, text=True)
    debs = [f for f in os.listdir(folder) if f.startswith(name + "_") and f.endswith(".deb")]
    if r.returncode == 0 and debs:
        return os.path.join(folder, debs[0])
    known = subprocess.run(["apt-cache", "show", "--no-all-versions", name],
                           capture_output=True, text=True).stdout
    m = re.search(r"^Version: (\S+)", known, re.M)
    if m and m.group(1) != version:
        raise BuildError(
            f"the archive has {name} {m.group(1)}, but the kernel image is {version}: the "
            f"archive moved on since the image was fetched; run the test again, it fetches "
            f"the image anew when the archive's version differs")
    raise BuildError(f"apt-get download {name}={version} failed ({r.stderr.strip()}); "
                     f"run 'apt-get update' first")


def vermagic(ko):
    with open(ko, "rb") as f:
        m = re.search(rb"vermagic=([^\0]*)", f.read())
    return m.group(1).decode() if m else ""


def build(kernel_folder, release, version, cache, log=print):
    """Returns the path of gpio-sim.ko for image RELEASE at package VERSION,
    building it once into KERNEL_FOLDER. Raises BuildError naming the cause."""
    ko = os.path.join(kernel_folder, "gpio-sim.ko")
    if os.path.exists(ko):
        return ko
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        raise BuildError(f"building gpio-sim needs {', '.join(missing)}: {FIX}")
    debs_folder = os.path.join(cache, "debs")
    os.makedirs(debs_folder, exist_ok=True)
    headers, common, kbuild, source = [download(debs_folder, p, version)
                                       for p in packages(release)]
    work = tempfile.mkdtemp(dir=cache, prefix="gpio-sim-")
    try:
        root = os.path.join(work, "root")
        for deb in (headers, common, kbuild):
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        tree = os.path.join(root, "usr", "src", f"linux-headers-{release}")
        makefile = os.path.join(tree, "Makefile")
        with open(makefile) as f:
            text = f.read()
        # The flavour's Makefile includes the common one by its installed path.
        text, n = re.subn(r"^include /usr/src/", f"include {root}/usr/src/", text, flags=re.M)
        if n != 1:
            raise BuildError(f"{makefile}: expected one 'include /usr/src/...' line, found {n}")
        with open(makefile, "w") as f:
            f.write(text)

        mod = os.path.join(work, "module")
        os.makedirs(mod)
        extract_sources(source, work)
        series = ".".join(release.split(".")[:2])
        top = os.path.join(work, "src", f"linux-source-{series}")
        for rel, dest in zip(SOURCES, ("sim-main.c", "gpiolib.h", "irq_sim.c")):
            shutil.copy(os.path.join(top, rel), os.path.join(mod, dest))
        irq_sim = os.path.join(mod, "irq_sim.c")
        with open(irq_sim) as f:
            text = f.read()
        if text.count(IRQ_CALL) != 1:
            raise BuildError(f"kernel/irq/irq_sim.c of {version} no longer calls {IRQ_CALL} once")
        with open(irq_sim, "w") as f:
            f.write(text.replace(IRQ_CALL, IRQ_CALL_EXPORTED))
        with open(os.path.join(mod, "Kbuild"), "w") as f:
            f.write(KBUILD)

        log(f"qemu gpio test: building gpio-sim.ko for {release}")
        r = subprocess.run(["make", "-C", tree, f"M={mod}", "modules"],
                           capture_output=True, text=True)
        built = os.path.join(mod, "gpio-sim.ko")
        if r.returncode != 0 or not os.path.exists(built):
            raise BuildError(f"the gpio-sim build failed ({FIX} if a tool is missing):\n"
                             + (r.stdout + r.stderr)[-3000:])
        magic = vermagic(built)
        if not magic.startswith(release + " "):
            raise BuildError(f"gpio-sim.ko was built for '{magic}', not for {release}")
        shutil.copy(built, ko + ".part")
        os.rename(ko + ".part", ko)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(debs_folder, ignore_errors=True)  # the module is the cache now
    return ko


def extract_sources(source_deb, work):
    """Takes SOURCES out of the source package's tarball into WORK/src."""
    dest = os.path.join(work, "src")
    os.makedirs(dest)
    members = subprocess.run(["dpkg-deb", "-c", source_deb], capture_output=True,
                             text=True, check=True).stdout
    m = re.search(r"(\./usr/src/linux-source-[\d.]+\.tar\.xz)$", members, re.M)
    if not m:
        raise BuildError(f"{source_deb} holds no linux-source tarball")
    tarball = m.group(1)
    series = re.search(r"linux-source-([\d.]+)\.tar", tarball).group(1)
    names = [f"linux-source-{series}/{s}" for s in SOURCES]
    # The tarball is in many xz blocks: threaded xz unpacks it in ~2 s.
    deb = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", source_deb], stdout=subprocess.PIPE)
    outer = subprocess.Popen(["tar", "-xO", tarball], stdin=deb.stdout, stdout=subprocess.PIPE)
    deb.stdout.close()
    xz = subprocess.Popen(["xz", "-T0", "-dc"], stdin=outer.stdout, stdout=subprocess.PIPE)
    outer.stdout.close()
    inner = subprocess.run(["tar", "-x", "-C", dest] + names, stdin=xz.stdout,
                           capture_output=True, text=True)
    xz.stdout.close()
    codes = [p.wait() for p in (deb, outer, xz)]
    if inner.returncode != 0 or any(codes):
        raise BuildError(f"cannot take {', '.join(SOURCES)} out of {source_deb}: "
                         f"{inner.stderr.strip()}")

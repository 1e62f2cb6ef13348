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

from debian_archive import ArchiveError

SOURCES = ("drivers/gpio/gpio-sim.c", "drivers/gpio/gpiolib.h", "kernel/irq/irq_sim.c")
# irq_to_desc is not exported to modules; generic_handle_irq does the same
# lookup and runs the handler irq_sim installed (handle_simple_irq).
IRQ_CALL = "handle_simple_irq(irq_to_desc(irqnum))"
IRQ_CALL_EXPORTED = "generic_handle_irq(irqnum)"
KBUILD = "obj-m := gpio-sim.o\ngpio-sim-y := sim-main.o irq_sim.o\n"
TOOLS = ("make", "gcc-12", "ld")  # the cross ones with the target's prefix
FIX = "run 'scripts/install-deps.sh test' as root"


class BuildError(Exception):
    pass


def packages(release, archive):
    """The packages that build a module for image release RELEASE (6.1.0-59-amd64):
    kbuild's tools are the machine's own, whatever the image's architecture."""
    flavour_less = release.rsplit("-", 1)[0]          # 6.1.0-59
    series = ".".join(release.split(".")[:2])         # 6.1
    return [f"linux-headers-{release}", f"linux-headers-{flavour_less}-common",
            archive.host_package(f"linux-kbuild-{series}"), f"linux-source-{series}"]


def vermagic(ko):
    with open(ko, "rb") as f:
        m = re.search(rb"vermagic=([^\0]*)", f.read())
    return m.group(1).decode() if m else ""


def build(kernel_folder, release, version, cache, archive, cross="", log=print):
    """Returns the path of gpio-sim.ko for image RELEASE at package VERSION,
    building it once into KERNEL_FOLDER with the compilers of prefix CROSS
    (aarch64-linux-gnu- for an arm64 image on an amd64 machine) and the
    packages from ARCHIVE (a debian_archive.Archive). Raises BuildError
    naming the cause."""
    ko = os.path.join(kernel_folder, "gpio-sim.ko")
    if os.path.exists(ko):
        return ko
    tools = [t if t == "make" else cross + t for t in TOOLS]
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        raise BuildError(f"building gpio-sim needs {', '.join(missing)}: {FIX}")
    debs_folder = os.path.join(cache, "debs")
    os.makedirs(debs_folder, exist_ok=True)
    try:
        headers, common, kbuild, source = [archive.download(debs_folder, p, version)
                                           for p in packages(release, archive)]
    except ArchiveError as e:
        raise BuildError(str(e)) from e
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
        # The module brings irq_sim along: an image with either built in
        # would refuse it (its symbols twice).
        with open(os.path.join(tree, ".config")) as f:
            builtin = re.findall(r"^CONFIG_(GPIO_SIM|IRQ_SIM)=[ym]$", f.read(), re.M)
        if builtin:
            raise BuildError(f"{release} has CONFIG_{'/'.join(builtin)} already: the module "
                             f"would duplicate it")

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
        # The headers' Makefile names the compiler as $(CROSS_COMPILE)gcc-12.
        r = subprocess.run(["make", "-C", tree, f"M={mod}", "modules"]
                           + ([f"CROSS_COMPILE={cross}"] if cross else []),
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

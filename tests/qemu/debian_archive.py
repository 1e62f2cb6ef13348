# SPDX-License-Identifier: MIT
"""Debian's archive as apt sees it for one architecture: the machine's own
apt for the machine's architecture; for another (arm64 on an amd64 machine)
a private apt state in the cache, made from the machine's Debian sources,
so that the machine's apt and dpkg stay as they were (no
dpkg --add-architecture, no lists of its own changed).
"""
import os
import re
import subprocess
import time

# The private lists are fetched again when older than this, as an
# 'apt-get update' on the machine would bring the archive's new kernel.
LISTS_MAX_AGE = 24 * 3600  # s
# The machine's Debian sources, which name its mirror (as scripts/arm64-root.sh takes them).
SOURCES = ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list")


class ArchiveError(Exception):
    pass


def host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                          text=True, check=True).stdout.strip()


class Archive:
    def __init__(self, arch, folder):
        """FOLDER keeps the private apt state where ARCH is not the machine's."""
        self.arch = arch
        self.host = host_arch()
        self.opts = []
        self.fix = "run 'apt-get update' first"
        self.foreign = arch != self.host
        if self.foreign:
            self._private(os.path.join(folder, "apt"))

    def _private(self, d):
        parts, lists = os.path.join(d, "sources"), os.path.join(d, "lists")
        for sub in (parts, os.path.join(lists, "partial"),
                    os.path.join(d, "archives", "partial"), os.path.join(d, "preferences")):
            os.makedirs(sub, exist_ok=True)
        status, empty = os.path.join(d, "status"), os.path.join(d, "empty")
        for f in (status, empty):
            open(f, "a").close()
        source = next((s for s in SOURCES if os.path.exists(s) and os.path.getsize(s)), None)
        if source is None:
            raise ArchiveError(f"no Debian sources in /etc/apt ({', '.join(SOURCES)}) to take the "
                               f"mirror from")
        with open(source, "rb") as f:
            text = f.read()
        name = "debian.sources" if source.endswith(".sources") else "debian.list"
        copy = os.path.join(parts, name)
        if not os.path.exists(copy) or open(copy, "rb").read() != text:
            with open(copy + ".part", "wb") as f:
                f.write(text)
            os.rename(copy + ".part", copy)
        # The packages of both architectures: ARCH's kernel and busybox, and
        # the machine's own kbuild tools that build a module for it.
        self.opts = ["-o", f"Dir::State={d}", "-o", f"Dir::State::Lists={lists}",
                     "-o", f"Dir::State::status={status}", "-o", f"Dir::Cache={d}",
                     "-o", f"Dir::Cache::Archives={os.path.join(d, 'archives')}",
                     # Kept, though the machine's apt may not keep its own.
                     "-o", "Dir::Cache::pkgcache=pkgcache.bin",
                     "-o", "Dir::Cache::srcpkgcache=srcpkgcache.bin",
                     "-o", f"Dir::Etc::SourceList={empty}", "-o", f"Dir::Etc::SourceParts={parts}",
                     "-o", f"Dir::Etc::Preferences={empty}",
                     "-o", f"Dir::Etc::PreferencesParts={os.path.join(d, 'preferences')}",
                     "-o", f"APT::Architecture={self.arch}", "-o", f"APT::Architectures::={self.arch}",
                     "-o", f"APT::Architectures::={self.host}", "-o", "Acquire::Languages=none",
                     # Files land in the build tree, which apt's _apt user may not write.
                     "-o", "APT::Sandbox::User=root"]
        self.fix = f"the private {self.arch} package lists in {lists} could not be fetched"
        stamp = os.path.join(d, "updated")
        try:
            fresh = time.time() - os.path.getmtime(stamp) < LISTS_MAX_AGE
        except OSError:
            fresh = False
        if fresh:
            return
        print(f"qemu test: fetching the {self.arch} package lists into {lists}", flush=True)
        r = subprocess.run(["apt-get", *self.opts, "update"], capture_output=True, text=True)
        if r.returncode == 0:
            open(stamp, "w").close()
        elif not os.path.exists(stamp):
            raise ArchiveError(f"apt-get update of the private {self.arch} lists failed:\n"
                               f"{(r.stdout + r.stderr)[-2000:]}")
        else:
            print(f"qemu test: keeping the older {self.arch} lists; apt-get update said: "
                  f"{r.stderr.strip()[-500:]}", flush=True)

    def host_package(self, name):
        """NAME as apt here names the machine's own architecture's package."""
        return f"{name}:{self.host}" if self.foreign else name

    def cache(self, *args):
        return subprocess.run(["apt-cache", *self.opts, *args], capture_output=True,
                              text=True).stdout

    def depends(self, pkg, pattern):
        m = re.search(r"Depends:\s*(" + pattern + r")", self.cache("depends", pkg))
        return m.group(1) if m else None

    def candidate(self, pkg):
        m = re.search(r"^Version: (\S+)", self.cache("show", "--no-all-versions", pkg), re.M)
        return m.group(1) if m else None

    def download(self, folder, pkg, version):
        """Returns PKG's .deb of exactly VERSION, downloading it into FOLDER once."""
        name = pkg.split(":")[0]
        for f in os.listdir(folder):
            if f.startswith(name + "_") and f.endswith(".deb"):
                path = os.path.join(folder, f)
                if deb_field(path, "Package") == name and deb_field(path, "Version") == version:
                    return path
                os.remove(path)
        print(f"qemu test: downloading {pkg} {version}", flush=True)
        r = subprocess.run(["apt-get", *self.opts, "download", f"{pkg}={version}"], cwd=folder,
                           capture_output=True, text=True)
        debs = [f for f in os.listdir(folder) if f.startswith(name + "_") and f.endswith(".deb")]
        if r.returncode == 0 and debs:
            return os.path.join(folder, debs[0])
        known = self.candidate(pkg)
        if known and known != version:
            raise ArchiveError(
                f"the archive has {pkg} {known}, but the kernel image is {version}: the "
                f"archive moved on since the image was fetched; run the test again, it fetches "
                f"the image anew when the archive's version differs")
        raise ArchiveError(f"apt-get download {pkg}={version} failed ({r.stderr.strip()}); "
                           f"{self.fix}")


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True,
                          text=True, check=True).stdout.strip()

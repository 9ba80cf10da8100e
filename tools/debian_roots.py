"""Debian roots made with debootstrap from Debian's archive, cached between runs, and commands
run inside them.

A release's minimal root (debootstrap --variant=minbase) is kept as a tarball; each use unpacks
a fresh copy. The root that builds the agent's package adds, once, what tools/bootstrap.sh
installs for building packages and is kept as a directory. The cache lives outside the source
tree, so every clone and build directory on a machine shares it: PROCTOR_ROOT_CACHE, else
$XDG_CACHE_HOME/proctor-agent/debian-roots, else ~/.cache/proctor-agent/debian-roots. Making a
root needs root (debootstrap, chroot and bind mounts); everything is made under a lock, so
concurrent runs wait for each other rather than make one root twice.
"""

import contextlib
import fcntl
import os
import pathlib
import shutil
import subprocess

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
MIRROR = os.environ.get("PROCTOR_DEBIAN_MIRROR", "http://deb.debian.org/debian")

# codename: the folder its packages go to
RELEASES = {"bookworm": "debian12", "trixie": "debian13"}
# Releases the agent is only run on, from the self-contained bundle: no package is built there.
OLDER_RELEASES = {"bullseye": "debian11"}


def cache_dir():
    if os.environ.get("PROCTOR_ROOT_CACHE"):
        return pathlib.Path(os.environ["PROCTOR_ROOT_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "proctor-agent" / "debian-roots"


def host_codename():
    """This machine's Debian codename, or None."""
    try:
        text = pathlib.Path("/etc/os-release").read_text()
    except OSError:
        return None
    fields = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    if fields.get("ID", "").strip('"') != "debian":
        return None
    return fields.get("VERSION_CODENAME", "").strip('"') or None


def unavailable_reason():
    """Why roots cannot be made here, or None."""
    if os.geteuid() != 0:
        return "making a Debian root needs root (debootstrap, chroot and bind mounts)"
    missing = [tool for tool in ("debootstrap", "unshare", "chroot", "tar")
               if shutil.which(tool) is None]
    if missing:
        return f"no {', '.join(missing)} (tools/bootstrap.sh package installs them)"
    return None


def tool(name):
    return shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin") or name


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} failed ({result.returncode}):\n"
                           f"{result.stdout[-4000:]}\n{result.stderr[-4000:]}")
    return result.stdout


@contextlib.contextmanager
def locked(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def in_root(root, command, binds=(), read_only=()):
    """The command that runs `command` with `root` as its /, in mount and PID namespaces of its
    own: the root gets /proc, the machine's /dev and resolv.conf, and `binds` (pairs of a
    directory outside and a path inside; `read_only` ones read-only). Every mount ends with the
    command."""
    root = pathlib.Path(root)
    # By their paths here: the caller's PATH is the command's, meant for inside the root.
    mount, chroot = tool("mount"), tool("chroot")
    script = ["set -e", 'root=$1; shift',
              f'{mount} -t proc proc "$root/proc"',
              f'{mount} --rbind /dev "$root/dev"',
              f'{mount} --bind /etc/resolv.conf "$root/etc/resolv.conf"']
    arguments = [str(root)]
    for index, (outside, inside) in enumerate(list(binds) + list(read_only)):
        target = root / str(inside).lstrip("/")
        target.mkdir(parents=True, exist_ok=True)
        pathlib.Path(outside).mkdir(parents=True, exist_ok=True)
        option = "--rbind -o ro" if index >= len(binds) else "--bind"
        script.append(f'{mount} {option} "{outside}" "$root{inside}"')
    (root / "etc" / "resolv.conf").touch()
    script.append(f'exec {chroot} "$root" "$@"')
    return [tool("unshare"), "--mount", "--pid", "--fork", "--kill-child", "--propagation",
            "private", tool("sh"), "-c", "\n".join(script), "in-root", *arguments,
            *map(str, command)]


class Roots:
    def __init__(self, cache=None):
        self.cache = pathlib.Path(cache) if cache else cache_dir()

    def apt_binds(self, codename):
        """The archive's lists and the downloaded packages, kept for the next root of the
        release: apt-get update then fetches only what changed."""
        return [(self.cache / "apt-lists" / codename, "/var/lib/apt/lists"),
                (self.cache / "apt-archives" / codename, "/var/cache/apt/archives")]

    def minimal_tarball(self, codename):
        """The release's minimal root as a tarball, made with debootstrap where there is none."""
        tarball = self.cache / f"{codename}-minbase.tar"
        with locked(self.cache / f"{codename}-minbase.lock"):
            if not tarball.exists():
                staging = self.cache / f"{codename}-minbase.staging"
                shutil.rmtree(staging, ignore_errors=True)
                run(["debootstrap", "--variant=minbase", codename, str(staging), MIRROR])
                # The packages it downloaded are installed: they need not be kept twice.
                for package in (staging / "var/cache/apt/archives").glob("*.deb"):
                    package.unlink()
                run(["tar", "-C", str(staging), "--numeric-owner", "-cf",
                     str(tarball) + ".partial", "."])
                os.replace(str(tarball) + ".partial", tarball)
                shutil.rmtree(staging)
        return tarball

    def with_packages_tarball(self, codename, packages):
        """The release's minimal root with `packages` installed, as a tarball, made where there
        is none for that list of packages."""
        name = f"{codename}-{'-'.join(sorted(packages))}"
        tarball = self.cache / f"{name}.tar"
        with locked(self.cache / f"{name}.lock"):
            if not tarball.exists():
                staging = self.cache / f"{name}.staging"
                shutil.rmtree(staging, ignore_errors=True)
                self.fresh_root(codename, staging)
                self.apt_install(staging, codename, packages)
                # apt's lists and caches: the next apt run in a root gets the cache's.
                run(["tar", "-C", str(staging), "--numeric-owner",
                     "--exclude=./var/lib/apt/lists/*", "--exclude=./var/cache/apt/*.bin",
                     "-cf", str(tarball) + ".partial", "."])
                os.replace(str(tarball) + ".partial", tarball)
                shutil.rmtree(staging)
        return tarball

    def fresh_root(self, codename, directory, packages=()):
        """A new minimal root of the release in `directory`, with `packages` installed (the
        root with them is cached as well)."""
        tarball = (self.with_packages_tarball(codename, packages) if packages
                   else self.minimal_tarball(codename))
        directory = pathlib.Path(directory)
        directory.mkdir(parents=True)
        run(["tar", "-C", str(directory), "--numeric-owner", "-xf", str(tarball)])
        return directory

    def apt_locked(self, codename):
        """Held while apt runs in a root of the release: apt in two roots that share the
        release's lists and downloads would find them locked by the other."""
        return locked(self.cache / f"{codename}-apt.lock")

    def apt_install(self, root, codename, packages):
        """apt-get install in `root`, the archive's lists fetched first; returns the output."""
        script = ("apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y "
                  "--no-install-recommends " + " ".join(packages))
        with self.apt_locked(codename):
            return run(in_root(root, ["sh", "-c", script],
                               binds=self.apt_binds(codename)))

    def build_root(self, codename):
        """A root of the release with what building the agent's package needs, kept between
        runs and brought up to date with tools/bootstrap.sh."""
        root = self.cache / f"{codename}-build"
        with locked(self.cache / f"{codename}-build.lock"):
            if not (root / "etc" / "debian_version").exists():
                shutil.rmtree(root, ignore_errors=True)
                self.fresh_root(codename, root)
            shutil.copy2(REPOSITORY / "tools" / "bootstrap.sh", root / "tmp" / "bootstrap.sh")
            with self.apt_locked(codename):
                run(in_root(root, ["/tmp/bootstrap.sh", "deb"],
                            binds=self.apt_binds(codename)))
        return root

#!/usr/bin/env python3
"""Builds the self-contained bundle of the agent from a configured and built build directory.

The bundle, proctor-agent-VERSION-linux-ARCH.tar.xz, holds the installed agent and its modules,
every shared library they and the Qt plugins they load need, those plugins, this machine's C
library (lib/glibc, its dynamic loader as bin/proctor-agent.loader), a qt.conf, the font of the
popover's text with a fontconfig configuration, the README, the example configuration and the
licence texts of everything bundled.
Each ELF file finds its libraries through a run path relative to $ORIGIN, so the bundle runs
from wherever it is unpacked. bin/proctor-agent is a small launcher
(packaging/bundle_launcher.c) that starts on glibc 2.17 and later: on a glibc at least as new
as the bundled one it runs the agent, bin/proctor-agent.real, on the system's C library; on an
older one down to OLDEST_GLIBC it runs the agent through the bundled loader on the bundled C
library; below that it says so in one log line. The script prints both versions.

usage: tools/make_bundle.py --build-dir DIR [--output-dir DIR] [--keep-tree DIR]
"""

import argparse
import lzma
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]

# The files of glibc itself: the system's, never bundled. Everything else a binary needs is.
GLIBC_LIBRARIES = re.compile(
    r"^(ld-linux[-\w.]*\.so\.\d|libc\.so\.6|libm\.so\.6|libmvec\.so\.1|libpthread\.so\.0|"
    r"libdl\.so\.2|librt\.so\.1|libresolv\.so\.2|libutil\.so\.1|libanl\.so\.1|libnsl\.so\.1|"
    r"libBrokenLocale\.so\.1|libthread_db\.so\.1|libc_malloc_debug\.so\.0|libnss_\w+\.so\.2)$")

# What Qt loads at run time besides the linked libraries: the platforms the tray module asks
# for (a display's, and the offscreen one it falls back to) and the input context plugins the
# xcb platform loads. No OpenGL integration: the bundle renders in software only.
QT_PLUGINS = ["platforms/libqxcb.so", "platforms/libqoffscreen.so",
              "platforminputcontexts/*.so"]

# The popover's text needs a font; a system may have none, or none where the bundled fontconfig
# looks. The agent points fontconfig at FONTS_CONF when it runs from the bundle (see
# src/app/agent_application.cpp), which adds the bundled font to the system's configuration.
FONTS = ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"]
FONTS_CONF = """\
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<!-- The bundled agent's fonts: the system's, where it configures any, and the bundle's own. -->
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <dir prefix="relative">fonts</dir>
  <cachedir prefix="xdg">fontconfig</cachedir>
</fontconfig>
"""

# The oldest system C library the bundle runs on (through its own C library): Debian 11's and
# Ubuntu 20.04's, which the tests run it on.
OLDEST_GLIBC = "2.31"
# The first releases of the common distributions whose glibc is at least the key, named in the
# launcher's message on a system below the bundle's floor.
GLIBC_SYSTEMS = {
    "2.31": "Debian 11, Ubuntu 20.04, Fedora 32",
    "2.34": "Debian 12, Ubuntu 22.04, Fedora 35",
    "2.35": "Debian 12, Ubuntu 22.04, Fedora 36",
    "2.36": "Debian 12, Ubuntu 23.04, Fedora 37",
    "2.37": "Debian 13, Ubuntu 23.04, Fedora 38",
    "2.38": "Debian 13, Ubuntu 23.10, Fedora 39",
    "2.39": "Debian 13, Ubuntu 24.04, Fedora 40",
    "2.40": "Debian 13, Ubuntu 24.10, Fedora 41",
    "2.41": "Debian 13, Ubuntu 25.04, Fedora 42",
}
# The oldest glibc the launcher starts on: RHEL 7's.
LAUNCHER_GLIBC_FLOOR = "2.17"
LAUNCHER_SOURCE = REPOSITORY / "packaging" / "bundle_launcher.c"
# Where the bundled C library goes, and its dynamic loader, beside the agent: the agent finds
# its modules and files from its executable's directory, which the loader's is when it runs
# the agent.
GLIBC_DIRECTORY = pathlib.PurePath("lib/glibc")
LOADER = pathlib.PurePath("bin/proctor-agent.loader")

QT_CONF = """\
; Qt finds its plugins inside the bundle, never the system's.
[Paths]
Prefix = ..
Plugins = plugins
"""


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def needed_libraries(path):
    """The libraries `path` needs, directly or not, as soname -> resolved path."""
    libraries = {}
    for line in run(["ldd", str(path)]).splitlines():
        match = re.match(r"\s*(\S+) => (\S+)", line)
        if match:
            if match.group(2) == "not":
                raise SystemExit(f"{path} needs {match.group(1)}, which is not found")
            libraries[match.group(1)] = pathlib.Path(match.group(2))
    return libraries


def glibc_floor(files):
    """The newest GLIBC_ symbol version any of `files` needs."""
    newest = (0, 0)
    for file in files:
        for version in re.findall(r"\bGLIBC_(\d+)\.(\d+)", run(["readelf", "-V", str(file)])):
            newest = max(newest, tuple(int(part) for part in version))
    return f"{newest[0]}.{newest[1]}"


def version_key(version):
    return tuple(int(part) for part in version.split("."))


def build_launcher(build_dir, floor, bundled, output):
    """The launcher for a bundle that runs on glibc `floor` and later and carries glibc
    `bundled`, checked to need no glibc newer than LAUNCHER_GLIBC_FLOOR itself."""
    if floor not in GLIBC_SYSTEMS:
        raise SystemExit(f"glibc {floor}: add the systems that have it to GLIBC_SYSTEMS")
    warnings_as_errors = read_cache(build_dir, "CMAKE_COMPILE_WARNING_AS_ERROR", "OFF")
    command = [os.environ.get("CC", "cc"), "-std=c11", "-O2", "-Wall", "-Wextra",
               *(["-Werror"] if warnings_as_errors.upper() in ("ON", "1", "TRUE", "YES") else []),
               "-nostartfiles", "-s", f"-ffile-prefix-map={REPOSITORY}=.",
               f'-DBUNDLE_GLIBC_FLOOR="{floor}"',
               f'-DBUNDLE_GLIBC_SYSTEMS="{GLIBC_SYSTEMS[floor]}"',
               f'-DBUNDLED_GLIBC="{bundled}"',
               "-o", str(output), str(LAUNCHER_SOURCE)]
    result = subprocess.run(command, capture_output=True, text=True)
    sys.stderr.write(result.stderr)
    if result.returncode != 0:
        raise SystemExit(f"the launcher did not build: {' '.join(command)}")
    needed = glibc_floor([output])
    if version_key(needed) > version_key(LAUNCHER_GLIBC_FLOOR):
        raise SystemExit(f"the launcher needs glibc {needed}, newer than {LAUNCHER_GLIBC_FLOOR}")


def glibc_files():
    """This machine's C library: its dynamic loader, and its shared libraries by soname,
    including the name service modules it loads itself."""
    loader, libraries = None, {}
    for name in run(["dpkg-query", "-L", "libc6"]).splitlines():
        path = pathlib.Path(name)
        if path.parent.name == "gconv" or not path.is_file() or path.is_symlink():
            continue
        if GLIBC_LIBRARIES.match(path.name):
            if path.name.startswith("ld-linux"):
                loader = path
            else:
                libraries[path.name] = path
    if loader is None or "libc.so.6" not in libraries:
        raise SystemExit("dpkg lists no dynamic loader or libc.so.6 in libc6")
    return loader, libraries


def bundle_glibc(tree):
    """Copies this machine's C library into the bundle; returns its version and the sources of
    the copied files."""
    loader, libraries = glibc_files()
    sources = {}
    shutil.copy2(loader, tree / LOADER)
    os.chmod(tree / LOADER, 0o755)
    sources[loader] = LOADER.name
    (tree / GLIBC_DIRECTORY).mkdir(parents=True)
    for soname, library in sorted(libraries.items()):
        shutil.copy2(library, tree / GLIBC_DIRECTORY / soname)
        os.chmod(tree / GLIBC_DIRECTORY / soname, 0o644)
        sources[library] = soname
    version = os.confstr("CS_GNU_LIBC_VERSION").split()[-1]
    return version, sources


def owning_packages(paths):
    """The Debian package that ships each of `paths` (by its name or its resolved name)."""
    names = {path: [str(path), str(path.resolve())] for path in paths}
    # dpkg knows a file by the name its package installed it under, /lib or /usr/lib.
    for variants in names.values():
        variants += [v[len("/usr"):] if v.startswith("/usr/lib/") else "/usr" + v
                     for v in list(variants) if v.startswith(("/usr/lib/", "/lib/"))]
    queried = sorted({name for variants in names.values() for name in variants})
    result = subprocess.run(["dpkg-query", "-S", *queried], capture_output=True, text=True)
    owners = {}
    for line in result.stdout.splitlines():
        package, _, file = line.partition(": ")
        owners[file] = package.split(",")[0].split(":")[0].strip()
    return {path: next((owners[v] for v in variants if v in owners), None)
            for path, variants in names.items()}


def set_run_path(path, root):
    """A run path from `path` to the bundle's lib directory, relative to $ORIGIN."""
    relative = os.path.relpath(root / "lib", path.parent)
    origin = "$ORIGIN" if relative == "." else f"$ORIGIN/{relative}"
    run(["patchelf", "--set-rpath", origin, str(path)])


def build_tree(build_dir, tree):
    version = read_cache(build_dir, "CMAKE_PROJECT_VERSION")
    # DESTDIR also catches the files installed to absolute paths (the example in /etc).
    run(["cmake", "--install", str(build_dir), "--prefix", "/", "--strip"],
        env={**os.environ, "DESTDIR": str(tree)})
    # The system-wide example configuration and the Debian documents are the .deb's.
    for debian_only in (tree / "etc", tree / "share" / "doc"):
        shutil.rmtree(debian_only, ignore_errors=True)
    (tree / "bin" / "qt.conf").write_text(QT_CONF)
    # The agent stays in bin/: it finds its modules, qt.conf and the bundle's files from there.
    (tree / "bin" / "proctor-agent").rename(tree / "bin" / "proctor-agent.real")

    plugin_dir = pathlib.Path(run(["qtpaths6", "--query", "QT_INSTALL_PLUGINS"]).strip())
    for pattern in QT_PLUGINS:
        found = sorted(plugin_dir.glob(pattern))
        if not found:
            raise SystemExit(f"no Qt plugin {pattern} in {plugin_dir}")
        for plugin in found:
            target = tree / "plugins" / plugin.relative_to(plugin_dir)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(plugin, target)

    share = tree / "share" / "proctor-agent"
    (share / "fonts").mkdir(parents=True)
    for font in FONTS:
        shutil.copy2(font, share / "fonts")
    (share / "fonts.conf").write_text(FONTS_CONF)

    agent_files = [p for p in tree.rglob("*") if p.is_file() and not p.is_symlink() and is_elf(p)]
    bundled = {}
    for file in agent_files:
        for soname, library in needed_libraries(file).items():
            if not GLIBC_LIBRARIES.match(soname) and soname not in bundled:
                bundled[soname] = library
    lib = tree / "lib"
    lib.mkdir(exist_ok=True)
    for soname, library in sorted(bundled.items()):
        shutil.copy2(library.resolve(), lib / soname)
        os.chmod(lib / soname, 0o644)
    for file in agent_files + [lib / soname for soname in bundled]:
        set_run_path(file, tree)

    docs = tree / "share" / "doc" / "proctor-agent"
    docs.mkdir(parents=True, exist_ok=True)
    shutil.copy2(REPOSITORY / "README.md", docs / "README.md")
    shutil.copy2(REPOSITORY / "packaging" / "LICENSE", docs / "LICENSE")
    shutil.copy2(REPOSITORY / "packaging" / "agent.conf.example", docs / "agent.conf.example")
    licences = docs / "licences"
    licences.mkdir(exist_ok=True)
    sources = {library: soname for soname, library in bundled.items()}
    sources.update({plugin_dir / plugin.relative_to(tree / "plugins"): plugin.name
                    for plugin in (tree / "plugins").rglob("*.so")})
    sources.update({pathlib.Path(font): pathlib.Path(font).name for font in FONTS})
    bundled_glibc, glibc_sources = bundle_glibc(tree)
    sources.update(glibc_sources)
    packages = {}
    for source, package in owning_packages(list(sources)).items():
        packages.setdefault(package, []).append(sources[source])
    index = []
    for package, files in sorted(packages.items(), key=lambda item: str(item[0])):
        if package is None:
            raise SystemExit(f"no package owns {files}: its licence cannot be bundled")
        shutil.copy2(f"/usr/share/doc/{package}/copyright", licences / f"{package}.copyright")
        index.append(f"{package}: {', '.join(sorted(files))}")
    (licences / "INDEX").write_text(
        "The bundled files, by the Debian package they come from; each package's copyright\n"
        "file beside this one gives its licence.\n\n" + "\n".join(index) + "\n")

    elf_files = agent_files + [lib / soname for soname in bundled]
    needed = glibc_floor(elf_files)
    if version_key(needed) > version_key(bundled_glibc):
        raise SystemExit(f"the bundled files need glibc {needed}; the bundled one is "
                         f"{bundled_glibc}")
    (docs / "GLIBC").write_text(
        f"This bundle runs on glibc {OLDEST_GLIBC} or newer. Its files need glibc {needed}: "
        f"on an older system the agent runs on the bundled glibc {bundled_glibc}.\n")
    build_launcher(build_dir, OLDEST_GLIBC, bundled_glibc, tree / "bin" / "proctor-agent")
    return version, OLDEST_GLIBC, bundled_glibc


def read_cache(build_dir, name, default=None):
    text = (build_dir / "CMakeCache.txt").read_text()
    match = re.search(rf"^{name}:\w+=(.*)$", text, re.M)
    if match:
        return match.group(1)
    if default is None:
        raise SystemExit(f"{build_dir} is not a configured build directory")
    return default


def write_tarball(tree, output, mtime):
    """An xz-compressed tar of `tree` with fixed times and owners, in name order."""
    with lzma.open(output, "wb", preset=9) as compressed, \
            tarfile.open(fileobj=compressed, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for path in [tree] + sorted(tree.rglob("*")):
            info = archive.gettarinfo(str(path), arcname=str(path.relative_to(tree.parent)))
            info.mtime = mtime
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mode = 0o755 if path.is_dir() or os.access(path, os.X_OK) else 0o644
            if info.isreg():
                with open(path, "rb") as content:
                    archive.addfile(info, content)
            else:
                archive.addfile(info)


def source_date_epoch():
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    result = subprocess.run(["git", "-C", str(REPOSITORY), "log", "-1", "--format=%ct"],
                            capture_output=True, text=True)
    return int(result.stdout.strip()) if result.returncode == 0 and result.stdout.strip() else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, type=pathlib.Path)
    parser.add_argument("--output-dir", type=pathlib.Path, help="default: the build directory")
    parser.add_argument("--keep-tree", type=pathlib.Path,
                        help="also leave the unpacked bundle in this directory")
    arguments = parser.parse_args()
    build_dir = arguments.build_dir.resolve()
    output_dir = (arguments.output_dir or build_dir).resolve()
    arch = run(["uname", "-m"]).strip()
    with tempfile.TemporaryDirectory(prefix="proctor-bundle-") as temporary:
        version = read_cache(build_dir, "CMAKE_PROJECT_VERSION")
        name = f"proctor-agent-{version}-linux-{arch}"
        tree = pathlib.Path(temporary) / name
        version, floor, bundled_glibc = build_tree(build_dir, tree)
        output_dir.mkdir(parents=True, exist_ok=True)
        output = output_dir / f"{name}.tar.xz"
        write_tarball(tree, output, source_date_epoch())
        if arguments.keep_tree:
            shutil.rmtree(arguments.keep_tree / name, ignore_errors=True)
            shutil.copytree(tree, arguments.keep_tree / name, symlinks=True)
    print(f"bundle: {output}")
    print(f"glibc floor: {floor} (the oldest system C library the bundle runs on)")
    print(f"bundled glibc: {bundled_glibc} (the agent runs on it where the system's is older)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

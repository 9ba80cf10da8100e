#!/usr/bin/env python3
"""Builds the agent's Debian package for each supported Debian release.

Each package is built on its own release, so that dpkg-shlibdeps computes its Depends from
that release's libraries: the release this machine runs is packaged from the given build
directory with CPack; every other one is configured, built and packaged with CPack inside a
root of that release, which tools/debian_roots.py makes with debootstrap from Debian's archive
and keeps between runs (the compiler cache too). Each package goes to a folder of its own:

    BUILD_DIR/packages/debian12/proctor-agent_VERSION_amd64.deb   (Debian 12, bookworm)
    BUILD_DIR/packages/debian13/proctor-agent_VERSION_amd64.deb   (Debian 13, trixie)

Building in a root needs root. A release can be picked with --release (repeatable).

usage: tools/make_packages.py --build-dir DIR [--output-dir DIR] [--release CODENAME]...
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import debian_roots  # noqa: E402

REPOSITORY = debian_roots.REPOSITORY


def source_date_epoch():
    if "SOURCE_DATE_EPOCH" in os.environ:
        return os.environ["SOURCE_DATE_EPOCH"]
    result = subprocess.run(["git", "-C", str(REPOSITORY), "log", "-1", "--format=%ct"],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 and result.stdout.strip() else "0"


def only_deb(directory):
    debs = sorted(directory.glob("*.deb"))
    if len(debs) != 1:
        raise SystemExit(f"{directory} holds {[d.name for d in debs]}, not one package")
    return debs[0]


def package_here(build_dir, output):
    cpack = shutil.which("cpack") or "cpack"
    debian_roots.run([cpack, "-G", "DEB", "-B", str(output),
                      "--config", str(build_dir / "CPackConfig.cmake")],
                     env={**os.environ, "SOURCE_DATE_EPOCH": source_date_epoch()})
    return only_deb(output)


def package_in_root(codename, build_dir, output, jobs):
    """Configures, builds and packages the agent inside a root of `codename`. The build
    directory inside stays in BUILD_DIR/packages/CODENAME-build for the next run."""
    reason = debian_roots.unavailable_reason()
    if reason:
        raise SystemExit(f"cannot build the {codename} package: {reason}")
    roots = debian_roots.Roots()
    root = roots.build_root(codename)
    inner_build = build_dir / "packages" / f"{codename}-build"
    script = "\n".join([
        "set -e",
        "cmake -S /source -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "
        "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DPROCTOR_BUILD_TESTS=OFF "
        "-DPROCTOR_BUILD_BENCHMARKS=OFF >/dev/null",
        f"cmake --build /build --target proctor-agent -j {jobs}",
        "rm -f /output/*.deb",
        "cpack -G DEB -B /output --config /build/CPackConfig.cmake >/dev/null",
    ])
    environment = ["env", f"SOURCE_DATE_EPOCH={source_date_epoch()}", "CCACHE_DIR=/ccache",
                   "CCACHE_BASEDIR=/", "LANG=C.UTF-8", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"]
    output_text = debian_roots.run(debian_roots.in_root(
        root, [*environment, "sh", "-c", script],
        binds=[(inner_build, "/build"), (output, "/output"),
               (roots.cache / "ccache" / codename, "/ccache")],
        read_only=[(REPOSITORY, "/source")]))
    # The release's compiler may warn where this machine's does not: shown, not fatal.
    for line in output_text.splitlines():
        if "warning:" in line:
            print(f"{codename}: {line}", file=sys.stderr)
    return only_deb(output)


def make_package(codename, build_dir, output_dir, jobs):
    output = output_dir / debian_roots.RELEASES[codename]
    output.mkdir(parents=True, exist_ok=True)
    if codename == debian_roots.host_codename():
        return package_here(build_dir, output)
    return package_in_root(codename, build_dir, output, jobs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, type=pathlib.Path,
                        help="a configured and built release build directory")
    parser.add_argument("--output-dir", type=pathlib.Path,
                        help="default: BUILD_DIR/packages")
    parser.add_argument("--release", action="append", choices=sorted(debian_roots.RELEASES),
                        help="default: every release")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    arguments = parser.parse_args()
    build_dir = arguments.build_dir.resolve()
    output_dir = (arguments.output_dir or build_dir / "packages").resolve()
    for codename in arguments.release or list(debian_roots.RELEASES):
        deb = make_package(codename, build_dir, output_dir, arguments.jobs)
        depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], capture_output=True,
                                 text=True).stdout.strip()
        print(f"{codename}: {deb}\n  Depends: {depends}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Clang's thread-safety analysis over every source file of src/, compile-only.

Reads the compile commands of a configured and built build directory (the release one by
default), keeps their include paths and definitions, and runs `clang++ -fsyntax-only
-Werror=thread-safety` on each file in parallel. Fails, naming the file, when any annotated
mutex is misused (guarded state touched without its lock, a REQUIRES function called without
it), and when state GUARDED_BY(mainThread) (base/main_thread.h) is touched from a function that
neither requires the main thread nor asserted it (PROCTOR_ASSERT_MAIN_THREAD), such as one run on
the host reader's or the HTTP worker's thread. Takes seconds: nothing is generated or linked.
"""
import argparse
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys

KEPT_PREFIXES = ("-I", "-isystem", "-D", "-U", "-std=")


def clang_command(clang, entry):
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    kept = []
    index = 1
    while index < len(arguments):
        argument = arguments[index]
        if argument in ("-isystem", "-I", "-D") and index + 1 < len(arguments):
            kept += [argument, arguments[index + 1]]
            index += 2
            continue
        if argument.startswith(KEPT_PREFIXES):
            kept.append(argument)
        index += 1
    return [clang, "-fsyntax-only", "-fPIC", "-Wno-everything", "-Wthread-safety",
            "-Werror=thread-safety", *kept, entry["file"]]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(root, "build", "release"))
    parser.add_argument("--clang", default=shutil.which("clang++-14") or "clang++")
    parser.add_argument("--only", action="append", default=[],
                        help="check only the files whose path holds this text (repeatable)")
    options = parser.parse_args()

    with open(os.path.join(options.build_dir, "compile_commands.json")) as handle:
        entries = json.load(handle)
    source_dir = os.path.join(root, "src") + os.sep
    entries = [entry for entry in entries if os.path.abspath(entry["file"]).startswith(source_dir)]
    if options.only:
        entries = [entry for entry in entries if any(text in entry["file"] for text in options.only)]
    if not entries:
        sys.exit(f"no source file of {source_dir} in {options.build_dir}/compile_commands.json")

    def check(entry):
        result = subprocess.run(clang_command(options.clang, entry), cwd=entry["directory"],
                                capture_output=True, text=True)
        return entry["file"], result.returncode, result.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        for path, returncode, errors in pool.map(check, entries):
            if returncode != 0:
                failed += 1
                print(f"{os.path.relpath(path, root)}:\n{errors}", file=sys.stderr)
    print(f"thread-safety analysis: {len(entries)} files, {failed} failing")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Proves that g++, the default compiler, compiles every source warning-free.

The sanitizer build already compiles and links every target with clang; g++
adds its own diagnostics, which come from parsing and instantiation, not from
code generation at -O0. So each translation unit of a configured g++ build is
parsed (-fsyntax-only) instead of compiled and linked, which costs about half.
What the sources need from the build (generated sources, the test programs'
precompiled header, the code-signing keys' public halves) is built first.

usage: check_gcc.py BUILD_DIR [JOBS]
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def generated_inputs(build_dir):
    """Outputs of custom commands and precompiled headers, relative paths."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "targets", "all"],
                         check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        path, _, rule = line.rpartition(": ")
        if os.path.isabs(path):
            continue
        if rule == "CUSTOM_COMMAND" and "/CMakeFiles/" not in path and not path.startswith("CMakeFiles/") \
                or path.endswith(".gch"):
            found.append(path)
    return found


def parse_command(entry):
    """The entry's compile command with the object output swapped for a parse."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    while args and os.path.basename(args[0]) not in ("g++", "gcc", "c++", "cc") \
            and not os.path.basename(args[0]).startswith(("g++-", "gcc-")):
        args = args[1:]  # a compiler launcher in front
    kept = []
    skip = 0
    for a in args:
        if skip:
            skip -= 1
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = 1
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        kept.append(a)
    return kept + ["-fsyntax-only"]


def main():
    build_dir = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    inputs = generated_inputs(build_dir)
    if inputs:
        subprocess.run(["ninja", "-C", build_dir, f"-j{jobs}"] + inputs, check=True)
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if not e["file"].endswith(".hxx.cxx")]

    def check(entry):
        r = subprocess.run(parse_command(entry), cwd=entry.get("directory", build_dir),
                           capture_output=True, text=True)
        text = (r.stdout + r.stderr).strip()
        return entry["file"], text if r.returncode != 0 or text else None

    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, err in pool.map(check, entries):
            if err:
                failed += 1
                print(f"{path}:\n{err}\n")
    print(f"g++: {len(entries)} sources parsed, {failed} with errors or warnings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

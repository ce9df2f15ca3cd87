#!/usr/bin/env python3
"""Proves that g++, the default compiler, compiles every source warning-free.

The sanitizer build already compiles and links every target with clang; g++
adds its own diagnostics, which come from parsing and instantiation, not from
code generation at -O0. So each translation unit of a configured g++ build is
parsed (-fsyntax-only) instead of compiled and linked, which costs about half.
What the sources need from the build (generated sources, the test programs'
precompiled header, the code-signing keys' public halves) is built first, each
by its own command: ninja would first build every library of the target that
owns a generated source (CMake orders a target's custom commands after its
dependencies), most of the tree, which only code generation needs.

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


def query(build_dir, path):
    """The rule and the inputs a build output really needs (explicit and
    implicit, not order-only)."""
    out = subprocess.run(["ninja", "-C", build_dir, "-t", "query", path],
                         check=True, capture_output=True, text=True).stdout
    rule, needs, section = None, [], None
    for line in out.splitlines()[1:]:
        t = line.strip()
        if line.startswith("  ") and not line.startswith("    "):
            section = t.split(":")[0]
            if section == "input":
                rule = t.split(":", 1)[1].strip()
            continue
        if section != "input" or t.startswith("||"):
            continue
        needs.append(t[2:] if t.startswith("| ") else t)
    return rule, needs


def build_generated(build_dir, outputs, jobs):
    """Builds each output by its own command once what it really needs is
    there: custom commands' outputs in turn, anything else through ninja."""
    rules = {}
    listing = subprocess.run(["ninja", "-C", build_dir, "-t", "targets", "all"],
                             check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        path, _, rule = line.rpartition(": ")
        rules[path] = rule
    order, products, seen = [], [], set()

    def visit(path):
        if path in seen:
            return
        seen.add(path)
        rule, needs = query(build_dir, path)
        for n in needs:
            if n not in rules:
                continue  # a source file
            if rules[n] == "CUSTOM_COMMAND":
                visit(n)
            else:
                products.append(n)
        order.append(path)

    for o in outputs:
        visit(o)
    if products:
        subprocess.run(["ninja", "-C", build_dir, f"-j{jobs}"] + sorted(set(products)), check=True)
    for path in order:
        command = subprocess.run(["ninja", "-C", build_dir, "-t", "commands", "-s", path],
                                 check=True, capture_output=True, text=True).stdout.strip()
        if command:
            subprocess.run(command, shell=True, cwd=build_dir, check=True)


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
    build_generated(build_dir, inputs, jobs)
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

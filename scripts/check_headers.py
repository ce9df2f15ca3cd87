#!/usr/bin/env python3
"""Checks that every project header compiles on its own.

The sanitizer build compiles a package's sources together (unity), which can
hide a header that leans on what an earlier file included. Each header is
parsed alone (-fsyntax-only) with the flags of its own folder's target, taken
from the build's compile_commands.json, unless the build already parsed it
alone: first in a translation unit with nothing in front of it.

usage: check_headers.py BUILD_DIR [JOBS]
"""
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOTS = ("internal", "cmd", "testing")


def flags_by_folder(build_dir):
    """Maps a source folder to the compile flags of one of its targets,
    preferring a library's flags over a test program's."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = json.load(f)
    found = {}
    for c in commands:
        args = shlex.split(c["command"]) if "command" in c else list(c["arguments"])
        if "-o" not in args:
            continue
        out = args[args.index("-o") + 1]
        folder = out.split("/CMakeFiles/")[0] if "/CMakeFiles/" in out else None
        if folder is None:
            continue
        kept = [args[0]]
        skip = 0
        rest = args[1:]
        for i, a in enumerate(rest):
            if skip:
                skip -= 1
                continue
            # A header is parsed on its own, not after the test programs'
            # precompiled GoogleTest: -Xclang -include-pch -Xclang <file>
            # and -Xclang -include -Xclang <file>.
            if a == "-Xclang" and i + 1 < len(rest) and rest[i + 1] in ("-include-pch", "-include"):
                skip = 3
                continue
            if a == "-Winvalid-pch":
                continue
            if a in ("-o", "-c", "-MF", "-MT"):
                skip = 1
                continue
            if a in ("-MD", "-MMD") or a.endswith((".cpp", ".cxx", ".cc")):
                continue
            if a.startswith("-fsanitize") or a.startswith("-g"):
                continue  # parsing alone needs neither
            kept.append(a)
        is_test = "_test.dir" in out or "fuzz_" in out
        if folder not in found or (found[folder][0] and not is_test):
            found[folder] = (is_test, kept)
    return {k: v[1] for k, v in found.items()}


def first_include(path):
    """The project header a file includes before anything else, or None."""
    in_comment = False
    with open(path, errors="replace") as f:
        for line in f:
            t = line.strip()
            if in_comment:
                if "*/" in t:
                    in_comment = False
                continue
            if not t or t.startswith("//"):
                continue
            if t.startswith("/*"):
                in_comment = "*/" not in t
                continue
            m = re.match(r'#include\s+"([^"]+)"', t)
            return m.group(1) if m else None
    return None


def parsed_first(build_dir, top):
    """Headers the build itself already parsed alone: the first include of
    the first source in a translation unit that has no precompiled header
    in front. Those need no second parse."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        commands = json.load(f)
    proven = set()
    for c in commands:
        text = c.get("command") or " ".join(c.get("arguments", []))
        if "cmake_pch" in text:
            continue
        unit = os.path.join(c.get("directory", build_dir), c["file"])
        source = unit
        if "/Unity/" in unit:
            first = first_include(unit)
            if first is None:
                continue
            source = first if os.path.isabs(first) else os.path.join(os.path.dirname(unit), first)
        if not source.endswith((".cpp", ".cc", ".cxx")) or not os.path.exists(source):
            continue
        header = first_include(source)
        if header is not None and os.path.exists(os.path.join(top, header)):
            proven.add(os.path.normpath(os.path.join(top, header)))
    return proven


def main():
    build_dir = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    flags = flags_by_folder(build_dir)
    headers = []
    for root in ROOTS:
        for dirpath, dirnames, files in os.walk(os.path.join(top, root)):
            # npm packages installed for the test tools are not ours.
            dirnames[:] = [d for d in dirnames if d != "node_modules"]
            headers += [os.path.join(dirpath, f) for f in files if f.endswith(".h")]
    headers.sort()
    proven = parsed_first(build_dir, top)
    alone = [h for h in headers if h in proven]
    headers = [h for h in headers if h not in proven]

    def folder_flags(folder):
        """The flags of the folder's target, else of the first target below
        it: a folder of shared headers only (testing/) has none of its own."""
        if folder in flags:
            return flags[folder]
        below = sorted(f for f in flags if f.startswith(folder + "/"))
        return flags[below[0]] if below else None

    def check(path):
        folder = os.path.relpath(os.path.dirname(path), top)
        cmd = folder_flags(folder)
        while cmd is None and "/" in folder:
            folder = folder.rsplit("/", 1)[0]
            cmd = folder_flags(folder)
        if cmd is None:
            return path, "no target compiles a file in this folder"
        # Included from a stub, as a source would, so #pragma once holds.
        r = subprocess.run(cmd + ["-fsyntax-only", "-x", "c++", "-"],
                           input=f'#include "{path}"\n',
                           cwd=build_dir, capture_output=True, text=True)
        return path, (r.stdout + r.stderr).strip() if r.returncode != 0 else None

    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, err in pool.map(check, headers):
            if err:
                failed += 1
                print(f"{os.path.relpath(path, top)} does not compile alone:\n{err}\n")
    print(f"headers: {len(alone)} parsed alone by the build, {len(headers)} more checked, "
          f"{failed} not self-contained")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

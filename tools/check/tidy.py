#!/usr/bin/env python3
"""Runs clang-tidy (the checks of the root .clang-tidy) over the project's own sources.

Usage: tidy.py BUILD_DIR [-j N] [--clang-tidy BINARY] [REGEX...]

It reads BUILD_DIR/compile_commands.json and takes the translation units under src/, server/ and
tools/ (not the tests, benchmarks or fuzzing harnesses, and nothing generated into the build
folder); REGEX narrows them further. The client's compile lines carry GCC's -fexec-charset, which
clang refuses, so a copy of the database without it is written to BUILD_DIR/check/. Files are
checked N at a time; each file's findings are printed together, then the slowest files and the
total time. Exit status 1 when anything was found.
"""

import argparse
import json
import os
import re
import resource
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

OWN_FOLDERS = ("src/", "server/", "tools/")
# GCC options clang does not take. Warning options go too: warnings are the compiler's business
# (the build has -Werror); clang-tidy reports only its own checks.
DROP = re.compile(r"^(-fexec-charset=.*|-W.*)$")


def filtered_database(build, root):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    build_abs = os.path.realpath(build)
    chosen = []
    taken = set()
    for entry in entries:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith(build_abs + os.sep):
            continue  # moc, resources and other generated files
        rel = os.path.relpath(path, root)
        if not rel.startswith(OWN_FOLDERS) or rel in taken:
            continue  # a file built for two targets is checked once
        taken.add(rel)
        args = entry.get("arguments") or shlex.split(entry["command"])
        args = [a for a in args if not DROP.match(a)] + ["-w"]
        chosen.append({"directory": entry["directory"], "file": path, "arguments": args,
                       "rel": rel})
    return chosen


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("patterns", nargs="*")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--clang-tidy", default="clang-tidy-14")
    args = parser.parse_intermixed_args()

    root = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    units = filtered_database(args.build, root)
    if args.patterns:
        units = [u for u in units if any(re.search(p, u["rel"]) for p in args.patterns)]
    units.sort(key=lambda u: u["rel"])
    out_dir = os.path.join(args.build, "check")
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump([{k: u[k] for k in ("directory", "file", "arguments")} for u in units], f,
                  indent=1)

    # Findings in our own headers count once, wherever they are included from.
    header_filter = "^" + re.escape(root) + "/(src|server|tools)/"

    def tidy(unit):
        start = time.monotonic()
        proc = subprocess.run([args.clang_tidy, "-p", out_dir, "--quiet",
                               "--header-filter=" + header_filter, unit["file"]],
                              capture_output=True, text=True)
        return unit, proc, time.monotonic() - start

    start = time.monotonic()
    failed = []
    timings = []
    seen = set()
    with ThreadPoolExecutor(max_workers=max(1, args.j)) as pool:
        for unit, proc, seconds in pool.map(tidy, units):
            timings.append((seconds, unit["rel"]))
            # A header's finding shows once per unit that includes it: print it the first time.
            blocks = [b for b in re.split(r"\n(?=\S+:\d+:\d+: (?:warning|error): )",
                                          proc.stdout.strip()) if b]
            for block in blocks:
                if block not in seen:
                    seen.add(block)
                    print(block)
            if blocks:
                failed.append(unit["rel"])
            elif proc.returncode != 0:
                failed.append(unit["rel"])
                print(f"{unit['rel']}: clang-tidy failed:\n{proc.stderr.strip()}")
            sys.stdout.flush()
    total = time.monotonic() - start
    timings.sort(reverse=True)
    slowest = ", ".join(f"{name} {seconds:.1f} s" for seconds, name in timings[:3])
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"clang-tidy: {len(units)} files in {total:.0f} s with {args.j} jobs, "
          f"{usage.ru_utime + usage.ru_stime:.0f} s of CPU "
          f"(slowest: {slowest}); {len(failed)} with findings", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

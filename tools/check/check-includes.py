#!/usr/bin/env python3
"""Checks that every #include of ours points the way tools/check/layers.txt allows.

Usage: check-includes.py [--all] [--layers FILE] [--allowed FILE] [--root DIR]

Each include is resolved to the file the compiler would take (the including file's folder first,
then the roots the table names), so "app/Module.h" in the local service is server/app, not
src/app. Includes that resolve to no file of the tree (system, library and generated headers) are
not ours and are skipped. A violation listed in the allow-list (file, include, reason) passes; an
allow-list entry that no longer matches anything fails, so the list can only shrink.
--all also prints the allowed violations, with their reasons.
"""

import argparse
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc", ".c", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class Table:
    def __init__(self, path):
        self.path = path
        self.roots = []
        self.rules = {}  # folder -> (set of folders or None for anything, line number)
        self.errors = []
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                if ":" not in line:
                    self.errors.append(f"{path}:{number}: expected 'folder: folders...'")
                    continue
                head, tail = (part.strip() for part in line.split(":", 1))
                if head == "roots":
                    self.roots = tail.split()
                    continue
                head = head.rstrip("/")
                if head in self.rules:
                    self.errors.append(f"{path}:{number}: {head} is listed twice")
                targets = tail.split()
                allowed = None if targets == ["*"] else {t.rstrip("/") for t in targets}
                self.rules[head] = (allowed, number)
        for folder, (allowed, number) in self.rules.items():
            for target in sorted(allowed or ()):
                if target not in self.rules:
                    self.errors.append(f"{path}:{number}: {folder} names {target}, "
                                       "which has no line of its own")
        self.errors.extend(self._cycles())

    def _cycles(self):
        # The arrows must point one way: a cycle would let two layers lean on each other.
        state = {}
        found = []

        def visit(folder, trail):
            state[folder] = "open"
            for target in sorted(self.rules[folder][0] or ()):
                if target not in self.rules:
                    continue
                if state.get(target) == "open":
                    loop = trail[trail.index(target):] + [target] if target in trail else [
                        folder, target]
                    found.append(f"{self.path}: the table has a cycle: {' -> '.join(loop)}")
                elif target not in state:
                    visit(target, trail + [target])
            state[folder] = "done"

        for folder in sorted(self.rules):
            if folder not in state:
                visit(folder, [folder])
        return found

    def folder_of(self, path):
        best = None
        for folder in self.rules:
            if path == folder or path.startswith(folder + "/"):
                if best is None or len(folder) > len(best):
                    best = folder
        return best


def read_allowed(path):
    entries = {}  # (file, include) -> [reason, line number, used]
    errors = []
    if not os.path.exists(path):
        return entries, errors
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            fields = line.split(None, 2)
            if len(fields) < 3:
                errors.append(f"{path}:{number}: expected 'file include reason'")
                continue
            key = (fields[0], fields[1])
            if key in entries:
                errors.append(f"{path}:{number}: {fields[0]} {fields[1]} is listed twice")
            entries[key] = [fields[2], number, False]
    return entries, errors


def tracked_sources(root, folders):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", *folders],
                             check=True, capture_output=True).stdout.decode("utf-8")
        files = [f for f in out.split("\0") if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for folder in folders:
            for base, _, names in os.walk(os.path.join(root, folder)):
                files += [os.path.relpath(os.path.join(base, n), root) for n in names]
    return sorted(f for f in files if f.endswith(SOURCE_SUFFIXES))


def resolve(root, table, including, quote, name):
    candidates = []
    if quote == '"':
        candidates.append(os.path.join(os.path.dirname(including), name))
    own = including.split("/", 1)[0]
    roots = sorted(table.roots, key=lambda r: r != own)
    candidates += [os.path.join(r, name) for r in roots]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if candidate.startswith(".."):
            continue
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--layers", default=os.path.join(here, "layers.txt"))
    parser.add_argument("--allowed", default=os.path.join(here, "layers-allowed.txt"))
    parser.add_argument("--all", action="store_true", help="also print the allowed violations")
    args = parser.parse_args()

    table = Table(args.layers)
    allowed, allowed_errors = read_allowed(args.allowed)
    problems = table.errors + allowed_errors
    layers_name = os.path.relpath(args.layers, args.root)
    allowed_name = os.path.relpath(args.allowed, args.root)

    top = sorted({folder.split("/", 1)[0] for folder in table.rules})
    files = tracked_sources(args.root, top)
    includes = 0
    known = []
    for path in files:
        folder = table.folder_of(path)
        if folder is None:
            problems.append(f"{path}: its folder has no line in {layers_name}")
            continue
        rule, rule_line = table.rules[folder]
        with open(os.path.join(args.root, path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, text in enumerate(lines, 1):
            m = INCLUDE_RE.match(text)
            if not m:
                continue
            target = resolve(args.root, table, path, m.group(1), m.group(2))
            if target is None:
                continue
            includes += 1
            target_folder = table.folder_of(target)
            if target_folder is None:
                problems.append(f"{path}:{number}: includes {target}, whose folder has no line in "
                                f"{layers_name}")
                continue
            if target_folder == folder or rule is None or target_folder in rule:
                continue
            where = f"{path}:{number}: #include {m.group(1)}{m.group(2)}" + (
                '"' if m.group(1) == '"' else ">")
            why = (f"{folder} -> {target_folder} is not allowed ({layers_name}:{rule_line}: "
                   f"{folder} may include {' '.join(sorted(rule)) or 'nothing of ours'})")
            entry = allowed.get((path, m.group(2)))
            if entry is not None:
                entry[2] = True
                known.append(f"{where}: {folder} -> {target_folder} [allowed: {entry[0]}]")
            else:
                problems.append(f"{where}: {why}")

    for (path, name), (reason, number, used) in sorted(allowed.items(), key=lambda i: i[1][1]):
        if not used:
            problems.append(f"{allowed_name}:{number}: {path} no longer includes {name} across "
                            "a layer: remove the entry")

    if args.all:
        for line in known:
            print(line)
    for line in problems:
        print(line)
    print(f"include layers: {len(files)} files, {includes} includes of ours, "
          f"{len(known)} known violations listed in {allowed_name}, {len(problems)} problems",
          file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

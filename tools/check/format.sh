#!/usr/bin/env bash
# Every tracked C++ file of ours is laid out as clang-format 14 lays it out with the root
# .clang-format. Prints each file that is not, with its first differing line, and fails if any.
# To fix one: clang-format-14 -i FILE
set -euo pipefail
cd "$(dirname "$0")/../.."
FORMAT=${CLANG_FORMAT:-clang-format-14}
FOLDERS=(src server tests bench tools resources)
command -v "$FORMAT" >/dev/null || { echo "format: $FORMAT is not installed" >&2; exit 1; }

# The tracked files; outside a git checkout (a source tarball), every file of those folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- "${FOLDERS[@]}" | grep -zE '\.(cpp|h)$')
else
  mapfile -d '' files < <(find "${FOLDERS[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
fi
[ ${#files[@]} -gt 0 ] || { echo "format: no C++ files found" >&2; exit 1; }
# --dry-run names every place that would change; keep the first one of each file.
bad=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 40 -P "$(nproc)" "$FORMAT" --style=file --dry-run 2>&1 |
  sed -nE 's/^([^:]+):([0-9]+):[0-9]+: (warning|error): .*/\1:\2/p' | sort -t: -k1,1 -u -s || true)
if [ -n "$bad" ]; then
  echo "not formatted as $FORMAT would (fix with: $FORMAT -i FILE):"
  printf '  %s\n' $bad
  echo "format: $(echo "$bad" | wc -l) of ${#files[@]} files differ" >&2
  exit 1
fi
echo "format: ${#files[@]} files, all formatted" >&2

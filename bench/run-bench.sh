#!/usr/bin/env bash
# The benchmarks: whole-program figures set against baresip and against the floor (a minimal Qt
# widgets program with the same window, bench/floor), with each goal's ratio, as one table for
# the README.
#   bench/run-bench.sh BUILD_DIR [--quick] [--media] [--service] [peer_bench options]
# `./run bench` calls it after installing baresip-core and building BUILD_DIR. The table goes to
# standard output, progress to standard error. --quick: fewer starts and calls, shorter samples
# (about a minute instead of about five). --media: also the media engine's own figures
# (bench/media). --service: also the local service under hostile load for three minutes
# (bench/service). Figures only: nothing here passes or fails on time.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [--quick] [--media] [peer_bench options]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
root=$(cd "$(dirname "$0")/.." && pwd)

media=0
service=0
args=()
for a in "$@"; do
  case $a in
    --media) media=1 ;;
    --service) service=1 ;;
    *) args+=("$a") ;;
  esac
done

missing=()
for tool in baresip Xvfb xdotool; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "run-bench: missing ${missing[*]} (Debian packages baresip-core, xvfb, xdotool)" >&2
  exit 1
fi

bench=$build/bench/peer/peer_bench
if [ ! -x "$bench" ]; then
  # A build configured before the X libraries were installed left the program out.
  if pkg-config --exists x11 xtst; then
    cmake "$build" >/dev/null
    cmake --build "$build" --target peer_bench
  fi
fi
if [ ! -x "$bench" ]; then
  echo "run-bench: $bench is missing: it needs libx11-dev and libxtst-dev" >&2
  exit 1
fi

revision=$(git -C "$root" describe --always --dirty 2>/dev/null || echo "unknown revision")
"$bench" --revision "$revision" "${args[@]}"

if [ "$media" = 1 ]; then
  echo
  echo "Media engine alone (bench/media):"
  echo
  # The engine's own warnings (the echo canceller finding its feet) and its probing of methods
  # our G.729 filters do not have (they keep fixed settings) are not figures.
  "$build/bench/media/media_bench" 3 2>&1 | grep -v -e '-warning-' -e '-message-' -e 'does not implement the'
fi

if [ "$service" = 1 ]; then
  echo
  echo "Local service under hostile load, three minutes (bench/service):"
  echo
  if [ ! -x "$build/bench/service/service_soak" ]; then
    cmake --build "$build" --target service_soak >&2
  fi
  "$build/bench/service/service_soak" "$build/server/app/tellaro-service" 3
fi

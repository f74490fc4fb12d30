#!/usr/bin/env bash
# The figures near the limit, for this tree's build beside an older build
# (today's main, say) in one run, each printed with its ratio:
#   - GET /status at 1, 4, 16 and 64 clients, beside a single-thread HTTP
#     responder too (bench/status_loop.sh);
#   - the whole-file check: checked `get` of a deflated session beside the
#     same bytes unchecked, the checker beside a plain zlib inflate loop, and
#     what the check adds at a Wi-Fi-like pace (each build's download_bench);
#   - the capture: a captured download beside the same one uncaptured (each
#     build's capture_bench);
#   - idle wake-ups per second with no logger answering, headless and tray
#     (bench/headless_idle.sh, bench/tray_idle.sh, and bench/idle_switches.sh
#     where perf is installed);
#   - tray start, exec to the item registered (bench/tray_start.py);
#   - what every command maps: resident size of `--help` and the libraries
#     linked.
# Both builds are Release trees with the simulator and the benchmarks:
#   cmake -S . -B DIR -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
#     -DTARVEL_SIM=ON -DTARVEL_BENCH=ON -DTARVEL_TESTS=ON && cmake --build DIR
# The load of the machine is printed before and after: figures taken while
# other work runs say less.
#
# usage: bench/limits.sh NEW_BUILD OLD_BUILD [IDLE_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
new=$(cd "${1:?usage: bench/limits.sh NEW_BUILD OLD_BUILD [IDLE_SECONDS]}" && pwd)
old=$(cd "${2:?usage: bench/limits.sh NEW_BUILD OLD_BUILD [IDLE_SECONDS]}" && pwd)
idle=${3:-60}
for b in "$new" "$old"; do
  [ -x "$b/src/cli/tarvel-link" ] || { echo "missing $b/src/cli/tarvel-link" >&2; exit 2; }
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
section() { printf '\n== %s\n' "$*"; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

section "GET /status (new build, old build, single-thread responder)"
bench/status_loop.sh "$new" "$old" 5 3 || echo "(status goals missed)"

section "whole-file check and capture (each build's own benchmarks, their summary lines)"
for b in "$new" "$old"; do
  label=new; [ "$b" = "$old" ] && label=old
  for bench in whole_file_bench download_bench capture_bench; do
    [ -x "$b/bench/$bench" ] || continue
    echo "-- $label $bench"
    "$b/bench/$bench" --benchmark_min_time=0.1 2>/dev/null |
      grep -vE '^(BM_|-{5}|Benchmark|Run on|CPU Caches|  L[123]|Load Average|\*\*\*|$)' | tail -25
  done
done

section "idle, with no logger answering and with the simulator found (${idle} s each)"
for b in "$new" "$old"; do
  label=new; [ "$b" = "$old" ] && label=old
  # Only the figure lines: the private buses' daemons talk on stderr.
  bench/headless_idle.sh "$b" "$idle" 2>/dev/null | grep -E '^(no logger|simulated)' | sed "s/^/-- $label headless, /" || true
  bench/tray_idle.sh "$b" "$idle" 2>/dev/null | grep -A1 -E '^== (no logger|simulated)' |
    awk -v l="$label" '/^== / { sub(/^== /, ""); sub(/ \(.*/, ""); what = $0; next } /^cpu / { print "-- " l " tray, " what ": " $0 }' || true
done
# The scripts above count the threads they see; the kernel's count takes in
# the short-lived look threads too.
if command -v perf >/dev/null; then
  for b in "$new" "$old"; do
    label=new; [ "$b" = "$old" ] && label=old
    for mode in headless tray; do
      echo "-- $label $(bench/idle_switches.sh "$b" "$mode" 30 "$idle" 2>/dev/null || echo "$mode: not measured")"
    done
  done
fi

section "tray start (exec to the item registered)"
bench/tray_start.py 21 "$old/src/cli/tarvel-link" "$new/src/cli/tarvel-link" 2>/dev/null

section "what every command maps (tarvel-link --help)"
for b in "$new" "$old"; do
  label=new; [ "$b" = "$old" ] && label=old
  rss=$(/usr/bin/time -f %M "$b/src/cli/tarvel-link" --help 2>&1 >/dev/null | tail -1)
  libs=$(ldd "$b/src/cli/tarvel-link" | awk '{ print $1 }' | grep -E 'pcap|dbus|isal|z\.so|png|systemd' | tr '\n' ' ')
  echo "-- $label: peak RSS ${rss} KiB; links ${libs}"
  eval "rss_$label=$rss"
done
echo "RSS ratio new/old: $(ratio "$rss_new" "$rss_old")"
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

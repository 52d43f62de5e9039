#!/usr/bin/env bash
# vek collect over N simulated terminals served by one vek-sim (--tcp 0
# --count N, line time at 9600 baud), all collected by one vek process
# (every port on a thread with a link of its own), against one terminal
# collected alone. Prints wall, CPU and peak RSS from /usr/bin/time.
#   bash bench/fleet_threads.sh [BUILD] [N] [RECORDS] [JOBS]
set -euo pipefail
build=${1:-build}
n=${2:-256}
records=${3:-60}
jobs=${4:-256}
work=$(mktemp -d)
ulimit -n $((4 * n + 64)) 2>/dev/null || true
"$build/sim/vek-sim" --tcp 0 --count "$n" --sample "$records,5" --baud 9600 >"$work/ports" 2>"$work/sim.err" &
sim=$!
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 1000); do [ "$(wc -l <"$work/ports")" -ge "$n" ] && break; sleep 0.01; done
run() {
  /usr/bin/time -f "%e s wall, %U s user, %S s sys, %M KiB peak RSS" "$build/tools/vek/vek" --baud 9600 --wait 1000 \
    collect --ports "$1" --out "$work/$2" --jobs "$3" >"$work/$2.log" 2>"$work/$2.time"
  tail -1 "$work/$2.log"
  tail -1 "$work/$2.time"
}
echo "one terminal alone:"
run "$(head -1 "$work/ports")" alone 1
echo "$n terminals, --jobs $jobs:"
run "$work/ports" fleet "$jobs"

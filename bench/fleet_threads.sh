#!/usr/bin/env bash
# vek collect over N simulated terminals served by vek-sim (--tcp 0 --count,
# line time at 9600 baud), all collected by one vek process (every port on a
# thread with a link of its own), against one terminal collected alone.
# Prints wall, CPU and peak RSS from /usr/bin/time, and the simulators' CPU.
#   bash bench/fleet_threads.sh [BUILD] [N] [RECORDS] [JOBS] [SIMS]
# SIMS: how many vek-sim processes serve the N terminals between them
# (default 1), so that the simulators' line time is not what is measured.
# Both programs raise their own limit on open files as far as they need.
set -euo pipefail
build=${1:-build}
n=${2:-256}
records=${3:-60}
jobs=${4:-256}
sims=${5:-1}
[ "$sims" -ge 1 ] 2>/dev/null && [ "$sims" -le "$n" ] || { echo "SIMS: 1 to $n" >&2; exit 2; }
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
: >"$work/ports"
for g in $(seq 0 $((sims - 1))); do
  # Process g serves terminals g*N/SIMS .. (g+1)*N/SIMS - 1.
  count=$(((g + 1) * n / sims - g * n / sims))
  "$build/sim/vek-sim" --tcp 0 --count "$count" --sample "$records,5" --baud 9600 >"$work/sim$g.out" \
    2>"$work/sim$g.err" &
  pids+=($!)
done
for g in $(seq 0 $((sims - 1))); do
  count=$(((g + 1) * n / sims - g * n / sims))
  for _ in $(seq 1 1000); do [ "$(wc -l <"$work/sim$g.out")" -ge "$count" ] && break; sleep 0.01; done
  head -n "$count" "$work/sim$g.out" >>"$work/ports"
done
[ "$(wc -l <"$work/ports")" -eq "$n" ] || { echo "only $(wc -l <"$work/ports") of $n terminals started" >&2; exit 1; }
# The CPU of the simulators so far, in clock ticks (user + system, all threads).
sim_ticks() {
  local t=0 p
  for p in "${pids[@]}"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$t"
}
hz=$(getconf CLK_TCK)
run() {
  local s0 s1
  s0=$(sim_ticks)
  /usr/bin/time -f "%e s wall, %U s user, %S s sys, %M KiB peak RSS" "$build/tools/vek/vek" --baud 9600 --wait 1000 \
    collect --ports "$1" --out "$work/$2" --jobs "$3" >"$work/$2.log" 2>"$work/$2.time" || true
  s1=$(sim_ticks)
  tail -1 "$work/$2.log"
  grep -v "^Command exited" "$work/$2.time" | tail -2
  awk -v t="$((s1 - s0))" -v hz="$hz" 'BEGIN { printf "simulators: %.2f s CPU\n", t / hz }'
}
echo "one terminal alone:"
run "$(head -1 "$work/ports")" alone 1
echo "$n terminals, --jobs $jobs, $sims simulator process(es):"
run "$work/ports" fleet "$jobs"

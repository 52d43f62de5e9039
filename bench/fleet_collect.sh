#!/usr/bin/env bash
# vek collect over a fleet: N simulated terminals, each its own vek-sim on a
# pty (line time at --baud), collected with --jobs N, against one of them
# collected alone; then the same through one ser2net serving N TCP ports
# raw and RFC 2217, when ser2net is installed. Prints wall times, their ratio and the
# CPU of the vek processes (parent and children). Loopback only.
#   bash bench/fleet_collect.sh [BUILD] [N] [RECORDS] [BAUD]
set -euo pipefail
build=${1:-build}
n=${2:-32}
records=${3:-60}
baud=${4:-9600}
sim="$build/sim/vek-sim"
vek="$build/tools/vek/vek"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ptys=()
for i in $(seq 1 "$n"); do
  "$sim" --sample "$records,5" --baud "$baud" >"$work/sim$i.out" 2>&1 &
  pids+=($!)
done
for i in $(seq 1 "$n"); do
  for _ in $(seq 1 200); do [ -s "$work/sim$i.out" ] && break; sleep 0.01; done
  ptys+=("$(head -1 "$work/sim$i.out")")
done

# Runs collect on a port list; prints "wall user sys" in seconds.
measure() {
  local ports=$1 jobs=$2 out=$3
  local TIMEFORMAT='%R %U %S'
  { time "$vek" --baud "$baud" --wait 300 collect --ports "$ports" --out "$out" --jobs "$jobs" >"$out.log" 2>&1; } 2>&1
  grep -q " 0 failed" "$out.log" || { echo "collect failed:" >&2; cat "$out.log" >&2; exit 1; }
}

report() {
  local label=$1 alone=$2 fleet=$3
  read -r a_wall a_user a_sys <<<"$alone"
  read -r f_wall f_user f_sys <<<"$fleet"
  awk -v l="$label" -v n="$n" -v aw="$a_wall" -v au="$a_user" -v as="$a_sys" -v fw="$f_wall" -v fu="$f_user" -v fs="$f_sys" 'BEGIN {
    printf "%s: one terminal %.2fs wall, %.3fs CPU; %d terminals with --jobs %d %.2fs wall, %.3fs CPU (%.3fs per terminal); wall ratio %.3f\n",
      l, aw, au + as, n, n, fw, fu + fs, (fu + fs) / n, fw / aw }'
}

list=$(IFS=,; echo "${ptys[*]}")
alone=$(measure "${ptys[0]}" 1 "$work/alone")
fleet=$(measure "$list" "$n" "$work/fleet")
echo "$records records x 5 fields per terminal at $baud baud (line time emulated)"
report "pty" "$alone" "$fleet"

if command -v ser2net >/dev/null 2>&1 || [ -x /usr/sbin/ser2net ]; then
  s2n=$(command -v ser2net || echo /usr/sbin/ser2net)
  base=$((20000 + RANDOM % 20000))
  : >"$work/ser2net.yaml"
  raw=()
  rfc=()
  # Each pty twice: raw on base+i, RFC 2217 on base+100+i (one used at a time).
  for i in $(seq 1 "$n"); do
    for mode in raw rfc; do
      if [ "$mode" = raw ]; then port=$((base + i)); accepter="tcp(nodelay)"; raw+=("socket://127.0.0.1:$port")
      else port=$((base + 100 + i)); accepter="telnet(rfc2217),tcp(nodelay)"; rfc+=("rfc2217://127.0.0.1:$port"); fi
      printf 'connection: &%s%d\n  accepter: %s,127.0.0.1,%d\n  connector: serialdev,%s,%dn81,local\n  options:\n    chardelay: false\n' \
        "$mode" "$i" "$accepter" "$port" "${ptys[$((i - 1))]}" "$baud" >>"$work/ser2net.yaml"
    done
  done
  "$s2n" -n -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 500); do
    grep -qi "$(printf ':%04X ' $((base + 100 + n)))" /proc/net/tcp && break
    sleep 0.01
  done
  list=$(IFS=,; echo "${raw[*]}")
  alone=$(measure "${raw[0]}" 1 "$work/s2n-alone")
  fleet=$(measure "$list" "$n" "$work/s2n-fleet")
  report "ser2net raw" "$alone" "$fleet"
  list=$(IFS=,; echo "${rfc[*]}")
  alone=$(measure "${rfc[0]}" 1 "$work/rfc-alone")
  fleet=$(measure "$list" "$n" "$work/rfc-fleet")
  report "ser2net rfc2217" "$alone" "$fleet"
else
  echo "ser2net not installed: the device server figures are left out"
fi

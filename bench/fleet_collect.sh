#!/usr/bin/env bash
# vek collect over a fleet: N simulated terminals on ptys (line time at
# --baud), collected with --jobs N, against one of them collected alone; then
# the same through one ser2net serving N TCP ports raw and N RFC 2217, when
# ser2net is installed. Prints wall times, their ratio, the CPU of the vek
# process and of the simulators (and ser2net). Loopback only.
#   bash bench/fleet_collect.sh [BUILD] [N] [RECORDS] [BAUD] [SIMS] [PER] [WAIT]
# SIMS: "one" (default): one vek-sim --count N serves every terminal;
# "each": one vek-sim process per terminal; a number K: K vek-sim processes
# of about N/K terminals each (so that the simulators' line time is not what
# the fleet waits for). PER: terminals per ser2net process (default N: one
# ser2net for the whole fleet); "none" leaves the device server runs out.
# WAIT: collect's --wait in ms (default 300; the final silence of each upload).
set -euo pipefail
build=${1:-build}
n=${2:-32}
records=${3:-60}
baud=${4:-9600}
sims=${5:-one}
per=${6:-$n}
wait_ms=${7:-300}
# Every terminal at once, a worker thread each (collect takes up to 4096).
jobs=$((n < 4096 ? n : 4096))
sim="$build/sim/vek-sim"
vek="$build/tools/vek/vek"
work=$(mktemp -d)
pids=()
s2n_pids=()

# Whether a process is still running (a zombie has ended; it is only not reaped yet).
alive() { [ -r "/proc/$1/stat" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# Stops one process by its pid: SIGTERM, up to 5 s for it to end, then
# SIGKILL and up to 5 s more; never waits longer, and reaps it once ended.
stop() {
  local p=$1 i
  kill -TERM "$p" 2>/dev/null || return 0
  for i in $(seq 1 100); do alive "$p" || break; sleep 0.05; done
  if alive "$p"; then
    echo "pid $p still running 5 s after SIGTERM: SIGKILL" >&2
    kill -KILL "$p" 2>/dev/null || true
    for i in $(seq 1 100); do alive "$p" || break; sleep 0.05; done
  fi
  alive "$p" || wait "$p" 2>/dev/null || true
}
cleanup() {
  local p
  for p in "${pids[@]}"; do stop "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT

# The CPU time of a process so far, in clock ticks (user + system, all threads).
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)

ptys=()
if [ "$sims" = one ]; then sims=1; fi
if [ "$sims" != each ]; then
  [ "$sims" -ge 1 ] 2>/dev/null && [ "$sims" -le "$n" ] || { echo "SIMS: one, each or 1 to $n" >&2; exit 2; }
  sim_pids=()
  for g in $(seq 0 $((sims - 1))); do
    # Process g serves terminals g*N/K .. (g+1)*N/K - 1.
    count=$(((g + 1) * n / sims - g * n / sims))
    "$sim" --count "$count" --sample "$records,5" --baud "$baud" >"$work/sim$g.out" 2>"$work/sim$g.err" &
    pids+=($!)
    sim_pids+=($!)
  done
  for g in $(seq 0 $((sims - 1))); do
    count=$(((g + 1) * n / sims - g * n / sims))
    for _ in $(seq 1 1000); do [ "$(wc -l <"$work/sim$g.out")" -ge "$count" ] && break; sleep 0.01; done
    mapfile -t -O "${#ptys[@]}" ptys < <(head -n "$count" "$work/sim$g.out")
  done
else
  sim_pids=()
  for i in $(seq 1 "$n"); do
    "$sim" --sample "$records,5" --baud "$baud" >"$work/sim$i.out" 2>&1 &
    pids+=($!)
    sim_pids+=($!)
  done
  for i in $(seq 1 "$n"); do
    for _ in $(seq 1 200); do [ -s "$work/sim$i.out" ] && break; sleep 0.01; done
    ptys+=("$(head -1 "$work/sim$i.out")")
  done
fi
[ "${#ptys[@]}" -eq "$n" ] || { echo "only ${#ptys[@]} of $n simulated terminals started" >&2; exit 1; }

sim_ticks() {
  local t=0 p
  for p in "${sim_pids[@]}"; do t=$((t + $(ticks "$p"))); done
  echo "$t"
}

# Runs collect on a port file; prints "wall user sys sim_ticks" (seconds; ticks of the simulators).
measure() {
  local ports=$1 jobs=$2 out=$3 s0 s1
  local TIMEFORMAT='%R %U %S'
  s0=$(sim_ticks)
  local t
  t=$({ time "$vek" --baud "$baud" --wait "$wait_ms" collect --ports "$ports" --out "$out" --jobs "$jobs" >"$out.log" 2>&1; } 2>&1) || true
  s1=$(sim_ticks)
  if ! grep -q " 0 failed" "$out.log"; then
    echo "collect failed:" >&2
    grep -v ' ok$' "$out.log" | tail -40 >&2
    for p in "${s2n_pids[@]}"; do alive "$p" || echo "ser2net pid $p has ended (see its status above)" >&2; done
    exit 1
  fi
  echo "$t $((s1 - s0))"
}

report() {
  local label=$1 alone=$2 fleet=$3
  read -r a_wall a_user a_sys a_sim <<<"$alone"
  read -r f_wall f_user f_sys f_sim <<<"$fleet"
  awk -v l="$label" -v n="$n" -v j="$jobs" -v aw="$a_wall" -v au="$a_user" -v as="$a_sys" -v fw="$f_wall" -v fu="$f_user" \
    -v fs="$f_sys" -v fsim="$f_sim" -v hz="$hz" 'BEGIN {
    printf "%s: one terminal %.2fs wall, %.3fs CPU; %d terminals with --jobs %d %.2fs wall, %.3fs CPU (%.3fs per terminal); wall ratio %.3f (%.3f per wave of %d); simulator CPU %.2fs (%.0f %% of one core)\n",
      l, aw, au + as, n, j, fw, fu + fs, (fu + fs) / n, fw / aw, fw / aw / int((n + j - 1) / j), j, fsim / hz, 100 * fsim / hz / fw }'
}

printf '%s\n' "${ptys[@]}" >"$work/ptys.txt"
alone=$(measure "${ptys[0]}" 1 "$work/alone")
fleet=$(measure "$work/ptys.txt" "$jobs" "$work/fleet")
echo "$records records x 5 fields per terminal at $baud baud (line time emulated); simulators: $sims"
report "pty" "$alone" "$fleet"

if [ "$per" = none ]; then
  echo "device server runs left out (PER none)"
elif command -v ser2net >/dev/null 2>&1 || [ -x /usr/sbin/ser2net ]; then
  s2n=$(command -v ser2net || echo /usr/sbin/ser2net)
  # Raw ports base+1 .. base+n, RFC 2217 ports base+n+1 .. base+2n: no overlap at any n, and
  # all below the range the kernel takes local ports of outgoing connections from.
  low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  span=$((low - 10000 - 2 * n - 1))
  [ "$span" -gt 0 ] || { echo "no room for $((2 * n)) ports below $low" >&2; exit 1; }
  base=$((10000 + (RANDOM * 32768 + RANDOM) % span))
  : >"$work/raw.txt"
  : >"$work/rfc.txt"
  for i in $(seq 1 "$n"); do
    for mode in raw rfc; do
      if [ "$mode" = raw ]; then port=$((base + i)); accepter="tcp(nodelay)"; echo "socket://127.0.0.1:$port" >>"$work/raw.txt"
      else port=$((base + n + i)); accepter="telnet(rfc2217),tcp(nodelay)"; echo "rfc2217://127.0.0.1:$port" >>"$work/rfc.txt"; fi
      printf 'connection: &%s%d\n  accepter: %s,127.0.0.1,%d\n  connector: serialdev,%s,%dn81,local\n  options:\n    chardelay: false\n' \
        "$mode" "$i" "$accepter" "$port" "${ptys[$((i - 1))]}" "$baud" >>"$work/ser2net$(((i - 1) / per)).yaml"
    done
  done
  for g in $(seq 0 $(((n - 1) / per))); do
    "$s2n" -n -c "$work/ser2net$g.yaml" -P "$work/ser2net$g.pid" >"$work/ser2net$g.log" 2>&1 &
    pids+=($!)
    s2n_pids+=($!)
  done
  s2n_ticks() {
    local t=0 p
    for p in "${s2n_pids[@]}"; do t=$((t + $(ticks "$p"))); done
    echo "$t"
  }
  # Ready when every one of its 2N ports listens (it sets them up in no fixed order).
  listening() {
    awk -v lo="$base" -v hi="$((base + 2 * n))" 'NR > 1 && $4 == "0A" {
      split($2, a, ":"); p = 0
      for (i = 1; i <= length(a[2]); i++) p = p * 16 + index("0123456789ABCDEF", substr(a[2], i, 1)) - 1
      if (p > lo && p <= hi) c++ } END { print c + 0 }' /proc/net/tcp
  }
  for _ in $(seq 1 1000); do [ "$(listening)" -ge $((2 * n)) ] && break; sleep 0.02; done
  [ "$(listening)" -ge $((2 * n)) ] || {
    echo "ser2net listens on $(listening) of its $((2 * n)) ports:" >&2
    tail -20 "$work"/ser2net*.log >&2
    exit 1
  }
  echo "ser2net: ${#s2n_pids[@]} process(es), up to $per terminals each"
  s0=$(s2n_ticks)
  alone=$(measure "$(head -1 "$work/raw.txt")" 1 "$work/s2n-alone")
  fleet=$(measure "$work/raw.txt" "$jobs" "$work/s2n-fleet")
  s1=$(s2n_ticks)
  report "ser2net raw" "$alone" "$fleet"
  alone=$(measure "$(head -1 "$work/rfc.txt")" 1 "$work/rfc-alone")
  fleet=$(measure "$work/rfc.txt" "$jobs" "$work/rfc-fleet")
  s2=$(s2n_ticks)
  awk -v a="$((s1 - s0))" -v b="$((s2 - s1))" -v hz="$hz" \
    'BEGIN { printf "ser2net CPU: %.2fs over the raw runs, %.2fs over the rfc2217 runs\n", a / hz, b / hz }'
  report "ser2net rfc2217" "$alone" "$fleet"
else
  echo "ser2net not installed: the device server figures are left out"
fi

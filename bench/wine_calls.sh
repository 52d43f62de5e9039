#!/usr/bin/env bash
# The Windows backend's port calls per upload field, counted under wine:
# vek.exe uploads data file 0 of a simulated terminal (RECORDS records of 8
# fields) from COM1, mapped to the simulator's pseudo-terminal, with wine's
# relay trace on ReadFile, WriteFile and ClearCommError; the calls on the
# port's handle are counted and divided by the fields uploaded. The file it
# writes must be byte for byte the one the Linux build writes.
#
#   bench/wine_calls.sh MINGW_BUILD [RECORDS] [vek-sim options...]
#
# MINGW_BUILD holds vek.dll and tools/vek/vek.exe (.ci/windows-cross builds
# them); build/sim/vek-sim is the Linux simulator. Without options the
# simulator answers at once (--no-line-time); give e.g. "--baud 9600" for
# its line-time emulation instead (the upload then runs at --baud 9600 too).
# With VEK_GET=CODE in the environment it runs "vek.exe get CODE" instead (a
# value read: online, the command and its text reply, offline) and counts
# the calls of the whole run; its output must be the Linux build's.
# VEK_KEEP=1 keeps the work folder (the relay trace, relay.log) and names it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:?usage: bench/wine_calls.sh MINGW_BUILD [RECORDS] [vek-sim options...]}" && pwd)
records=${2:-1000}
shift $(($# < 2 ? $# : 2))
sim_opts=("$@")
((${#sim_opts[@]})) || sim_opts=(--no-line-time)
baud=9600
for ((i = 0; i < ${#sim_opts[@]}; ++i)); do
  case ${sim_opts[i]} in --baud | -b) baud=${sim_opts[i + 1]} ;; esac
done
sim=$root/build/sim/vek-sim
[ -x "$sim" ] || { echo "wine_calls: no $sim (the Linux build)" >&2; exit 1; }

work=$(mktemp -d /tmp/vek-wine-calls.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  [ -n "${VEK_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
log=$work/wineserver.log
mkdir -p "$WINEPREFIX"
wineserver -p 2>>"$log"
wineboot -i >/dev/null 2>&1

mkfifo "$work/sim.out"
"$sim" --sample "$records,8" --once "${sim_opts[@]}" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec {sim_fd}<"$work/sim.out"
IFS= read -r port <&$sim_fd || { cat "$work/sim.err" >&2; exit 1; }

wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$port" /f >/dev/null
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
  /d 'kernel32.ReadFile;kernel32.WriteFile;kernel32.ClearCommError' /f >/dev/null
# The server lays the dosdevices links anew when it starts.
wineserver -k 2>>"$log"
wineserver -w 2>>"$log"
wineserver -p 2>>"$log"
wine cmd /c exit >/dev/null 2>&1
[ "$(readlink "$WINEPREFIX/dosdevices/com1")" = "$port" ] || { echo "wine_calls: COM1 is not $port" >&2; exit 1; }

cp "$build/vek.dll" "$build/tools/vek/vek.exe" "$work/"
get=${VEK_GET:-}
if [ -n "$get" ]; then
  (cd "$work" && WINEDEBUG=+relay wine vek.exe --port COM1 --baud "$baud" get "$get" 2>relay.log | tr -d '\r' >out.csv)
  cat "$work/out.csv"
else
  (cd "$work" && WINEDEBUG=+relay wine vek.exe --port COM1 --baud "$baud" upload 0 out.csv 2>relay.log | tr -d '\r')
fi
wait "$sim_pid" || true
sim_pid=

# The same upload on Linux, for the bytes: the look-ahead must not change them.
mkfifo "$work/ref.out"
"$sim" --sample "$records,8" --once --no-line-time >"$work/ref.out" 2>"$work/ref.err" &
sim_pid=$!
exec {ref_fd}<"$work/ref.out"
IFS= read -r ref_port <&$ref_fd || { cat "$work/ref.err" >&2; exit 1; }
if [ -n "$get" ]; then
  "$root/build/tools/vek/vek" --port "$ref_port" get "$get" >"$work/ref.csv"
else
  "$root/build/tools/vek/vek" --port "$ref_port" upload 0 "$work/ref.csv" >/dev/null
fi
wait "$sim_pid" || true
sim_pid=
cmp "$work/out.csv" "$work/ref.csv" || { echo "wine_calls: the result under wine differs from the Linux one" >&2; exit 1; }

# The port is the handle ClearCommError is given (nothing else is a port).
relay=$work/relay.log
handle=$(grep -o -m1 'Call KERNEL32.ClearCommError([0-9a-f]*' "$relay" | sed 's/.*(//')
[ -n "$handle" ] || { echo "wine_calls: no ClearCommError in the relay trace" >&2; exit 1; }
fields=$((records * 8))
[ -z "$get" ] || fields=1
count() { grep -c "Call KERNEL32.$1($handle," "$relay" || true; }
reads=$(count ReadFile)
writes=$(count WriteFile)
checks=$(count ClearCommError)
awk -v r="$reads" -v w="$writes" -v c="$checks" -v f="$fields" 'BEGIN {
  if (f == 1) { printf "one run: ReadFile %d, ClearCommError %d, WriteFile %d, all %d\n", r, c, w, r + c + w; exit }
  printf "%d fields: ReadFile %d, ClearCommError %d, WriteFile %d, all %d\n", f, r, c, w, r + c + w
  printf "per field: ReadFile %.2f, ClearCommError %.2f, WriteFile %.2f, all %.2f\n", r / f, c / f, w / f, (r + c + w) / f
}'

#!/bin/sh
# Runs upload_host against vek-sim on a pseudo-terminal and checks what it
# wrote: the terminal's records as comma-separated lines.
#   run_upload_host.sh UPLOAD_HOST VEK_SIM
set -eu
host=$1
sim=$2
work=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
cd "$work"

mkdir term
printf 'name.0=ORDERS\nfields.0=3\n' >term/settings.txt
printf '1001,widget,4\n1002,gadget,12\n1003,,1\n' >term/file0.txt
printf "','\nLF\nYes\n" >UPLOAD.SET

# The simulator prints its port on its first line once the port can be
# opened; the read waits for that line (or for the simulator to end).
mkfifo sim.out
"$sim" --state term --once --no-line-time >sim.out 2>sim.err &
sim_pid=$!
exec 3<sim.out
if ! IFS= read -r port <&3; then
    echo "vek-sim printed no port:" >&2; cat sim.err >&2; exit 1
fi

"$host" "$port" 0 orders.csv >host.out 2>&1 || { cat host.out >&2; echo "upload_host failed" >&2; exit 1; }
cat host.out

printf 'ORDERS\n1001,widget,4\n1002,gadget,12\n1003,,1\n' >expected.csv
if ! cmp -s expected.csv orders.csv; then
    echo "orders.csv differs from what the terminal holds:" >&2
    od -c orders.csv >&2
    exit 1
fi
grep -q '^status of file 0: ORDERS  *00003' host.out || { echo "status line missing" >&2; exit 1; }
grep -q '^3 of 3 records$' host.out || { echo "progress missing" >&2; exit 1; }
# A port that does not exist: status 1 and the library's message.
if "$host" "$work/no-such-folder/tty" 0 none.csv >fail.out 2>&1; then
    echo "upload_host succeeded on a missing port" >&2; exit 1
fi
grep -q 'Error opening COM port (-8)' fail.out || { cat fail.out >&2; echo "no library message" >&2; exit 1; }
[ ! -e none.csv ] || { echo "an output file was made" >&2; exit 1; }

# One host session: the simulator ends once the port is closed.
wait "$sim_pid"
sim_pid=
echo "upload_host: ok"

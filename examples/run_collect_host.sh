#!/bin/sh
# Runs collect_host against three simulated terminals on pseudo-terminals at
# once, and a port that does not exist, and checks each output byte for
# byte.
#   run_collect_host.sh COLLECT_HOST VEK_SIM
set -eu
host=$1
sim=$2
work=$(mktemp -d)
pids=
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
cd "$work"
printf "','\nLF\nYes\n" >UPLOAD.SET
mkdir out

ports=
for i in 1 2 3; do
    mkdir "term$i"
    printf 'name.0=SITE%d\nfields.0=3\n' "$i" >"term$i/settings.txt"
    n=0
    while [ "$n" -lt $((i * 4)) ]; do
        n=$((n + 1))
        printf '%d%03d,item %d,%d\n' "$i" "$n" "$n" $((n * i)) >>"term$i/file0.txt"
    done
    { printf 'SITE%d\n' "$i"; cat "term$i/file0.txt"; } >"expected$i.txt"
    # The simulator prints its port once it can be opened.
    mkfifo "sim$i.out"
    "$sim" --state "term$i" --once --no-line-time >"sim$i.out" 2>"sim$i.err" &
    pids="$pids $!"
    exec 3<"sim$i.out"
    if ! IFS= read -r port <&3; then
        echo "vek-sim printed no port:" >&2; cat "sim$i.err" >&2; exit 1
    fi
    exec 3<&-
    ports="$ports $port"
done

# shellcheck disable=SC2086
if "$host" 0 out $ports "$work/no-such-folder/tty" >host.out 2>&1; then
    cat host.out >&2; echo "collect_host succeeded with a missing port" >&2; exit 1
fi
cat host.out
for i in 1 2 3; do
    cmp "expected$i.txt" "out/$i.txt" || { echo "out/$i.txt differs from terminal $i's records" >&2; exit 1; }
    grep -q ": $((i * 4)) records into out/$i.txt\$" host.out || { echo "no line for terminal $i" >&2; exit 1; }
done
grep -q "no-such-folder/tty: .* failed: .*(-8)" host.out || { echo "no failure line" >&2; exit 1; }
[ ! -e out/4.txt ] || { echo "an output file for the missing port" >&2; exit 1; }
grep -q '^4 ports, 1 failed$' host.out || { echo "no summary" >&2; exit 1; }
echo "collect_host: ok"

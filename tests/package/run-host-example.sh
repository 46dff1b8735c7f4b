#!/usr/bin/env bash
# The README's host example after a plain install: the installed simulator
# serves a line on a pseudo-terminal, and the host, built against the
# installed package, runs its delivery on it and prints it in UTF-8.
#
# usage: run-host-example.sh SIMULATOR HOST
set -euo pipefail
simulator=$1 host=$2

work=$(mktemp -d)
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    sed 's/^/  host: /' "$work/out" >&2 || true
    sed 's/^/  sim: /' "$work/sim.log" >&2 || true
    exit 1
}

# The configuration byte the host uses (0x02): price and amount scale 100.
"$simulator" --config 2 --time-factor 20 --dispensers 7 --link "$work/line" --no-console \
    >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do
    grep -q "serving on" "$work/sim.log" && break
    sleep 0.1
done
grep -q "serving on" "$work/sim.log" || fail "the simulator did not start"

"$host" "$work/line" >"$work/out" 2>&1 || fail "the host failed"
grep -qx "v2.0#Протокол колонки LORK" "$work/out" || fail "no identification in UTF-8"
grep -qx "10.00 l, 50.00" "$work/out" || fail "no delivery of 10 l for 50.00"
echo "host example: $(tr '\n' ' ' <"$work/out")"

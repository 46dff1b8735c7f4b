#!/usr/bin/env bash
# End to end on Windows terms: the simulator (a Linux program) serves a line
# of dispensers on a pseudo-terminal, Wine's COM33 is mapped onto it, and
# the Windows tool drives it through VM30.dll and the Win32 serial line. The
# tool runs from the installed folder with only the DLLs shipped beside it.
#
# Then the Win32 line and the dispatcher are checked on the same port by
# LIVE_TEST (a gtest program), and C_HOST, a C program linked -static that
# shares no runtime with vm30c.dll, runs a delivery through vm30c.dll from a
# folder holding only what README-host.txt says it needs.
#
# Then examples/cpp/windows_host.cpp, built as a host builds it (CPP_HOST,
# beside a copy of VM30.dll), reads a dispenser on the same port.
#
# usage: e2e-wine.sh WINE_RUN WINEPREFIX BIN_DIR SIMULATOR LIVE_TEST C_HOST CPP_HOST
set -euo pipefail
wine_run=$1 prefix=$2 bin=$3 simulator=$4 live=$5 c_host=$6 example_host=$7

work=$(mktemp -d)
link="$prefix/dosdevices/com33"
sim_pid=""
cleanup() {
    exec 7>&- 2>/dev/null || true
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -f "$link"
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/sim.log" ] && sed 's/^/  sim: /' "$work/sim.log" >&2
    exit 1
}

# The simulator reads fault commands from a pipe this script writes to.
mkfifo "$work/console"
"$simulator" --config 73 --time-factor 50 --dispensers 1-4 --link "$work/line" \
    <"$work/console" >"$work/sim.log" 2>&1 &
sim_pid=$!
exec 7>"$work/console"
for _ in $(seq 50); do
    grep -q "serving on" "$work/sim.log" && break
    sleep 0.1
done
grep -q "serving on" "$work/sim.log" || fail "the simulator did not start"
ln -sfn "$work/line" "$link"

console() {
    echo "$*" >&7
    sleep 0.3
}

# Runs the tool; its output goes to $work/out, its exit status to $status.
tool() {
    local started=$SECONDS
    set +e
    VM30_WINE_SHIPPED_ONLY=1 "$wine_run" "$bin/vm30.exe" --port COM33 "$@" >"$work/out" 2>&1
    status=$?
    set -e
    elapsed=$((SECONDS - started))
    sed "s/^/  vm30 $*: /" "$work/out"
}

expect() {  # expect STATUS TEXT: the last run ended so and printed TEXT
    [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"
    grep -qF -- "$2" "$work/out" || fail "no '$2' in the output"
}

# Wine lists the COM ports its prefix had when it started (com1 at least),
# not the link made just now.
echo "== the system's list of serial ports"
tool ports
expect 0 "COM1"

echo "== a whole delivery by money, read back as exactly the preset"
tool demo --allow-port
expect 0 "exactly the preset"
grep -q "5. totals of nozzle 1" "$work/out" || fail "demo did not read the totals"

echo "== a delivery by volume; the totals grow by the delivered volume"
tool totals 2 1
expect 0 "volume total 0.0"
tool price 2 1 0 12.35
expect 0 "price 12.35"
# What was typed is what was sent: no rounding to speak of, whatever the
# precision of the machine's registers.
grep -q "rounded" "$work/out" && fail "12.35 was said to be rounded"
tool preset-volume 2 10
expect 0 "preset 10 l sent"
tool start 2
expect 0 "started"
for _ in $(seq 40); do
    tool state 2
    grep -q "finished" "$work/out" && break
    sleep 0.25
done
expect 0 "finished"
tool read 2
expect 0 "volume 10.000 l, money 123.50"
tool totals 2 1
expect 0 "volume total 10.0, money total 123.5"

echo "== line faults surface as the command's error, each wait bounded"
console "fault 3 silent"
tool state 3
expect 1 "Can't GetSost"
[ "$elapsed" -le 5 ] || fail "a silent dispenser took ${elapsed}s"
console "fault 3 bad-checksum"
tool start 3
expect 1 "Can't START POMP"
console "clear"
tool state 3
expect 0 "dispenser 3:"
tool stop 4
expect 0 "dispenser 4"

echo "== the Windows host example on the COM port"
set +e
(cd "$(dirname "$example_host")" && "$wine_run" "$example_host" COM33) >"$work/out" 2>&1
status=$?
set -e
sed "s/^/  windows_host: /" "$work/out"
expect 0 "dispenser 1: pump state 5"  # finished: the demo delivered on it
grep -qF "v2.0#Протокол колонки LORK" "$work/out" || fail "no identification in UTF-8"

echo "== the Win32 line and the dispatcher on the COM port"
set +e
VM30_LIVE_PORT=COM33 "$wine_run" "$live" --gtest_brief=1 >"$work/out" 2>&1
status=$?
set -e
sed "s/^/  live: /" "$work/out"
expect 0 "PASSED  ] 3 tests"

echo "== a line that goes away under an open handle, then comes back"
ready="$work/ready"
windows_ready="Z:${ready//\//\\}"
VM30_LIVE_PORT=COM33 VM30_LIVE_READY="$windows_ready" "$wine_run" "$live" --gtest_brief=1 \
    --gtest_also_run_disabled_tests --gtest_filter='*GoesAway*' >"$work/live" 2>&1 &
live_pid=$!
for _ in $(seq 100); do
    [ -f "$ready" ] && break
    sleep 0.1
done
[ -f "$ready" ] || fail "the live test did not open the line"
console "drop"
set +e
wait "$live_pid"
status=$?
set -e
cp "$work/live" "$work/out"
sed "s/^/  live: /" "$work/out"
expect 0 "PASSED  ] 1 test"
tool state 1
[ "$status" -ne 0 ] || fail "state on a dropped line succeeded"
[ "$elapsed" -le 5 ] || fail "a dropped line took ${elapsed}s"
console "restore"
tool state 1
expect 0 "dispenser 1:"

echo "== a C host linked -static runs a delivery through vm30c.dll and sees a status code"
mkdir "$work/host"
cp "$c_host" "$work/host/"
for dll in VM30.dll vm30c.dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll; do
    cp "$bin/$dll" "$work/host/"
done
module="Z:${work//\//\\}\\host\\VM30.dll"
set +e
VM30_WINE_SHIPPED_ONLY=1 "$wine_run" "$work/host/$(basename "$c_host")" "$module" COM33 \
    >"$work/out" 2>&1
status=$?
set -e
sed "s/^/  C host: /" "$work/out"
expect 0 "delivered 4.049 l for 50.00"
expect 0 "dispenser 9: VM30C_E_SERIAL_IO: Can't STOP POMP (failure 1"

echo "PASS: the Windows tool and the C host ran the deliveries and the faults over COM33"

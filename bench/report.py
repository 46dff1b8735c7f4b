#!/usr/bin/env python3
"""Joins the CPU and line benchmark results into one table.

Prints the table (Markdown) and, with --markdown, writes the performance
page: the table, the machine it was measured on and the chart reference.

    python3 bench/report.py --cpu cpu.json --line line.json \
        [--markdown docs/performance.md --chart line-efficiency.svg]
"""

import argparse
import json
import os
import platform
import sys

# Host operations in the order of the operation table's command groups.
OPERATIONS = [
    "GetState", "GetStateCode", "ReadDelivery", "ReadDeliveryPair", "StartDispenser",
    "StartDispenserEx", "StopDispenser", "StopDispenserEx", "PresetVolume", "PresetAmount",
    "SetPrice", "SetPrice+PriceMode", "SelectPriceLevel", "ReadTotals", "SetTotal",
    "OpenChannel",
]


def load_cpu(path):
    """Per benchmark: the median CPU time of its repetitions and the largest
    allocation count any repetition saw (one allocating run is a failure)."""
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        runs.setdefault(b.get("run_name", b["name"]), []).append(b)
    rows = {}
    for name, reps in runs.items():
        times = sorted(cpu_ns(r) for r in reps)
        row = dict(reps[0])
        row["cpu_ns"] = times[len(times) // 2]
        row["allocs_per_op"] = max(r.get("allocs_per_op", 0) for r in reps)
        row["label"] = next((r["label"] for r in reps if r.get("label")), "")
        row["repetitions"] = len(reps)
        rows[name] = row
    return rows


def load_line(path):
    if not path or not os.path.exists(path):
        return {"commands": [], "polling": []}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def cpu_ns(row):
    unit = row.get("time_unit", "ns")
    factor = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
    return row["cpu_time"] * factor


def failed(f):
    """Failed exchanges of a run, with their kinds when there are any."""
    if not isinstance(f, dict):
        return "–"
    if f["failed"] == 0:
        return "0"
    kinds = [f"{k.replace('_', ' ')} {f[k]}" for k in ("no_reply", "short", "rejected") if f[k]]
    return f"{f['failed']} ({', '.join(kinds)})" if kinds else str(f["failed"])


def fmt(value, digits=2):
    return "–" if value is None else f"{value:.{digits}f}"


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "system": platform.system()}


def operations_table(cpu, line):
    commands = {c["name"]: c for c in line.get("commands", [])}
    out = ["| Operation | Exchanges | Bytes on the wire | Wire time ms | Measured ms | "
           "Wire / measured | Silence-ended ms | Wire / silence-ended | Failed exchanges | "
           "CPU ns/op | Allocs/op |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|"]
    for name in OPERATIONS:
        c = commands.get(name, {})
        b = cpu.get("op/" + name)
        wire = c.get("wire_ms")
        measured = c.get("measured_ms")
        silence = c.get("silence_ms")
        ratio = wire / measured if wire and measured else None
        sratio = wire / silence if wire and silence else None
        allocs = b.get("allocs_per_op") if b else None
        flag = " **FAIL**" if (allocs or 0) != 0 or (b and b.get("label", "").startswith("FAIL")) else ""
        exchanges = c.get("exchanges", b.get("exchanges_per_op") if b else None)
        failures = "–"
        if c:
            failures = failed(c.get("failures")) + " / " + failed(c.get("silence_failures"))
        out.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {}{} |".format(
            name,
            "–" if exchanges is None else f"{exchanges:g}",
            "–" if "bytes" not in c else c["bytes"],
            fmt(wire), fmt(measured), fmt(ratio, 3), fmt(silence), fmt(sratio, 3), failures,
            fmt(b["cpu_ns"], 1) if b else "–",
            "–" if allocs is None else f"{allocs:g}", flag))
    return out


def polling_table(line):
    out = ["| Polling run | Channels | Exchanges | Failed | Seconds | Exchanges/s | Wire bound/s | "
           "Achieved / bound | Station time per exchange ms | Target | Met |",
           "|---|---:|---:|---|---:|---:|---:|---:|---:|---|---|"]
    for p in line.get("polling", []):
        target = p.get("target")
        met = p.get("met")
        # What the station adds to each exchange beyond its wire time:
        # 1/rate - 1/bound, per channel.
        overhead = None
        if p["rate"] > 0 and p["bound"] > 0:
            overhead = 1000.0 * p["channels"] * (1.0 / p["rate"] - 1.0 / p["bound"])
        out.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            p["name"], p["channels"], p["exchanges"], failed(p.get("failures")),
            fmt(p["elapsed_s"]),
            fmt(p["rate"], 1) + (f" (wall clock {p['wall_rate']:.1f})"
                                 if p["channels"] > 1 and "wall_rate" in p else ""),
            fmt(p["bound"], 1), fmt(p["ratio"], 4), fmt(overhead, 3),
            target if target else "–",
            "–" if met is None else ("yes" if met else "**no**")))
    return out


def parts_table(cpu):
    out = ["| Building block | CPU ns/op | Allocs/op |", "|---|---:|---:|"]
    for name, b in cpu.items():
        if not name.startswith("part/"):
            continue
        allocs = b.get("allocs_per_op", 0)
        flag = " **FAIL**" if allocs != 0 or b.get("label", "").startswith("FAIL") else ""
        out.append(f"| {name[5:]} | {b['cpu_ns']:.1f} | {allocs:g}{flag} |")
    return out


def summary(cpu, line):
    """The results against the targets, in a few sentences."""
    out = []
    polls = {(p["channels"] == 1, "silence" in p["name"]): p for p in line.get("polling", [])}
    single, parallel = polls.get((True, False)), polls.get((False, False))
    s_single = polls.get((True, True))
    if single:
        out.append(f"- One channel, 32 dispensers: {single['rate']:.2f} exchanges/s, "
                   f"{single['ratio']:.4f} of the wire bound ({single['bound']:.2f}/s); "
                   f"target 0.97: {'met' if single['met'] else '**not met**'}.")
    if single and parallel:
        factor = parallel["rate"] / (parallel["channels"] * single["rate"])
        out.append(f"- {parallel['channels']} channels at once: {parallel['rate']:.1f} "
                   f"exchanges/s in all, {factor:.4f} x {parallel['channels']} x the "
                   f"single-channel rate ({parallel['ratio']:.4f} of their wire bound); "
                   f"target 0.95: {'met' if parallel['met'] else '**not met**'}.")
    if single and s_single:
        gain = single["rate"] / s_single["rate"] - 1.0
        out.append(f"- Ending each reply by 3.5 characters of silence instead reaches "
                   f"{s_single['ratio']:.4f} of the bound: stopping at the expected length "
                   f"polls {100 * gain:.0f} % more exchanges per second on the same line.")
    ops = [(b["cpu_ns"], n[3:]) for n, b in cpu.items() if n.startswith("op/")]
    if ops:
        worst = max(ops)
        allocs = max(b.get("allocs_per_op", 0) for b in cpu.values())
        wire = {c["name"]: c["wire_ms"] for c in line.get("commands", []) if c.get("wire_ms")}
        shares = [b["cpu_ns"] / (wire[n[3:]] * 1e6) for n, b in cpu.items()
                  if n.startswith("op/") and n[3:] in wire]
        share = (f", at most {max(shares) * 1e6:.1f} millionths of the operation's time on "
                 "the wire") if shares else ""
        out.append(f"- Driver CPU per operation: {min(ops)[0]:.0f} to {worst[0]:.0f} ns "
                   f"(the most, {worst[1]}){share}; heap allocations per operation: "
                   f"{'0 in every benchmark' if allocs == 0 else '**not 0**'}.")
    return out


def byte_check(line):
    checks = line.get("byte_check", [])
    if not checks:
        return []
    parts = [f"{c['meter_bytes']} = {c['simulator_bytes']} ({c['mode']})"
             if c["meter_bytes"] == c["simulator_bytes"]
             else f"**{c['meter_bytes']} against {c['simulator_bytes']}** ({c['mode']})"
             for c in checks]
    out = ["Wire times are counted from the bytes of the driver's exchanges (request frame "
           "plus the reply length asked for). Check against the bytes the simulators saw "
           "cross their pseudo-terminals in the same runs: " + ", ".join(parts) + "."]
    late = [c for c in checks if c.get("late_bytes", -1) >= 0]
    for c in late:
        out += ["", f"Silence-ended runs: {c['late_bytes']} reply bytes arrived after their "
                "reply had been taken as ended (found waiting at the next transfer or before the "
                "next reply's start byte; the simulated line sends no noise). They are the rest "
                "of replies that a pause of more than 3.5 character times in the middle cut "
                "short: the simulator's thread, paced byte by byte, was held up that long on "
                "the busy machine. A dispatcher that stops at the expected length waits for "
                "such a byte up to its byte timeout instead."]
    return out


def cpu_context(path):
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f).get("context", {})


def page(args, cpu, line, ops, polls, parts):
    m = machine()
    context = cpu_context(args.cpu)
    loads = [l for l in (args.load_before, args.load_after) if l]
    busy = any(float(l.split()[0]) > (m["nproc"] or 1) / 4 for l in loads)
    reps = {r.get("repetitions", 1) for r in cpu.values()}
    lines = [
        "# Performance",
        "",
        "Generated by `scripts/bench`, which builds with the `bench` preset (Release), runs "
        "every benchmark and writes this page and the chart; run it again rather than "
        "editing by hand.",
        "",
        "## Machine",
        "",
        f"- CPU: {m['cpu']}, {m['nproc']} logical processors (`nproc`)",
        f"- Kernel: {m['system']} {m['kernel']}",
        f"- Measured: {context.get('date', 'unknown')}",
        f"- Load average (1, 5, 15 min) before / after: {args.load_before or '?'} / "
        f"{args.load_after or '?'}",
    ]
    if context.get("library_build_type") == "debug":
        lines.append("- The distribution's Google Benchmark library reports a debug build; "
                     "that affects only its bookkeeping around each timed loop, not the inline loop "
                     "the operations run in.")
    if not busy:
        lines.append("- Shared machine: other work may have run at the same time (the load "
                     "averages above show how much); the figures below come from one run.")
    if busy:
        lines.append("- **Shared, busy machine**: other builds and test runs were going on "
                     "while these figures were taken. The CPU figures may be higher and the "
                     "line figures a little noisier than on a quiet machine.")
    lines += ["", "## Summary", ""] + summary(cpu, line) + [
        "",
        "## Per operation",
        "",
        f"Wire time is the time the operation's bytes (request frames and replies, "
        f"{line.get('bits_per_byte', 10)} bit times each) take on a "
        f"{line.get('bit_rate', 4800)} bit/s line. Measured is the mean wall time of the host "
        f"call ({line.get('repetitions', '?')} calls) through the whole station stack: the "
        "module loaded with `dlopen`, the station's serial dispatcher, a pseudo-terminal, and "
        "the simulator pacing its bytes at the line speed, counting the request's own time on "
        "the wire before it answers. Silence-ended is the same with a dispatcher that ends a "
        "reply after 3.5 character times (7.3 ms) of line silence, as Modbus RTU does, "
        "instead of at the expected length; it exists only in `bench/`. Failed exchanges are "
        "given as stop-at-length / silence-ended. CPU ns/op is the driver alone (median of "
        f"{max(reps) if reps else '?'} runs), called through its operation table with an "
        "in-memory dispatcher that answers at once with a valid reply and runs the driver's "
        "validator; Allocs/op counts the global `operator new` calls per operation (must be "
        "0).",
        "",
    ] + ops + [
        "",
        "![Per operation: wire time against measured time](" + args.chart + ")",
        "",
        "## Polling a line",
        "",
        f"32 dispensers round robin for {line.get('poll_seconds', '?')} s: a state poll "
        "(5 + 8 bytes) for each, and a delivery readout (5 + 20 bytes) for every fourth, "
        "rotating from sweep to sweep. The wire bound is the exchanges per second the line "
        "could carry if the station added nothing: the run's exchanges divided by the sum of "
        "their (request + reply bytes) x 10 / 4800 s. With 20 channels, 20 pseudo-terminals, "
        "20 simulators and 20 threads share one driver object; the aggregate is the sum of "
        "the channels' rates, each over its own polling time, and is compared with 20 x the "
        "single-channel rate (in brackets: all exchanges over the wall-clock time of the "
        "whole run, which also counts each channel's last exchange running past the common "
        "deadline). Station time per exchange is what the station adds to an exchange beyond "
        "its wire time, per channel (1 / rate - 1 / bound); over pseudo-terminals it comes from "
        "threads waking up: the simulator picking up a request, the simulator sending its "
        "last paced byte a little after it is due, the dispatcher picking that byte up, and "
        "the next request going out. A real line adds what its serial adapter adds: USB "
        "adapters hand received bytes over in chunks, and their latency timer can add "
        "milliseconds per reply, which this set-up does not model.",
        "",
    ] + polls + [
        "",
    ] + byte_check(line) + [
        "",
        "## Building blocks (CPU only)",
        "",
        "Exchange: frame building, validator registration, the instant transfer with "
        "validation, link state. FrameBuilding: the same with a dispatcher that takes the "
        "frame and answers nothing (the 10-byte counter-set body). Validator: one accepted "
        "reply of the given length. Field encodings with the layouts in use "
        "(width/digits/trailing zeros).",
        "",
    ] + parts + [
        "",
        "## Running",
        "",
        "```sh",
        "scripts/bench            # build (bench preset), run everything, rewrite this page",
        "scripts/bench --quick    # short runs, a smoke check of about 15 s",
        "scripts/bench --no-docs  # leave docs/ alone; results in build-bench/bench-results",
        "```",
        "",
        "The benchmarks are `build-bench/bench/vm30_bench_cpu` (Google Benchmark; exits "
        "non-zero when an operation allocates or has a reply rejected) and "
        "`build-bench/bench/vm30_bench_line` (`--seconds`, `--repetitions`, `--channels`, "
        "`--only-length`, `--only-silence`, `--out FILE.json`). The chart is drawn by "
        "`bench/plot.py` and this page by `bench/report.py` (Python 3 standard library only). "
        "They are not part of the test suite; to check that they build: "
        "`cmake --preset bench && cmake --build --preset bench --target vm30_bench_cpu "
        "vm30_bench_line`.",
        "",
    ]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpu")
    ap.add_argument("--line")
    ap.add_argument("--markdown")
    ap.add_argument("--chart", default="line-efficiency.svg")
    ap.add_argument("--load-before")
    ap.add_argument("--load-after")
    args = ap.parse_args()

    cpu = load_cpu(args.cpu)
    line = load_line(args.line)
    ops = operations_table(cpu, line)
    polls = polling_table(line)
    parts = parts_table(cpu)
    print("\n".join(ops))
    print()
    print("\n".join(polls))
    print()
    print("\n".join(parts))

    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as f:
            f.write(page(args, cpu, line, ops, polls, parts))
    return 0


if __name__ == "__main__":
    sys.exit(main())

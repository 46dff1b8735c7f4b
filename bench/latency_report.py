#!/usr/bin/env python3
"""The latency-timer section of docs/performance.md, from the JSON files of
vm30_bench_latency: one run on all cores, one pinned to two.

    latency_report.py --run all.json --run two.json [--markdown FILE]

Prints the section; with --markdown, appends it to FILE.
"""
import argparse
import json
import statistics


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def median(values):
    return statistics.median(values)


def case(run, latency, channels):
    for c in run["cases"]:
        if c["latency_ms"] == latency and c["channels"] == channels:
            return c
    return None


def verdict(ok):
    return "met" if ok else "NOT met"


def table(run):
    """Rows per latency and channel count; the goals' figures beside them."""
    lines = [
        "| Latency timer | Channels | Exchanges | Failures | Wire/wall median (min) "
        "| Rate median (min), /s | vs N x 1 channel, median (min) | Wake-ups / exchange, median "
        "| Dispatcher CPU / exchange, median (min) | of it kernel, median |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    goals = []
    latencies = sorted({c["latency_ms"] for c in run["cases"]})
    for latency in latencies:
        single = case(run, latency, 1)
        single_rate = median(single["rate"]) if single else 0
        for c in sorted((c for c in run["cases"] if c["latency_ms"] == latency),
                        key=lambda c: c["channels"]):
            n = c["channels"]
            versus = "–"
            if n > 1 and single_rate > 0:
                shares = [r / (n * single_rate) for r in c["rate"]]
                versus = f"{median(shares):.3f} ({min(shares):.3f})"
                if latency == 1:
                    goals.append((f"{n} channels >= 0.95 x {n} x 1 channel, median",
                                  median(shares), median(shares) >= 0.95))
            elif latency == 1:
                goals.append(("1 channel >= 0.97 of the wire bound, median",
                              median(c["ratio"]), median(c["ratio"]) >= 0.97))
            lines.append(
                f"| {latency} ms | {n} | {c['exchanges']} | {c['failures']} "
                f"| {median(c['ratio']):.4f} ({min(c['ratio']):.4f}) "
                f"| {median(c['rate']):.1f} ({min(c['rate']):.1f}) | {versus} "
                f"| {median(c['wakeups']):.2f} "
                f"| {median(c['cpu_us']):.0f} µs ({min(c['cpu_us']):.0f} µs) "
                f"| {kernel(c)} |")
    worst_wakeups = max(median(c["wakeups"]) for c in run["cases"])
    worst_cpu = max(median(c["cpu_us"]) for c in run["cases"])
    goals.append(("wake-ups <= 3 per exchange, highest row median", worst_wakeups,
                  worst_wakeups <= 3.0))
    goals.append(("dispatcher CPU <= 50 µs per exchange, highest row median (µs)", worst_cpu,
                  worst_cpu <= 50.0))
    return lines, goals


def kernel(c):
    """The polling thread's kernel time per exchange (older files lack it)."""
    return f"{median(c['system_us']):.0f} µs" if "system_us" in c else "–"



def section(runs, load_before, load_after):
    out = [
        "",
        "## Behind a USB adapter's latency timer",
        "",
        "`build-bench/bench/vm30_bench_latency`: the module over the serial dispatcher and "
        "pseudo-terminals to the simulator paced at 4800 bit/s, with the simulator's adapter "
        "model holding every reply byte until the next tick of its latency timer (0, 1 and "
        "16 ms; 0 is no adapter). These are figures for a pseudo-terminal with the adapter "
        "model, not for a real adapter: on a real USB adapter the dispatcher asks the driver "
        "for low latency, which a pseudo-terminal does not have.",
        "",
        f"Each row: {len(runs[0]['cases'][0]['rate'])} runs, each until every channel has made "
        f"at least {runs[0]['exchanges_per_channel']} exchanges (the 32 dispensers round "
        "robin: state polls and a delivery readout for every fourth). Wire/wall is a "
        "channel's wire time over its wall time (the mean over the channels for N channels); "
        "the rate is the sum of the channels' rates; wake-ups are the dispatcher's own count "
        "(`wakeups` over exchanges and retries); the dispatcher's CPU is the polling thread's "
        "CPU clock around each Transfer, kernel time included; of it kernel is the polling "
        "thread's system time over the run (`getrusage(RUSAGE_THREAD)`, which splits the thread's "
        "time by the scheduler's tick samples, so a rough share) per exchange.",
        "",
        f"The machine is shared with other work: load averages {load_before} before, "
        f"{load_after} after (1, 5, 15 minutes). The two-core rows ran the whole process, "
        "simulators included, under `taskset -c 0,1`.",
    ]
    all_goals = []
    for run in runs:
        out += ["", f"### {run['label']}", ""]
        lines, goals = table(run)
        out += lines
        all_goals += [(f"{run['label']}: {name}", value, ok) for name, value, ok in goals]
    out += ["", "Goals (efficiency at latency timer 1 ms; wake-ups and CPU over every row):", ""]
    for name, value, ok in all_goals:
        out.append(f"- {name}: {value:.4f}, {verdict(ok)}")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run", action="append", required=True)
    ap.add_argument("--markdown")
    ap.add_argument("--load-before", default="?")
    ap.add_argument("--load-after", default="?")
    args = ap.parse_args()
    text = section([load(p) for p in args.run], args.load_before, args.load_after)
    print(text)
    if args.markdown:
        with open(args.markdown, "a", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()

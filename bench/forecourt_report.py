#!/usr/bin/env python3
"""The forecourt section of docs/performance.md from vm30_bench_forecourt's
Google Benchmark JSON.

    forecourt_report.py forecourt.json --load-before "a b c" --load-after "a b c"
                        [--markdown FILE]

Prints the section; with --markdown, replaces the section in FILE (or
appends it when FILE has none)."""
import argparse
import json
import re
import sys

TITLE = "## Forecourt service"


def runs(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    found = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        found[b["name"].split("/iterations")[0]] = b
    return found


def verdict(ok):
    return "met" if ok else "not met"


def machine_state(load):
    """What the one-minute load average before the run says of the machine."""
    try:
        first = float(load.split()[0])
    except (ValueError, IndexError):
        return ""
    if first < 2.0:
        return "; the machine was otherwise quiet"
    return "; the machine was loaded by other work while these figures were taken"


def section(found, load_before, load_after):
    one, twenty = found.get("Poll/1"), found.get("Poll/20")
    api, foot = found.get("ApiLoad"), found.get("Footprint")
    lines = [TITLE, ""]
    lines.append(
        "`vm30_bench_forecourt` (Google Benchmark, `bench/forecourt_bench.cpp`): the service's own "
        "pollers, 32 dispensers a channel, on simulated lines paced at 4800 bit/s (10 bit times a "
        "byte, the request's own bytes counted before the answer), polling with no pause between "
        "sweeps, no retries. The wire bound is the run's exchanges over the time their bytes (request "
        "as written plus reply as received, from the dispatcher's trace) take on the wire. "
        f"Load average before / after: {load_before} / {load_after}" + machine_state(load_before) + ".")
    lines.append("")
    goals = []
    if one and twenty:
        lines.append("| Run | Channels | Exchanges | Failed | Exchanges/s per channel | Wire bound/s per channel | Achieved / bound | vs 20 x 1 channel |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        for name, b in (("Poll, 1 channel", one), ("Poll, 20 channels", twenty)):
            ch = int(b["channels"])
            vs = f"{b['of_n_x_one_channel']:.3f}" if "of_n_x_one_channel" in b else "–"
            lines.append(f"| {name} | {ch} | {int(b['exchanges'])} | {int(b['failed'])} | "
                         f"{b['rate_per_channel']:.2f} | {b['wire_bound_per_s'] / ch:.2f} | "
                         f"{b['of_wire_bound']:.3f} | {vs} |")
        lines.append("")
        over = [n for n, b in (("1 channel", one), ("20 channels", twenty), ("API load", api))
                if b and b["of_wire_bound"] > 1.0]
        if over:
            lines.append(
                "**Not trustworthy: " + ", ".join(over) + " above 1.0 of the wire bound.** A paced "
                "line cannot carry more than its bound, so these runs counted exchanges the wire "
                "could not have carried in the window (the dispatcher's own exchange counter agrees "
                "with the trace, so it is not the counting). A small stand-alone program with the "
                "same rig and settings measured 31.6 to 36.5 exchanges/s per channel on 20 channels "
                "(at most 0.99 of the bound), with every gap between requests at least 27 ms. The "
                "cause inside the benchmark process is not found yet; read the 20-channel ratio "
                "and its verdict as unknown.")
            lines.append("")
        goals.append(f"Polling through the service, 1 channel x 32 dispensers: "
                     f"{one['of_wire_bound']:.3f} of the wire bound; goal 0.95: "
                     f"{verdict(one['of_wire_bound'] >= 0.95)}.")
        suspect = " (run above the wire bound: not trustworthy)" if twenty["of_wire_bound"] > 1.0 else ""
        goals.append(f"20 channels at once: {twenty['of_n_x_one_channel']:.3f} x 20 x the "
                     f"one-channel rate; goal 0.95: "
                     f"{verdict(twenty['of_n_x_one_channel'] >= 0.95)}{suspect}.")
    if api:
        lines.append(
            "API under load: 20 channels polling as above with one delivery running on each (so "
            "that the event streams carry progress), 50 clients on loopback for the window: 40 "
            "reading `GET /api/v1/pumps` or one pump, each 10 times a second (400 requests/s in "
            "all), and 10 holding `GET /api/v1/events` open. The polling rate is the same window "
            "without the clients, then with them.")
        lines.append("")
        lines.append("| Requests | Errors | p50 ms | p99 ms | max ms | Event chunks read | Exchanges/s quiet | Exchanges/s under load | Change |")
        lines.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        lines.append(f"| {int(api['requests'])} | {int(api['request_errors'])} | "
                     f"{api['p50_ms']:.2f} | {api['p99_ms']:.2f} | {api['max_ms']:.2f} | "
                     f"{int(api['event_chunks'])} | {api['quiet_rate_per_s']:.1f} | "
                     f"{api['rate_per_s']:.1f} | {100 * api['rate_change']:+.2f} % |")
        lines.append("")
        goals.append(f"API under load (50 clients, 20 channels polling): p50 {api['p50_ms']:.2f} ms, "
                     f"p99 {api['p99_ms']:.2f} ms; goal p99 < 20 ms: "
                     f"{verdict(api['p99_ms'] < 20)}.")
        goals.append(f"Polling rate under that load: {100 * api['rate_change']:+.2f} %; goal within "
                     f"2 %: {verdict(api['rate_change'] >= -0.02)}.")
    if foot:
        lines.append(
            "Footprint: the `vm30-forecourt` program itself (a child process) on 20 channels x 32 "
            "dispensers, its 20 paced lines served by simulators in the benchmark's process, "
            "polling with no pause; resident memory (VmRSS) at the end of the window and CPU "
            "(user + system) over it.")
        lines.append("")
        lines.append("| Dispensers | RSS MB | CPU % of one core per channel |")
        lines.append("|---:|---:|---:|")
        lines.append(f"| {int(foot['dispensers'])} | {foot['rss_mb']:.1f} | "
                     f"{foot['cpu_percent_per_channel']:.2f} |")
        lines.append("")
        goals.append(f"Memory for 20 x 32 dispensers: {foot['rss_mb']:.1f} MB RSS; goal < 50 MB: "
                     f"{verdict(foot['rss_mb'] < 50)}. CPU: "
                     f"{foot['cpu_percent_per_channel']:.2f} % of one core per channel.")
    stops = [found.get(n) for n in ("EmergencyStop/2/4", "EmergencyStop/20/32")]
    if any(stops):
        lines.append(
            "Emergency stop: one delivery running on each channel, `POST /api/v1/emergency-stop` "
            "over loopback, 5 times each; the time from the request to the last stop frame "
            "written on any line, beside the wire bound: a channel's stop exchanges back to back "
            "at 4800 bit/s (the bytes of its stop requests and replies, from the trace) after the "
            "longest other exchange it may be in the middle of.")
        lines.append("")
        lines.append("| Channels x dispensers | Stop frames | Last stop, mean ms | max ms | Wire bound ms | Mean / bound | Answer ms |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|")
        for b in stops:
            if b:
                lines.append(f"| {int(b['channels'])} x {int(b['dispensers'])} | "
                             f"{int(b['stop_frames'])} | {b['last_stop_ms_mean']:.1f} | "
                             f"{b['last_stop_ms_max']:.1f} | {b['wire_bound_ms']:.1f} | "
                             f"{b['of_wire_bound']:.3f} | {b['answer_ms']:.1f} |")
        lines.append("")
    lines.append("Goals:")
    lines.append("")
    lines.extend(f"- {g}" for g in goals)
    lines.append("")
    return "\n".join(lines)


def replace(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            page = f.read()
    except FileNotFoundError:
        page = ""
    pattern = re.compile(r"^" + re.escape(TITLE) + r"\n.*?(?=^## |\Z)", re.S | re.M)
    if pattern.search(page):
        page = pattern.sub(lambda _: text + "\n", page)
    else:
        page = page.rstrip("\n") + "\n\n" + text
    # One newline at the end, whether the section is last or not.
    with open(path, "w", encoding="utf-8") as f:
        f.write(page.rstrip("\n") + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("json")
    ap.add_argument("--load-before", default="?")
    ap.add_argument("--load-after", default="?")
    ap.add_argument("--markdown")
    args = ap.parse_args()
    found = runs(args.json)
    if not found:
        print("forecourt_report: no successful runs in " + args.json, file=sys.stderr)
        return 1
    text = section(found, args.load_before, args.load_after)
    print(text)
    if args.markdown:
        replace(args.markdown, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

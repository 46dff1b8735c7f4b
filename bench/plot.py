#!/usr/bin/env python3
"""Draws the line-efficiency chart from the line benchmark's JSON output.

Per command: the time its exchanges take on the wire at the line speed,
against the time measured through the whole station stack, once with the
station's dispatcher (stops at the expected length) and once with a reply
ended by 3.5 character times of silence. Standard library only; writes SVG.

    python3 bench/plot.py line.json docs/line-efficiency.svg
"""

import json
import sys
from xml.sax.saxutils import escape

SERIES = [
    ("wire_ms", "wire time (bytes x 10 bit / 4800 bit/s)", "#9e9e9e"),
    ("measured_ms", "measured: stop at expected length", "#1f77b4"),
    ("silence_ms", "measured: end at 3.5 characters of silence", "#ff7f0e"),
]


def nice_step(span):
    for step in (1, 2, 5, 10, 20, 25, 50, 100, 200):
        if span / step <= 10:
            return step
    return 500


def draw(data):
    commands = [c for c in data["commands"] if c.get("wire_ms", 0) > 0]
    label_w, right_pad, top, bar_h, gap = 190, 70, 36 + 15 * len(SERIES), 9, 12
    plot_w = 560
    group_h = bar_h * len(SERIES) + gap
    height = top + group_h * len(commands) + 40
    width = label_w + plot_w + right_pad
    top_value = max(max(c.get(k, 0) or 0 for k, _, _ in SERIES) for c in commands)
    step = nice_step(top_value)
    axis_max = (int(top_value / step) + 1) * step
    scale = plot_w / axis_max

    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="11">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{width / 2}" y="18" text-anchor="middle" font-size="14" font-weight="bold">'
        f"Time per operation on a {data['bit_rate']} bit/s line: wire against measured</text>",
    ]
    # Legend, one series a row.
    for j, (_, name, colour) in enumerate(SERIES):
        y = 28 + 15 * j
        out.append(f'<rect x="{label_w}" y="{y}" width="10" height="10" fill="{colour}"/>')
        out.append(f'<text x="{label_w + 14}" y="{y + 9}">{escape(name)}</text>')
    # Grid and axis.
    axis_y = top + group_h * len(commands)
    for v in range(0, axis_max + 1, step):
        gx = label_w + v * scale
        out.append(f'<line x1="{gx:.1f}" y1="{top - 6}" x2="{gx:.1f}" y2="{axis_y}" '
                   'stroke="#e0e0e0"/>')
        out.append(f'<text x="{gx:.1f}" y="{axis_y + 14}" text-anchor="middle">{v}</text>')
    out.append(f'<text x="{label_w + plot_w / 2}" y="{axis_y + 30}" text-anchor="middle">'
               "milliseconds per operation</text>")
    # Bars.
    for i, c in enumerate(commands):
        gy = top + i * group_h
        out.append(f'<text x="{label_w - 8}" y="{gy + bar_h * len(SERIES) / 2 + 4}" '
                   f'text-anchor="end">{escape(c["name"])}</text>')
        for j, (key, _, colour) in enumerate(SERIES):
            value = c.get(key)
            if value is None:
                continue
            y = gy + j * bar_h
            out.append(f'<rect x="{label_w}" y="{y}" width="{value * scale:.1f}" '
                       f'height="{bar_h - 1}" fill="{colour}"/>')
            out.append(f'<text x="{label_w + value * scale + 4:.1f}" y="{y + bar_h - 1}" '
                       f'font-size="9">{value:.1f}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        data = json.load(f)
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(draw(data))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

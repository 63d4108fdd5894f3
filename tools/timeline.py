#!/usr/bin/env python3
"""Draw a build timeline written by --trace-events as an SVG picture.

usage: tools/timeline.py TRACE.json OUT.svg [WIDTH]

One band per make process (named by its level and directory), one row per
lane: the make's own phases on the first row, then a row per job slot with a
box per recipe run, labelled with its target where it fits.  Makes that
lived for less than a two-hundredth of the build are left out (and counted
in the title), so that a build of many short sub-makes stays readable."""
import json
import sys
from xml.sax.saxutils import escape

ROW = 18
GAP = 10
LEFT = 190
PHASE_COLOURS = {
    "read makefiles": "#9ecae1", "read makefile": "#6baed6", "snap database": "#c6dbef",
    "remake makefiles": "#fdae6b", "update goals": "#e5e5e5", "wait for job slot": "#fb6a4a",
}
RECIPE_COLOURS = ["#74c476", "#41ab5d", "#a1d99b", "#31a354"]


def load(path):
    events = json.load(open(path))["traceEvents"]
    names, levels = {}, {}
    for e in events:
        if e.get("ph") == "M" and e["name"] == "process_name":
            names[e["pid"]] = e["args"]["directory"]
            levels[e["pid"]] = e["args"]["level"]
    spans = [e for e in events if e.get("ph") == "X"]
    marks = [e for e in events if e.get("ph") == "i"]
    return spans, marks, names, levels


def render(spans, marks, names, levels, width):
    t0 = min(e["ts"] for e in spans)
    t1 = max(e["ts"] + e["dur"] for e in spans)
    scale = (width - LEFT - 20) / max(t1 - t0, 1)
    x = lambda t: LEFT + (t - t0) * scale
    life = {}
    for e in spans:
        a, b = life.get(e["pid"], (e["ts"], e["ts"] + e["dur"]))
        life[e["pid"]] = (min(a, e["ts"]), max(b, e["ts"] + e["dur"]))
    shown = {p for p, (a, b) in life.items() if b - a >= (t1 - t0) / 200}
    hidden = len(life) - len(shown)
    spans = [e for e in spans if e["pid"] in shown]
    pids = sorted(shown, key=lambda p: (life[p][0], levels.get(p, 0)))
    rows, y = {}, 40
    for p in pids:
        lanes = sorted({e["tid"] for e in spans if e["pid"] == p})
        for lane in lanes:
            rows[(p, lane)] = y
            y += ROW
        y += GAP
    height = y + 30
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="10" y="20" font-size="14">Build timeline: {len([e for e in spans if e.get("cat") == "recipe"])} recipes, '
           f'{(t1 - t0) / 1e6:.2f} s, {len(life)} makes'
           f'{" (%d short ones not shown)" % hidden if hidden else ""}</text>']
    for p in pids:
        lanes = sorted(l for (q, l) in rows if q == p)
        top = rows[(p, lanes[0])]
        label = names.get(p, str(p))
        if len(label) > 22:
            label = "..." + label[-19:]
        label = "[%d] %s" % (levels.get(p, 0), label)
        out.append(f'<text x="4" y="{top + 13}" font-weight="bold">{escape(label)}</text>')
        for lane in lanes:
            ry = rows[(p, lane)]
            out.append(f'<text x="{LEFT - 6}" y="{ry + 13}" text-anchor="end" fill="#555">'
                       f'{"make" if lane == 0 else "slot %d" % lane}</text>')
            out.append(f'<line x1="{LEFT}" y1="{ry + ROW - 1}" x2="{width - 20}" y2="{ry + ROW - 1}" stroke="#eee"/>')
    # Longer spans first, so nested phases are drawn over their parents.
    for i, e in enumerate(sorted(spans, key=lambda e: -e["dur"])):
        ry = rows[(e["pid"], e["tid"])]
        w = max(e["dur"] * scale, 1)
        recipe = e.get("cat") == "recipe"
        colour = (RECIPE_COLOURS[hash(e["name"]) % len(RECIPE_COLOURS)] if recipe
                  else PHASE_COLOURS.get(e["name"], "#bbbbbb"))
        if recipe and e["args"].get("status"):
            colour = "#de2d26"
        title = f'{e["name"]}: {e["dur"] / 1000:.1f} ms'
        out.append(f'<rect x="{x(e["ts"]):.1f}" y="{ry + 1}" width="{w:.1f}" height="{ROW - 3}" '
                   f'fill="{colour}" stroke="#333" stroke-width="0.3"><title>{escape(title)}</title></rect>')
        if w > 7 * len(e["name"]):
            out.append(f'<text x="{x(e["ts"]) + 3:.1f}" y="{ry + 13}">{escape(e["name"])}</text>')
    for m in marks:
        if (m["pid"], 0) in rows:
            mx = x(m["ts"])
            out.append(f'<line x1="{mx:.1f}" y1="{rows[(m["pid"], 0)]}" x2="{mx:.1f}" y2="{height - 30}" stroke="#756bb1" stroke-dasharray="3,2"/>')
    # A time axis every tenth of the run.
    for k in range(11):
        t = t0 + (t1 - t0) * k / 10
        out.append(f'<text x="{x(t):.1f}" y="{height - 10}" text-anchor="middle" fill="#555">'
                   f'{(t - t0) / 1e6:.2f}s</text>')
    out.append('</svg>')
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    width = int(sys.argv[3]) if len(sys.argv) == 4 else 1400
    spans, marks, names, levels = load(sys.argv[1])
    if not spans:
        sys.exit("no events in " + sys.argv[1])
    with open(sys.argv[2], "w") as f:
        f.write(render(spans, marks, names, levels, width))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""One summary table and one report across the scenarios of a study design.

    combine.py --out-table T.tsv --out-report R.html NAME=PREFIX ...

Each PREFIX is a merged study-design run (PREFIX.summary.tsv and
PREFIX.run.json). The table holds every row of every scenario's summary, its
cells as written, after the scenario's name and settings. The report draws,
for each estimated quantity, the mean interval width and the coverage (with
its Clopper-Pearson range) against the number of people; scenarios that
differ only in the number of people are joined by a line.
"""
import argparse
import html
import json
import math
import sys

# The scenario's settings (its replicates are the summary's own column).
SETTING_COLUMNS = ["people", "seed", "data_type", "frequencies", "distribution_type", "mean",
                   "dispersal", "clonality_known", "lose_minority_clones", "detection_limit", "max_clones"]
SUMMARY_COLUMNS = ["quantity", "item", "replicates", "true_value", "mean_estimate", "bias", "rmse", "mean_width",
                   "covered", "coverage", "lower95", "upper95"]
FAMILIES = {"0": "negative binomial", "1": "Poisson", "2": "conditional Poisson"}


def read_tsv(path):
    with open(path) as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    header = lines[0].split("\t")
    return header, [dict(zip(header, line.split("\t"))) for line in lines[1:]]


def load(name, prefix):
    with open(prefix + ".run.json") as f:
        record = json.load(f)
    header, rows = read_tsv(prefix + ".summary.tsv")
    if header != SUMMARY_COLUMNS:
        sys.exit(f"combine: {prefix}.summary.tsv is not the summary of a study-design run")
    first, last, total = record.get("replicates_first"), record.get("replicates_last"), record.get("replicates_total")
    if first != 1 or last != total:
        sys.exit(f"combine: {prefix} holds replicates {first}-{last} of {total}, not the whole run")
    return {"name": name, "settings": record["settings"], "rows": rows}


def number(text):
    try:
        return float(text)
    except ValueError:
        return float("nan")


def short(text):
    """A setting as short as it reads back exactly: 0.10000000000000001 -> 0.1."""
    parts = []
    for part in str(text).split(","):
        try:
            parts.append(repr(float(part)) if "." in part or "e" in part else part)
        except ValueError:
            parts.append(part)
    return ",".join(p[:-2] if p.endswith(".0") else p for p in parts)


def nice_ticks(lo, hi, target=4):
    """Round tick values (1, 2 or 5 times a power of ten) inside [lo, hi]."""
    span = hi - lo
    if span <= 0:
        return [lo]
    raw = span / target
    power = 10 ** math.floor(math.log10(raw))
    step = next(m * power for m in (1, 2, 5, 10) if m * power >= raw)
    first = math.ceil(lo / step - 1e-9)
    return [k * step for k in range(first, int(math.floor(hi / step + 1e-9)) + 1)]


def panel(title, series, y_of, y_range, nominal=None, whisker=None):
    """An SVG plot: x = people, one line of points per series."""
    w, h, left, right, top, bottom = 340, 220, 56, 12, 26, 40
    xs = [p["people"] for s in series for p in s["points"]]
    x_lo, x_hi = min(xs), max(xs)
    if x_hi == x_lo:
        x_lo, x_hi = x_lo * 0.5, x_hi * 1.5
    pad = (x_hi - x_lo) * 0.08
    x_lo, x_hi = x_lo - pad, x_hi + pad
    y_lo, y_hi = y_range
    sx = lambda v: left + (v - x_lo) / (x_hi - x_lo) * (w - left - right)
    sy = lambda v: top + (y_hi - min(max(v, y_lo), y_hi)) / (y_hi - y_lo) * (h - top - bottom)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}">',
           f'<text x="{w / 2:.1f}" y="16" text-anchor="middle" font-size="13" font-weight="bold">{html.escape(title)}</text>',
           f'<rect x="{left}" y="{top}" width="{w - left - right}" height="{h - top - bottom}" fill="#f0f0f0" stroke="#6e6e6e"/>']
    for v in nice_ticks(y_lo, y_hi):
        out.append(f'<text x="{left - 4}" y="{sy(v) + 4:.1f}" text-anchor="end" font-size="10">{v:.6g}</text>')
    for v in sorted(set(xs)):
        out.append(f'<text x="{sx(v):.1f}" y="{h - bottom + 14}" text-anchor="middle" font-size="10">{v:g}</text>')
    out.append(f'<text x="{(left + w - right) / 2:.1f}" y="{h - 6}" text-anchor="middle" font-size="11">people</text>')
    if nominal is not None:
        out.append(f'<line x1="{left}" x2="{w - right}" y1="{sy(nominal):.1f}" y2="{sy(nominal):.1f}" '
                   f'stroke="#595959" stroke-dasharray="4 3"/>')
    shades = ["#000000", "#595959", "#a6a6a6"]
    for i, s in enumerate(series):
        colour = shades[i % len(shades)]
        pts = sorted(s["points"], key=lambda p: p["people"])
        if len(pts) > 1:
            path = " ".join(f"{sx(p['people']):.1f},{sy(y_of(p)):.1f}" for p in pts)
            out.append(f'<polyline points="{path}" fill="none" stroke="{colour}"/>')
        for p in pts:
            if whisker is not None:
                lo, hi = whisker(p)
                out.append(f'<line x1="{sx(p["people"]):.1f}" x2="{sx(p["people"]):.1f}" y1="{sy(lo):.1f}" '
                           f'y2="{sy(hi):.1f}" stroke="{colour}"/>')
            out.append(f'<circle cx="{sx(p["people"]):.1f}" cy="{sy(y_of(p)):.1f}" r="3.5" fill="{colour}">'
                       f'<title>{html.escape(p["scenario"])}</title></circle>')
    out.append("</svg>")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out-table", required=True)
    ap.add_argument("--out-report", required=True)
    ap.add_argument("scenarios", nargs="+", help="NAME=PREFIX")
    args = ap.parse_args()
    scenarios = []
    for item in args.scenarios:
        name, _, prefix = item.partition("=")
        scenarios.append(load(name, prefix))

    lines = ["\t".join(["scenario"] + SETTING_COLUMNS + SUMMARY_COLUMNS)]
    for s in scenarios:
        for row in s["rows"]:
            lines.append("\t".join([s["name"]] + [str(s["settings"].get(c, "NA")) for c in SETTING_COLUMNS] +
                                   [row[c] for c in SUMMARY_COLUMNS]))
    with open(args.out_table, "w") as f:
        f.write("\n".join(lines) + "\n")

    # Series: scenarios alike but for the number of people (and replicates).
    def key_of(s):
        return tuple((k, v) for k, v in sorted(s["settings"].items()) if k not in ("people", "replicates", "seed"))

    keys = []
    for s in scenarios:
        if key_of(s) not in keys:
            keys.append(key_of(s))
    quantities = []
    for s in scenarios:
        for row in s["rows"]:
            q = (row["quantity"], row["item"])
            if q not in quantities:
                quantities.append(q)

    body = []
    for quantity, item in quantities:
        label = quantity if item == "NA" else f"{quantity} of {item}"
        series = []
        for k in keys:
            pts = []
            for s in scenarios:
                if key_of(s) != k:
                    continue
                for row in s["rows"]:
                    if (row["quantity"], row["item"]) == (quantity, item):
                        pts.append({"people": float(s["settings"]["people"]), "scenario": s["name"],
                                    "width": number(row["mean_width"]), "coverage": number(row["coverage"]),
                                    "lower": number(row["lower95"]), "upper": number(row["upper95"])})
            if pts:
                series.append({"points": pts})
        widths = [p["width"] for s in series for p in s["points"] if p["width"] == p["width"]]
        top = max(widths) * 1.1 if widths and max(widths) > 0 else 1.0
        lows = [p["lower"] for s in series for p in s["points"] if p["lower"] == p["lower"]]
        bottom = min([0.8] + lows)
        body.append(f"<h3>{html.escape(label)}</h3>\n<div class=\"row\">")
        body.append(panel("mean width of the 95% interval", series, lambda p: p["width"], (0.0, top)))
        body.append(panel("coverage (Clopper-Pearson range)", series, lambda p: p["coverage"], (bottom, 1.0),
                          nominal=0.95, whisker=lambda p: (p["lower"], p["upper"])))
        body.append("</div>")

    rows_html = []
    for s in scenarios:
        st = s["settings"]
        family = FAMILIES.get(str(st.get("distribution_type")), str(st.get("distribution_type")))
        rows_html.append("<tr>" + "".join(f"<td>{html.escape(short(v))}</td>" for v in [
            s["name"], st.get("people"), st.get("replicates"), family, st.get("mean"), st.get("dispersal"),
            st.get("clonality_known"), st.get("lose_minority_clones"), st.get("detection_limit"),
            st.get("max_clones"), st.get("frequencies")]) + "</tr>")
    head = "".join(f"<th>{h}</th>" for h in ["scenario", "people", "replicates", "MOI family", "mean", "dispersal",
                                            "clonality known", "lost clones", "detection limit", "max_clones",
                                            "frequencies 000..111"])
    page = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
            "<title>Quorvex study design across scenarios</title>\n"
            "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
            "td,th{border:1px solid #999;padding:2px 6px}.row{display:flex;gap:1em;flex-wrap:wrap}</style>\n"
            "</head>\n<body>\n<h1>Quorvex study design across scenarios</h1>\n"
            f"<table>\n<tr>{head}</tr>\n" + "\n".join(rows_html) + "\n</table>\n"
            "<p>For each estimated quantity: the mean width of its 95% profile interval and the share of "
            "replicates whose interval held the true value (with its Clopper-Pearson 95% range; dashed line "
            "0.95) against the number of people. Scenarios that differ only in the number of people are "
            "joined by a line. The numbers are in the summary table beside this report.</p>\n"
            + "\n".join(body) + "\n</body>\n</html>\n")
    with open(args.out_report, "w") as f:
        f.write(page)


if __name__ == "__main__":
    main()

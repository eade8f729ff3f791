"""The report as one self-contained HTML page (inline CSS and SVG, nothing
loaded from anywhere) and as its Markdown twin."""

import html
import math

from .figures import fmt_cell

CSS = """
:root { --ink: #1f2430; --muted: #5b6373; --line: #d9dde5; --band: #f5f7fa; --accent: #2f6fdf; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif;
       color: var(--ink); background: #fff; }
header { background: #17324d; color: #fff; padding: 28px 0 22px; }
header .wrap h1 { margin: 0 0 4px; font-size: 26px; font-weight: 600; }
header .wrap p { margin: 0; color: #c9d6e6; }
.wrap { max-width: 1120px; margin: 0 auto; padding: 0 28px; }
nav { border-bottom: 1px solid var(--line); background: var(--band); }
nav .wrap { display: flex; flex-wrap: wrap; gap: 4px 18px; padding-top: 10px; padding-bottom: 10px; }
nav a { color: var(--accent); text-decoration: none; font-size: 14px; }
section { padding: 8px 0 18px; border-bottom: 1px solid var(--line); }
h2 { font-size: 20px; font-weight: 600; margin: 22px 0 6px; }
h3 { font-size: 15px; font-weight: 600; margin: 18px 0 6px; color: var(--muted); }
p.intro { margin: 0 0 10px; max-width: 860px; }
p.note { margin: 6px 0 0; color: var(--muted); font-size: 13px; max-width: 860px; }
p.missing { margin: 6px 0; padding: 8px 12px; background: #fff7e6; border-left: 3px solid #e0a030;
            font-size: 14px; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; margin: 4px 0; font-size: 13.5px; font-variant-numeric: tabular-nums; }
th, td { padding: 5px 12px; border-bottom: 1px solid var(--line); text-align: left; vertical-align: top; }
th { background: var(--band); font-weight: 600; white-space: nowrap; }
td.num, th.num { text-align: right; white-space: nowrap; }
td.ratio { font-weight: 600; color: #17324d; }
tbody tr:nth-child(even) td { background: #fafbfc; }
tbody tr:hover td { background: #eef3fb; }
.plots { display: flex; flex-wrap: wrap; gap: 18px; margin: 10px 0; }
figure { margin: 0; border: 1px solid var(--line); border-radius: 6px; padding: 8px; background: #fff; }
figcaption { font-size: 13px; color: var(--muted); padding: 2px 4px 0; }
details { margin: 8px 0 0; }
summary { cursor: pointer; color: var(--muted); font-size: 13px; }
pre { background: #0f1720; color: #e6edf3; padding: 10px 12px; border-radius: 6px; overflow-x: auto;
      font: 12.5px/1.45 ui-monospace, "DejaVu Sans Mono", monospace; margin: 6px 0; white-space: pre-wrap;
      word-break: break-all; }
code { font: 13px ui-monospace, "DejaVu Sans Mono", monospace; background: var(--band); padding: 0 3px;
       border-radius: 3px; }
footer { color: var(--muted); font-size: 13px; padding: 16px 0 32px; }
"""

COLOURS = ["#2f6fdf", "#e0662f", "#2a9d5c", "#9b4fd0", "#c23b5a", "#1f9fb4", "#8a6d1f", "#555f6e"]
NUMERIC = ("int", "ms", "x", "share", "rate", "bytes_rate")


def esc(text):
    return html.escape(str(text), quote=True)


def inline_code(text):
    """`name` in the prose as <code>name</code>, the rest escaped."""
    parts = str(text).split("`")
    return "".join(f"<code>{esc(p)}</code>" if k % 2 else esc(p) for k, p in enumerate(parts))


# ---------------------------------------------------------------- SVG plots

def nice_ticks(low, high, count=5):
    if high <= low:
        high = low + 1
    raw = (high - low) / count
    mag = 10 ** math.floor(math.log10(raw))
    step = min((m * mag for m in (1, 2, 2.5, 5, 10) if m * mag >= raw), default=10 * mag)
    # From a tick at or below low to one at or above high, so every point lies inside the axes.
    first, last = math.floor(low / step + 1e-9), math.ceil(high / step - 1e-9)
    return [round(k * step, 10) for k in range(first, max(last, first + 1) + 1)]


def tick_label(v):
    if v == 0:
        return "0"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    return f"{v:g}"


def svg_plot(p, width=520, height=330):
    """A line plot with axes, ticks, labels and a legend, as inline SVG."""
    series = [(label, [(x, y) for x, y in pts if x is not None and y is not None and (not p.ylog or y > 0)])
              for label, pts in p.series]
    series = [(label, pts) for label, pts in series if pts]
    if not series:
        return ""
    left, right, top, bottom = 62, 30, 34, 48
    legend_h = 18 * ((len(series) + (1 if p.ideal else 0) + 1) // 2)
    height += legend_h
    pw, ph = width - left - right, height - top - bottom - legend_h
    xs = [x for _, pts in series for x, _ in pts]
    ys = [y for _, pts in series for _, y in pts]

    def axis(values, log, span, ideal_extra=()):
        values = list(values) + list(ideal_extra)
        lo, hi = min(values), max(values)
        if log:
            lo_e, hi_e = math.floor(math.log(lo, log)), math.ceil(math.log(hi, log))
            if hi_e == lo_e:
                hi_e += 1
            ticks = [log ** e for e in range(lo_e, hi_e + 1)]
            if log == 2 and len(ticks) > 8:
                ticks = ticks[::2]

            def pos(v):
                return (math.log(v, log) - lo_e) / (hi_e - lo_e) * span
            return ticks, pos
        lo = min(0.0, lo)
        ticks = nice_ticks(lo, hi * 1.05 if hi > 0 else 1)
        lo, hi = ticks[0], ticks[-1]

        def pos(v):
            return (v - lo) / (hi - lo) * span if hi > lo else 0
        return ticks, pos

    if p.xlog == 2:
        # Threads: the counts measured are the ticks, the axis spans them.
        lo_x, hi_x = math.log2(min(xs)), math.log2(max(xs))
        xticks = sorted(set(xs))

        def xpos(v):
            return (math.log2(v) - lo_x) / (hi_x - lo_x) * pw if hi_x > lo_x else pw / 2
    else:
        xticks, xpos = axis(xs, p.xlog, pw)
    yticks, ypos = axis(ys, p.ylog, ph, [max(xs)] if p.ideal else ())

    def X(v):
        return left + xpos(v)

    def Y(v):
        return top + ph - ypos(v)

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" role="img" aria-label="{esc(p.title)}" '
           f'font-family="system-ui, DejaVu Sans, sans-serif" font-size="11">',
           f'<text x="{left}" y="20" font-size="13" font-weight="600" fill="#1f2430">{esc(p.title)}</text>']
    for t in yticks:
        y = Y(t)
        out.append(f'<line x1="{left}" x2="{left + pw}" y1="{y:.1f}" y2="{y:.1f}" stroke="#e6e9ef"/>')
        out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end" fill="#5b6373">{esc(tick_label(t))}</text>')
    for t in xticks:
        x = X(t)
        out.append(f'<line x1="{x:.1f}" x2="{x:.1f}" y1="{top}" y2="{top + ph}" stroke="#f0f2f6"/>')
        out.append(f'<text x="{x:.1f}" y="{top + ph + 16}" text-anchor="middle" fill="#5b6373">{esc(tick_label(t))}</text>')
    out.append(f'<rect x="{left}" y="{top}" width="{pw}" height="{ph}" fill="none" stroke="#9aa3b2"/>')
    out.append(f'<text x="{left + pw / 2:.1f}" y="{top + ph + 34}" text-anchor="middle" fill="#1f2430">'
               f'{esc(p.xlabel)}</text>')
    out.append(f'<text transform="translate(16 {top + ph / 2:.1f}) rotate(-90)" text-anchor="middle" '
               f'fill="#1f2430">{esc(p.ylabel)}</text>')
    legend = []
    if p.ideal:
        lo, hi = min(xs), max(xs)
        out.append(f'<line x1="{X(lo):.1f}" y1="{Y(lo):.1f}" x2="{X(hi):.1f}" y2="{Y(hi):.1f}" stroke="#9aa3b2" '
                   f'stroke-dasharray="5 4"/>')
        legend.append(("ideal (speedup = threads)", "#9aa3b2", True))
    for k, (label, pts) in enumerate(series):
        colour = COLOURS[k % len(COLOURS)]
        pts = sorted(pts)
        path = " ".join(f"{X(x):.1f},{Y(y):.1f}" for x, y in pts)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for x, y in pts:
            out.append(f'<circle cx="{X(x):.1f}" cy="{Y(y):.1f}" r="3" fill="{colour}">'
                       f'<title>{esc(label)}: {esc(tick_label(x))}, {y:.3g}</title></circle>')
        legend.append((label, colour, False))
    for k, (label, colour, dashed) in enumerate(legend):
        lx = left + (k % 2) * (pw / 2)
        ly = top + ph + 50 + 18 * (k // 2)
        dash = ' stroke-dasharray="5 4"' if dashed else ""
        out.append(f'<line x1="{lx:.1f}" x2="{lx + 22:.1f}" y1="{ly:.1f}" y2="{ly:.1f}" stroke="{colour}" '
                   f'stroke-width="2"{dash}/>')
        out.append(f'<text x="{lx + 28:.1f}" y="{ly + 4:.1f}" fill="#1f2430">{esc(label)}</text>')
    out.append("</svg>")
    return "\n".join(out)


# ---------------------------------------------------------------- HTML

def cell_class(c):
    if c.name.endswith("B / A"):
        return "num ratio"
    return "num" if c.kind in NUMERIC else ""


def html_table(t):
    head = "".join(f'<th class="{"num" if c.kind in NUMERIC else ""}">{esc(c.name)}</th>' for c in t.columns)
    body = []
    for row in t.rows:
        cells = "".join(f'<td class="{cell_class(c)}">{esc(fmt_cell(c.kind, v))}</td>' for c, v in zip(t.columns, row))
        body.append(f"<tr>{cells}</tr>")
    note = f'<p class="note">{inline_code(t.note)}</p>' if t.note else ""
    return (f'<h3>{esc(t.title)}</h3><div class="scroll"><table><thead><tr>{head}</tr></thead>'
            f'<tbody>{"".join(body)}</tbody></table></div>{note}')


def html_commands(commands):
    if not commands:
        return ""
    items = "".join(f"<p class=\"note\">{esc(what)}</p><pre>{esc(cmd)}</pre>" for what, cmd in commands)
    return f"<details><summary>The commands that measured these figures</summary>{items}</details>"


def html_page(title, subtitle, secs, footer):
    nav = "".join(f'<a href="#{esc(s.id)}">{esc(s.title)}</a>' for s in secs)
    parts = []
    for s in secs:
        body = [f'<section id="{esc(s.id)}"><div class="wrap"><h2>{esc(s.title)}</h2>']
        if s.intro:
            body.append(f'<p class="intro">{inline_code(s.intro)}</p>')
        if s.missing:
            body.append(f'<p class="missing">Not measured: {esc(s.missing)}</p>')
        if s.plots:
            figs = "".join(f"<figure>{svg_plot(p)}<figcaption>{esc(p.title)}</figcaption></figure>"
                           for p in s.plots)
            body.append(f'<div class="plots">{figs}</div>')
        body += [html_table(t) for t in s.tables]
        body.append(html_commands(s.commands))
        body.append("</div></section>")
        parts.append("".join(body))
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            f"<title>{esc(title)}</title><style>{CSS}</style></head><body>"
            f"<header><div class=\"wrap\"><h1>{esc(title)}</h1><p>{esc(subtitle)}</p></div></header>"
            f"<nav><div class=\"wrap\">{nav}</div></nav>{''.join(parts)}"
            f"<footer><div class=\"wrap\">{inline_code(footer)}</div></footer></body></html>\n")


# ---------------------------------------------------------------- Markdown

def md_escape(text):
    return str(text).replace("|", "\\|").replace("\n", " ")


def md_table(t):
    lines = [f"### {t.title}", "", "| " + " | ".join(md_escape(c.name) for c in t.columns) + " |",
             "|" + "|".join("---:" if c.kind in NUMERIC else "---" for c in t.columns) + "|"]
    for row in t.rows:
        lines.append("| " + " | ".join(md_escape(fmt_cell(c.kind, v)) for c, v in zip(t.columns, row)) + " |")
    if t.note:
        lines += ["", t.note]
    return "\n".join(lines) + "\n"


def md_page(title, subtitle, secs, footer, html_name):
    out = [f"# {title}", "", subtitle, ""]
    for s in secs:
        out += [f"## {s.title}", ""]
        if s.intro:
            out += [s.intro, ""]
        if s.missing:
            out += [f"Not measured: {s.missing}", ""]
        if s.plots:
            out += [f"Plots: {', '.join(p.title for p in s.plots)} (in {html_name}).", ""]
        out += [md_table(t) for t in s.tables]
        if s.commands:
            out += ["Commands:", "", "```sh"] + [f"# {what}\n{cmd}" for what, cmd in s.commands] + ["```", ""]
    out += [footer, ""]
    return "\n".join(out)

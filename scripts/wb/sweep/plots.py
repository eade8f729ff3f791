"""gnuplot figures of a sweep or a comparison: per program a speedup panel
and, below it, a panel of the median time itself."""

from wb import core as wb_tools
from wb.core import gnuplot_quote

from .measure import UNIT, plural


def figure_script(path, title, threads, panels):
    """A gnuplot script. panels: (panel title, unit, curves), each curve a
    (label, [(threads, speedup, ms[, busy])]). Row one plots speedup against the
    ideal line, row two the time on a log scale; a point with a busy run (other
    processes took cores it needed) is ringed in red in both. The legends go
    below the panels, one entry per line, so that long labels are never cut at
    the edge."""
    any_busy = any(len(point) > 3 and point[3] for _, _, curves in panels for _, points in curves
                   for point in points)
    svg = path.lower().endswith(".svg")
    curves_per_panel = max((len(curves) for _, _, curves in panels), default=1)
    # Room for the legend below the time panels: a line per curve and the ideal's.
    height = 900 + 20 * (curves_per_panel + 1 + int(any_busy))
    terminal = (f"svg size 1200,{height} dynamic noenhanced font 'sans,12'" if svg
                else f"pngcairo size 1200,{height} noenhanced font 'sans,10'")
    out = [f"set terminal {terminal}", f"set output {gnuplot_quote(path)}",
           f"set multiplot layout 2,{len(panels)} title {gnuplot_quote(title)} font ',9'",
           "set grid", "set xlabel 'threads (OMP_NUM_THREADS)'",
           f"set xrange [0:{max(threads) + 1}]",
           "set xtics (" + ", ".join(str(t) for t in threads) + ")"]
    for p, (_, _, curves) in enumerate(panels):
        for k, (_, points) in enumerate(curves):
            out.append(f"$data_{p}_{k} << EOD")
            out += [f"{point[0]} {point[1]} {point[2]} {int(len(point) > 3 and bool(point[3]))}"
                    for point in points]
            out.append("EOD")
    # The curves keep their colours from row to row; the time row carries the legend.
    for row_kind in ("speedup", "time"):
        for p, (panel_title, unit, curves) in enumerate(panels):
            out.append(f"set title {gnuplot_quote(panel_title)}")
            if row_kind == "speedup":
                out += ["unset logscale y", "set yrange [0:*]", "set ylabel 'speedup'", "unset key", "unset bmargin"]
                plots = ["x notitle with lines dashtype 2 linecolor 'gray'"]
                plots += [f"$data_{p}_{k} using 1:2 notitle with linespoints pointtype 7 linewidth 2 linecolor {k + 1}"
                          for k in range(len(curves))]
                plots += [f"$data_{p}_{k} using 1:($4 > 0 ? $2 : NaN) notitle with points pointtype 6 pointsize 2.5 "
                          "linewidth 2 linecolor 'red'" for k in range(len(curves))] if any_busy else []
            else:
                out += ["set logscale y", "set yrange [*:*]", f"set ylabel {gnuplot_quote('median ms per ' + unit)}",
                        "set key below Left reverse vertical maxcols 1 font ',8'",
                        # Below the axis label: its line, the tics' and a line per entry.
                        f"set bmargin {len(curves) + 5 + int(any_busy)}"]
                plots = [f"$data_{p}_{k} using 1:3 title {gnuplot_quote(label)} with linespoints pointtype 7 "
                         f"linewidth 2 linecolor {k + 1}"
                         for k, (label, _) in enumerate(curves)]
                plots += [f"$data_{p}_{k} using 1:($4 > 0 ? $3 : NaN) notitle with points pointtype 6 pointsize 2.5 "
                          "linewidth 2 linecolor 'red'" for k in range(len(curves))] if any_busy else []
                plots.append("NaN title 'ideal speedup (dashed, above)' with lines dashtype 2 linecolor 'gray'")
                if any_busy:
                    plots.append("NaN title 'busy: other processes took cores during a run (ringed)' with points "
                                 "pointtype 6 pointsize 2.5 linewidth 2 linecolor 'red'")
            out.append("plot " + ", ".join(plots))
    out.append("unset multiplot")
    return "\n".join(out) + "\n"


def sweep_figure(path, machine, builds, threads, rows, programs, args):
    title = (f"{machine['cpu']}, {machine['cores']}; {machine['date']}\n"
             + "\n".join(f"{b.label}: {b.context['compiler']}, {b.context['openmp'].split(' ')[0]}"
                          for b in builds)
             + f"\nOMP env: {machine['openmp_environment']}; medians over {plural(args.repetitions, 'repetition')}")
    panels = [(f"{p} (seed {args.seed}, size {args.size[p]})", UNIT[p],
               [(b.label, [(r.threads, r.speedup, r.median_ms, r.busy)
                           for r in rows if r.program == p and r.build == b.label])
                for b in builds])
              for p in programs]
    panels = [(title_, unit, [c for c in curves if c[1]]) for title_, unit, curves in panels]
    return figure_script(path, title, threads, [p for p in panels if p[2]])


def draw(path, script):
    return wb_tools.draw("wb sweep", path, script)

"""The sweep's text table and the context lines that head its CSV."""

import os

from .measure import UNIT, plural


def format_table(program, builds, threads, rows, seed, size, results, timed_out=()):
    """One column group per build; '*' marks a thread count with a busy run,
    'timeout' one whose run exceeded the time limit, '-' one not measured."""
    per_build = 28  # ms, speedup, efficiency
    bases = sorted({min(r.threads for r in rows if r.build == b.label) for b in builds
                    if any(r.build == b.label for r in rows)}) or [min(threads)]
    base = bases[0] if len(bases) == 1 else None
    over = (f"speedup over {plural(base, 'thread')}, efficiency = speedup * {base} / threads" if base
            else "speedup over each build's smallest thread count measured, efficiency = speedup * that / threads")
    lines = [f"{program} (seed {seed}, size {size}): median ms per {UNIT[program]}, {over}"]
    if results:
        lines.append(f"results: {' / '.join(' '.join(r.split()) for r in dict.fromkeys(results))}"
                     if program == "levenshtein"
                     else f"results: {len(results)} checksums, the last {results[-1]}")
    head = "threads" + "".join(f"  {b.label:>{per_build}}" for b in builds)
    sub = "       " + "".join(f"  {'ms':>12}{'speedup':>9}{'eff.':>7}" for _ in builds)
    lines += [head, sub]
    by_key = {(r.build, r.threads): r for r in rows}
    any_busy = False
    for t in threads:
        cells = ""
        for b in builds:
            r = by_key.get((b.label, t))
            if r:
                any_busy |= r.busy
                cells += f"  {r.median_ms:>11.3f}{'*' if r.busy else ' '}{r.speedup:>9.2f}{r.efficiency * 100:>6.0f}%"
            else:
                missing = "timeout" if (program, b.label, t) in timed_out else "-"
                cells += f"  {missing:>12}{'-':>9}{'-':>7}"
        lines.append(f"{t:>7}" + cells)
    if any_busy:
        lines.append("* busy: other processes took cores this sweep needed during a run (see the CSV)")
    return "\n".join(lines)


def context_lines(machine, builds, args, threads):
    lines = [f"{k}: {v}" for k, v in machine.items()]
    for b in builds:
        where = b.directory or os.path.dirname(next(iter(b.paths.values())))
        details = "; ".join(f"{k} {v}" for k, v in b.context.items())
        lines.append(f"build {b.label}: {where}; {details}")
    lines.append(f"seed {args.seed}; sizes " + ", ".join(f"{p} {args.size[p]}" for p in args.program_list)
                 + f"; threads {','.join(map(str, threads))}; repetitions {args.repetitions}")
    return lines

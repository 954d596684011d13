"""keldron-plot: maps and plots of the results of a run, as PNG, SVG or PDF (matplotlib).

    keldron-plot map RESULT.BIN [-o FILE] [--output K] [--mesh] [--arrows]
    keldron-plot drawdown RESULT.BIN [--from K] [--to K] [-o FILE]
    keldron-plot hydrograph RESULT.BIN [--nodes LIST] [-o FILE]
    keldron-plot budget BUDGET.CSV [--output K] [-o FILE]

Outputs are numbered 1, 2, ... in file order as keldron-post numbers them; "last" is the last one.
The functions head_map, drawdown_map, hydrograph and budget_chart draw on a matplotlib Axes and return
what they drew, for use in scripts and notebooks.
"""

import argparse
import os
import re
import sys
import textwrap

import numpy as np

from . import __version__
from .results import ResultFileError, read_results
from .tables import TableError, read_budget

__all__ = ["head_map", "drawdown_map", "hydrograph", "budget_chart", "node_kinds", "default_nodes", "main"]

FORMATS = (".png", ".svg", ".pdf")

# Nodes marked on a map: the kind, the boundary codes (or None: a free node that withdraws water),
# and how it is drawn.
_KINDS = [
    ("fixed head", (1, 3, 5), dict(marker="s", s=14, facecolor="none", edgecolor="black", linewidths=0.8)),
    ("well", (-3, 33), dict(marker="o", s=40, facecolor="red", edgecolor="black", linewidths=0.8)),
    ("seepage", (4,), dict(marker="v", s=18, facecolor="cyan", edgecolor="navy", linewidths=0.6)),
    ("stage", (13, 14, -13, -14), dict(marker="D", s=16, facecolor="royalblue", edgecolor="black",
                                        linewidths=0.6)),
]


def node_kinds(output):
    """The nodes to mark on a map of `output`, by kind: 0-based node indices of the fixed-head nodes
    (codes 1, 3, 5), the wells (codes -3 and 33, and free nodes with a negative discharge, that is a
    withdrawal), the seepage nodes (4) and the stage nodes (13, 14, -13, -14)."""
    kode = np.asarray(output.kode)
    qcal = np.asarray(output.qcal)
    kinds = {}
    for name, codes, _ in _KINDS:
        mask = np.isin(kode, codes)
        if name == "well":
            free = (kode <= 0) & ~np.isin(kode, (-13, -14))
            mask |= free & (qcal < 0)
        kinds[name] = np.flatnonzero(mask)
    return kinds


def _triangulation(results):
    import matplotlib.tri as mtri

    tri = results.triangles()
    if len(tri) == 0:
        raise ResultFileError(results.path + ": no active element to draw a map on")
    return mtri.Triangulation(np.asarray(results.x), np.asarray(results.y), tri), np.unique(tri)


def _levels(values, n):
    from matplotlib.ticker import MaxNLocator

    lo, hi = float(np.min(values)), float(np.max(values))
    if not np.isfinite(lo) or not np.isfinite(hi):
        raise ValueError("the values to map are not all finite")
    if hi - lo <= 1e-12 * max(1.0, abs(hi)):
        lo, hi = lo - 0.5, hi + 0.5
    levels = MaxNLocator(n).tick_values(lo, hi)
    # The outermost levels enclose the whole range, so that no node falls outside the colours.
    if levels[0] > lo:
        levels = np.concatenate([[lo], levels])
    if levels[-1] < hi:
        levels = np.concatenate([levels, [hi]])
    return levels


def _mesh_edges(ax, results):
    from matplotlib.collections import PolyCollection

    ix = np.asarray(results.elements, dtype=np.int64) - 1
    xy = np.column_stack([results.x, results.y])
    polys = [xy[ix[e, :c]] for e, c in enumerate(results.corners()) if results.mat[e] > 0]
    ax.add_collection(PolyCollection(polys, facecolors="none", edgecolors="0.35", linewidths=0.25, zorder=2))


def _arrows(ax, results, output, max_arrows=1500):
    ix = np.asarray(results.elements, dtype=np.int64) - 1
    corners = results.corners()
    active = np.flatnonzero(results.mat > 0)
    step = max(1, len(active) // max_arrows)
    chosen = active[::step]
    x = np.array([results.x[ix[e, :corners[e]]].mean() for e in chosen])
    y = np.array([results.y[ix[e, :corners[e]]].mean() for e in chosen])
    return ax.quiver(x, y, np.asarray(output.vx)[chosen], np.asarray(output.vy)[chosen], color="0.15",
                     zorder=4, width=0.002, label="flow")


def _field_map(ax, results, values, marks_of, label, cmap, levels, mesh, arrows_of, title):
    """Filled contours of nodal `values`, labelled contour lines, marked nodes, a colour bar."""
    triang, used = _triangulation(results)
    lv = _levels(np.asarray(values)[used], levels)
    filled = ax.tricontourf(triang, values, levels=lv, cmap=cmap, zorder=1)
    lines = ax.tricontour(triang, values, levels=lv, colors="black", linewidths=0.5, zorder=3)
    ax.clabel(lines, lines.levels[::2], fmt="%.4g", fontsize=7, inline=True)
    if mesh:
        _mesh_edges(ax, results)
    if arrows_of is not None:
        _arrows(ax, results, arrows_of)
    marked = {}
    if marks_of is not None:
        for (name, _, style), (_, nodes) in zip(_KINDS, node_kinds(marks_of).items()):
            if len(nodes):
                ax.scatter(np.asarray(results.x)[nodes], np.asarray(results.y)[nodes], label=name, zorder=5,
                           **style)
            marked[name] = nodes
        if any(len(n) for n in marked.values()):
            ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=5, fontsize=7, frameon=False)
    from mpl_toolkits.axes_grid1 import make_axes_locatable

    # A colour bar as tall as the map itself, whatever the map's shape.
    ax.set_aspect("equal")
    ax.autoscale_view()
    bar = ax.figure.colorbar(filled, cax=make_axes_locatable(ax).append_axes("right", size="4%", pad=0.12))
    bar.set_label(label)
    ax.set_aspect("equal")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title(title, fontsize=9)
    return {"levels": np.asarray(filled.levels), "marked": marked, "contours": filled, "colorbar": bar}


def _run_title(results):
    """The run's title (80 characters as written), wrapped for the width of a figure."""
    return textwrap.fill(re.sub(r"\s{2,}", "  ", results.title.strip()), 64)


def _title(results, output):
    return "%s\noutput %d: time %.6g, step %d" % (_run_title(results), output.number, output.time, output.step)


def head_map(ax, results, output=-1, levels=12, mesh=False, arrows=False, units="m"):
    """Head map of one output (index into `results`, -1 the last): filled contours of the head (as
    written, less TBEL) on the mesh's active elements, labelled contour lines, fixed-head, well, seepage
    and stage nodes marked, optional mesh edges and flow arrows, a colour bar. Returns a dict with the
    contour `levels` and the `marked` nodes by kind (0-based indices)."""
    o = results[output]
    return _field_map(ax, results, np.asarray(o.head), o, "head (%s)" % units if units else "head", "viridis",
                      levels, mesh, o if arrows else None, _title(results, o))


def drawdown_map(ax, results, first=0, second=-1, levels=12, mesh=False, units="m"):
    """Drawdown between two outputs: the head of `first` less the head of `second` (positive where the
    head fell). Marks the nodes of the second output."""
    a, b = results[first], results[second]
    dd = np.asarray(a.head) - np.asarray(b.head)
    title = "%s\ndrawdown from output %d (time %.6g) to output %d (time %.6g)" % (
        _run_title(results), a.number, a.time, b.number, b.time)
    return _field_map(ax, results, dd, b, "drawdown (%s)" % units if units else "drawdown", "magma_r", levels,
                      mesh, None, title)


def hydrograph(ax, results, nodes, units="m"):
    """Head over time of the given node numbers (counted from 1), one line each with a point per
    output. Returns the lines by node."""
    times = results.times
    lines = {}
    for n in nodes:
        heads = np.array([o.head[n - 1] for o in results])
        (lines[n],) = ax.plot(times, heads, marker="o", markersize=3, label="node %d" % n)
    ax.set_xlabel("time")
    ax.set_ylabel("head (%s)" % units if units else "head")
    ax.set_title(_run_title(results), fontsize=9)
    ax.grid(True, linewidth=0.3)
    ax.legend(fontsize=8)
    return lines


def default_nodes(results, wells=4):
    """Nodes worth a hydrograph when none are named: up to `wells` wells of the last output, and the node
    whose head changes most over the run (node numbers counted from 1)."""
    nodes = [int(n) + 1 for n in node_kinds(results[-1])["well"][:wells]]
    heads = np.array([o.head for o in results])
    most = int(np.argmax(heads.max(axis=0) - heads.min(axis=0))) + 1
    if most not in nodes:
        nodes.append(most)
    return nodes


# Rows of a budget output that sum up or measure the closure: not flows of their own, so they are
# said in the title instead of drawn as bars beside the components.
CLOSURE_ROWS = ("TOTAL", "IN-OUT", "PERCENT_DISCREPANCY")


def budget_chart(ax, budget, output=-1):
    """Bar chart of the water budget of one output (the rows of the budget file with the same step and
    time; `output` indexes them in file order, -1 the last): inflow and outflow of every component,
    with the closure error in the title. Returns the two bar containers and the rows drawn."""
    groups = list(budget.groupby(["step", "time"], sort=False))
    if not groups:
        raise TableError("the budget file holds no rows")
    (step, time), rows = groups[output]
    closure = rows.set_index("component")["in"]
    rows = rows[~rows["component"].isin(CLOSURE_ROWS)]
    x = np.arange(len(rows))
    width = 0.4
    bars_in = ax.bar(x - width / 2, rows["in"].to_numpy(), width, label="in", color="tab:blue")
    bars_out = ax.bar(x + width / 2, rows["out"].to_numpy(), width, label="out", color="tab:orange")
    ax.set_xticks(x, rows["component"].tolist(), rotation=30, ha="right", fontsize=8)
    ax.set_ylabel("volume rate")
    title = "water budget at time %.6g (step %d)" % (time, step)
    if "IN-OUT" in closure.index:
        title += "\nin - out = %.3g" % closure["IN-OUT"]
        if "PERCENT_DISCREPANCY" in closure.index:
            title += " (%.3g %% of the inflow)" % closure["PERCENT_DISCREPANCY"]
    ax.set_title(title, fontsize=9)
    ax.axhline(0, color="black", linewidth=0.5)
    ax.legend(fontsize=8)
    return {"in": bars_in, "out": bars_out, "rows": rows}


# ---- command line ----

class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _Usage(message)


def _output_index(text):
    if text == "last":
        return -1
    try:
        k = int(text)
    except ValueError:
        k = 0
    if k < 1:
        raise argparse.ArgumentTypeError('"%s" is not an output number (1, 2, ... or last)' % text)
    return k - 1


def _node_list(text):
    nodes = []
    for item in text.split(","):
        a, _, b = item.partition("-")
        try:
            lo, hi = int(a), int(b) if b else int(a)
        except ValueError:
            lo = hi = 0
        if lo < 1 or hi < lo:
            raise argparse.ArgumentTypeError('"%s" is not a list of node numbers (e.g. 12,40 or 1-5,9)' % text)
        nodes.extend(range(lo, hi + 1))
    return nodes


def _parser():
    p = _Parser(prog="keldron-plot", description="Maps and plots of the results of a keldron run (PNG, SVG or "
                "PDF, chosen by the extension of -o).",
                epilog="Exit status: 0 when the picture is written; 1 for a wrong command line; 2 when a file "
                       "cannot be read or the picture cannot be written.")
    p.add_argument("--version", action="version", version="keldron-plot " + __version__)
    sub = p.add_subparsers(dest="command", metavar="COMMAND")

    def common(q, default):
        q.add_argument("-o", "--out", metavar="FILE", help="picture to write (.png, .svg or .pdf; default %s)"
                       % default)
        q.add_argument("--dpi", type=int, default=120, help="resolution of a PNG (default 120)")
        q.add_argument("--units", default="m", help='unit of length shown on the axes of heads (default "m")')

    q = sub.add_parser("map", help="head map of an output")
    q.add_argument("result", metavar="RESULT")
    q.add_argument("--output", type=_output_index, default=-1, metavar="K",
                   help='output to draw (1 = first in the file, default "last")')
    q.add_argument("--levels", type=int, default=12, help="about how many contour levels (default 12)")
    q.add_argument("--mesh", action="store_true", help="draw the element edges")
    q.add_argument("--arrows", action="store_true", help="draw the flow vectors of the elements")
    common(q, "NAME_map_K.png")

    q = sub.add_parser("drawdown", help="drawdown map between two outputs")
    q.add_argument("result", metavar="RESULT")
    q.add_argument("--from", dest="first", type=_output_index, default=0, metavar="K",
                   help="the earlier output (default 1)")
    q.add_argument("--to", dest="second", type=_output_index, default=-1, metavar="K",
                   help='the later output (default "last")')
    q.add_argument("--levels", type=int, default=12, help="about how many contour levels (default 12)")
    q.add_argument("--mesh", action="store_true", help="draw the element edges")
    common(q, "NAME_drawdown.png")

    q = sub.add_parser("hydrograph", help="heads of chosen nodes over time")
    q.add_argument("result", metavar="RESULT")
    q.add_argument("--nodes", type=_node_list, metavar="LIST",
                   help="node numbers and ranges, e.g. 12,40 or 1-5,9 (default: the wells of the last output "
                        "and the node whose head changes most)")
    common(q, "NAME_hydrograph.png")

    q = sub.add_parser("budget", help="bar chart of the water budget of an output")
    q.add_argument("budget", metavar="BUDGET_CSV")
    q.add_argument("--output", type=_output_index, default=-1, metavar="K",
                   help='output of the budget file to draw (1 = first, default "last")')
    common(q, "NAME_budget.png")
    return p


def _default_name(source, what):
    stem = os.path.splitext(os.path.basename(source))[0] or "result"
    return "%s_%s.png" % (stem, what)


def _draw(a):
    import matplotlib

    if not os.environ.get("MPLBACKEND"):
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out = a.out
    if a.command == "budget":
        budget = read_budget(a.budget)
        outputs = len(budget.groupby(["step", "time"], sort=False))
        if a.output >= outputs:
            raise _Usage("output %d asked for, but the budget file holds %d output%s"
                         % (a.output + 1, outputs, "" if outputs == 1 else "s"))
        fig, ax = plt.subplots(figsize=(7, 4.5))
        budget_chart(ax, budget, a.output)
        out = out or _default_name(a.budget, "budget")
    else:
        results = read_results(a.result)
        if len(results) == 0:
            raise ResultFileError(results.path + ": the file holds no output to draw")
        if a.command in ("map", "drawdown"):
            for k in ((a.output,) if a.command == "map" else (a.first, a.second)):
                if k >= len(results):
                    raise _Usage("output %d asked for, but the file holds %d output%s"
                                 % (k + 1, len(results), "" if len(results) == 1 else "s"))
        fig, ax = plt.subplots(figsize=(7, 6) if a.command != "hydrograph" else (7, 4.5))
        if a.command == "map":
            head_map(ax, results, a.output, a.levels, a.mesh, a.arrows, a.units)
            k = a.output if a.output >= 0 else len(results) + a.output
            out = out or _default_name(a.result, "map_%04d" % (k + 1))
        elif a.command == "drawdown":
            drawdown_map(ax, results, a.first, a.second, a.levels, a.mesh, a.units)
            out = out or _default_name(a.result, "drawdown")
        else:
            if a.nodes is None:
                a.nodes = default_nodes(results)
            bad = [n for n in a.nodes if n > results.numnp]
            if bad:
                raise _Usage("node %d is not in the mesh (nodes 1 to %d)" % (bad[0], results.numnp))
            hydrograph(ax, results, a.nodes, a.units)
            out = out or _default_name(a.result, "hydrograph")
    fig.tight_layout()
    fig.savefig(out, dpi=a.dpi, metadata={"Software": None} if out.lower().endswith(".png") else None)
    plt.close(fig)
    return out


def main(argv=None):
    try:
        a = _parser().parse_args(argv)
        if a.command is None:
            raise _Usage("give a command: map, drawdown, hydrograph or budget")
        if a.out is not None and os.path.splitext(a.out)[1].lower() not in FORMATS:
            raise _Usage("-o %s: the picture is written as PNG, SVG or PDF (.png, .svg, .pdf)" % a.out)
        out = _draw(a)
    except _Usage as e:
        print("keldron-plot: %s\nTry 'keldron-plot --help' for more information." % e, file=sys.stderr)
        return 1
    except (ResultFileError, TableError) as e:
        print("keldron-plot: %s" % e, file=sys.stderr)
        return 2
    except OSError as e:
        print("keldron-plot: %s: %s" % (e.filename or "", e.strerror or e), file=sys.stderr)
        return 2
    print("wrote %s" % out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""keldron-plot: figures of the results of a run, as PNG, SVG or PDF (keldron.plot draws them).

    keldron-plot map RESULT|RUN_DIR [-o FILE] [--output K] [--mesh] [--arrows]
    keldron-plot drawdown RESULT|RUN_DIR [--from K] [--to K] [-o FILE]
    keldron-plot hydrograph RESULT|RUN_DIR [--nodes LIST] [--log-time] [-o FILE]
    keldron-plot budget BUDGET.CSV|RUN_DIR [--output K | --over-time] [-o FILE]

Outputs are numbered 1, 2, ... in file order as keldron-post numbers them; "last" is the last one.
"""

import argparse
import os
import sys

from .. import __version__
from .. import plot
from ..results import ResultFileError, read_results
from ..run_folder import RunFolder, parse_units, result_file_of
from ..tables import TableError, read_budget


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
    """Node numbers, ranges and names: 12,40 or 1-5,9 or P1,OB3."""
    items = []
    for item in text.split(","):
        item = item.strip()
        a, dash, b = item.partition("-")
        if a.isdigit() and (not dash or b.isdigit()):
            lo, hi = int(a), int(b) if dash else int(a)
            if lo < 1 or hi < lo:
                raise argparse.ArgumentTypeError('"%s" is not a list of nodes (e.g. 12,40 or 1-5,9 or P1)' % text)
            items.extend(range(lo, hi + 1))
        elif item and not item[0].isdigit():
            items.append(item)
        else:
            raise argparse.ArgumentTypeError('"%s" is not a list of nodes (e.g. 12,40 or 1-5,9 or P1)' % text)
    return items


def _parser():
    p = _Parser(prog="keldron-plot", description="Figures of the results of a keldron run (PNG, SVG or PDF, "
                "chosen by the extension of -o). RESULT may be a run folder: its result file, project.toml "
                "(units, title), groups.csv and OBS.CSV are then used.",
                epilog="Exit status: 0 when the picture is written; 1 for a wrong command line or a figure the "
                       "run cannot give (a drawdown without a reference state); 2 when a file cannot be read "
                       "or the picture cannot be written.")
    p.add_argument("--version", action="version", version="keldron-plot " + __version__)
    sub = p.add_subparsers(dest="command", metavar="COMMAND")

    def common(q, default):
        q.add_argument("-o", "--out", metavar="FILE", help="picture to write (.png, .svg or .pdf; default %s)"
                       % default)
        q.add_argument("--dpi", type=int, default=120, help="resolution of a PNG (default 120)")
        q.add_argument("--units", metavar="UNITS", help="units of the labels, length=m,time=d (default: the "
                       "project's units, else metres and days); a bare word is the length")

    q = sub.add_parser("map", help="head map of an output")
    q.add_argument("result", metavar="RESULT")
    q.add_argument("--output", type=_output_index, default=-1, metavar="K",
                   help='output to draw (1 = first in the file, default "last")')
    q.add_argument("--levels", type=int, default=12, help="about how many contour levels (default 12)")
    q.add_argument("--mesh", action="store_true", help="draw the element edges")
    q.add_argument("--arrows", action="store_true", help="draw the flow vectors of the elements, each within "
                   "its element, with a key of a stated magnitude")
    common(q, "NAME_map_K.png")

    q = sub.add_parser("drawdown", help="drawdown map between two outputs")
    q.add_argument("result", metavar="RESULT")
    q.add_argument("--from", dest="first", type=_output_index, default=0, metavar="K",
                   help="the reference output (default 1)")
    q.add_argument("--to", dest="second", type=_output_index, default=-1, metavar="K",
                   help='the later output (default "last")')
    q.add_argument("--levels", type=int, default=12, help="about how many contour levels (default 12)")
    q.add_argument("--mesh", action="store_true", help="draw the element edges")
    common(q, "NAME_drawdown.png")

    q = sub.add_parser("hydrograph", help="heads of chosen nodes, wells or observation points over time")
    q.add_argument("result", metavar="RESULT")
    q.add_argument("--nodes", type=_node_list, metavar="LIST",
                   help="node numbers, ranges and names of wells and observation points, e.g. 12,40 or 1-5,9 "
                        "or P1,OB3 (default: the observation points, else the wells of the last output and the "
                        "node whose head changes most)")
    q.add_argument("--log-time", action="store_true", help="logarithmic time axis (outputs at time 0 left out)")
    common(q, "NAME_hydrograph.png")

    q = sub.add_parser("budget", help="the water budget of an output, or over time")
    q.add_argument("budget", metavar="BUDGET_CSV")
    q.add_argument("--output", type=_output_index, default=-1, metavar="K",
                   help='output of the budget file to draw (1 = first, default "last")')
    q.add_argument("--over-time", action="store_true", help="every output against time: in and out stacked "
                   "per component, the closure error on a second axis")
    common(q, "NAME_budget.png")
    return p


def _default_name(source, what):
    stem = os.path.splitext(os.path.basename(source.rstrip("/")))[0] or "result"
    return "%s_%s.png" % (stem, what)


def save(fig, out, dpi=120):
    """Writes a figure: a PNG without the date and software stamps (the same run gives the same bytes),
    an SVG with its text as text (searchable, editable), a PDF."""
    import matplotlib

    kind = os.path.splitext(out)[1].lower()[1:]
    # Written beside and renamed, so that an interrupted tool leaves no half picture under the name.
    part = os.path.join(os.path.dirname(out), ".%s.%d.part" % (os.path.basename(out), os.getpid()))
    try:
        with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": "keldron"}):
            fig.savefig(part, format=kind, dpi=dpi, bbox_inches="tight",
                        metadata={"png": {"Software": None}, "svg": {"Date": None}}.get(kind))
        os.replace(part, out)
    except BaseException as e:
        if os.path.exists(part):
            os.unlink(part)
        if isinstance(e, OSError):
            raise OSError(e.errno, e.strerror, out) from e
        raise


def _draw(a):
    import matplotlib

    if not os.environ.get("MPLBACKEND"):
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    source = a.budget if a.command == "budget" else a.result
    folder = RunFolder(source)
    units = folder.units
    if a.units is not None:
        try:
            units = parse_units(a.units, units)
        except ValueError as e:
            raise _Usage("--units %s" % e)
    out = a.out
    if a.command == "budget":
        path = os.path.join(source, "BUDGET.CSV") if os.path.isdir(source) else source
        budget = read_budget(path)
        if a.over_time:
            fig, ax = plt.subplots(figsize=(8, 4.5))
            plot.budget_over_time(ax, budget, units)
            out = out or _default_name(source, "budget_over_time")
        else:
            outputs = len(budget.groupby(["step", "time"], sort=False))
            if a.output >= outputs:
                raise _Usage("output %d asked for, but the budget file holds %d output%s"
                             % (a.output + 1, outputs, "" if outputs == 1 else "s"))
            fig, ax = plt.subplots(figsize=(7, 4.5))
            plot.budget_chart(ax, budget, a.output, units)
            out = out or _default_name(source, "budget")
    else:
        results = read_results(result_file_of(a.result))
        if len(results) == 0:
            raise ResultFileError(results.path + ": the file holds no output to draw")
        if a.command in ("map", "drawdown"):
            for k in ((a.output,) if a.command == "map" else (a.first, a.second)):
                if k >= len(results):
                    raise _Usage("output %d asked for, but the file holds %d output%s"
                                 % (k + 1, len(results), "" if len(results) == 1 else "s"))
        fig, ax = plt.subplots(figsize=(7, 6) if a.command != "hydrograph" else (8, 4.5))
        if a.command == "map":
            plot.head_map(ax, results, a.output, a.levels, a.mesh, a.arrows, units, folder)
            k = a.output if a.output >= 0 else len(results) + a.output
            out = out or _default_name(a.result, "map_%04d" % (k + 1))
        elif a.command == "drawdown":
            plot.drawdown_map(ax, results, a.first, a.second, a.levels, a.mesh, units, folder)
            out = out or _default_name(a.result, "drawdown")
        else:
            nodes = a.nodes
            if nodes is None:
                obs = folder.observations
                nodes = list(dict.fromkeys(obs["name"])) if obs is not None else plot.default_nodes(results)
            plot.hydrograph(ax, results, nodes, units, a.log_time, folder)
            out = out or _default_name(a.result, "hydrograph")
    save(fig, out, a.dpi)
    plt.close(fig)
    return out


def main(argv=None):
    try:
        a = _parser().parse_args(argv)
        if a.command is None:
            raise _Usage("give a command: map, drawdown, hydrograph or budget")
        if a.out is not None and os.path.splitext(a.out)[1].lower() not in plot.FORMATS:
            raise _Usage("-o %s: the picture is written as PNG, SVG or PDF (.png, .svg, .pdf)" % a.out)
        out = _draw(a)
    except _Usage as e:
        print("keldron-plot: %s\nTry 'keldron-plot --help' for more information." % e, file=sys.stderr)
        return 1
    except plot.PlotError as e:
        print("keldron-plot: %s" % e, file=sys.stderr)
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

"""The model report of a run folder: one self-contained HTML file that opens in any browser without
network access (every figure embedded as a PNG, the one script inline, no font or style fetched).

    write_report("runs/base", "report.html")

It holds the run summary (title, problem type, mesh size, solver, iterations, timings, exit status and
the run's `keldron:` warnings when its standard error is given), the materials and boundary tables, the
water budget as a table and a chart, a head map of every output behind a time slider, the hydrographs
of the wells and observation points with the residual statistics, and, in a calibration's folder, its
parameter table. Maps are sampled on a grid of screen pixels rather than drawn node by node, so that a
model of 10^5 nodes with 20 outputs opens in well under two seconds.
"""

import base64
import datetime
import html
import io
import os
import re

import numpy as np

from . import __version__
from . import plot
from .observations import residual_statistics
from .results import read_results
from .run_folder import RunFolder, result_file_of
from .tables import TableError, read_budget, read_postout

__all__ = ["build_report", "write_report", "PixelGrid", "ReportError"]


class ReportError(ValueError):
    """A run folder that holds no run to report on: the message names what is missing."""


class PixelGrid:
    """The mesh sampled at the centres of a grid of pixels: for each pixel on an active element, its
    triangle's three nodes and linear weights (a quadrilateral split along its 1-3 diagonal, as the
    program splits it), so that the map of any output is a weighted sum of three nodal values per pixel
    whatever the size of the mesh. `extent` is (x0, x1, y0, y1), row 0 at the top."""

    def __init__(self, results, width=460, height=None, extent=None):
        tri = results.triangles()
        if len(tri) == 0:
            raise ReportError(results.path + ": no active element to draw a map on")
        x, y = np.asarray(results.x), np.asarray(results.y)
        used = np.unique(tri)
        if extent is None:
            extent = (x[used].min(), x[used].max(), y[used].min(), y[used].max())
        x0, x1, y0, y1 = extent
        span = max(x1 - x0, y1 - y0) or 1.0
        self.width = width
        self.height = height or max(2, int(round(width * (y1 - y0) / (x1 - x0 or span))))
        self.extent = extent
        dx, dy = (x1 - x0) / self.width or 1.0, (y1 - y0) / self.height or 1.0
        # Column and row of every corner, in pixel units from the grid's top left corner.
        cx, cy = (x[tri] - x0) / dx - 0.5, (y1 - y[tri]) / dy - 0.5
        c0 = np.clip(np.ceil(cx.min(axis=1)), 0, self.width).astype(np.int64)
        c1 = np.clip(np.floor(cx.max(axis=1)), -1, self.width - 1).astype(np.int64)
        r0 = np.clip(np.ceil(cy.min(axis=1)), 0, self.height).astype(np.int64)
        r1 = np.clip(np.floor(cy.max(axis=1)), -1, self.height - 1).astype(np.int64)
        nc, nr = np.maximum(c1 - c0 + 1, 0), np.maximum(r1 - r0 + 1, 0)
        count = nc * nr
        # Every pixel centre in every triangle's bounding box, tested against the triangle: the boxes
        # of a mesh tile the domain about twice over, so this is linear in pixels plus triangles.
        t = np.repeat(np.arange(len(tri)), count)
        k = np.arange(count.sum()) - np.repeat(np.cumsum(count) - count, count)
        col = c0[t] + k % nc[t]
        row = r0[t] + k // nc[t]
        ax, ay = cx[t, 0], cy[t, 0]
        bx, by = cx[t, 1] - ax, cy[t, 1] - ay
        ex, ey = cx[t, 2] - ax, cy[t, 2] - ay
        qx, qy = col - ax, row - ay
        det = bx * ey - by * ex
        with np.errstate(divide="ignore", invalid="ignore"):
            w1 = (qx * ey - qy * ex) / det
            w2 = (bx * qy - by * qx) / det
        w0 = 1 - w1 - w2
        eps = -1e-12
        hit = (det != 0) & (w0 >= eps) & (w1 >= eps) & (w2 >= eps)
        pixel = (row * self.width + col)[hit]
        # A pixel on a shared edge is taken by the first triangle that has it.
        pixel, first = np.unique(pixel, return_index=True)
        self.pixels = pixel
        self.nodes = tri[t[hit][first]]
        self.weights = np.column_stack([w0[hit][first], w1[hit][first], w2[hit][first]])

    def sample(self, values):
        """The nodal `values` on the grid: height x width, NaN off the mesh."""
        out = np.full(self.width * self.height, np.nan)
        out[self.pixels] = (np.asarray(values)[self.nodes] * self.weights).sum(axis=1)
        return out.reshape(self.height, self.width)


def _png(fig, dpi=96):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=dpi, bbox_inches="tight", metadata={"Software": None})
    import matplotlib.pyplot as plt

    plt.close(fig)
    return buf.getvalue()


def _img(data, alt, **attrs):
    extra = "".join(' %s="%s"' % (k.replace("_", "-"), html.escape(str(v))) for k, v in attrs.items())
    return '<img src="data:image/png;base64,%s" alt="%s"%s>' % (base64.b64encode(data).decode("ascii"),
                                                                html.escape(alt), extra)


def _table(header, rows, numeric=None):
    numeric = set(range(1, len(header))) if numeric is None else set(numeric)
    out = ["<table>"]
    if any(header):
        out.append("<thead><tr>" + "".join("<th>%s</th>" % html.escape(h) for h in header) + "</tr></thead>")
    out.append("<tbody>")
    for row in rows:
        out.append("<tr>" + "".join('<td%s>%s</td>' % (' class="n"' if k in numeric else "", html.escape(_text(v)))
                                    for k, v in enumerate(row)) + "</tr>")
    out.append("</tbody></table>")
    return "\n".join(out)


def _text(v):
    if isinstance(v, (float, np.floating)):
        return "" if np.isnan(v) else "%.6g" % v
    return str(v)


# ---- what the print file tells ----

_PROBLEM = re.compile(r"^ \*\*\* (.*PROBLEM) \*\*\*\s*$")
_AQUIFER = re.compile(r"^ [=*]{6}\s+(.*AQUIFER PROBLEM)\s+[=*]{5,6}\s*$")
_TOLERANCE = re.compile(r"^ SOLV TOLERANCE-*\s*(\S+)")
_SOLVER_IT = re.compile(r"CONVERGENCE IN SOLVER -- IT =\s*(\d+)")
_ENDINGS = [("NORMAL TERMINATION", 0, "analysis complete"),
            ("ERR IN STEADY STATE", 4, "a steady state did not converge"),
            ("MEMORY OVER", 6, "the work arrays are too small: no analysis"),
            ("RUN INTERRUPTED", None, "interrupted; the outputs written agree")]


def print_file_summary(path):
    """Problem type, aquifer, solver tolerance, passes and solver iterations, and how the run ended,
    as the print file says them; {} when there is no print file."""
    if not path or not os.path.isfile(path):
        return {}
    out = {"passes": 0, "iterations": 0}
    last = ""
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = _PROBLEM.match(line)
            if m and "problem" not in out:
                out["problem"] = m.group(1).strip()
            m = _AQUIFER.match(line)
            if m and "aquifer" not in out:
                out["aquifer"] = m.group(1).strip()
            m = _TOLERANCE.match(line)
            if m:
                out["tolerance"] = m.group(1)
            m = _SOLVER_IT.search(line)
            if m:
                out["passes"] += 1
                out["iterations"] += int(m.group(1))
            if line.strip():
                last = line.strip()
            for text, status, meaning in _ENDINGS:
                if text in line:
                    out["ending"] = (status, meaning, line.strip())
    if "ending" not in out:
        out["ending"] = (None, "the print file ends without a termination record: the run stopped early", last)
    return out


def _print_file(folder):
    for name in ("case.prn",) + tuple(sorted(n for n in os.listdir(folder.path) if n.lower().endswith(".prn"))):
        if os.path.isfile(folder.file(name)):
            return folder.file(name)
    return None


def _warnings(log):
    if not log:
        return []
    with open(log, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f if line.startswith("keldron:")]


# ---- the sections ----

def _summary(folder, results, log):
    prn = print_file_summary(_print_file(folder))
    rows = [("title", (folder.title or results.title).strip()),
            ("run folder", os.path.abspath(folder.path)),
            ("problem type", prn.get("problem", "")),
            ("aquifer", prn.get("aquifer", "")),
            ("mesh", "%d nodes, %d elements (%d active)" % (results.numnp, results.numel, int((results.mat > 0).sum()))),
            ("outputs", "%d, time %.6g to %.6g %s" % (len(results), results.times[0], results.times[-1],
                                                      folder.units.time) if len(results) else "none")]
    run = folder.project.get("run") if isinstance(folder.project.get("run"), dict) else {}
    solver = run.get("solver")
    rows.append(("solver", "%s%s" % (solver or "as the data file sets it",
                                     ", tolerance %s" % prn["tolerance"] if prn.get("tolerance") else "")))
    if prn:
        rows.append(("iterations", "%d solver passes, %d conjugate-gradient iterations" % (prn["passes"],
                                                                                        prn["iterations"])))
    try:
        post = read_postout(folder.file("POSTOUT.TXT")) if os.path.isfile(folder.file("POSTOUT.TXT")) else None
    except TableError:
        post = None
    if post is not None and len(post):
        rows.append(("processor time", "%.3g s in all, %.3g s to the first output" % (post["cpu"].iloc[-1],
                                                                                    post["cpu"].iloc[0])))
    status = prn.get("ending")
    if status:
        code, meaning, line = status
        rows.append(("exit status", ("%d: %s" % (code, meaning) if code is not None else meaning)
                     + (" (%s)" % line if line else "")))
    warnings = _warnings(log)
    body = _table(["", ""], rows, numeric=())
    if warnings:
        body += "\n<h3>Warnings of the run</h3>\n<ul class=\"warnings\">%s</ul>" % "".join(
            "<li>%s</li>" % html.escape(w) for w in warnings)
    elif log:
        body += "\n<p>The run gave no warning.</p>"
    return body, status


def _materials(folder, results):
    names = plot.material_names(results, folder)
    table = folder.project.get("materials") if isinstance(folder.project.get("materials"), dict) else {}
    ix = np.asarray(results.elements, dtype=np.int64) - 1
    x, y = np.asarray(results.x), np.asarray(results.y)
    area = np.zeros(results.numel)
    for k in range(4):
        a, b = ix[:, k], ix[:, (k + 1) % 4]
        area += x[a] * y[b] - x[b] * y[a]
    area = 0.5 * np.abs(area)
    rows = []
    for m in np.unique(results.mat[results.mat > 0]):
        name = names.get(int(m), "")
        layers = (table.get(name) or {}).get("layers", []) if name else []
        props = "; ".join(", ".join("%s %s" % (k, v) for k, v in layer.items()) for layer in layers
                          if isinstance(layer, dict))
        rows.append((int(m), name, int((results.mat == m).sum()), float(area[results.mat == m].sum()), props))
    u = folder.units
    return _table(["material", "name", "elements", "area (%s²)" % u.length, "layers (from the aquifer base up)"],
                  rows, numeric=(0, 2, 3))


def _boundaries(folder, results):
    o = results[-1]
    q = np.asarray(o.qcal)
    rows = []
    u = folder.units
    groups = folder.group_nodes(["boundary", "well", "point"])
    kinds = folder.group_kinds()
    if groups:
        for name, nodes in groups.items():
            nodes = nodes[(nodes >= 1) & (nodes <= results.numnp)]
            codes = ", ".join(str(c) for c in np.unique(np.asarray(o.kode)[nodes - 1]))
            rows.append((name, kinds[name], len(nodes), codes, float(q[nodes - 1].sum())))
    else:
        for kind, nodes in plot.node_kinds(o).items():
            if len(nodes):
                codes = ", ".join(str(c) for c in np.unique(np.asarray(o.kode)[nodes]))
                rows.append((kind, "by code", len(nodes), codes, float(q[nodes].sum())))
    return _table(["boundary", "kind", "nodes", "codes at the last output",
                   "discharge at the last output (%s)" % u.rate], rows,
                  numeric=(2, 4))


def _budget(folder, units):
    import matplotlib.pyplot as plt

    path = folder.file("BUDGET.CSV")
    if not os.path.isfile(path):
        return "<p>No water budget: the run was made without <code>--budget</code>.</p>"
    budget = read_budget(path)
    (step, time), last = list(budget.groupby(["step", "time"], sort=False))[-1]
    rate = units.rate
    rows = [(c, i, "" if c in ("IN-OUT", "PERCENT_DISCREPANCY") else o)
            for c, i, o in zip(last["component"], last["in"], last["out"])]
    body = "<p>At the last output (step %d, time %.6g %s), in %s:</p>\n" % (step, time, units.time, rate)
    body += _table(["component", "in", "out"], rows)
    outputs = len(budget.groupby(["step", "time"], sort=False))
    fig, ax = plt.subplots(figsize=(8, 4))
    if outputs > 1:
        plot.budget_over_time(ax, budget, units)
    else:
        plot.budget_chart(ax, budget, -1, units)
    body += "\n" + _img(_png(fig), "water budget chart", **{"class": "figure"})
    return body


def _raster_png(rgba):
    import matplotlib.image as mpimg

    buf = io.BytesIO()
    mpimg.imsave(buf, rgba, format="png", metadata={"Software": None})
    return buf.getvalue()


def _maps(folder, results, units, width=460):
    """A head map per output behind a slider. The axes, colour bar and marked nodes are drawn once, on a
    transparent frame; each output is only its heads sampled on the pixels of the screen under it, in
    one colour scale for all, so that maps compare and a large model stays small and quick."""
    import matplotlib.pyplot as plt
    from matplotlib.colors import Normalize

    tri = results.triangles()
    used = np.unique(tri)
    x, y = np.asarray(results.x), np.asarray(results.y)
    extent = (x[used].min(), x[used].max(), y[used].min(), y[used].max())
    aspect = (extent[3] - extent[2]) / ((extent[1] - extent[0]) or 1.0)
    dpi = 100
    # The map's axes in inches: `width` pixels across, at most 1.3 times as tall, in a frame with room
    # for the labels and the colour bar.
    aw = width / dpi
    ah = min(aw * aspect, 1.3 * aw) if aspect > 0 else aw
    aw = ah / aspect if aspect > 0 and aw * aspect > 1.3 * aw else aw
    left, bottom, right, top = 0.85, 0.6, 1.25, 0.15
    fw, fh = left + aw + right, bottom + ah + top
    grid = PixelGrid(results, max(2, int(round(aw * dpi))), max(2, int(round(ah * dpi))), extent)
    heads = [np.asarray(o.head) for o in results]
    lo = min(float(h[used].min()) for h in heads)
    hi = max(float(h[used].max()) for h in heads)
    if hi <= lo:
        lo, hi = lo - 0.5, hi + 0.5
    norm = Normalize(lo, hi)
    cmap = plt.get_cmap("viridis")

    fig = plt.figure(figsize=(fw, fh), dpi=dpi)
    box = [left / fw, bottom / fh, aw / fw, ah / fh]
    ax = fig.add_axes(box)
    ax.set_facecolor("none")
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    plot._zone_outlines(ax, results, folder)
    kinds = plot.node_kinds(results[-1])
    for name, _, style in plot._KINDS:
        nodes = kinds[name]
        if len(nodes):
            ax.scatter(x[nodes], y[nodes], label=name, **dict(style, s=10))
    ax.set_xlabel(units.of("x"))
    ax.set_ylabel(units.of("y"))
    cax = fig.add_axes([(left + aw + 0.15) / fw, bottom / fh, 0.15 / fw, ah / fh])
    from matplotlib.cm import ScalarMappable

    fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), cax=cax).set_label(units.of("head"))
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=dpi, transparent=True, metadata={"Software": None})
    plt.close(fig)
    frame = _img(buf.getvalue(), "axes and colour bar of the head maps", **{"class": "frame"})

    images, labels = [], []
    position = "left:%.4f%%;top:%.4f%%;width:%.4f%%;height:%.4f%%" % (
        100 * left / fw, 100 * top / fh, 100 * aw / fw, 100 * ah / fh)
    for k, o in enumerate(results):
        heads = grid.sample(o.head)
        rgba = cmap(norm(heads))
        rgba[np.isnan(heads)] = 0.0  # off the mesh: transparent
        label = "output %d: %s" % (o.number, plot._when(o, units, results))
        attrs = {"class": "map", "data-label": label, "style": position}
        if k:
            attrs["hidden"] = "hidden"
        images.append(_img(_raster_png((rgba * 255).round().astype(np.uint8)), "head map, " + label, **attrs))
        labels.append(label)
    slider = ('<div class="slider"><label for="output">output</label> <input type="range" id="output" min="1" '
              'max="%d" value="1" step="1"> <span id="when">%s</span></div>' % (len(images), html.escape(labels[0])))
    return ('<div id="maps">\n%s\n<div class="stack" style="width:%dpx">\n%s\n%s\n</div>\n</div>'
            % (slider, int(round(fw * dpi)), "\n".join(images), frame))


def _hydrographs(folder, results, units):
    import matplotlib.pyplot as plt

    obs = folder.observations
    items = [name for name, nodes in folder.group_nodes(["well", "point"]).items() if len(nodes) == 1]
    names = list(dict.fromkeys(obs["name"])) if obs is not None else []
    body = []
    if not items and not names:
        items = plot.default_nodes(results)
        body.append("<p>The run folder names no well or observation point: these are the wells of the last "
                    "output and the node whose head changes most.</p>")
    if len(results) > 1 or names:
        for group, title in ((items, "wells"), (names, "observation points")):
            if not group:
                continue
            fig, ax = plt.subplots(figsize=(8, 3.8))
            positive = len(results) and results.times[0] > 0
            plot.hydrograph(ax, results, group, units, log_time=bool(positive and len(results) > 2), folder=folder)
            body.append(_img(_png(fig), "hydrographs of the " + title, **{"class": "figure"}))
    else:
        body.append("<p>One output: the heads of the wells are in the map and the boundary table.</p>")
    if obs is not None and obs["residual"].notna().any():
        per_point = residual_statistics(obs, by="name")
        per_point = per_point[per_point["count"] > 0]
        rows = [(name, int(s["count"]), s["me"], s["mae"], s["rmse"], s["scaled_rmse"]) for name, s in per_point.iterrows()]
        s = residual_statistics(obs)
        rows.append(("all points", int(s["count"]), s["me"], s["mae"], s["rmse"], s["scaled_rmse"]))
        u = units.length
        body.append("<h3>Observed against simulated</h3>\n<p>Residual = observed - simulated; the scaled RMSE "
                    "is the RMSE over the range of the observed heads.</p>\n" + _table(
                        ["point", "measurements", "mean error (%s)" % u, "mean absolute error (%s)" % u,
                         "RMSE (%s)" % u, "scaled RMSE"], rows))
    return "\n".join(body)


def _parameters(folder):
    p = folder.parameters
    if p is None:
        return None
    rows = [tuple(r) for r in p[["parameter", "estimate", "std_error", "lower_95", "upper_95",
                                 "sensitivity"]].itertuples(index=False)]
    return _table(["parameter", "estimate", "standard error", "lower 95 %", "upper 95 %", "sensitivity"], rows)


_STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 62em; color: #222; line-height: 1.4; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; border-bottom: 1px solid #ccc; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.6em 0; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; vertical-align: top; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
img.figure { max-width: 100%; height: auto; display: block; margin: 0.5em 0; }
.stack { position: relative; max-width: 100%; } .stack img.frame { position: relative; z-index: 1; width: 100%;
  display: block; } .stack img.map { position: absolute; z-index: 0; image-rendering: pixelated; }
img[hidden] { display: none; }
.slider { margin: 0.5em 0; } .slider input { width: 24em; vertical-align: middle; }
.status-bad { color: #a00; font-weight: bold; } ul.warnings li { color: #850; }
footer { margin-top: 2em; font-size: 0.8em; color: #666; }
"""

# The slider shows one map at a time: all are in the page already, so moving it fetches nothing.
_SCRIPT = """
(function () {
  var slider = document.getElementById("output");
  if (!slider) return;
  var maps = document.querySelectorAll("#maps img.map");
  var when = document.getElementById("when");
  function show() {
    var k = parseInt(slider.value, 10) - 1;
    for (var i = 0; i < maps.length; i++) maps[i].hidden = (i !== k);
    when.textContent = maps[k].getAttribute("data-label");
  }
  slider.addEventListener("input", show);
  slider.addEventListener("change", show);
})();
"""


def build_report(run_dir, log=None, width=460):
    """The report of the run in `run_dir` as one HTML document (a str). `log` is the run's standard
    error, for its warnings; `width` the pixels across of a head map."""
    import matplotlib

    if not os.environ.get("MPLBACKEND"):
        matplotlib.use("Agg")
    if not os.path.isdir(run_dir):
        raise ReportError("%s: not a run folder (a directory holding the files of a run)" % run_dir)
    folder = RunFolder(run_dir)
    result = result_file_of(run_dir)
    if not os.path.isfile(result):
        raise ReportError("%s: no result file %s: run keldron in the folder first" % (run_dir, os.path.basename(result)))
    results = read_results(result)
    if len(results) == 0:
        raise ReportError("%s: the result file holds no output" % result)
    units = folder.units
    title = (folder.title or results.title).strip() or "keldron run"
    summary, status = _summary(folder, results, log)
    sections = [("summary", "Run summary", summary),
                ("materials", "Materials", _materials(folder, results)),
                ("boundaries", "Boundaries and wells", _boundaries(folder, results)),
                ("budget", "Water budget", _budget(folder, units)),
                ("heads", "Heads", _maps(folder, results, units, width)),
                ("hydrographs", "Hydrographs", _hydrographs(folder, results, units))]
    parameters = _parameters(folder)
    if parameters is not None:
        sections.append(("calibration", "Calibrated parameters", parameters))
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    parts = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
             '<meta name="viewport" content="width=device-width, initial-scale=1">',
             # Nothing from elsewhere, ever: the page must open the same on a machine without network.
             '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src data:; '
             'style-src \'unsafe-inline\'; script-src \'unsafe-inline\'">',
             "<title>%s</title>" % html.escape(title), "<style>%s</style>" % _STYLE, "</head>", "<body>",
             "<h1>%s</h1>" % html.escape(title)]
    if status and status[0] != 0:
        parts.append('<p class="status-bad">The run did not end normally: %s.</p>' % html.escape(status[1]))
    parts.append("<nav>%s</nav>" % " · ".join('<a href="#%s">%s</a>' % (k, html.escape(h)) for k, h, _ in sections))
    for key, heading, body in sections:
        parts.append('<section id="%s">\n<h2>%s</h2>\n%s\n</section>' % (key, html.escape(heading), body))
    parts += ["<footer>keldron-report %s, %s</footer>" % (__version__, stamp), "<script>%s</script>" % _SCRIPT,
              "</body>", "</html>"]
    results.close()
    return "\n".join(parts) + "\n"


def write_report(run_dir, out, log=None, width=460):
    """Writes the report of `run_dir` to `out` (through a temporary name, renamed when complete, so
    that an interrupted report leaves no half file) and returns `out`."""
    text = build_report(run_dir, log, width)
    part = os.path.join(os.path.dirname(os.path.abspath(out)), ".%s.%d.part" % (os.path.basename(out), os.getpid()))
    try:
        with open(part, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(part, out)
    except BaseException:
        if os.path.exists(part):
            os.unlink(part)
        raise
    return out

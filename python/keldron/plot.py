"""Figures of the results of a run, drawn with matplotlib on an Axes that the caller owns: head and
drawdown maps, hydrographs, the water budget of one output and over time. The command line over them is
`keldron-plot` (keldron.tools.plot; `python3 -m keldron.plot` is the same program).

    fig, ax = plt.subplots()
    head_map(ax, results, -1, arrows=True, units=Units("m", "d"), folder=RunFolder("runs/base"))

Every function labels its axes with the units of the run (`units`, a keldron.run_folder.Units, or the
unit of length alone as a string) and, given the run `folder`, outlines its zones, names its boundary
groups and wells in the legend and shows its observed heads.
"""

import re
import sys
import textwrap

import numpy as np

from .results import ResultFileError
from .run_folder import Units
from .tables import TableError

__all__ = ["head_map", "drawdown_map", "hydrograph", "budget_chart", "budget_over_time", "node_kinds",
           "default_nodes", "final_steady_state", "element_zones", "arrow_field", "series_of", "main",
           "CLOSURE_ROWS", "FORMATS", "PlotError"]

FORMATS = (".png", ".svg", ".pdf")


class PlotError(ValueError):
    """A figure that cannot be drawn from what the run holds (a drawdown without a reference state, a
    name that is no group, ...): the message says why."""


# Nodes marked on a map: the kind, the boundary codes (or None: a free node that withdraws water),
# and how it is drawn.
_KINDS = [
    ("fixed head", (1, 3, 5), dict(marker="s", s=14, facecolor="none", edgecolor="black", linewidths=0.8)),
    ("well", (-3, 33), dict(marker="o", s=40, facecolor="red", edgecolor="black", linewidths=0.8)),
    ("seepage", (4,), dict(marker="v", s=18, facecolor="cyan", edgecolor="navy", linewidths=0.6)),
    ("stage", (13, 14, -13, -14), dict(marker="D", s=16, facecolor="royalblue", edgecolor="black",
                                        linewidths=0.6)),
]
# Named groups of groups.csv, by kind: a boundary group each in a colour of its own, so that a river
# and a regional fixed head no longer look alike.
_GROUP_MARKERS = {"boundary": "D", "well": "o", "point": "^"}
_GROUP_COLOURS = ["tab:blue", "tab:red", "tab:green", "tab:purple", "tab:brown", "tab:pink", "tab:olive",
                  "tab:cyan", "tab:orange", "tab:gray"]


def _units(units, folder=None):
    if units is None:
        return folder.units if folder is not None else Units()
    if isinstance(units, str):
        return Units(length=units)
    return units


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


def final_steady_state(results):
    """True when the last output is a final steady state: written at FINAL TIME after the last
    transient step, so that it shares its time with the output before it."""
    if len(results) < 2:
        return False
    return results[-1].time == results[-2].time and results[-1].step > results[-2].step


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
        raise PlotError("the values to map are not all finite")
    if hi - lo <= 1e-12 * max(1.0, abs(hi)):
        lo, hi = lo - 0.5, hi + 0.5
    levels = MaxNLocator(n).tick_values(lo, hi)
    # The outermost levels enclose the whole range, so that no node falls outside the colours.
    if levels[0] > lo:
        levels = np.concatenate([[lo], levels])
    if levels[-1] < hi:
        levels = np.concatenate([levels, [hi]])
    return levels


def _element_polygons(results, chosen=None):
    ix = np.asarray(results.elements, dtype=np.int64) - 1
    corners = results.corners()
    xy = np.column_stack([results.x, results.y])
    chosen = np.flatnonzero(results.mat > 0) if chosen is None else chosen
    return [xy[ix[e, :corners[e]]] for e in chosen]


def _mesh_edges(ax, results):
    from matplotlib.collections import PolyCollection

    ax.add_collection(PolyCollection(_element_polygons(results), facecolors="none", edgecolors="0.35",
                                     linewidths=0.25, zorder=2))


def element_zones(results, folder):
    """The zone of each element: {zone name: 0-based element indices}. A zone of groups.csv lists the
    nodes of its elements, so an element whose corners are all a zone's nodes lies in it; an element
    on a narrow neck may have all its corners in two zones, and then goes with the zone most elements
    of its material lie in. Without zone groups the zones are the materials. Inactive elements belong
    to none."""
    ix = np.asarray(results.elements, dtype=np.int64) - 1
    mat = np.asarray(results.mat)
    active = mat > 0
    zones = folder.group_nodes(["zone"]) if folder is not None else {}
    if not zones:
        names = material_names(results, folder)
        return {names.get(m, "material %d" % m): np.flatnonzero(mat == m) for m in np.unique(mat[active])}
    member = np.zeros((len(zones), results.numel), dtype=bool)
    for k, nodes in enumerate(zones.values()):
        inside = np.zeros(results.numnp, dtype=bool)
        inside[nodes[(nodes >= 1) & (nodes <= results.numnp)] - 1] = True
        member[k] = inside[ix].all(axis=1) & active
    zone = np.where(member.any(axis=0), member.argmax(axis=0), -1)
    for e in np.flatnonzero(member.sum(axis=0) > 1):
        same = (mat == mat[e]) & (member.sum(axis=0) == 1)
        votes = member[:, same].sum(axis=1) * member[:, e]
        zone[e] = int(np.argmax(votes)) if votes.any() else zone[e]
    return {name: np.flatnonzero(zone == k) for k, name in enumerate(zones)}


def material_names(results, folder):
    """{material number: the project's name of it}, as far as the run folder tells: the material of
    the project zone (project.toml's zones.NAME.material) whose elements (groups.csv) mostly have
    that number. The project file as built lists its tables in its own order, so the numbers are
    taken from where the materials lie, not from the order of the names."""
    if folder is None:
        return {}
    zones = folder.project.get("zones") if isinstance(folder.project.get("zones"), dict) else {}
    if not zones or not folder.group_nodes(["zone"]):
        return {}
    mat = np.asarray(results.mat)
    names = {}
    for zone, elements in element_zones(results, folder).items():
        material = (zones.get(zone) or {}).get("material")
        if material is None or len(elements) == 0:
            continue
        values, counts = np.unique(mat[elements], return_counts=True)
        names.setdefault(int(values[np.argmax(counts)]), str(material))
    return names


def _outline_segments(results, elements):
    """The border of a set of elements: the edges that only one of them has."""
    ix = np.asarray(results.elements, dtype=np.int64) - 1
    corners = results.corners()
    count = {}
    for e in elements:
        c = ix[e, :corners[e]]
        for a, b in zip(c, np.roll(c, -1)):
            key = (min(a, b), max(a, b))
            count[key] = count.get(key, 0) + 1
    x, y = np.asarray(results.x), np.asarray(results.y)
    return [((x[a], y[a]), (x[b], y[b])) for (a, b), n in count.items() if n == 1]


def _zone_outlines(ax, results, folder):
    from matplotlib.collections import LineCollection

    zones = element_zones(results, folder)
    if len(zones) < 2:
        return {}
    drawn = {}
    styles = ["-", "--", "-.", ":"]
    for k, (name, elements) in enumerate(zones.items()):
        if len(elements) == 0:
            continue
        drawn[name] = ax.add_collection(LineCollection(
            _outline_segments(results, elements), colors="black", linewidths=1.5, linestyles=styles[k % 4],
            zorder=3.5, label="zone %s" % name))
    return drawn


def arrow_field(results, output, across=28, fill=0.9):
    """Flow arrows that stay within their cells: a square grid of about `across` cells over the mesh
    (no finer than its elements), one arrow centred in each cell that lies on an active element, with
    that element's flow. Gives the centres (x, y), components (u, v) in map units, the flow magnitude
    of each, whether it was capped, the element it shows, the `cell` size, the `scale` (map length per
    unit of flow) and the `key` magnitude. The scale is linear, so that arrows compare; it lets all but
    the fastest 5 % fill up to `fill` of their cell, and those, in the steep cones of wells, are drawn
    at that length with their direction kept, and counted as capped."""
    triang, used = _triangulation(results)
    keep = results.mat > 0
    tri_element = np.concatenate([np.flatnonzero(keep), np.flatnonzero(keep & (results.corners() == 4))])
    x, y = np.asarray(results.x)[used], np.asarray(results.y)[used]
    width, height = x.max() - x.min(), y.max() - y.min()
    t = triang.triangles
    px, py = np.asarray(results.x)[t], np.asarray(results.y)[t]
    area = 0.5 * np.abs((px[:, 1] - px[:, 0]) * (py[:, 2] - py[:, 0]) - (px[:, 2] - px[:, 0]) * (py[:, 1] - py[:, 0]))
    cell = max(max(width, height) / across, np.sqrt(area.sum() / keep.sum()))
    gx, gy = np.meshgrid(x.min() + cell * (0.5 + np.arange(max(1, int(np.ceil(width / cell))))),
                         y.min() + cell * (0.5 + np.arange(max(1, int(np.ceil(height / cell))))))
    found = triang.get_trifinder()(gx.ravel(), gy.ravel())
    inside = found >= 0
    elements = tri_element[found[inside]]
    vx = np.asarray(output.vx)[elements]
    vy = np.asarray(output.vy)[elements]
    speed = np.hypot(vx, vy)
    moving = speed > 0
    if not moving.any():
        scale, key = 0.0, 0.0
    else:
        scale = float(np.quantile(fill * cell / speed[moving], 0.05))
        key = _round_down(np.median(speed[moving]))
    length = speed * scale
    capped = length > fill * cell
    factor = np.where(capped, fill * cell / np.where(length > 0, length, 1), 1.0)
    return {"x": gx.ravel()[inside], "y": gy.ravel()[inside], "u": vx * scale * factor, "v": vy * scale * factor,
            "speed": speed, "capped": capped, "scale": scale, "key": key, "cell": cell, "elements": elements}


def _round_down(v):
    """1, 2 or 5 times a power of ten, at most v: a magnitude a reader can take in."""
    e = 10.0 ** np.floor(np.log10(v))
    for m in (5, 2, 1):
        if m * e <= v:
            return m * e
    return e


def _arrows(ax, results, output, units):
    f = arrow_field(results, output)
    if f["scale"] == 0:
        return f
    kw = dict(angles="xy", scale_units="xy", scale=1.0, pivot="middle", zorder=4, width=0.0025)
    free = ~f["capped"]
    q = ax.quiver(f["x"][free], f["y"][free], f["u"][free], f["v"][free], color="0.1", **kw)
    if f["capped"].any():
        ax.quiver(f["x"][~free], f["y"][~free], f["u"][~free], f["v"][~free], color="darkred",
                  label="flow, capped to its cell", **kw)
    ax.quiverkey(q, 0.02, 1.015, f["key"] * f["scale"], "%.3g %s" % (f["key"], units.flow),
                 labelpos="E", coordinates="axes", fontproperties={"size": 7})
    f["quiver"] = q
    return f


def _legend_beside(ax, divider):
    """The legend in an axes of its own right of the colour bar, so that it can cover nothing of the
    map, its labels or the colour bar whatever the shape of the domain."""
    handles, labels = ax.get_legend_handles_labels()
    if not handles:
        return None
    lax = divider.append_axes("right", size="22%", pad=0.75)
    lax.set_axis_off()
    return lax.legend(handles, labels, loc="center left", fontsize=7, frameon=False, borderaxespad=0)


def _field_map(ax, results, values, marks_of, what, cmap, levels, mesh, arrows_of, title, units, folder):
    """Filled contours of nodal `values`, labelled contour lines, zone outlines, marked nodes and
    groups, a colour bar and the legend beside it."""
    from mpl_toolkits.axes_grid1 import make_axes_locatable

    triang, used = _triangulation(results)
    lv = _levels(np.asarray(values)[used], levels)
    filled = ax.tricontourf(triang, values, levels=lv, cmap=cmap, zorder=1)
    lines = ax.tricontour(triang, values, levels=lv, colors="black", linewidths=0.5, zorder=3)
    ax.clabel(lines, lines.levels[::2], fmt="%.4g", fontsize=7, inline=True)
    if mesh:
        _mesh_edges(ax, results)
    zones = _zone_outlines(ax, results, folder)
    arrows = _arrows(ax, results, arrows_of, units) if arrows_of is not None else None
    marked = {}
    grouped = np.zeros(results.numnp, dtype=bool)
    named = {}
    if folder is not None:
        kinds = folder.group_kinds()
        colours = iter(_GROUP_COLOURS * 8)
        for name, nodes in folder.group_nodes(["boundary", "well", "point"]).items():
            nodes = nodes[(nodes >= 1) & (nodes <= results.numnp)] - 1
            kind = kinds[name]
            named[name] = ax.scatter(np.asarray(results.x)[nodes], np.asarray(results.y)[nodes], zorder=5,
                                     marker=_GROUP_MARKERS[kind], s=44 if kind == "well" else 16,
                                     facecolor=next(colours), edgecolor="black", linewidths=0.6,
                                     label="%s (%s)" % (name, kind))
            grouped[nodes] = True
    if marks_of is not None:
        for (name, _, style), (_, nodes) in zip(_KINDS, node_kinds(marks_of).items()):
            nodes = nodes[~grouped[nodes]]
            if len(nodes):
                ax.scatter(np.asarray(results.x)[nodes], np.asarray(results.y)[nodes], label=name, zorder=5,
                           **style)
            marked[name] = nodes
    # A colour bar as tall as the map itself, whatever the map's shape.
    ax.set_aspect("equal")
    ax.autoscale_view()
    divider = make_axes_locatable(ax)
    bar = ax.figure.colorbar(filled, cax=divider.append_axes("right", size="4%", pad=0.12))
    bar.set_label(units.of(what))
    legend = _legend_beside(ax, divider)
    ax.set_xlabel(units.of("x"))
    ax.set_ylabel(units.of("y"))
    ax.set_title(title, fontsize=9)
    return {"levels": np.asarray(filled.levels), "marked": marked, "contours": filled, "colorbar": bar,
            "zones": zones, "groups": named, "arrows": arrows, "legend": legend}


def _run_title(results, folder=None):
    """The run's title (the project's, else the 80 characters as written), wrapped for a figure."""
    title = (folder.title if folder is not None else None) or results.title
    return textwrap.fill(re.sub(r"\s{2,}", "  ", title.strip()), 64)


def _when(output, units, results=None):
    steady = results is not None and output.number == len(results) and final_steady_state(results)
    return "%stime %.6g %s, step %d" % ("final steady state, " if steady else "", output.time, units.time,
                                       output.step)


def head_map(ax, results, output=-1, levels=12, mesh=False, arrows=False, units=None, folder=None):
    """Head map of one output (index into `results`, -1 the last): filled contours of the head (as
    written, less TBEL) on the mesh's active elements, labelled contour lines, fixed-head, well, seepage
    and stage nodes marked (the groups of the run folder by name), zones outlined, optional mesh edges
    and flow arrows, a colour bar. Returns a dict with the contour `levels`, the `marked` nodes by kind
    (0-based indices), the `zones` and `groups` drawn, the `arrows` (see arrow_field) and the
    `colorbar`."""
    u = _units(units, folder)
    o = results[output]
    title = "%s\noutput %d: %s" % (_run_title(results, folder), o.number, _when(o, u, results))
    return _field_map(ax, results, np.asarray(o.head), o, "head", "viridis", levels, mesh, o if arrows else None,
                      title, u, folder)


def drawdown_map(ax, results, first=0, second=-1, levels=12, mesh=False, units=None, folder=None):
    """Drawdown between two outputs: the head of `first` less the head of `second` (positive where the
    head fell). Marks the nodes of the second output. A run with one output has no reference state to
    draw down from, and the same output twice has no drawdown: both raise PlotError."""
    u = _units(units, folder)
    if len(results) < 2:
        raise PlotError("%s holds one output: a drawdown needs a reference state, an earlier output to compare "
                        "with (an initial steady state or a transient run)" % results.path)
    a, b = results[first], results[second]
    if a.number == b.number:
        raise PlotError("the drawdown from output %d to itself is zero everywhere: give two different outputs "
                        "(--from K --to K)" % a.number)
    dd = np.asarray(a.head) - np.asarray(b.head)
    title = "%s\ndrawdown from output %d (time %.6g %s) to output %d (%s)" % (
        _run_title(results, folder), a.number, a.time, u.time, b.number, _when(b, u, results))
    return _field_map(ax, results, dd, b, "drawdown", "magma_r", levels, mesh, None, title, u, folder)


def series_of(results, item, folder=None):
    """One hydrograph: (label, simulated DataFrame step/time/head, observed DataFrame time/head or
    None). `item` is a node number (counted from 1) or a name: an observation point of OBS.CSV (its
    simulated and observed heads as the run compared them) or a well or group of one node
    (Results.series: wells.csv and groups.csv beside the result file)."""
    import pandas as pd

    if not isinstance(item, str) or item.isdigit():
        n = int(item)
        if not 1 <= n <= results.numnp:
            raise PlotError("node %d is not in the mesh (nodes 1 to %d)" % (n, results.numnp))
        sim = pd.DataFrame({"step": results.steps, "time": results.times,
                            "head": [o.head[n - 1] for o in results]})
        for name, nodes in (folder.group_nodes(["well", "point"]).items() if folder is not None else ()):
            if len(nodes) == 1 and nodes[0] == n:
                return "%s (node %d)" % (name, n), sim, _observed(folder, name)
        return "node %d" % n, sim, None
    obs = folder.observations if folder is not None else None
    if obs is not None and item in set(obs["name"]):
        rows = obs[obs["name"] == item]
        outputs = rows[rows["step"].notna()].sort_values(["step"], kind="stable")
        sim = pd.DataFrame({"step": outputs["step"].astype(int).to_numpy(), "time": outputs["time"].to_numpy(),
                            "head": outputs["simulated"].to_numpy()})
        return item, sim, _observed(folder, item)
    from .groups import GroupError

    try:
        s = results.series(item)
    except GroupError as e:
        raise PlotError(str(e)) from None
    nodes = s["node"].unique()
    if len(nodes) != 1:
        raise PlotError('"%s" has %d nodes: a hydrograph follows one node; name a well or an observation '
                        "point, or give node numbers" % (item, len(nodes)))
    return "%s (node %d)" % (item, nodes[0]), s[["step", "time", "head"]], _observed(folder, item)


def _observed(folder, name):
    """The measured heads of one observation point: from OBS.CSV (rows with an observed head), else
    from obs.csv; None when it has none."""
    import pandas as pd

    if folder is None:
        return None
    obs = folder.observations
    if obs is not None:
        rows = obs[(obs["name"] == name) & obs["observed"].notna()]
        if len(rows):
            return pd.DataFrame({"time": rows["time"].to_numpy(), "head": rows["observed"].to_numpy()})
    measured = folder.measured
    if measured is not None and {"time", "head"} <= set(measured.columns):
        rows = measured[(measured["name"] == name) & measured["head"].notna()]
        if len(rows):
            return pd.DataFrame({"time": rows["time"].to_numpy(), "head": rows["head"].to_numpy()})
    return None


def hydrograph(ax, results, nodes, units=None, log_time=False, folder=None):
    """Head over time of the given nodes or names (see series_of), one line each with a point per
    output, observed heads as open markers of the same colour. A final steady state is not a point at
    the last time (it would draw a vertical drop there): it is a dashed level with a marker of its own
    right of the last output. With `log_time` the time axis is logarithmic and outputs at time 0 are
    left out. Returns {item: line}."""
    u = _units(units, folder)
    steady = final_steady_state(results)
    last_step = results.steps[-1] if len(results) else None
    lines = {}
    for item in nodes:
        label, sim, observed = series_of(results, item, folder)
        final = sim[sim["step"] == last_step] if steady else sim.iloc[0:0]
        sim = sim[sim["step"] != last_step] if steady else sim
        if log_time:
            sim = sim[sim["time"] > 0]
        (line,) = ax.plot(sim["time"], sim["head"], marker="o", markersize=3, label=label)
        lines[item] = line
        colour = line.get_color()
        if len(final):
            h = float(final["head"].iloc[0])
            ax.axhline(h, color=colour, linestyle="--", linewidth=0.9)
            ax.plot([1.0], [h], transform=ax.get_yaxis_transform(), marker=">", markersize=7, color=colour,
                    clip_on=False, linestyle="none", label="%s, final steady state" % label)
        if observed is not None:
            obs = observed[observed["time"] > 0] if log_time else observed
            ax.plot(obs["time"], obs["head"], linestyle="none", marker="o", markersize=6, markerfacecolor="none",
                    markeredgecolor=colour, markeredgewidth=1.2, label="%s, observed" % label)
    if log_time:
        ax.set_xscale("log")
    ax.set_xlabel(u.of("time") + (", logarithmic" if log_time else ""))
    ax.set_ylabel(u.of("head"))
    ax.set_title(_run_title(results, folder), fontsize=9)
    ax.grid(True, linewidth=0.3, which="both" if log_time else "major")
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0, frameon=False)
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


def _budget_outputs(budget):
    groups = list(budget.groupby(["step", "time"], sort=False))
    if not groups:
        raise TableError("the budget file holds no rows")
    return groups


def budget_chart(ax, budget, output=-1, units=None):
    """Bar chart of the water budget of one output (the rows of the budget file with the same step and
    time; `output` indexes them in file order, -1 the last): inflow and outflow of every component,
    with the closure error in the title. Returns the two bar containers and the rows drawn."""
    u = _units(units)
    (step, time), rows = _budget_outputs(budget)[output]
    closure = rows.set_index("component")["in"]
    rows = rows[~rows["component"].isin(CLOSURE_ROWS)]
    x = np.arange(len(rows))
    width = 0.4
    bars_in = ax.bar(x - width / 2, rows["in"].to_numpy(), width, label="in", color="tab:blue")
    bars_out = ax.bar(x + width / 2, rows["out"].to_numpy(), width, label="out", color="tab:orange")
    ax.set_xticks(x, rows["component"].tolist(), rotation=30, ha="right", fontsize=8)
    ax.set_ylabel(u.of("volume rate"))
    title = "water budget at time %.6g %s (step %d)" % (time, u.time, step)
    if "IN-OUT" in closure.index:
        title += "\nin - out = %.3g %s" % (closure["IN-OUT"], u.rate)
        if "PERCENT_DISCREPANCY" in closure.index:
            title += " (%.3g %% of the inflow)" % closure["PERCENT_DISCREPANCY"]
    ax.set_title(title, fontsize=9)
    ax.axhline(0, color="black", linewidth=0.5)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0, frameon=False)
    return {"in": bars_in, "out": bars_out, "rows": rows}


def budget_over_time(ax, budget, units=None):
    """The water budget against time: the inflow of every component stacked above zero, the outflow
    stacked below, one colour per component, and the closure error (in - out, as a percentage of the
    inflow) on a second axis. A final steady state, which shares its time with the last transient
    output, is a stacked bar of its own right of the time axis. Returns the stacks, the closure line,
    the times and the component table (rows: outputs, columns: components)."""
    u = _units(units)
    outputs = _budget_outputs(budget)
    steps = [s for (s, _), _ in outputs]
    times = np.array([t for (_, t), _ in outputs], dtype=float)
    components = [c for c in dict.fromkeys(budget["component"]) if c not in CLOSURE_ROWS]
    flows_in = np.zeros((len(outputs), len(components)))
    flows_out = np.zeros_like(flows_in)
    closure = np.full(len(outputs), np.nan)
    for k, (_, rows) in enumerate(outputs):
        r = rows.set_index("component")
        for j, c in enumerate(components):
            if c in r.index:
                flows_in[k, j], flows_out[k, j] = r.at[c, "in"], r.at[c, "out"]
        if "PERCENT_DISCREPANCY" in r.index:
            closure[k] = r.at["PERCENT_DISCREPANCY", "in"]
    # A component that never carries water would only crowd the legend.
    carries = (flows_in != 0).any(axis=0) | (flows_out != 0).any(axis=0)
    components = [c for c, used in zip(components, carries) if used]
    flows_in, flows_out = flows_in[:, carries], flows_out[:, carries]
    steady = len(outputs) >= 2 and times[-1] == times[-2] and steps[-1] > steps[-2]
    span = slice(0, len(outputs) - 1) if steady else slice(None)
    colours = [_GROUP_COLOURS[j % len(_GROUP_COLOURS)] for j in range(len(components))]
    t = times[span]
    stack_in = ax.stackplot(t, flows_in[span].T, colors=colours, labels=components, alpha=0.85)
    stack_out = ax.stackplot(t, -flows_out[span].T, colors=colours, alpha=0.55)
    if steady:
        width = 0.04 * max(t[-1] - t[0], 1.0) if len(t) else 1.0
        at = (t[-1] if len(t) else times[-1]) + 1.5 * width
        bottom_in = bottom_out = 0.0
        for j, c in enumerate(components):
            ax.bar(at, flows_in[-1, j], width, bottom=bottom_in, color=colours[j], alpha=0.85)
            ax.bar(at, -flows_out[-1, j], width, bottom=bottom_out, color=colours[j], alpha=0.55)
            bottom_in += flows_in[-1, j]
            bottom_out -= flows_out[-1, j]
        ax.annotate("final\nsteady\nstate", (at, 0), xytext=(0, -2), textcoords="offset points", ha="center",
                    va="top", fontsize=6)
    ax.axhline(0, color="black", linewidth=0.6)
    ax.set_xlabel(u.of("time"))
    ax.set_ylabel(u.of("volume rate") + ": in above 0, out below")
    second = ax.twinx()
    (line,) = second.plot(times[span], closure[span], color="black", linewidth=1.0, marker=".",
                          label="closure error")
    second.set_ylabel("closure error (% of the inflow)")
    handles, labels = ax.get_legend_handles_labels()
    h2, l2 = second.get_legend_handles_labels()
    ax.legend(handles + h2, labels + l2, fontsize=7, loc="upper left", bbox_to_anchor=(1.12, 1.0),
              borderaxespad=0, frameon=False)
    ax.set_title("water budget over time", fontsize=9)
    return {"in": stack_in, "out": stack_out, "closure": line, "times": times, "components": components,
            "flows_in": flows_in, "flows_out": flows_out, "final_steady_state": steady, "closure_axis": second}


def main(argv=None):
    """keldron-plot (see keldron.tools.plot)."""
    from .tools.plot import main as tool

    return tool(argv)


if __name__ == "__main__":
    sys.exit(main())

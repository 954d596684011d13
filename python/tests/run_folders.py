"""Run folders as keldron-model leaves them (docs/run-folder.md), made from the example runs for the
tests of figures and reports: project.toml with units and a title, groups.csv with zones, boundaries
and wells, OBS.CSV with simulated and observed heads. Each is a copy, so tests may add to it."""

import os
import shutil

import numpy as np

import keldron
import support


def _copy(example, name):
    d = os.path.join(support.scratch(), name)
    if os.path.isdir(d):
        shutil.rmtree(d)
    shutil.copytree(support.run_example(example), d)
    return d


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _groups_csv(rows):
    return "group,kind,node\n" + "".join("%s,%s,%d\n" % (g, k, n) for g, k, nodes in rows for n in sorted(nodes))


def catchment(name="catchment-folder", units='{ length = "m", time = "d" }', crs=None):
    """The catchment example with its zones (the nodes of each material's elements), the river, the two
    wells and an observation point compared with the one steady state."""
    d = _copy("catchment", name)
    r = keldron.read_results(os.path.join(d, "RESULT.BIN"))
    o = r[-1]
    ix = np.asarray(r.elements) - 1
    zones = [(z, "zone", np.unique(ix[r.mat == m]) + 1) for z, m in (("Sandstone", 1), ("Alluvium", 2))]
    river = np.flatnonzero(np.isin(o.kode, (13, 14))) + 1
    works = int(np.flatnonzero(o.kode == -3)[0]) + 1
    farm = int(np.flatnonzero((o.kode == 0) & (o.qcal < -100))[0]) + 1  # 300 less its recharge
    _write(os.path.join(d, "groups.csv"), _groups_csv(
        zones + [("River", "boundary", river), ("WaterWorks", "well", [works]), ("FarmWell", "well", [farm])]))
    _write(os.path.join(d, "project.toml"),
           'name = "base"\ntitle = "Catchment, steady state"\nmesh = "catchment.geo"\nunits = %s\n%s'
           # As keldron-model writes it: its tables in its own order, not the materials' numbers.
           '[materials.Alluvium]\n[materials.Sandstone]\n[zones.Alluvium]\nmaterial = "Alluvium"\n'
           '[zones.Sandstone]\nmaterial = "Sandstone"\n' % (units, 'crs = "%s"\n' % crs if crs else ""))
    node = 600
    sim = o.head[node - 1]
    _write(os.path.join(d, "OBS.CSV"), "name,step,time,x,y,simulated,observed,residual\n"
           "OB1,%d,%r,%r,%r,%r,%r,%r\n" % (o.step, o.time, r.x[node - 1], r.y[node - 1], sim, sim + 0.25, 0.25))
    r.close()
    return d


def pumping(name="pumping-folder"):
    """The pumping well (transient, then a final steady state) with the well and the outer circle as
    groups and an observation point at node 100 measured at two times."""
    d = _copy("pumping_well_polar", name)
    r = keldron.read_results(os.path.join(d, "RESULT.BIN"))
    outer = np.flatnonzero(np.isin(r[-1].kode, (1, 3, 5))) + 1
    _write(os.path.join(d, "groups.csv"), _groups_csv([("Outer", "boundary", outer), ("P1", "well", [1])]))
    _write(os.path.join(d, "project.toml"), 'title = "Pumping test"\nunits = { length = "ft", time = "s" }\n')
    node = 100
    rows = ["name,step,time,x,y,simulated,observed,residual"]
    for o in r:
        rows.append("OB1,%d,%r,%r,%r,%r,," % (o.step, o.time, r.x[node - 1], r.y[node - 1], o.head[node - 1]))
    for t, k in ((0.02, 1), (0.2, 3)):
        a, b = r[k - 1], r[k]
        w = (t - a.time) / (b.time - a.time)
        sim = (1 - w) * a.head[node - 1] + w * b.head[node - 1]
        rows.append("OB1,,%r,%r,%r,%r,%r,%r" % (t, r.x[node - 1], r.y[node - 1], sim, sim - 0.01, -0.01))
    _write(os.path.join(d, "OBS.CSV"), "\n".join(rows) + "\n")
    r.close()
    return d


def _record(f, data):
    n = len(data)
    f.write(np.int32(n).tobytes() + data + np.int32(n).tobytes())


def synthetic(name="large-folder", side=317, outputs=20):
    """A result file of side x side nodes (quadrilaterals) and `outputs` transient outputs of a cone of
    depression deepening in time, written directly (a run of this size would take the test minutes):
    the size of the regional models the report must stay quick for."""
    d = os.path.join(support.scratch(), name)
    os.makedirs(d, exist_ok=True)
    g = np.arange(side, dtype=float) * 10.0
    x, y = np.meshgrid(g, g)
    x, y = x.ravel(), y.ravel()
    numnp = side * side
    nodes = np.zeros(numnp, dtype=[("x", "<f8"), ("y", "<f8"), ("ql", "<f8"), ("bl", "<f8"), ("nobu", "<i4")])
    nodes["x"], nodes["y"], nodes["bl"] = x, y, 10.0
    i, j = np.meshgrid(np.arange(side - 1), np.arange(side - 1))
    n1 = (j * side + i).ravel() + 1
    elements = np.zeros(len(n1), dtype=[("ix", "<i4", (4,)), ("mat", "<i4"), ("epar", "<f8")])
    elements["ix"] = np.column_stack([n1, n1 + 1, n1 + side + 1, n1 + side])
    elements["mat"], elements["epar"] = 1, 1.0
    kode = np.zeros(numnp, dtype="<i4")
    edge = (x == 0) | (y == 0) | (x == g[-1]) | (y == g[-1])
    kode[edge] = 1
    centre = np.argmin((x - g[-1] / 2) ** 2 + (y - g[-1] / 2) ** 2)
    r = np.hypot(x - x[centre], y - y[centre]) + 5.0
    with open(os.path.join(d, "RESULT.BIN"), "wb") as f:
        _record(f, b"Large synthetic model".ljust(80))
        _record(f, np.int32(numnp).tobytes())
        _record(f, nodes.tobytes())
        _record(f, np.int32(len(elements)).tobytes())
        _record(f, elements.tobytes())
        for k in range(outputs):
            t = 10.0 * 1.4 ** k
            state = np.zeros(numnp, dtype=[("kode", "<i4"), ("head", "<f8"), ("qcal", "<f8")])
            state["kode"] = kode
            state["head"] = 50.0 - np.log(r.max() / r) * np.log1p(t) / 4
            state["qcal"][centre] = -1000.0
            flow = np.zeros(len(elements), dtype=[("vx", "<f8"), ("vy", "<f8"), ("dsat", "<f8")])
            flow["dsat"] = 20.0
            _record(f, np.int32(k + 1).tobytes() + np.float64(t).tobytes())
            _record(f, state.tobytes())
            _record(f, flow.tobytes())
    with open(os.path.join(d, "WORK.LST"), "w") as f:
        f.write("WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n")
    return d

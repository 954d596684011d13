"""The result file of a run (its name is line 4 of WORK.LST): the mesh once, then one state per output.

The file is an unformatted sequential file: every record is its data framed by a 4-byte little-endian
length before and after it; a record longer than 2147483639 bytes is split into subrecords whose head
length is negative when another follows and whose tail length is negative when one precedes.

    M1  TITLE                      80 characters
    M2  NUMNP                      int32
    M3  X, Y, QL, BL, NOBU         36 bytes per node    (4 x float64, int32)
    M4  NUMEL                      int32
    M5  IX(1..4), MAT, EPAR        28 bytes per element (5 x int32, float64)
    then, per output:
    S1  ISTEP, TIME                12 bytes             (int32, float64)
    S2  KODE, H - TBEL, QCAL       20 bytes per node    (int32, 2 x float64)
    S3  VX, VY, DSAT               24 bytes per element (3 x float64)

The file is mapped into memory and only its record markers are read when it is opened; the mesh arrays
are copied out of the map, and the arrays of an output are read from the map when first asked for (the
output's arrays are kept for the output last asked for). `close()` (or the end of a `with` block) unmaps
the file, so that a later run may rewrite it: the mesh arrays stay, an output's arrays taken before stay
as they were, and asking a closed `Results` for an output's arrays raises ResultFileError.
"""

import mmap
import os
import stat
import struct

import numpy as np

__all__ = ["ResultFileError", "OutsideMeshError", "Results", "Output", "read_results", "select_time"]

# A barycentric coordinate down to -TOLERANCE still counts as inside (as in keldron-post): a point typed on
# an edge with the digits of the mesh file lands a rounding error on either side of it.
TOLERANCE = 1e-9

_TITLE_BYTES = 80
_NODE = np.dtype({"names": ["x", "y", "ql", "bl", "nobu"],
                  "formats": ["<f8", "<f8", "<f8", "<f8", "<i4"],
                  "offsets": [0, 8, 16, 24, 32], "itemsize": 36})
_ELEMENT = np.dtype({"names": ["ix", "mat", "epar"],
                     "formats": [("<i4", (4,)), "<i4", "<f8"],
                     "offsets": [0, 16, 20], "itemsize": 28})
_NSTATE = np.dtype({"names": ["kode", "head", "qcal"],
                    "formats": ["<i4", "<f8", "<f8"],
                    "offsets": [0, 4, 12], "itemsize": 20})
_ESTATE = np.dtype({"names": ["vx", "vy", "dsat"],
                    "formats": ["<f8", "<f8", "<f8"],
                    "offsets": [0, 8, 16], "itemsize": 24})


class ResultFileError(ValueError):
    """A missing, foreign, truncated or damaged result file; the message names the file and the record,
    in the words keldron-post uses."""


class OutsideMeshError(ValueError):
    """A point that no active element of the mesh holds."""


def select_time(times, t):
    """Which outputs a time selects, as keldron-post's observations do: (k, None, 0.0) for the first output
    k whose time equals t, else (None, k, w) for the first k with times[k] < t < times[k + 1], the value
    then being (1 - w) * value[k] + w * value[k + 1]; (None, None, 0.0) outside the outputs' times."""
    times = [float(v) for v in times]
    for k, v in enumerate(times):
        if v == t:
            return k, None, 0.0
    for k in range(len(times) - 1):
        if times[k] < t < times[k + 1]:
            return None, k, (t - times[k]) / (times[k + 1] - times[k])
    return None, None, 0.0


class _Record:
    """Where the data of one record lie: one (offset, length) piece, or several for subrecords."""

    def __init__(self, pieces):
        self.pieces = pieces

    def array(self, mm, dtype, count):
        """A copy: no array keeps the map, which close() must be able to unmap."""
        if len(self.pieces) == 1:
            a = np.frombuffer(mm, dtype=dtype, count=count, offset=self.pieces[0][0]).copy()
        else:
            a = np.frombuffer(b"".join(mm[o:o + n] for o, n in self.pieces), dtype=dtype, count=count).copy()
        a.flags.writeable = False  # as the file's own bytes
        return a


class _File:
    """The record walker: the same checks, in the same order and words, as keldron's own reader."""

    def __init__(self, path):
        self.path = os.fspath(path)
        try:
            st = os.stat(self.path)
        except OSError as e:
            self.fail("cannot open the result file: " + (e.strerror or str(e)))
        if stat.S_ISDIR(st.st_mode):
            self.fail("is a directory, not a result file")
        if not stat.S_ISREG(st.st_mode):
            self.fail("is not a regular file (a device, pipe or socket); a result file is a regular file")
        try:
            self.f = open(self.path, "rb")
        except OSError as e:
            self.fail("cannot open the result file: " + (e.strerror or str(e)))
        self.size = st.st_size
        if self.size == 0:
            self.f.close()
            self.fail("empty file: a result file starts with the mesh block")
        try:
            self.mm = mmap.mmap(self.f.fileno(), 0, access=mmap.ACCESS_READ)
        finally:
            self.f.close()  # the map keeps its own handle
        self.pos = 0

    def fail(self, message):
        raise ResultFileError(self.path + ": " + message)

    def close(self):
        if getattr(self, "mm", None) is not None:
            self.mm.close()
            self.mm = None

    def mapped(self):
        """The map, for reading an output's records; an error once closed."""
        if self.mm is None:
            self.fail("closed: the arrays of its outputs can no longer be read (open the file again)")
        return self.mm

    def i32(self, at):
        return struct.unpack_from("<i", self.mm, at)[0]

    def skip(self, n, what):
        if n > self.size - self.pos:
            self.fail("truncated in %s: the file ends at byte %d" % (what, self.size))
        self.pos += n

    def record(self, expected, what, eof_allowed=False):
        """The pieces of the next record, which must hold `expected` bytes; None at the end of the file
        when `eof_allowed`."""
        if eof_allowed and self.pos == self.size:
            return None
        total = 0
        first = True
        pieces = []
        while True:
            at = self.pos
            self.skip(4, what)
            head = self.i32(at)
            n = abs(head)
            if total + n > expected or (head >= 0 and total + n != expected):
                self.fail("%s at byte %d holds %d%s bytes where %d were expected: not a result file, or a "
                          "damaged one" % (what, at, total + n, " or more" if head < 0 else "", expected))
            if n + 4 > self.size - self.pos:
                self.fail("truncated in %s: the record needs %d bytes but the file ends %d bytes after its "
                          "start marker" % (what, n, self.size - self.pos))
            pieces.append((self.pos, n))
            self.skip(n, what)
            tail_at = self.pos
            self.skip(4, what)
            tail = self.i32(tail_at)
            if tail != (n if first else -n):
                self.fail("%s at byte %d is damaged: its end marker says %d where its start marker says %d"
                          % (what, at, tail, head))
            total += n
            first = False
            if head >= 0:
                return _Record(pieces)


class Output:
    """The state of one output: `number` (1 for the first in the file, as keldron-post counts), `step`,
    `time`, and per node `kode`, `head` (as written, H less TBEL, as the printed head table shows it),
    `qcal`; per element `vx`, `vy`, `dsat`. Arrays are indexed from 0 (node 1 is index 0)."""

    def __init__(self, results, number, step, time, s2, s3):
        self._results = results
        self.number = number
        self.step = step
        self.time = time
        self._s2, self._s3 = s2, s3
        self._nodes = self._elements = None

    def _node_state(self):
        if self._nodes is None:
            self._results._keep(self)
            self._nodes = self._s2.array(self._results._file.mapped(), _NSTATE, self._results.numnp)
        return self._nodes

    def _element_state(self):
        if self._elements is None:
            self._results._keep(self)
            self._elements = self._s3.array(self._results._file.mapped(), _ESTATE, self._results.numel)
        return self._elements

    def _forget(self):
        self._nodes = self._elements = None

    def _pick(self, name, index):
        """Field `name` of the node state at the 0-based indices `index`, read from the map without a copy of
        the whole state (a few nodes of every output read a few pages of each)."""
        if self._nodes is not None or len(self._s2.pieces) != 1:
            return self._node_state()[name][index]
        view = np.frombuffer(self._results._file.mapped(), dtype=_NSTATE, count=self._results.numnp,
                             offset=self._s2.pieces[0][0])
        values = view[name][index].copy()
        del view  # the map must not stay exported: close() unmaps it
        return values

    kode = property(lambda self: self._node_state()["kode"], doc="boundary code of each node")
    head = property(lambda self: self._node_state()["head"], doc="head of each node, less TBEL")
    qcal = property(lambda self: self._node_state()["qcal"], doc="computed nodal discharge")
    vx = property(lambda self: self._element_state()["vx"], doc="element flow vector, x")
    vy = property(lambda self: self._element_state()["vy"], doc="element flow vector, y")
    dsat = property(lambda self: self._element_state()["dsat"], doc="saturated depth (1.0 at zero time)")

    def __repr__(self):
        return "<keldron output %d: step %d, time %r>" % (self.number, self.step, self.time)


class Results:
    """The mesh and the outputs of a result file. `len(r)` outputs, `r[k]` the output k + 1 (`r[-1]` the
    last), iteration in file order. Mesh: `title`, `numnp`, `numel`, `x`, `y`, `ql`, `bl`, `nobu` per
    node; `elements` (numel x 4 node numbers counted from 1; a triangle repeats corner 3 as corner 4),
    `mat` (0 or less: inactive), `epar` per element. `damage` is the message of a file cut inside an
    output when it was opened with partial=True (else None)."""

    def __init__(self, path, partial=False):
        self._kept = None  # the output whose arrays are held (copies cost memory: one at a time)
        self._file = _File(path)
        self.path = self._file.path
        try:
            self._read(partial)
        except BaseException:
            self._file.close()
            raise

    def _read(self, partial):
        f = self._file
        head = f.i32(0) if f.size >= 4 else None
        if f.size < 4:
            f.fail("not a result file: only %d bytes long" % f.size)
        if head != _TITLE_BYTES:
            f.fail("not a result file: its first record marker says %d bytes where a result file starts with "
                   "an 80-byte title record" % head)
        r = f.record(_TITLE_BYTES, "record M1 (title)")
        self.title = b"".join(f.mm[o:o + n] for o, n in r.pieces).decode("latin-1")
        r = f.record(4, "record M2 (node count)")
        self.numnp = f.i32(r.pieces[0][0])
        if self.numnp < 0:
            f.fail("not a result file: record M2 gives a node count of %d" % self.numnp)
        nodes = f.record(_NODE.itemsize * self.numnp, "record M3 (nodes)").array(f.mm, _NODE, self.numnp)
        r = f.record(4, "record M4 (element count)")
        self.numel = f.i32(r.pieces[0][0])
        if self.numel < 0:
            f.fail("not a result file: record M4 gives an element count of %d" % self.numel)
        elements = f.record(_ELEMENT.itemsize * self.numel, "record M5 (elements)").array(
            f.mm, _ELEMENT, self.numel)
        self.x, self.y, self.ql, self.bl, self.nobu = (nodes[k] for k in _NODE.names)
        self.elements, self.mat, self.epar = (elements[k] for k in _ELEMENT.names)

        self.damage = None
        self._outputs = []
        try:
            while True:
                number = len(self._outputs) + 1
                what = "output %d, record " % number
                s1 = f.record(12, what + "S1 (step and time)", eof_allowed=True)
                if s1 is None:
                    break
                step, time = struct.unpack("<id", b"".join(f.mm[o:o + n] for o, n in s1.pieces))
                s2 = f.record(_NSTATE.itemsize * self.numnp, what + "S2 (node state) of step %d" % step)
                s3 = f.record(_ESTATE.itemsize * self.numel, what + "S3 (element state) of step %d" % step)
                self._outputs.append(Output(self, number, step, time, s2, s3))
        except ResultFileError as e:
            if not partial:
                raise
            self.damage = str(e)

    def _keep(self, output):
        if self._kept is not output:
            if self._kept is not None:
                self._kept._forget()
            self._kept = output

    def __len__(self):
        return len(self._outputs)

    def __getitem__(self, k):
        return self._outputs[k]

    def __iter__(self):
        return iter(self._outputs)

    @property
    def steps(self):
        return np.array([o.step for o in self._outputs], dtype=np.int32)

    @property
    def times(self):
        return np.array([o.time for o in self._outputs], dtype=np.float64)

    def corners(self):
        """Number of corners of each element: 3 when corner 4 repeats corner 3, else 4."""
        return np.where(self.elements[:, 2] == self.elements[:, 3], 3, 4)

    def triangles(self, active_only=True):
        """The elements as triangles of 0-based node indices (a quadrilateral gives two, split along its
        1-3 diagonal), for matplotlib's Triangulation; inactive elements (mat <= 0) are left out unless
        active_only is False."""
        ix = self.elements.astype(np.int64) - 1
        keep = self.mat > 0 if active_only else np.ones(self.numel, dtype=bool)
        quad = keep & (self.corners() == 4)
        tri = np.concatenate([ix[keep][:, [0, 1, 2]], ix[quad][:, [0, 2, 3]]])
        return tri

    def _subtriangles(self):
        """Corner arrays (0-based nodes i, j, k) and element numbers of the sub-triangles of the active
        elements, in element order and, within a quadrilateral, (1,2,3) before (1,3,4)."""
        if getattr(self, "_tri", None) is None:
            ix = self.elements.astype(np.int64)
            ok = (self.mat > 0) & np.all((ix >= 1) & (ix <= self.numnp), axis=1)
            if self.numnp:
                safe = np.where(ok[:, None], ix, 1) - 1
                ok &= np.all(np.isfinite(np.asarray(self.x))[safe] & np.isfinite(np.asarray(self.y))[safe], axis=1)
            quad = self.corners() == 4
            e = np.nonzero(ok)[0]
            first = ix[e][:, [0, 1, 2]]
            eq = np.nonzero(ok & quad)[0]
            second = ix[eq][:, [0, 2, 3]]
            tri = np.concatenate([first, second]) - 1
            element = np.concatenate([e, eq]) + 1
            order = np.lexsort((np.r_[np.zeros(len(e)), np.ones(len(eq))], element))
            self._tri = (tri[order], element[order])
        return self._tri

    def locate(self, x, y):
        """Where (x, y) lies: (element, nodes, weights), the element's number, the three nodes (counted
        from 1) of the sub-triangle holding the point and their linear shape-function weights; a
        quadrilateral is cut along its 1-3 diagonal, as the program assembles it. A point on a shared
        edge belongs to the first active element in element order. OutsideMeshError when no active
        element holds it."""
        tri, element = self._subtriangles()
        X, Y = np.asarray(self.x, dtype=np.float64), np.asarray(self.y, dtype=np.float64)
        xi, yi = X[tri[:, 0]], Y[tri[:, 0]]
        xj, yj = X[tri[:, 1]], Y[tri[:, 1]]
        xk, yk = X[tri[:, 2]], Y[tri[:, 2]]
        x, y = float(x), float(y)
        with np.errstate(divide="ignore", invalid="ignore"):
            d2 = (xj - xi) * (yk - yi) - (xk - xi) * (yj - yi)
            wj = ((x - xi) * (yk - yi) - (xk - xi) * (y - yi)) / d2
            wk = ((xj - xi) * (y - yi) - (x - xi) * (yj - yi)) / d2
            wi = 1.0 - wj - wk
            inside = (d2 != 0) & (wi >= -TOLERANCE) & (wj >= -TOLERANCE) & (wk >= -TOLERANCE)
        hit = np.nonzero(inside)[0]
        if not len(hit):
            raise OutsideMeshError("point (%r, %r) lies outside the mesh (no active element holds it)" % (x, y))
        t = hit[0]
        return int(element[t]), tuple(int(n) + 1 for n in tri[t]), (float(wi[t]), float(wj[t]), float(wk[t]))

    def at(self, x, y, time=None):
        """The head at (x, y), interpolated with the shape functions of the element holding it (see locate):
        an array with one value per output, or, given a time, the value at that time (the first output at
        that time, else linear between the two outputs around it; ValueError outside the outputs' times)."""
        _, nodes, w = self.locate(x, y)
        n = [k - 1 for k in nodes]
        def interpolated(o):
            h0, h1, h2 = o._pick("head", n)
            return w[0] * h0 + w[1] * h1 + w[2] * h2
        h = np.array([interpolated(o) for o in self._outputs], dtype=np.float64)
        if time is None:
            return h
        at, before, wt = select_time(self.times, float(time))
        if at is not None:
            return float(h[at])
        if before is not None:
            return float((1.0 - wt) * h[before] + wt * h[before + 1])
        raise ValueError("time %r lies outside the times of the outputs%s" % (
            time, " (%r to %r)" % (self._outputs[0].time, self._outputs[-1].time) if self._outputs else ""))

    def series(self, nodes):
        """The time series of nodes as keldron-post --csv-nodes writes it: a frame in long form with columns
        step, time, node, kode, head, qcal, one row per output and node. `nodes` is a node number, a list
        of them, or a node list as keldron-post takes it ("12,40", "1-5,9", "P1", "River,3"), in which the
        names of groups and wells come from groups.csv and wells.csv beside the result file."""
        import pandas as pd

        from .groups import GroupError, parse_nodes
        if isinstance(nodes, str):
            nodes = parse_nodes(nodes, os.path.dirname(self.path) or ".", option="series")
        elif np.ndim(nodes) == 0:
            nodes = [int(nodes)]
        nodes = [int(n) for n in nodes]
        for n in nodes:
            if n < 1 or n > self.numnp:
                raise GroupError("series: node %d is not in the mesh (nodes 1 to %d)" % (n, self.numnp))
        idx = np.array(nodes, dtype=np.int64) - 1
        kode, head, qcal = [np.zeros(0, np.int32)], [np.zeros(0)], [np.zeros(0)]
        for o in self._outputs:  # one pass: each output's node state is read once
            kode.append(o._pick("kode", idx))
            head.append(o._pick("head", idx))
            qcal.append(o._pick("qcal", idx))
        return pd.DataFrame({
            "step": np.repeat(self.steps, len(idx)),
            "time": np.repeat(self.times, len(idx)),
            "node": np.tile(np.array(nodes, dtype=np.int32), len(self._outputs)),
            "kode": np.concatenate(kode).astype(np.int32),
            "head": np.concatenate(head),
            "qcal": np.concatenate(qcal),
        })

    def close(self):
        """Unmaps the file; the mesh arrays stay usable, an output's arrays can no longer be asked for."""
        self._outputs = []
        self._kept = None
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "<keldron results %s: %d nodes, %d elements, %d outputs>" % (
            self.path, self.numnp, self.numel, len(self))


def read_results(path, partial=False):
    """Opens a result file: `r = read_results("RESULT.BIN")`, then `r.x`, `r.elements`, `r[k].head`...

    A missing, foreign, truncated or damaged file raises ResultFileError with the message keldron-post
    gives. With partial=True a file cut inside an output gives its complete outputs, and `r.damage` says
    where it was cut."""
    return Results(path, partial)

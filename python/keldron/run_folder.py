"""What a run folder holds besides the program's own files (docs/run-folder.md): the project as it was
built (`project.toml`: title, units, crs), the named groups of nodes (`groups.csv`), the observations
compared with the run (`OBS.CSV`, or the measured `obs.csv` when the run has not compared them yet) and a
calibration's parameter table (`parameters.csv`). A folder made by hand has none of them: each reader
then gives None, so that figures and reports simply go without.

    f = RunFolder("runs/base")
    f.units.length, f.units.time, f.title, f.crs, f.groups, f.observations, f.parameters
"""

import os
import re
import tomllib

import pandas as pd

from .groups import GROUPS_FILE, GroupError, read_groups
from .observations import ObservationError, read_obs_results
from .tables import TableError

__all__ = ["Units", "RunFolder", "parse_units", "result_file_of"]

PARAMETER_COLUMNS = ["parameter", "estimate", "std_error", "lower_95", "upper_95", "sensitivity"]


class Units:
    """The units a run's numbers are in, for labels only: the program itself has none. Metres and days
    unless the project or the command line says otherwise."""

    def __init__(self, length="m", time="d"):
        self.length = length
        self.time = time

    @property
    def rate(self):
        """Of a volume per unit time, as the budget's flows: m³/d."""
        return "%s³/%s" % (self.length, self.time)

    @property
    def flow(self):
        """Of a flow per unit width, as the element flow vectors: m²/d."""
        return "%s²/%s" % (self.length, self.time)

    def of(self, what):
        """An axis label: `of("head")` is "head (m)", `of("volume rate")` "volume rate (m³/d)"."""
        unit = {"head": self.length, "drawdown": self.length, "x": self.length, "y": self.length,
                "saturated thickness": self.length, "time": self.time, "volume rate": self.rate,
                "flow": self.flow}.get(what)
        return "%s (%s)" % (what, unit) if unit else what

    def __eq__(self, other):
        return isinstance(other, Units) and (self.length, self.time) == (other.length, other.time)

    def __repr__(self):
        return "Units(length=%r, time=%r)" % (self.length, self.time)


_UNIT = re.compile(r"^[^\s,=]{1,16}$")


def parse_units(text, base=None):
    """`length=ft,time=s` (either part alone keeps the other from `base`); a bare word is the length,
    as the option has always read. Raises ValueError naming what is wrong."""
    base = base or Units()
    length, time = base.length, base.time
    for item in text.split(","):
        key, eq, value = item.partition("=")
        if not eq:
            key, value = "length", key
        key, value = key.strip(), value.strip()
        if key not in ("length", "time") or not _UNIT.match(value):
            raise ValueError('"%s" is not a list of units: length=UNIT,time=UNIT (e.g. length=m,time=d)' % text)
        if key == "length":
            length = value
        else:
            time = value
    return Units(length, time)


def result_file_of(path):
    """The result file of a run: `path` itself, or, for a folder, the file line 4 of its WORK.LST names
    (RESULT.BIN when the folder has no WORK.LST)."""
    if not os.path.isdir(path):
        return path
    name = "RESULT.BIN"
    try:
        with open(os.path.join(path, "WORK.LST"), encoding="latin-1") as f:
            lines = f.read().splitlines()
        if len(lines) >= 4 and lines[3].strip():
            name = lines[3].strip()
    except OSError:
        pass
    # The run writes its files in its own folder, whatever the name says.
    return os.path.join(path, os.path.basename(name))


def _read_with(reader, error, path):
    """A file of the run folder read by the package's own reader for it, or None when the folder has none;
    its refusal is the run folder's TableError, which the tools report."""
    if not os.path.isfile(path):
        return None
    try:
        return reader(path)
    except error as e:
        raise TableError(str(e)) from None


def _csv(path, columns, what):
    """A CSV file of the run folder with (at least) `columns`, or None when the folder has none."""
    if not os.path.isfile(path):
        return None
    try:
        frame = pd.read_csv(path, skipinitialspace=True, float_precision="round_trip")
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError) as e:
        raise TableError("%s: not a %s file: %s" % (path, what, str(e).strip()))
    missing = [c for c in columns if c not in frame.columns]
    if missing:
        raise TableError("%s, line 1: not a %s file: column%s %s missing (the header is %s)"
                         % (path, what, "" if len(missing) == 1 else "s", ", ".join(missing), ",".join(columns)))
    return frame


class RunFolder:
    """The project files of one run folder, read when first asked for. `units` and `title` come from
    `project.toml` (units default to metres and days, the title to None); `crs` is its coordinate
    reference system or None; `groups`, `observations`, `parameters` are DataFrames or None."""

    def __init__(self, path):
        self.path = os.fspath(path) if os.path.isdir(path) else os.path.dirname(os.path.abspath(path))
        self._project = None

    def file(self, name):
        return os.path.join(self.path, name)

    @property
    def project(self):
        if self._project is None:
            path = self.file("project.toml")
            self._project = {}
            if os.path.isfile(path):
                try:
                    with open(path, "rb") as f:
                        self._project = tomllib.load(f)
                except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
                    raise TableError("%s: not a project file: %s" % (path, e))
        return self._project

    @property
    def units(self):
        given = self.project.get("units") or {}
        if not isinstance(given, dict):
            raise TableError('%s: units must be a table, e.g. units = { length = "m", time = "d" }'
                             % self.file("project.toml"))
        base = Units()
        return Units(str(given.get("length", base.length)), str(given.get("time", base.time)))

    @property
    def title(self):
        t = self.project.get("title")
        return str(t) if t is not None else None

    @property
    def crs(self):
        c = self.project.get("crs")
        return str(c) if c else None

    @property
    def groups(self):
        return _read_with(read_groups, GroupError, self.file(GROUPS_FILE))

    @property
    def observations(self):
        """The compared observations, `OBS.CSV`; None when the run has not written one."""
        return _read_with(read_obs_results, ObservationError, self.file("OBS.CSV"))

    @property
    def measured(self):
        """The measured heads of `obs.csv` (name, x, y[, time, head]); None without one."""
        return _csv(self.file("obs.csv"), ["name", "x", "y"], "observation points")

    @property
    def parameters(self):
        return _csv(self.file("parameters.csv"), PARAMETER_COLUMNS, "parameters")

    def group_nodes(self, kinds=None):
        """{group: array of 1-based node numbers} in order of appearance, of the given kinds (all when
        None); empty without groups.csv."""
        g = self.groups
        if g is None:
            return {}
        if kinds is not None:
            g = g[g["kind"].isin(kinds)]
        return {name: rows["node"].to_numpy(dtype=int) for name, rows in g.groupby("group", sort=False)}

    def group_kinds(self):
        g = self.groups
        return {} if g is None else dict(zip(g["group"], g["kind"]))

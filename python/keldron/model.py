"""A model that can be run with other values: a project file (built and run by `keldron-model`) or a
data file made by hand (run by `keldron` itself, its observations by `keldron-post --obs`).

    import keldron
    run = keldron.Model.load("model.toml").with_values({"wells.P1.rate": -2000.0}).run("runs/p1")
    run.observations          # OBS.CSV as a pandas frame
    run.results[-1].head      # the result file (keldron.read_results)

A failed run raises keldron.RunError with its exit status and the program's `keldron:` line.
"""

import hashlib
import os
import select
import shutil
import signal
import subprocess
import sys
import time

import pandas as pd

from .parameters import DataField, ParameterError, ParameterSet, is_data_key, record_starts, set_data_fields
from .results import read_results
from .tables import read_budget

__all__ = ["Model", "Run", "RunError", "executable", "DATA_NAME", "PRINT_NAME"]

# The names of a run folder (docs/run-folder.md).
DATA_NAME = "case.dat"
PRINT_NAME = "case.prn"
OBS_NAME = "obs.csv"
SIMULATED_NAME = "OBS.CSV"
LEAKAGE_NAME = "leakage.csv"
# Files of a hand-made folder that go with its data file into every run folder.
_COMPANIONS = ("WORK.LST", OBS_NAME, LEAKAGE_NAME, "groups.csv")


def executable(name):
    """The path of a keldron executable: in $KELDRON_BUILD_DIR when set, else beside the installed
    package (its folder or a bin/ above it), else on PATH."""
    build = os.environ.get("KELDRON_BUILD_DIR")
    if build:
        for d in (build, os.path.join(build, "tools")):
            p = os.path.join(d, name)
            if os.access(p, os.X_OK):
                return p
    here = os.path.dirname(os.path.abspath(__file__))
    d = here
    for _ in range(5):
        for p in (os.path.join(d, name), os.path.join(d, "bin", name)):
            if os.access(p, os.X_OK) and os.path.isfile(p):
                return p
        d = os.path.dirname(d)
    found = shutil.which(name)
    if found:
        return found
    raise RunError(None, 127, "%s not found: set KELDRON_BUILD_DIR to the build folder or put it on PATH" % name)


class RunError(RuntimeError):
    """A run that did not end normally: `status` is its exit status (or "timeout"), `message` the
    `keldron:` (or `keldron-model:`) line that says why, `folder` where it ran."""

    def __init__(self, folder, status, message):
        self.folder, self.status, self.message = folder, status, message
        where = " in %s" % folder if folder else ""
        super().__init__("run%s ended with status %s: %s" % (where, status, message))


def _why(stderr_text, status):
    """The line of a tool's standard error that says why it stopped: the last `keldron...:` line that
    is not a warning, else the last line."""
    lines = [l.strip() for l in stderr_text.splitlines() if l.strip()]
    said = [l for l in lines if l.startswith("keldron") and ": warning:" not in l]
    if said:
        return said[-1]
    if lines:
        return lines[-1]
    if isinstance(status, int) and status < 0:
        return "killed by signal %d" % -status
    return "no message"


# How often a running program is looked at for its timeout and for a request to stop, in seconds.
_POLL = 0.25


def _run(cmd, cwd, timeout, log_name, stop=None):
    """Runs `cmd` in `cwd`, its output in files of the folder; (status, keldron line). On timeout the
    whole process group is ended and the status is "timeout"; when `stop()` turns true it is ended
    the same way and the status is 130 (cancelled)."""
    out_path = os.path.join(cwd, log_name + ".out")
    err_path = os.path.join(cwd, log_name + ".err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        p = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                             start_new_session=True)
        t0 = time.monotonic()
        try:
            while True:
                # A timeout shorter than the poll is kept to, not rounded up to the poll.
                left = _POLL if timeout is None else min(_POLL, max(timeout - (time.monotonic() - t0), 0.0))
                status = _wait(p, left)
                if status is not None:
                    break
                if timeout is not None and time.monotonic() - t0 > timeout:
                    _end_group(p)
                    return "timeout", "%s: no result after %g s (member timeout)" % (os.path.basename(cmd[0]),
                                                                                     timeout)
                if stop is not None and stop():
                    # SIGTERM, not SIGINT: a program started by a worker that ignores SIGINT may keep
                    # ignoring it. The program flushes its files on either.
                    _end_group(p)
                    return 130, "%s: cancelled" % os.path.basename(cmd[0])
        except BaseException:
            _end_group(p)
            raise
    with open(err_path, "r", encoding="utf-8", errors="replace") as f:
        err_text = f.read()
    return status, ("" if status == 0 else _why(err_text, status))


def _wait(p, seconds):
    """The exit status of `p`, or None when it still runs after `seconds`. Woken the moment the
    process ends (a pidfd), where Popen.wait(timeout) would sleep in steps of up to 50 ms."""
    try:
        fd = os.pidfd_open(p.pid)
    except (AttributeError, OSError):
        try:
            return p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        if not poller.poll(seconds * 1000.0):
            return None
    finally:
        os.close(fd)
    return p.wait()


def _end_group(p, first=signal.SIGTERM):
    """Ends a run started in its own session, children included: `first`, then SIGKILL."""
    for sig, wait in ((first, 5), (signal.SIGKILL, None)):
        try:
            os.killpg(p.pid, sig)
        except ProcessLookupError:
            return
        try:
            p.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


class Run:
    """A finished run in `folder`: `status` 0, `seconds` of wall time, `results` (the result file),
    `observations` (OBS.CSV, empty without observation points) and `budget` (BUDGET.CSV)."""

    def __init__(self, folder, seconds, status=0):
        self.folder, self.seconds, self.status = folder, seconds, status
        self._results = None

    @property
    def results(self):
        if self._results is None:
            self._results = read_results(os.path.join(self.folder, _result_name(self.folder)))
        return self._results

    @property
    def observations(self):
        return read_simulated(os.path.join(self.folder, SIMULATED_NAME))

    @property
    def budget(self):
        p = os.path.join(self.folder, "BUDGET.CSV")
        return read_budget(p) if os.path.exists(p) else pd.DataFrame(columns=["step", "time", "component", "in",
                                                                              "out"])


def _result_name(folder):
    """The result file named by line 4 of the folder's WORK.LST."""
    try:
        with open(os.path.join(folder, "WORK.LST"), "r", encoding="latin-1") as f:
            lines = f.read().splitlines()
        name = lines[3][:20].strip()
        return name or "RESULT.BIN"
    except (OSError, IndexError):
        return "RESULT.BIN"


OBS_COLUMNS = ["name", "step", "time", "x", "y", "simulated", "observed", "residual"]


def read_simulated(path):
    """OBS.CSV of a run (docs/run-folder.md) as a frame; an empty frame of its columns when the run has
    no observation points."""
    if not os.path.exists(path):
        return pd.DataFrame({c: pd.Series(dtype=object if c == "name" else float) for c in OBS_COLUMNS})
    from .observations import read_obs_results
    return read_obs_results(path)


def input_hash(folder, extra=()):
    """What decides a run's results: the built data file, its leakage and observation files, and the
    options the program is run with."""
    h = hashlib.sha256()
    for name in (DATA_NAME, LEAKAGE_NAME, OBS_NAME):
        p = os.path.join(folder, name)
        h.update(name.encode() + b"\0")
        if os.path.exists(p):
            with open(p, "rb") as f:
                h.update(hashlib.sha256(f.read()).digest())
        else:
            h.update(b"absent")
    for a in extra:
        h.update(b"\0" + str(a).encode())
    return h.hexdigest()


class Model:
    """A project file or a hand-made data file, with the values to set before it is run."""

    def __init__(self, path, kind, values=None, parameters=None, keldron_options=()):
        self.path = os.path.abspath(path)
        self.kind = kind  # "project" or "data"
        self.values = dict(values or {})
        self.parameters = parameters
        self.keldron_options = tuple(keldron_options)
        self.mesh_cache = None  # see with_mesh_cache

    @classmethod
    def load(cls, path, parameters=None, keldron_options=()):
        """A project file (.toml) or a data file made by hand (any other name, or a folder holding
        case.dat); WORK.LST, obs.csv and leakage.csv beside a data file go with it into each run."""
        path = os.fspath(path)
        if os.path.isdir(path):
            path = os.path.join(path, DATA_NAME)
        if not os.path.isfile(path):
            raise ParameterError("%s: no such model file" % path)
        kind = "project" if path.endswith(".toml") else "data"
        if kind == "data" and not os.path.isfile(os.path.join(os.path.dirname(os.path.abspath(path)), "WORK.LST")):
            raise ParameterError("%s: a data file made by hand needs its WORK.LST beside it" % path)
        if isinstance(parameters, (str, os.PathLike)):
            from .parameters import load_parameters
            parameters = load_parameters(parameters)
        return cls(path, kind, parameters=parameters, keldron_options=keldron_options)

    def with_values(self, values):
        """A copy with more values set: keys are parameter names of the model's parameter set, dotted
        project keys (`materials.Sand.layers.1.permeability`) or data file fields (`data:101:51-60`)."""
        merged = dict(self.values)
        for k, v in values.items():
            key = k
            if self.parameters is not None and k in self.parameters.names:
                key = self.parameters[k].key
            if is_data_key(key) and self.kind == "project":
                raise ParameterError("%s: %s sets a field of a data file made by hand; a project is changed by its "
                                     "dotted keys" % (self.path, key))
            if not is_data_key(key) and self.kind == "data":
                raise ParameterError("%s: %s is a project key; a data file made by hand is changed by "
                                     "data:RECORD:COLUMNS fields" % (self.path, key))
            merged[key] = float(v)
        m = Model(self.path, self.kind, merged, self.parameters, self.keldron_options)
        m.mesh_cache = self.mesh_cache
        return m

    def with_mesh_cache(self, folder):
        """A copy whose builds keep the meshes of a project's .geo in `folder` and take them from there
        when the same files and options made them before (`keldron-model --mesh-cache`): the members of
        an ensemble change values, not the model's geometry, and mesh it once."""
        m = self.with_values({})
        m.mesh_cache = os.path.abspath(folder) if folder else None
        return m

    def _cache_options(self):
        return ["--mesh-cache", self.mesh_cache] if self.kind == "project" and self.mesh_cache else []

    # --- building ------------------------------------------------------------------------------

    def _set_options(self):
        return [a for k, v in sorted(self.values.items()) for a in ("--set", "%s=%r" % (k, v))]

    def build(self, folder):
        """Writes the run folder without running it; returns the folder."""
        folder = os.path.abspath(folder)
        os.makedirs(folder, exist_ok=True)
        if self.kind == "project":
            status, why = _run([executable("keldron-model"), "build", self.path, "-o", folder, "--force", "-q",
                                *self._cache_options(), *self._set_options()], folder, None, "build")
            if status != 0:
                raise RunError(folder, status, why)
            return folder
        src = os.path.dirname(self.path)
        data, starts = _data_file(self.path)
        fields = [(DataField(k), v) for k, v in sorted(self.values.items())]
        _write_atomic(os.path.join(folder, DATA_NAME), set_data_fields(data, fields, source=self.path,
                                                                       starts=starts))
        for name in _COMPANIONS:
            p = os.path.join(src, name)
            if os.path.isfile(p):
                shutil.copyfile(p, os.path.join(folder, name))
        return folder

    def input_hash(self, folder):
        return input_hash(folder, (self.kind,) + self.keldron_options)

    def run_built(self, folder, timeout=None, stop=None):
        """Runs a folder made by build(): keldron on one thread with the budget, then the
        observations; raises RunError when a step fails, times out or is stopped (`stop()` true). A
        project's folder is built again by keldron-model run (its programs' logs go there)."""
        folder = os.path.abspath(folder)
        os.makedirs(folder, exist_ok=True)
        t0 = time.monotonic()
        if self.kind == "project":
            cmd = [executable("keldron-model"), "run", self.path, "-o", folder, "--force", *self._cache_options(),
                   *self._set_options(),
                   "-q", "--", "--threads", "1", *self.keldron_options]
            status, why = _run(cmd, folder, timeout, "run", stop)
        else:
            cmd = [executable("keldron"), "--threads", "1", "-q", "--budget", *self._leakage_options(folder),
                   *self.keldron_options, DATA_NAME, PRINT_NAME]
            status, why = _run(cmd, folder, timeout, "keldron", stop)
        # The observed heads of a hand-made folder, or of a project whose run did not write them.
        if status == 0 and os.path.exists(os.path.join(folder, OBS_NAME)) and \
                not os.path.exists(os.path.join(folder, SIMULATED_NAME)):
            left = None if timeout is None else max(timeout - (time.monotonic() - t0), 1.0)
            status, why = _run([executable("keldron-post"), _result_name(folder), "--obs", OBS_NAME,
                                SIMULATED_NAME], folder, left, "post", stop)
        seconds = time.monotonic() - t0
        if status != 0:
            err = RunError(folder, status, why)
            err.seconds = seconds
            raise err
        return Run(folder, seconds)

    def _leakage_options(self, folder):
        return ["--leakage", LEAKAGE_NAME] if os.path.exists(os.path.join(folder, LEAKAGE_NAME)) else []

    def run(self, folder, timeout=None, stop=None):
        """Builds the run folder, runs it and returns the Run; RunError when it fails."""
        if self.kind != "project":  # keldron-model run builds a project's folder itself
            self.build(folder)
        return self.run_built(folder, timeout, stop)


# The data files this process has read, with their records' offsets: a worker builds many members
# of one file, and the file is read again only when it changed.
_DATA_FILES = {}


def _data_file(path):
    st = os.stat(path)
    known = _DATA_FILES.get(path)
    if known is not None and known[0] == (st.st_mtime_ns, st.st_size, st.st_ino):
        return known[1], known[2]
    with open(path, "rb") as f:
        data = f.read()
    starts = record_starts(data)
    _DATA_FILES[path] = ((st.st_mtime_ns, st.st_size, st.st_ino), data, starts)
    return data, starts


def _write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)

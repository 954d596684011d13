"""Many runs of one model at once: every member built and run in its own folder (OUT/members/00017/)
on a dask.distributed cluster (a LocalCluster of this machine, or an existing scheduler), the
finished ones kept on disk so that the same command resumes where it stopped.

    import keldron
    from keldron.ensemble import Ensemble, sample
    params = keldron.load_parameters("params.toml")
    model = keldron.Model.load("model.toml", parameters=params)
    with Ensemble(model, "out") as ens:
        table = ens.run(sample(params, 40, "lhs", seed=1))

A member's record (`member.json` in its folder) holds the hash of its inputs (the built data file, its
leakage and observation files, the program's options), its status and its simulated values; a
member whose record has the same hash and status 0 is not run again. The folder of an attempt is
written beside the member's (`members/.00017-<id>`) and renamed into place when it is complete, so
that a worker that dies half-way, or a run Dask repeats on another worker, never leaves a mixed
folder.
"""

import atexit
import csv
import json
import logging
import math
import os
import queue
import shutil
import signal
import sys
import threading
import time
import uuid
import warnings

import numpy as np
import pandas as pd

from .model import DATA_NAME, OBS_COLUMNS, SIMULATED_NAME, RunError
from .tables import BUDGET_COLUMNS
from .parameters import ParameterError

__all__ = ["Ensemble", "EnsembleInterrupted", "ClusterError", "sample", "read_sets", "member_folder",
           "flush_discards", "METHODS", "KEEP"]

METHODS = ("lhs", "sobol", "random")
KEEP = ("none", "failed", "all")
RECORD = "member.json"
# The meshes of a project's members, made once (keldron-model --mesh-cache).
MESH_CACHE = ".mesh-cache"
# Dask repeats a member whose task raised at most this often, on any worker; a worker that dies
# under a member is Dask's own matter (the scheduler hands the member to another worker).
RETRIES = 2


class ClusterError(RuntimeError):
    """A cluster that cannot run members (a worker without the package or the programs)."""


class EnsembleInterrupted(KeyboardInterrupt):
    """Ctrl-C: the running members were cancelled; `records` holds the finished ones."""

    def __init__(self, records):
        super().__init__("interrupted")
        self.records = records


# ---------------------------------------------------------------------------------------------
# Parameter sets


# What one member costs the client and the scheduler while the ensemble runs (its future, its task
# and its record, observations and budget of a small model included), for the check of a count.
_BYTES_PER_MEMBER = 16384


def memory_available():
    """Bytes this process may use: the smaller of its address-space limit and the machine's memory."""
    import resource
    limits = [os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")]
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        limits.append(soft)
    return min(limits)


def check_count(n, what="--samples"):
    """Refuses a number of members whose bookkeeping alone would not fit in memory, before anything is
    allocated."""
    need, have = n * _BYTES_PER_MEMBER, memory_available()
    if need > have:
        raise ParameterError("%s %d: the members' records alone would need about %d MB, more than the %d MB this "
                             "process may use" % (what, n, need >> 20, have >> 20))


def sample(parameters, n, method="lhs", seed=1):
    """`n` parameter sets {name: value}, drawn uniformly within the bounds in each parameter's own
    space (a log parameter log-uniformly): Latin hypercube or scrambled Sobol of scipy.stats.qmc, or
    plain random numbers. The same seed gives the same sets on every machine."""
    from scipy.stats import qmc

    if method not in METHODS:
        raise ParameterError("method must be lhs, sobol or random, not %r" % method)
    if n < 1:
        raise ParameterError("the number of samples must be at least 1, not %d" % n)
    check_count(n)
    lo, hi = parameters.internal_bounds()
    for p, a, b in zip(parameters, lo, hi):
        if not (math.isfinite(a) and math.isfinite(b)):
            raise ParameterError("parameter %s: sampling needs finite bounds (give bounds = [lower, upper])" % p.name)
    d = len(parameters)
    if method == "lhs":
        u = qmc.LatinHypercube(d=d, seed=seed).random(n)
    elif method == "sobol":
        with warnings.catch_warnings():
            # Sobol points balance best in powers of two; other counts are still valid samples.
            warnings.simplefilter("ignore", UserWarning)
            u = qmc.Sobol(d=d, scramble=True, seed=seed).random(n)
    else:
        u = np.random.default_rng(seed).random((n, d))
    x = qmc.scale(u, lo, hi)
    return [parameters.from_internal(row) for row in x]


def read_sets(parameters, path):
    """The parameter sets of a table (CSV, a column per parameter by name, one row per member; a
    parameter without a column keeps its value). Values outside the bounds are refused."""
    try:
        table = pd.read_csv(path)
    except (OSError, ValueError) as e:
        raise ParameterError("%s: cannot read the table of parameter sets: %s" % (path, e)) from None
    unknown = [c for c in table.columns if c not in parameters.names and c != "member"]
    if unknown:
        raise ParameterError("%s: column %s names no parameter (the parameters: %s)"
                             % (path, unknown[0], ", ".join(parameters.names)))
    if not any(c in parameters.names for c in table.columns):
        raise ParameterError("%s: no column names a parameter (the parameters: %s)" % (path, ", ".join(parameters.names)))
    sets = []
    for row, rec in enumerate(table.to_dict("records"), start=2):
        values = parameters.values
        for name in parameters.names:
            if name in rec:
                try:
                    values[name] = float(rec[name])
                except (TypeError, ValueError):
                    raise ParameterError("%s, line %d, column %s: %r is not a number" % (path, row, name, rec[name]))
        try:
            parameters.check(values)
        except ParameterError as e:
            raise ParameterError("%s, line %d: %s" % (path, row, e)) from None
        sets.append(values)
    if not sets:
        raise ParameterError("%s: the table holds no parameter sets" % path)
    return sets


# ---------------------------------------------------------------------------------------------
# One member, on a worker


def member_folder(out, member):
    return os.path.join(out, "members", "%05d" % member)


def _read_record(folder):
    try:
        with open(os.path.join(folder, RECORD), "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _rows(path, columns, text_columns):
    """The rows of a table a member's run wrote (OBS.CSV, BUDGET.CSV: checked by their writers) for its
    record: numbers as floats (steps as ints), blank cells as None. Read with the csv module rather
    than pandas: a member's own time is what an ensemble adds to the run, and pandas' start-up per file
    costs more than the program's output takes to read."""
    if not os.path.exists(path):
        return []
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        if header != columns:
            raise RunError(os.path.dirname(path), 2, "%s: header %s, expected %s" % (path, ",".join(header or []),
                                                                                   ",".join(columns)))
        out = []
        for line in reader:
            row = []
            for k, cell in enumerate(line):
                if k in text_columns:
                    row.append(cell)
                elif cell == "":
                    row.append(None)
                elif columns[k] == "step":
                    row.append(int(cell))
                else:
                    row.append(float(cell))
            out.append(row)
    return out


class _Discards:
    """Folders this process no longer needs, removed by a thread of its own: the files of a member of a
    few milliseconds take as long again to remove when many workers remove theirs at once, and that
    time then goes into the member's run rather than beside the next one's. A folder is first renamed
    to a hidden name (`members/.NNNNN-<id>.trash`), so that what a stopped process leaves behind is
    an attempt's leftover that the next ensemble clears."""

    def __init__(self):
        self.lock = threading.Lock()
        self.queue = None

    def add(self, folder):
        trash = folder + ".trash"
        os.rename(folder, trash)
        with self.lock:
            if self.queue is None:
                self.queue = queue.Queue()
                threading.Thread(target=self._remove, name="keldron-discards", daemon=True).start()
                atexit.register(self.flush)
        self.queue.put(trash)

    def _remove(self):
        while True:
            path = self.queue.get()
            try:
                shutil.rmtree(path, ignore_errors=True)
            finally:
                self.queue.task_done()

    def flush(self):
        """Returns once every folder given so far is removed."""
        if self.queue is not None:
            self.queue.join()


_DISCARDS = _Discards()


def flush_discards():
    """Waits until the folders of this process's finished members are removed (run on every worker at
    the end of an ensemble)."""
    _DISCARDS.flush()


def _cancelled(event_name):
    """True once the client of this ensemble asked its members to stop."""
    if event_name is None:
        return False
    try:
        from distributed import Event, get_worker
        get_worker()
    except (ImportError, ValueError):
        return False
    try:
        return Event(event_name).is_set()
    except Exception:  # the scheduler is gone: nobody waits for this member any more
        return True


class _StopFlag:
    """Whether the ensemble was cancelled: asked of the scheduler when a member starts (a member a
    worker holds in its queue must not start once the ensemble is cancelled), then at most once a
    second while it runs."""

    def __init__(self, event_name):
        self.event_name, self.when, self.state = event_name, -math.inf, False

    def __call__(self):
        now = time.monotonic()
        if not self.state and now - self.when >= 1.0:
            self.when = now
            self.state = _cancelled(self.event_name)
        return self.state


def run_member(model, member, values, out, timeout=None, keep="failed", cancel_event=None):
    """Builds and runs one member in OUT/members/NNNNN; returns its record. Runs on a Dask worker
    (or anywhere): the record is also written into the member's folder."""
    dest = member_folder(out, member)
    attempt = os.path.join(out, "members", ".%05d-%s" % (member, uuid.uuid4().hex[:12]))
    record = {"member": member, "values": values, "status": None, "seconds": 0.0, "message": "",
              "hash": None, "observations": [], "budget": [], "resumed": False}
    m = model.with_values(values)
    if m.kind == "project" and m.mesh_cache is None:
        m = m.with_mesh_cache(os.path.join(out, MESH_CACHE))
    stop = _StopFlag(cancel_event)
    if stop():
        record.update(status=130, message="keldron-ensemble: cancelled before it started")
        return record
    try:
        os.makedirs(attempt)
        old = _read_record(dest)
        # A project's run builds its folder itself: a member with no finished run to compare with is
        # built and run by one start of keldron-model, and only a member that may be done already is
        # built first, to compare the hashes of its inputs.
        built_by_run = m.kind == "project" and not (old is not None and old.get("status") == 0)
        if not built_by_run:
            try:
                m.build(attempt)
                record["hash"] = m.input_hash(attempt)
            except ParameterError as e:
                record.update(status=2, message="keldron-ensemble: %s" % e)
            except RunError as e:
                record.update(status=e.status, message=e.message)
            if record["hash"] is not None and old is not None and old.get("hash") == record["hash"] and \
                    old.get("status") == 0:
                _DISCARDS.add(attempt)
                old["resumed"] = True
                old["values"] = values
                return old
        if record["status"] is None:
            try:
                run = m.run_built(attempt, timeout, stop=stop)
                record.update(status=0, seconds=run.seconds)
                record["observations"] = _rows(os.path.join(attempt, SIMULATED_NAME), OBS_COLUMNS, (0,))
                record["budget"] = _rows(os.path.join(attempt, "BUDGET.CSV"), BUDGET_COLUMNS, (2,))
            except RunError as e:
                record.update(status=e.status, message=e.message, seconds=getattr(e, "seconds", 0.0))
            if built_by_run and os.path.exists(os.path.join(attempt, DATA_NAME)):
                record["hash"] = m.input_hash(attempt)
        final = attempt
        if keep == "none" or (keep == "failed" and record["status"] == 0):
            # The member's folder keeps its record alone: a new folder for it, the attempt removed
            # beside the next member's run.
            final = attempt + ".record"
            os.makedirs(final)
            _DISCARDS.add(attempt)
        with open(os.path.join(final, RECORD + ".tmp"), "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.replace(os.path.join(final, RECORD + ".tmp"), os.path.join(final, RECORD))
        _replace_folder(final, dest)
    except BaseException:
        for f in (attempt, attempt + ".record"):
            shutil.rmtree(f, ignore_errors=True)
        raise
    return record


def _replace_folder(attempt, dest):
    """Puts the complete attempt in place of the member's folder."""
    if os.path.exists(dest):
        old = attempt + ".old"
        os.rename(dest, old)
        os.rename(attempt, dest)
        _DISCARDS.add(old)
    else:
        os.rename(attempt, dest)


# ---------------------------------------------------------------------------------------------
# The cluster


class Progress:
    """The live line on a terminal: members done, failed, running, rate, time left. Quiet in a pipe."""

    def __init__(self, total, prog, stream=None):
        self.total, self.prog = total, prog
        self.stream = stream or sys.stderr
        self.live = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.t0 = time.monotonic()
        self.last = 0.0
        self.shown = False

    def show(self, done, failed, running, resumed=0, force=False):
        if not self.live:
            return
        now = time.monotonic()
        if not force and now - self.last < 0.25:
            return
        self.last = now
        ran = done - resumed
        rate = ran / (now - self.t0) if now > self.t0 else 0.0
        left = "%.0f s left" % ((self.total - done) / rate) if rate > 0 and done < self.total else ""
        line = "%s: %d/%d done, %d failed, %d running, %.2f/s %s" % (self.prog, done, self.total, failed, running,
                                                                     rate, left)
        self.stream.write("\r" + line.ljust(79)[:200])
        self.stream.flush()
        self.shown = True

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _worker_ready():
    """On a worker: "" when it can run members (the package imported, the programs found), else why."""
    try:
        from . import model as _model
        for name in ("keldron", "keldron-post"):
            _model.executable(name)
    except RunError as e:
        return e.message
    except Exception as e:  # an import that fails on the worker's own interpreter
        return "%s: %s" % (type(e).__name__, e)
    return ""


class Cluster:
    """A dask.distributed client: on a LocalCluster of `workers` single-threaded worker processes (all
    the cores this process may use by default), or on the scheduler at `scheduler`."""

    def __init__(self, scheduler=None, workers=None):
        from distributed import Client, LocalCluster

        self.local = None
        if scheduler:
            self.client = Client(scheduler, timeout=30)
        else:
            n = workers or len(os.sched_getaffinity(0))
            # The worker processes start with SIGINT ignored (an interpreter keeps an ignored SIGINT), so
            # that Ctrl-C at a terminal, which reaches the whole process group, interrupts this process
            # alone: it then stops the members itself and the workers finish their folders.
            main = threading.current_thread() is threading.main_thread()
            old = signal.signal(signal.SIGINT, signal.SIG_IGN) if main else None
            try:
                self.local = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                          dashboard_address=None, silence_logs=logging.ERROR)
            finally:
                if main:
                    signal.signal(signal.SIGINT, old)
            self.client = Client(self.local)
        try:
            self._check_workers()
        except BaseException:
            self.close()
            raise

    def _check_workers(self):
        """Every worker imports this package and finds the programs before the first member: a worker
        that cannot is one clear message now, not a failure of every member it is given; and the
        members do not pay the import of the package in their own time (a worker that joins later
        imports it with its first member)."""
        # A scheduler whose workers join later has none to ask yet; they are asked nothing then.
        problems = {w: why for w, why in self.client.run(_worker_ready).items() if why}
        if problems:
            worker, why = sorted(problems.items())[0]
            raise ClusterError("%d of the cluster's workers cannot run members; %s: %s"
                           % (len(problems), worker, why))

    def close(self):
        try:
            self.client.close()
        finally:
            if self.local is not None:
                self.local.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def run(self, model, out, jobs, timeout=None, keep="failed", progress=None):
        """Runs the members `jobs` [(member, values)] and returns their records by member. Ctrl-C
        cancels the running ones and raises EnsembleInterrupted with the finished records."""
        from distributed import Event, wait

        event = "keldron-cancel-" + uuid.uuid4().hex
        records, failed, resumed = {}, 0, 0
        pending = set()
        try:
            # One graph for all the members: submitting them one by one costs the client milliseconds
            # each.
            token = uuid.uuid4().hex[:8]
            n = len(jobs)
            pending = set(self.client.map(
                run_member, [model] * n, [m for m, _ in jobs], [v for _, v in jobs], [out] * n, [timeout] * n,
                [keep] * n, [event] * n, key=["keldron-member-%05d-%s" % (m, token) for m, _ in jobs],
                retries=RETRIES, pure=False))
            while pending:
                try:
                    done, _ = wait(pending, timeout=0.5, return_when="FIRST_COMPLETED")
                except TimeoutError:
                    done = set()
                # The records of all the members done since the last look in one request to the
                # workers: one request per member would make the client the ensemble's bottleneck
                # when members take milliseconds.
                done = list(done)
                for f, rec in zip(done, self.client.gather(done) if done else []):
                    # Out of `pending` only once recorded, so that Ctrl-C here loses no member.
                    records[rec["member"]] = rec
                    pending.discard(f)
                    failed += rec["status"] != 0
                    resumed += bool(rec.get("resumed"))
                if progress is not None:
                    progress.show(len(records), failed, self._running(len(pending)), resumed)
            if progress is not None:
                progress.show(len(records), failed, 0, resumed, force=True)
            # The folders the members no longer need are gone when the ensemble ends.
            self.client.run(flush_discards)
        except KeyboardInterrupt:
            # Every member still to come sees the event: a running one stops its program (SIGINT: it
            # flushes its files and ends), one not started ends at once, so the wait is short; the
            # members that did finish meanwhile go into the table. A second Ctrl-C stops waiting.
            Event(event, client=self.client).set()
            try:
                wait(list(pending), timeout=15)
            except (TimeoutError, KeyboardInterrupt):
                pass
            for f in pending:
                if f.status == "finished":
                    rec = f.result()
                    if rec["status"] == 0:
                        records[rec["member"]] = rec
            self.client.cancel(list(pending))
            raise EnsembleInterrupted(records) from None
        finally:
            if progress is not None:
                progress.close()
        return records

    def _running(self, pending):
        """Members running now: those a worker holds, at most one per thread of each (a worker also
        holds the next ones it is given)."""
        try:
            threads = self.client.nthreads()
            held = self.client.processing()
            return min(sum(min(len(keys), threads.get(w, 1)) for w, keys in held.items()), pending)
        except Exception:  # the scheduler is busy or gone: the line shows what is still to come
            return pending


def _clean_attempts(out):
    """Folders of attempts that an interrupted or killed ensemble left behind."""
    d = os.path.join(out, "members")
    if os.path.isdir(d):
        for name in os.listdir(d):
            if name.startswith("."):
                shutil.rmtree(os.path.join(d, name), ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# The tables


def _write_csv(frame, path):
    tmp = path + ".tmp"
    frame.to_csv(tmp, index=False, float_format=None, lineterminator="\n")
    os.replace(tmp, path)


def last_outputs(obs):
    """{name: simulated head of the last output} of one member's observation rows, in order of first
    appearance (rows without a step are measured times between outputs)."""
    out = {}
    best = {}
    for name, step, t, _x, _y, sim, *_ in obs:
        out.setdefault(name, None)
        if step is None:
            continue
        if name not in best or (step, t) >= best[name]:
            best[name] = (step, t)
            out[name] = sim
    return {n: (np.nan if v is None else v) for n, v in out.items()}


def tables(records, parameters):
    """(ensemble, observations, budget, failures) frames of the records, by member."""
    names = parameters.names
    obs_names = []
    seen = set()
    rows = []
    for m in sorted(records):
        rec = records[m]
        last = last_outputs(rec["observations"])
        for n in last:
            if n not in seen:
                seen.add(n)
                obs_names.append(n)
        rows.append((rec, last))
    ens = pd.DataFrame([[rec["member"], rec["status"], round(rec["seconds"], 3)] +
                        [rec["values"][n] for n in names] + [last.get(o, np.nan) for o in obs_names]
                        for rec, last in rows],
                       columns=["member", "status", "seconds"] + names + obs_names)
    long = pd.DataFrame([[rec["member"]] + list(r) for rec, _ in rows for r in rec["observations"]],
                        columns=["member"] + OBS_COLUMNS)
    budget = pd.DataFrame([[rec["member"]] + list(r) for rec, _ in rows for r in rec["budget"]],
                          columns=["member", "step", "time", "component", "in", "out"])
    failures = pd.DataFrame([[rec["member"], rec["status"], rec["message"]] for rec, _ in rows
                             if rec["status"] != 0], columns=["member", "status", "message"])
    return ens, long, budget, failures


def parquet_available():
    """Whether pandas here can write Parquet (it needs pyarrow or fastparquet)."""
    for mod in ("pyarrow", "fastparquet"):
        try:
            __import__(mod)
            return True
        except ImportError:
            continue
    return False


def write_tables(records, parameters, out, parquet=False):
    ens, long, budget, failures = tables(records, parameters)
    _write_csv(ens, os.path.join(out, "ensemble.csv"))
    _write_csv(long, os.path.join(out, "observations.csv"))
    _write_csv(budget, os.path.join(out, "budget.csv"))
    _write_csv(failures, os.path.join(out, "failures.csv"))
    if parquet:
        tmp = os.path.join(out, "ensemble.parquet.tmp")
        ens.to_parquet(tmp, index=False)
        os.replace(tmp, os.path.join(out, "ensemble.parquet"))
    return ens


class Ensemble:
    """The members of one model in OUT, run on a Cluster (made here unless one is given)."""

    def __init__(self, model, out, cluster=None, scheduler=None, workers=None, timeout=None, keep="failed",
                 prog="keldron-ensemble"):
        if keep not in KEEP:
            raise ParameterError("--keep must be none, failed or all, not %r" % keep)
        if model.parameters is None:
            raise ParameterError("an ensemble needs the model's parameters (Model.load(..., parameters=...))")
        self.model, self.out = model, os.path.abspath(out)
        self.timeout, self.keep, self.prog = timeout, keep, prog
        self._own = cluster is None
        self._scheduler, self._workers = scheduler, workers
        self.cluster = cluster

    def __enter__(self):
        if self.cluster is None:
            self.cluster = Cluster(self._scheduler, self._workers)
        return self

    def __exit__(self, *exc):
        if self._own and self.cluster is not None:
            self.cluster.close()
            self.cluster = None

    def run(self, sets, parquet=False, progress=True):
        """Runs the members 1..len(sets) (those with a complete result for the same inputs are not run
        again) and writes OUT/ensemble.csv, observations.csv, budget.csv and failures.csv; returns the
        ensemble table. On Ctrl-C the tables of the finished members are written and
        EnsembleInterrupted is raised."""
        os.makedirs(os.path.join(self.out, "members"), exist_ok=True)
        _clean_attempts(self.out)
        jobs = list(enumerate(sets, start=1))
        bar = Progress(len(jobs), self.prog) if progress else None
        try:
            records = self.cluster.run(self.model, self.out, jobs, self.timeout, self.keep, bar)
        except EnsembleInterrupted as e:
            write_tables(e.records, self.model.parameters, self.out, parquet)
            raise
        # Attempts cut short by a worker that died: their members were run again elsewhere.
        _clean_attempts(self.out)
        return write_tables(records, self.model.parameters, self.out, parquet)

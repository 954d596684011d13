"""Calibration: the parameters that best match the measured heads, by weighted least squares of the
residuals with scipy.optimize.least_squares (trust region reflective, within the bounds, in the
space of each parameter's transform), and their uncertainty from the Jacobian at the optimum.

The Jacobian is taken by forward differences: every evaluation runs the model at the point and at
the point moved along each parameter, one batch of n + 1 members on the cluster, so that an
iteration costs the time of one run when the cluster has n + 1 workers. The members are numbered
in the order the optimiser asks for them and kept like those of an ensemble (OUT/members/NNNNN), so
running the same calibration again replays the finished members from their records.

The residual of an observation is observed - simulated (as in OBS.CSV); its weight multiplies it
(a weight is 1 / the standard deviation of the measurement), and the objective is the sum of the
squared weighted residuals.
"""

import math
import os
import shutil

import numpy as np
import pandas as pd

from .ensemble import Cluster, EnsembleInterrupted, Progress, _write_csv
from .model import DATA_NAME, RunError
from .parameters import ParameterError

__all__ = ["Calibration", "CalibrationError", "read_weights", "statistics"]

# Forward-difference step in the space of the transform, relative to the value (at least this much
# in absolute terms): 1e-4 of log10 k is a change of 0.023 % of k.
FD_STEP = 1e-4
# Largest number of evaluations (batches) the optimiser may ask for.
MAX_EVALUATIONS = 100


class CalibrationError(RuntimeError):
    """A calibration that cannot go on: a member failed, observations are missing, the weights do
    not fit."""


def read_weights(path):
    """{observation name: weight} of a CSV file with the columns observation,weight."""
    try:
        table = pd.read_csv(path, dtype={"observation": str})
    except (OSError, ValueError) as e:
        raise ParameterError("%s: cannot read the weights: %s" % (path, e)) from None
    if list(table.columns[:2]) != ["observation", "weight"]:
        raise ParameterError("%s: the weights need the header observation,weight" % path)
    out = {}
    for line, (name, w) in enumerate(zip(table["observation"], table["weight"]), start=2):
        try:
            w = float(w)
        except (TypeError, ValueError):
            raise ParameterError("%s, line %d: weight %r is not a number" % (path, line, w)) from None
        if not math.isfinite(w) or w < 0:
            raise ParameterError("%s, line %d: weight %r: a weight is a finite number of at least 0" % (path, line, w))
        out[str(name)] = w
    return out


def measured(observations):
    """The rows of a member's observations where a head is measured: [(name, time, x, y, simulated,
    observed)]."""
    out = []
    for name, _step, t, x, y, sim, obs, _res in observations:
        if obs is not None and not (isinstance(obs, float) and math.isnan(obs)):
            out.append((name, t, x, y, sim, obs))
    return out


def statistics(parameters, x, jac, f, dof):
    """The estimates with their linear uncertainty: a frame parameter, estimate, std_error, lower_95,
    upper_95, sensitivity. `jac` is d f / d x of the weighted residuals f in the transform's space;
    the interval is taken there (so a log parameter's is symmetric in log10) and returned in the
    parameter's units, the standard error is linearised to them; the sensitivity is the composite
    scaled sensitivity sqrt(mean over observations of (w dy/db b)^2)."""
    from scipy.stats import t as student

    jtj = jac.T @ jac
    s2 = float(f @ f) / dof if dof > 0 else math.nan
    try:
        cov = s2 * np.linalg.inv(jtj)
    except np.linalg.LinAlgError:
        cov = s2 * np.linalg.pinv(jtj)
    se_x = np.sqrt(np.clip(np.diag(cov), 0.0, None))
    q = student.ppf(0.975, dof) if dof > 0 else math.nan
    rows = []
    for j, p in enumerate(parameters):
        b = p.from_internal(x[j])
        # scale: d x / d b times b (1 / ln 10 for log10, b without a transform); slope: d b / d x.
        scale, slope = (1.0 / math.log(10.0), b * math.log(10.0)) if p.transform == "log" else (b, 1.0)
        css = math.sqrt(float(np.mean((jac[:, j] * scale) ** 2))) if jac.shape[0] else math.nan
        rows.append([p.name, b, se_x[j] * slope, p.from_internal(x[j] - q * se_x[j]),
                     p.from_internal(x[j] + q * se_x[j]), css])
    return pd.DataFrame(rows, columns=["parameter", "estimate", "std_error", "lower_95", "upper_95", "sensitivity"])


class Calibration:
    """The calibration of a model (with its parameters) against the heads measured in its observation
    file, in OUT."""

    def __init__(self, model, out, cluster, weights=None, fd_step=FD_STEP, max_evaluations=MAX_EVALUATIONS,
                 timeout=None, keep="failed", prog="keldron-calibrate"):
        if model.parameters is None:
            raise ParameterError("a calibration needs the model's parameters (Model.load(..., parameters=...))")
        self.model, self.out, self.cluster = model, os.path.abspath(out), cluster
        self.params = model.parameters
        self.weights = weights or {}
        self.fd_step, self.max_evaluations = fd_step, max_evaluations
        self.timeout, self.keep, self.prog = timeout, keep, prog
        self.next_member = 1
        self.keys = None         # (name, time) of every measured head, in the order of the first run
        self.info = {}           # (name, time) -> (x, y, observed)
        self.cache = {}          # tuple(x) -> (f, jac, simulated)
        self.log = []            # [iteration, objective, values...] at every accepted point

    # --- the runs ------------------------------------------------------------------------------

    def _steps(self, x):
        lo, hi = self.params.internal_bounds()
        h = self.fd_step * np.maximum(1.0, np.abs(x))
        # A step that would leave the bounds is taken backwards.
        return np.where(x + h > hi, -h, h)

    def _residuals(self, rec):
        if rec["status"] != 0:
            raise CalibrationError("member %d (%s) failed with status %s: %s"
                                   % (rec["member"], ", ".join("%s=%r" % kv for kv in rec["values"].items()),
                                      rec["status"], rec["message"]))
        rows = measured(rec["observations"])
        if self.keys is None:
            if not rows:
                raise CalibrationError("the model's runs compare no measured head (OBS.CSV has no observed values): "
                                       "give measured heads in the observation file")
            self.keys = [(r[0], r[1]) for r in rows]
            for r in rows:
                self.info[(r[0], r[1])] = (r[2], r[3], r[5])
            unknown = sorted(set(self.weights) - {k[0] for k in self.keys})
            if unknown:
                raise CalibrationError("weights given for %s, which the observations do not hold" % ", ".join(unknown))
            self.w = np.array([self.weights.get(k[0], 1.0) for k in self.keys])
        sim = {(r[0], r[1]): r[4] for r in rows}
        missing = [k for k in self.keys if k not in sim]
        if missing:
            raise CalibrationError("member %d: no simulated head for %s at time %s" % (rec["member"], *missing[0]))
        s = np.array([sim[k] for k in self.keys], dtype=float)
        obs = np.array([self.info[k][2] for k in self.keys], dtype=float)
        return self.w * (s - obs), s

    def _evaluate(self, x):
        """Runs the batch at x: the point and the point moved along each parameter."""
        key = tuple(float(v) for v in x)
        if key in self.cache:
            return self.cache[key]
        h = self._steps(x)
        points = [x] + [x + h[j] * np.eye(len(x))[j] for j in range(len(x))]
        jobs = []
        for p in points:
            jobs.append((self.next_member, self.params.from_internal(p)))
            self.next_member += 1
        bar = Progress(len(jobs), "%s: evaluation %d" % (self.prog, len(self.cache) + 1))
        records = self.cluster.run(self.model, self.out, jobs, self.timeout, self.keep, bar)
        f0, s0 = self._residuals(records[jobs[0][0]])
        jac = np.empty((len(f0), len(x)))
        for j in range(len(x)):
            fj, _ = self._residuals(records[jobs[j + 1][0]])
            jac[:, j] = (fj - f0) / h[j]
        self.cache[key] = (f0, jac, s0)
        return self.cache[key]

    def _fun(self, x):
        return self._evaluate(x)[0]

    def _jac(self, x):
        # least_squares asks for the Jacobian at each point it accepts: an iteration.
        f, jac, _ = self._evaluate(x)
        self.log.append([len(self.log), float(f @ f)] + [self.params.from_internal(x)[n] for n in self.params.names])
        self._write_log()
        return jac

    def _write_log(self):
        _write_csv(pd.DataFrame(self.log, columns=["iteration", "objective"] + self.params.names),
                   os.path.join(self.out, "calibration.csv"))

    # --- the whole ------------------------------------------------------------------------------

    def run(self):
        """Calibrates; writes calibration.csv, parameters.csv, residuals.csv, the calibrated model and
        the figures into OUT; returns (parameters frame, scipy's result)."""
        from scipy.optimize import least_squares

        os.makedirs(os.path.join(self.out, "members"), exist_ok=True)
        from .ensemble import _clean_attempts
        _clean_attempts(self.out)
        x0 = self.params.to_internal(self.params.values)
        lo, hi = self.params.internal_bounds()
        try:
            result = least_squares(self._fun, x0, jac=self._jac, bounds=(lo, hi), method="trf", x_scale="jac",
                                   max_nfev=self.max_evaluations)
        except EnsembleInterrupted:
            if self.log:
                self._write_log()
            raise
        f, jac, sim = self._evaluate(result.x)
        dof = len(f) - len(x0)
        stats = statistics(self.params, result.x, jac, f, dof)
        _write_csv(stats, os.path.join(self.out, "parameters.csv"))
        residuals = pd.DataFrame(
            [[k[0], self.info[k][2], s, self.info[k][2] - s, w, k[1], self.info[k][0], self.info[k][1]]
             for k, s, w in zip(self.keys, sim, self.w)],
            columns=["observation", "observed", "simulated", "residual", "weight", "time", "x", "y"])
        _write_csv(residuals, os.path.join(self.out, "residuals.csv"))
        if not self.log or self.log[-1][1:] != [float(f @ f)] + list(stats["estimate"]):
            self.log.append([len(self.log), float(f @ f)] + list(stats["estimate"]))
        self._write_log()
        self._write_calibrated(dict(zip(stats["parameter"], stats["estimate"])))
        self._figures(residuals)
        self.result = result
        return stats, result

    def _write_calibrated(self, estimates):
        """OUT/calibrated/, the run folder of the estimates, run and holding parameters.csv (so that
        keldron-report shows the calibration there), and the calibrated project (calibrated.toml) or
        data file (calibrated.dat)."""
        folder = os.path.join(self.out, "calibrated")
        try:
            self.model.with_values(estimates).run(folder, self.timeout)
        except RunError as e:
            raise CalibrationError("the run of the estimates in %s failed with status %s: %s"
                                   % (folder, e.status, e.message)) from None
        shutil.copyfile(os.path.join(self.out, "parameters.csv"), os.path.join(folder, "parameters.csv"))
        if self.model.kind == "project":
            src, dest = os.path.join(folder, "project.toml"), os.path.join(self.out, "calibrated.toml")
        else:
            src, dest = os.path.join(folder, DATA_NAME), os.path.join(self.out, "calibrated.dat")
        shutil.copyfile(src, dest + ".tmp")
        os.replace(dest + ".tmp", dest)

    def _figures(self, residuals):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        def save(fig, name):
            tmp = os.path.join(self.out, name + ".tmp.png")
            fig.savefig(tmp, dpi=100)
            plt.close(fig)
            os.replace(tmp, os.path.join(self.out, name))

        fig, ax = plt.subplots(figsize=(5.5, 5))
        ax.scatter(residuals["observed"], residuals["simulated"], s=18)
        lo = float(min(residuals["observed"].min(), residuals["simulated"].min()))
        hi = float(max(residuals["observed"].max(), residuals["simulated"].max()))
        ax.plot([lo, hi], [lo, hi], "k-", lw=0.8, label="1:1")
        ax.set_xlabel("observed head")
        ax.set_ylabel("simulated head")
        ax.set_title("Simulated against observed")
        ax.legend(loc="upper left")
        save(fig, "simulated-vs-observed.png")

        fig, ax = plt.subplots(figsize=(6.5, 5))
        last = residuals.drop_duplicates("observation", keep="last")
        lim = float(np.max(np.abs(last["residual"]))) or 1.0
        sc = ax.scatter(last["x"], last["y"], c=last["residual"], cmap="RdBu", vmin=-lim, vmax=lim, s=60,
                        edgecolors="k", linewidths=0.5)
        for _, r in last.iterrows():
            ax.annotate(str(r["observation"]), (r["x"], r["y"]), xytext=(4, 4), textcoords="offset points", fontsize=7)
        fig.colorbar(sc, ax=ax, label="residual (observed - simulated)")
        ax.set_aspect("equal", adjustable="datalim")
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        ax.set_title("Residuals (the last measurement of each point)")
        save(fig, "residuals-map.png")

        fig, ax = plt.subplots(figsize=(6, 4))
        it = [r[0] for r in self.log]
        obj = [r[1] for r in self.log]
        ax.semilogy(it, [max(v, 1e-300) for v in obj], "o-")
        ax.set_xlabel("iteration")
        ax.set_ylabel("objective (sum of squared weighted residuals)")
        ax.set_title("Objective")
        save(fig, "objective.png")


def calibrate(model, out, scheduler=None, workers=None, **kw):
    """Calibration on a cluster made for it: (parameters frame, scipy's result)."""
    n = workers or min(len(model.parameters) + 1, len(os.sched_getaffinity(0)))
    with Cluster(scheduler, None if scheduler else n) as cluster:
        return Calibration(model, out, cluster, **kw).run()

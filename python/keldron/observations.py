"""Observation points and observed heads: obs.csv (name, x, y [, time, head]: the points and their
measured heads) and OBS.CSV (name, step, time, x, y, simulated, observed, residual: what a run gives at
them, written by keldron-model run and keldron-post --obs), as pandas frames, the same comparison
computed here from a result file (`observe`), and the statistics of the residuals.

    obs = read_obs("obs.csv")
    table = observe(read_results("RESULT.BIN"), obs)     # the rows of OBS.CSV
    residual_statistics(read_obs_results("OBS.CSV"))     # count, me, mae, rmse, scaled_rmse

residual = observed - simulated. A measurement at the time of an output is compared with the first output
at that time, one between two outputs with the head interpolated linearly in time between them (its step
is blank), one without a time with the last output.
"""

import math

import numpy as np
import pandas as pd

from .results import OutsideMeshError, select_time

__all__ = ["ObservationError", "read_obs", "read_obs_results", "observe", "residual_statistics",
           "OBS_COLUMNS", "OBS_RESULT_COLUMNS"]

OBS_COLUMNS = ["name", "x", "y", "time", "head"]
OBS_RESULT_COLUMNS = ["name", "step", "time", "x", "y", "simulated", "observed", "residual"]


class ObservationError(ValueError):
    """An obs.csv or OBS.CSV that is not one, or a point or time the results do not cover; the message
    names the file and line as keldron-post does."""


def _read_csv(path, dtype):
    try:
        # round_trip: the shortest digits keldron-post writes read back as the same doubles, which
        # pandas' default parser does not promise.
        return pd.read_csv(path, dtype=dtype, skipinitialspace=True, keep_default_na=False, na_values=[""],
                           float_precision="round_trip")
    except (OSError, ValueError, pd.errors.ParserError, pd.errors.EmptyDataError) as e:
        raise ObservationError("%s: %s" % (path, e)) from None


def read_obs(path):
    """obs.csv as a frame with columns name, x, y, time, head (time and head NaN where blank or absent), and
    `line` (the row's line in the file). Unknown columns, blank names or coordinates, and one name at two
    places raise ObservationError."""
    frame = _read_csv(path, {"name": str})
    for c in frame.columns:
        if c not in OBS_COLUMNS:
            raise ObservationError('%s, line 1: unknown column "%s" (the columns are name, x, y, time, head)'
                                   % (path, c))
    for c in ("name", "x", "y"):
        if c not in frame.columns:
            raise ObservationError('%s, line 1: no column "%s" (the header is name,x,y[,time,head])' % (path, c))
    for c in ("time", "head"):
        if c not in frame.columns:
            frame[c] = np.nan
    frame["line"] = np.arange(2, len(frame) + 2)
    for c in ("x", "y", "time", "head"):
        values = pd.to_numeric(frame[c], errors="coerce")
        bad = values.isna() & frame[c].notna()
        if bad.any():
            k = int(bad.to_numpy().nonzero()[0][0])
            raise ObservationError('%s, line %d, column %s: "%s" is not a number' % (path, k + 2, c, frame[c].iloc[k]))
        frame[c] = values.astype(np.float64)
    for k, row in frame.iterrows():
        if not isinstance(row["name"], str) or row["name"] == "":
            raise ObservationError("%s, line %d, column name: a point needs a name" % (path, row["line"]))
        if math.isnan(row["x"]) or math.isnan(row["y"]):
            raise ObservationError("%s, line %d: a point needs both coordinates" % (path, row["line"]))
    first = frame.groupby("name", sort=False).first()
    for _, row in frame.iterrows():
        f = first.loc[row["name"]]
        if (row["x"], row["y"]) != (f["x"], f["y"]):
            raise ObservationError("%s, line %d: point %s at (%r, %r) where line %d puts it at (%r, %r): one name, "
                                   "one place" % (path, row["line"], row["name"], row["x"], row["y"], f["line"],
                                                  f["x"], f["y"]))
    return frame[OBS_COLUMNS + ["line"]]


def read_obs_results(path):
    """OBS.CSV as a frame with its columns; step is a nullable integer (blank on the rows of a measured
    time between two outputs), observed and residual NaN where nothing is measured."""
    frame = _read_csv(path, {"name": str})
    missing = [c for c in OBS_RESULT_COLUMNS if c not in frame.columns]
    if missing:
        raise ObservationError('%s, line 1: no column "%s" (the header is %s)' % (
            path, missing[0], ",".join(OBS_RESULT_COLUMNS)))
    frame["step"] = frame["step"].astype("Int64")
    for c in OBS_RESULT_COLUMNS[2:]:
        frame[c] = frame[c].astype(np.float64)
    return frame[OBS_RESULT_COLUMNS]


def observe(results, obs, partial=False):
    """The rows of OBS.CSV for a result file (keldron.Results) and an obs.csv (a path or a read_obs frame),
    computed as keldron-post --obs computes them. A point outside the mesh raises OutsideMeshError, a
    measured time outside the outputs' times ObservationError (with partial=True such rows keep their
    observed head, with simulated and residual blank, as for a cut result file)."""
    if not isinstance(obs, pd.DataFrame):
        obs = read_obs(obs)
    times = list(results.times)
    steps = list(results.steps)
    n = len(times)
    rows = []
    for name, group in obs.groupby("name", sort=False):
        x, y = float(group["x"].iloc[0]), float(group["y"].iloc[0])
        try:
            h = results.at(x, y)
        except OutsideMeshError:
            raise OutsideMeshError("line %d: point %s at (%r, %r) lies outside the mesh (no active element holds "
                                   "it)" % (group["line"].iloc[0], name, x, y)) from None
        at = [[] for _ in range(n)]
        between = [[] for _ in range(n)]
        outside = []
        for _, o in group[group["head"].notna()].iterrows():
            if math.isnan(o["time"]):
                if n:
                    at[n - 1].append(o)
                    continue
            else:
                k, before, w = select_time(times, o["time"])
                if k is not None:
                    at[k].append(o)
                    continue
                if before is not None:
                    between[before].append((w, o))
                    continue
            if not partial:
                raise ObservationError("line %d: %s measured at time %r, outside the times of the outputs"
                                       % (o["line"], name, o["time"]))
            outside.append(o)

        def row(step, time, sim, o):
            observed = None if o is None else float(o["head"])
            rows.append((name, step, time, x, y, sim, observed,
                         None if observed is None or sim is None else observed - sim))

        for k in range(n):
            if not at[k]:
                row(int(steps[k]), float(times[k]), float(h[k]), None)
            for o in at[k]:
                row(int(steps[k]), float(times[k]), float(h[k]), o)
            for w, o in sorted(between[k], key=lambda p: p[0]):
                row(None, float(o["time"]), float((1.0 - w) * h[k] + w * h[k + 1]), o)
        for o in outside:
            row(None, None if math.isnan(o["time"]) else float(o["time"]), None, o)
    frame = pd.DataFrame(rows, columns=OBS_RESULT_COLUMNS)
    frame["step"] = frame["step"].astype("Int64")
    for c in OBS_RESULT_COLUMNS[2:]:
        frame[c] = frame[c].astype(np.float64)
    return frame


def residual_statistics(frame, by=None):
    """The statistics of the residuals (observed - simulated) of the rows that have one: count, me (mean
    error), mae (mean absolute error), rmse (root mean square), scaled_rmse (rmse over the range of the
    observed heads; NaN when they do not vary). A Series, or with by="name" a frame of one row per group."""
    def stats(f):
        r = f["residual"].dropna().to_numpy(dtype=np.float64)
        observed = f.loc[f["residual"].notna(), "observed"].to_numpy(dtype=np.float64)
        if not len(r):
            return pd.Series({"count": 0, "me": np.nan, "mae": np.nan, "rmse": np.nan, "scaled_rmse": np.nan})
        rmse = float(np.sqrt(np.mean(r * r)))
        span = float(observed.max() - observed.min())
        return pd.Series({"count": len(r), "me": float(np.mean(r)), "mae": float(np.mean(np.abs(r))), "rmse": rmse,
                          "scaled_rmse": rmse / span if span > 0 else np.nan})
    if by is None:
        return stats(frame)
    return frame.groupby(by, sort=False)[["residual", "observed"]].apply(stats)

"""The text files of a run as pandas DataFrames: POSTOUT.TXT, fort.56, the budget file and the head
tables of a print file."""

import os
import re

import numpy as np
import pandas as pd

__all__ = ["TableError", "read_postout", "read_fort56", "read_budget", "read_print_heads",
           "BUDGET_COLUMNS"]

# The columns of the budget file, in order: one row per output and component, closure rows included.
BUDGET_COLUMNS = ["step", "time", "component", "in", "out"]

_HEAD_HEADING = "0   NODE         HEAD         Q"


class TableError(ValueError):
    """A text file that is not what its reader expects; the message names the file, the line and the
    field."""


def _fortran_float(text):
    """A number as Fortran's E and F editing writes it: also '0.1234567-100' (an exponent of three
    digits drops the E); a field of asterisks (a value that did not fit) is NaN."""
    t = text.strip()
    if t and set(t) == {"*"}:
        return np.nan
    try:
        return float(t)
    except ValueError:
        m = re.fullmatch(r"([+-]?[0-9.]+)([+-][0-9]{3})", t)
        if m is None:
            raise
        return float(m.group(1) + "E" + m.group(2))


def _lines(path):
    path = os.fspath(path)
    try:
        with open(path, "r", encoding="latin-1", newline=None) as f:
            return path, f.read().splitlines()
    except OSError as e:
        raise TableError("%s: cannot read: %s" % (path, e.strerror or e)) from None


def _fields(path, lines, columns, what):
    """Rows of `columns` from each non-empty line: the fields split at commas."""
    rows = []
    for n, line in enumerate(lines, start=1):
        if not line.strip():
            continue
        parts = line.split(",")
        if len(parts) < len(columns):
            raise TableError("%s, line %d: %d fields where %s has %d (%s): %r"
                             % (path, n, len(parts), what, len(columns), ",".join(columns), line))
        row = []
        for k, (name, kind) in enumerate(columns.items()):
            try:
                row.append(int(parts[k]) if kind is int else _fortran_float(parts[k]))
            except ValueError:
                raise TableError("%s, line %d, field %d (%s): %r is not a number"
                                 % (path, n, k + 1, name, parts[k].strip())) from None
        rows.append(row)
    frame = pd.DataFrame(rows, columns=list(columns))
    return frame.astype({name: ("int64" if kind is int else "float64") for name, kind in columns.items()})


def read_postout(path):
    """POSTOUT.TXT: one row per output (row k is output k + 1 of the result file) with the step, the
    time and the processor seconds used since the start of the run (`step`, `time`, `cpu`)."""
    path, lines = _lines(path)
    return _fields(path, lines, {"step": int, "time": float, "cpu": float}, "POSTOUT.TXT")


def read_fort56(path):
    """fort.56: one row per result output (not the zero-time output of a mesh check): `step`, `time`."""
    path, lines = _lines(path)
    return _fields(path, lines, {"step": int, "time": float}, "fort.56")


def read_budget(path):
    """The budget file: a header row, then one row per output and component (`step`, `time`,
    `component`, `in`, `out`), closure rows included."""
    path = os.fspath(path)
    try:
        frame = pd.read_csv(path, skipinitialspace=True, dtype={"component": str})
    except OSError as e:
        raise TableError("%s: cannot read: %s" % (path, e.strerror or e)) from None
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError) as e:
        raise TableError("%s: not a budget file: %s" % (path, e)) from None
    frame.columns = [str(c).strip() for c in frame.columns]
    missing = [c for c in BUDGET_COLUMNS if c not in frame.columns]
    if missing:
        raise TableError("%s: not a budget file: the header row %s lacks the column%s %s (a budget file has %s)"
                         % (path, ",".join(frame.columns), "" if len(missing) == 1 else "s",
                            ", ".join(missing), ",".join(BUDGET_COLUMNS)))
    for name, kind in (("step", "int64"), ("time", "float64"), ("in", "float64"), ("out", "float64")):
        try:
            frame[name] = pd.to_numeric(frame[name], errors="raise").astype(kind)
        except (ValueError, TypeError):
            bad = pd.to_numeric(frame[name], errors="coerce").isna()
            row = int(np.flatnonzero(bad.to_numpy())[0])
            raise TableError("%s, line %d, column %s: %r is not a number"
                             % (path, row + 2, name, frame[name].iloc[row])) from None
    frame["component"] = frame["component"].str.strip()
    return frame


def read_print_heads(path):
    """The head tables of a print file, one DataFrame per output in print order, with the columns
    `node`, `head` (H less TBEL, six digits) and `q` (the nodal discharge), one row per node."""
    path, lines = _lines(path)
    tables = []
    k = 0
    while k < len(lines):
        if not lines[k].startswith(_HEAD_HEADING):
            k += 1
            continue
        k += 2  # the heading and the empty record under it
        rows = []
        while k < len(lines) and lines[k].strip():
            line = lines[k]
            # (1X,4(I11,1P,2E13.5)): four entries of node, head and discharge.
            for at in range(1, len(line), 37):
                entry = line[at:at + 37]
                if not entry.strip():
                    continue
                try:
                    node = int(entry[0:11])
                    head, q = _fortran_float(entry[11:24]), _fortran_float(entry[24:37])
                except ValueError:
                    raise TableError("%s, line %d, columns %d-%d: %r is not a head-table entry"
                                     % (path, k + 1, at + 1, at + 37, entry)) from None
                if node != 0:  # the last line is completed with zero entries
                    rows.append((node, head, q))
            k += 1
        tables.append(pd.DataFrame(rows, columns=["node", "head", "q"]).astype(
            {"node": "int64", "head": "float64", "q": "float64"}))
    return tables

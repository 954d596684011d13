"""What varies between the runs of an ensemble or a calibration: a parameter file (TOML) names each
parameter, the project key or data-file field it sets, its value, bounds and transform.

    [parameters.k_sand]
    key = "materials.Sand.layers.1.permeability"   # a dotted key of `keldron-model build --set`
    value = 20.0
    bounds = [1.0, 500.0]
    transform = "log"                               # log | none (default none)

    [parameters.recharge]
    key = "data:101:51-60"                          # record 101, columns 51 to 60 of a hand-made data file

Records of a data file are its lines, counted from 1 (LF, CR LF or a lone CR ends one), columns are
counted from 1 within a record, both ends included. A value is written back into its own columns
with its decimal point, right-justified, with as many significant digits as the field holds; one that
cannot be written there with at least MIN_DIGITS significant digits is refused, never cut.
"""

import math
import os
import re
import tomllib

import numpy as np

__all__ = ["Parameter", "ParameterSet", "ParameterError", "DataField", "load_parameters", "format_field",
           "MIN_DIGITS"]

# A value written into a fixed field keeps at least this many significant digits (a four-byte real
# holds about seven), so that the perturbed runs of a finite-difference Jacobian still differ.
MIN_DIGITS = 6

TRANSFORMS = ("none", "log")


class ParameterError(ValueError):
    """A parameter file, a key or a value that cannot be used; the message names the file, the
    parameter and the field."""


class DataField:
    """A field of a hand-made data file, `data:RECORD:FIRST-LAST` (or `data:RECORD:COLUMN`)."""

    _PATTERN = re.compile(r"data:(\d+):(\d+)(?:-(\d+))?")

    def __init__(self, key):
        m = self._PATTERN.fullmatch(key.strip())
        if m is None:
            raise ParameterError("%r is not a data file field: write data:RECORD:FIRST-LAST, e.g. data:12:41-50"
                                 % key)
        self.key = key.strip()
        self.record = int(m.group(1))
        self.first = int(m.group(2))
        self.last = int(m.group(3) or m.group(2))
        if self.record < 1 or self.first < 1 or self.last < self.first:
            raise ParameterError("%s: records and columns count from 1, and the last column may not precede the "
                                 "first" % key)

    @property
    def width(self):
        return self.last - self.first + 1

    def __repr__(self):
        return "DataField(%r)" % self.key


def is_data_key(key):
    return key.strip().startswith("data:")


def _trim(text):
    """'2.50000E-3' -> '2.5E-3', '20.000' -> '20.': the same value in fewer columns."""
    mant, e, exp = text.partition("E")
    if "." in mant:
        mant = mant.rstrip("0")
    return mant + e + exp


def format_field(value, width):
    """`value` as a real of at most `width` characters with its decimal point: the closest to the value
    that fits (fixed, else with an exponent, the shortest of equals). None when it would keep fewer than
    MIN_DIGITS significant digits and not be exact."""
    value = float(value)
    if not math.isfinite(value):
        return None
    if value == 0.0:
        return "0." if width >= 2 else None
    magnitude = math.floor(math.log10(abs(value)))
    best = None
    for digits in range(1, 18):
        mant, exp = ("%.*e" % (digits - 1, value)).split("e")
        # Each text with its rank among equally close ones: fixed, with an exponent, without the 0.
        texts = [((mant if "." in mant else mant + ".") + "E" + str(int(exp)), 1)]
        decimals = digits - 1 - magnitude
        if 0 <= decimals <= 340:
            fixed = "%.*f" % (decimals, value)
            fixed = fixed if "." in fixed else fixed + "."
            texts.append((fixed, 0))
            # The program reads '.333333' as '0.333333': one more digit in a narrow field.
            if fixed.startswith(("0.", "-0.")):
                texts.append((fixed.replace("0.", ".", 1), 2))
        for text, rank in texts:
            text = _trim(text)
            if len(text) > width:
                continue
            err = abs(float(text.replace("E", "e")) - value)
            if err != 0.0 and digits < MIN_DIGITS:
                continue
            if best is None or (err, rank, len(text)) < best[:3]:
                best = (err, rank, len(text), text)
    return None if best is None else best[3]


_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eEdD]?[+-]?\d+)?")


def record_starts(data):
    """The offset in `data` (bytes) of the start of each record, and one past the last: record k (from
    1) is data[starts[k - 1]:starts[k]], its end of line included. A record ends with LF, CR LF or a
    lone CR, as the program reads them: the three places where bytes.splitlines splits."""
    starts = [0]
    for record in data.splitlines(keepends=True):
        starts.append(starts[-1] + len(record))
    return starts


def set_data_fields(data, values, source="data file", starts=None):
    """`data` of a data file (bytes, or text) with each (DataField, value) of `values` written into its
    columns; the other bytes unchanged. `starts`, the record_starts of `data` when the caller keeps
    them, spares a new division of the whole file into records: a member of an ensemble changes a few
    fields of a file of many thousand records."""
    as_text = isinstance(data, str)
    if as_text:
        data = data.encode("latin-1")
    if starts is None:
        starts = record_starts(data)
    count = len(starts) - 1
    changed = {}
    for field, value in values:
        if field.record > count:
            raise ParameterError("%s: %s: the file has %d records, not %d" % (source, field.key, count,
                                                                              field.record))
        rec = changed.get(field.record)
        if rec is None:
            rec = data[starts[field.record - 1]:starts[field.record]].decode("latin-1")
        body = rec.rstrip("\r\n")
        end = rec[len(body):]
        old = body[field.first - 1:field.last]
        if old.strip() and _NUMBER.fullmatch(old.strip()) is None:
            raise ParameterError("%s, record %d, columns %d-%d: %r is not a number field (%s)"
                                 % (source, field.record, field.first, field.last, old, field.key))
        written = format_field(value, field.width)
        if written is None:
            raise ParameterError("%s, record %d, columns %d-%d: %r does not fit in %d columns with its decimal "
                                 "point and %d significant digits (%s)"
                                 % (source, field.record, field.first, field.last, value, field.width, MIN_DIGITS,
                                    field.key))
        body = body.ljust(field.last)
        changed[field.record] = body[:field.first - 1] + written.rjust(field.width) + body[field.last:] + end
    pieces, at = [], 0
    for record in sorted(changed):
        pieces.append(data[at:starts[record - 1]])
        pieces.append(changed[record].encode("latin-1"))
        at = starts[record]
    pieces.append(data[at:])
    out = b"".join(pieces)
    return out.decode("latin-1") if as_text else out


class Parameter:
    """One parameter: `name`, the `key` it sets, its start `value`, `bounds` (lower, upper) and
    `transform` ("log": estimated and sampled as log10 of the value)."""

    def __init__(self, name, key, value, bounds=None, transform="none"):
        self.name, self.key, self.transform = name, key, transform
        self.value = float(value)
        self.bounds = (float(bounds[0]), float(bounds[1])) if bounds is not None else (-math.inf, math.inf)
        self.field = DataField(key) if is_data_key(key) else None

    def to_internal(self, v):
        """The value in the space the optimiser and the samplers work in."""
        return math.log10(v) if self.transform == "log" else float(v)

    def from_internal(self, x):
        return 10.0 ** x if self.transform == "log" else float(x)

    @property
    def internal_bounds(self):
        if self.transform == "log":
            return tuple(math.log10(b) if 0 < b < math.inf else (-math.inf if b <= 0 else math.inf)
                         for b in self.bounds)
        return self.bounds

    def __repr__(self):
        return "Parameter(%r, %r, %g, %r, %r)" % (self.name, self.key, self.value, self.bounds, self.transform)


class ParameterSet:
    """The parameters of a file, in the order they appear there."""

    def __init__(self, parameters, source=None):
        self.parameters = list(parameters)
        self.source = source
        names = [p.name for p in self.parameters]
        if len(set(names)) != len(names):
            raise ParameterError("%s: parameter names repeat" % source)

    def __iter__(self):
        return iter(self.parameters)

    def __len__(self):
        return len(self.parameters)

    def __getitem__(self, name):
        for p in self.parameters:
            if p.name == name:
                return p
        raise KeyError(name)

    @property
    def names(self):
        return [p.name for p in self.parameters]

    @property
    def values(self):
        return {p.name: p.value for p in self.parameters}

    def to_internal(self, values):
        return np.array([p.to_internal(values[p.name]) for p in self.parameters])

    def from_internal(self, x):
        return {p.name: p.from_internal(float(v)) for p, v in zip(self.parameters, x)}

    def internal_bounds(self):
        lo, hi = zip(*(p.internal_bounds for p in self.parameters))
        return np.array(lo, dtype=float), np.array(hi, dtype=float)

    def check(self, values, what="value"):
        """Refuses a value outside its parameter's bounds or not finite (a log parameter also needs it
        above 0)."""
        for p in self.parameters:
            v = values[p.name]
            if not math.isfinite(v) or (p.transform == "log" and v <= 0):
                raise ParameterError("parameter %s: %s %r is not usable" % (p.name, what, v))
            if not p.bounds[0] <= v <= p.bounds[1]:
                raise ParameterError("parameter %s: %s %r lies outside its bounds [%g, %g]"
                                     % (p.name, what, v, p.bounds[0], p.bounds[1]))

    def keyed(self, values):
        """{key: value} of {name: value}: what a model is given."""
        return {self[name].key: float(v) for name, v in values.items()}


def _number(source, name, item, v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise ParameterError("%s: parameter %s: %s must be a number, not %r" % (source, name, item, v))
    if not math.isfinite(v):
        raise ParameterError("%s: parameter %s: %s must be finite, not %r" % (source, name, item, v))
    return float(v)


def load_parameters(path):
    """The ParameterSet of a parameter file; every fault is a ParameterError naming the file and the
    parameter (tomllib's own message gives the line and column of a syntax error)."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            doc = tomllib.load(f)
    except OSError as e:
        raise ParameterError("%s: cannot read: %s" % (path, e.strerror or e)) from None
    except tomllib.TOMLDecodeError as e:
        raise ParameterError("%s: %s" % (path, e)) from None
    unknown = set(doc) - {"parameters"}
    if unknown:
        raise ParameterError("%s: unknown table or key %s (a parameter file holds [parameters.NAME] tables)"
                             % (path, ", ".join(sorted(unknown))))
    table = doc.get("parameters")
    if not isinstance(table, dict) or not table:
        raise ParameterError("%s: no parameters: give at least one [parameters.NAME] table" % path)
    out = []
    for name, spec in table.items():
        if not isinstance(spec, dict):
            raise ParameterError("%s: parameters.%s must be a table with key, value, bounds, transform" % (path, name))
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.-]*", name):
            raise ParameterError("%s: parameter name %r: letters, digits, '_', '.', '-' only (it names a column)"
                                 % (path, name))
        extra = set(spec) - {"key", "value", "bounds", "transform"}
        if extra:
            raise ParameterError("%s: parameter %s: unknown key %s (key, value, bounds, transform)"
                                 % (path, name, ", ".join(sorted(extra))))
        key = spec.get("key")
        if not isinstance(key, str) or not key.strip():
            raise ParameterError("%s: parameter %s: key must name a project key or a data:RECORD:COLUMNS field"
                                 % (path, name))
        if "value" not in spec:
            raise ParameterError("%s: parameter %s: value is missing" % (path, name))
        value = _number(path, name, "value", spec["value"])
        transform = spec.get("transform", "none")
        if transform not in TRANSFORMS:
            raise ParameterError("%s: parameter %s: transform must be log or none, not %r" % (path, name, transform))
        bounds = spec.get("bounds")
        if bounds is not None:
            if not isinstance(bounds, list) or len(bounds) != 2:
                raise ParameterError("%s: parameter %s: bounds must be [lower, upper]" % (path, name))
            bounds = [_number(path, name, "bounds", b) for b in bounds]
            if not bounds[0] < bounds[1]:
                raise ParameterError("%s: parameter %s: bounds [%g, %g]: the lower must be below the upper"
                                     % (path, name, *bounds))
        try:
            p = Parameter(name, key.strip(), value, bounds, transform)
        except ParameterError as e:
            raise ParameterError("%s: parameter %s: %s" % (path, name, e)) from None
        if transform == "log" and "bounds" in spec and p.bounds[0] <= 0:
            raise ParameterError("%s: parameter %s: a log parameter needs bounds above 0" % (path, name))
        out.append(p)
    ps = ParameterSet(out, source=path)
    try:
        ps.check(ps.values, "value")
    except ParameterError as e:
        raise ParameterError("%s: %s" % (path, e)) from None
    return ps

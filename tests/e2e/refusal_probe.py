#!/usr/bin/python3
"""Probe of refusals: derives malformed variants of the example cases, runs `keldron -q` and
`keldron-lint` on each and sorts every refusal line by what it names.

    /usr/bin/python3 tests/e2e/refusal_probe.py --build build [--jobs 8] [--list]

A refusal is a run that ends with a status other than 0 (the lint: 2) and a `keldron:` line on
standard error that is not a warning. Each is put in one of three classes:

    located   the file, the record and the columns (or the field of a free-form record; for a CSV
              table the file, the line or row and the column; for an end of file, the record)
    partial   something (a group, a record kind, a node, an element) but not all three
    nothing   none of these

and the ends that refuse no value (a steady state or a step that does not converge, a solver that
fails on the equations) are counted as `outcome`.

--list prints the lines of the classes other than `located`, one per refusal, so that a change can
be checked line by line. Nothing here is part of the test suite: the suite's table of refusals is
tests/e2e/malformed_test.cpp.
"""

import argparse
import collections
import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
WORK_LST = "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n"

LOCATED = re.compile(
    r"[^\s,():]+, (record|line|row) \d+(, (columns? \d+(-\d+)?|fields? \d+|column \d+ \(\w+\)|column \w+)"
    r"|: end of file|: .* \(item \d+ of a free-form read\))")
# Ends that are no refusal of a value read: a pass that does not converge, a solver that fails on the
# equations the data give. They name the step, the pass and the node, and are counted apart.
OUTCOME = re.compile(r"did not converge|SOLVER: |stop code 999|halved MAXREC")
SOMETHING = re.compile(r"record|node|element|material|group|function|table|time|line|row|column", re.I)


def classify(line):
    if OUTCOME.search(line):
        return "outcome"
    if LOCATED.search(line):
        return "located"
    if SOMETHING.search(line):
        return "partial"
    return "nothing"


# ---------------------------------------------------------------------------------------------
# The record structure of a data file: for each record its kind and its fields (name, first
# column, width, I or R), walked in the order the program reads the groups.

def fields_of(layout):
    """(2I10,2I5) -> [(col, width, type)]; only I, F and E items, X skips."""
    out, col = [], 1
    for item in layout.strip("()").split(","):
        m = re.fullmatch(r"(\d*)([IFEX])(\d*)(?:\.\d+)?", item)
        rep = int(m.group(1) or 1)
        if m.group(2) == "X":
            col += rep
            continue
        w = int(m.group(3))
        for _ in range(rep):
            out.append((col, w, "I" if m.group(2) == "I" else "R"))
            col += w
    return out


def int_at(line, col, w):
    s = line[col - 1:col - 1 + w].replace(" ", "")
    try:
        return int(s) if s else 0
    except ValueError:
        return 0


def structure(lines):
    recs = []  # (index, kind, [(name, col, width, type)])
    i = 0

    def take(kind, layout, names, count=None):
        nonlocal i
        f = fields_of(layout)
        if count is not None:
            f = f[:count]
        recs.append((i, kind, [(n, c, w, t) for n, (c, w, t) in zip(names, f)]))
        i += 1

    def take_values(kind, layout, total, name):
        per = len(fields_of(layout))
        k = 0
        while k < total:
            n = min(per, total - k)
            take(kind, layout, [f"{name}{k + j + 1}" for j in range(n)], n)
            k += n

    i = 1
    c2 = lines[1]
    NUMNP, NUMEL, NUMMAT = int_at(c2, 1, 10), int_at(c2, 11, 10), int_at(c2, 31, 10)
    take("control 2", "(2I10,2I5,I10,4I5,F10.0)",
         ["NUMNP", "NUMEL", "MAXIT", "IMPLIC", "NUMMAT", "LD", "MAXREC", "IVELO", "IMESH", "TBEL"])
    c3 = lines[2]
    NGROUP = int_at(c3, 21, 2)
    take("control 3", "(4I5,I2,I3,F10.0,I5)",
         ["IFILE9", "NPRINT", "ISAVE", "IPOLAR", "NGROUP", "IVELD", "RELAX", "IDBASE"])
    c4 = lines[3]
    v = [int_at(c4, 1 + 5 * k, 5) for k in range(14)]
    IVHEAD, NVN, NFP, IINF, IPROB, _, NT, IFREEN, IFREEE, IVQ, NDQ, NQP, NIF, NIP = v
    take("control 4", "(16I5)",
         ["IVHEAD", "NVN", "NFP", "IINF", "IPROB", "IAQF", "NT", "IFREEN", "IFREEE", "IVQ", "NDQ", "NQP",
          "NIF", "NIP"], 14)
    if IFREEN or IFREEE:
        return recs  # free form: only the control records are varied
    last = 0
    while last < NUMEL:
        last = int_at(lines[i], 1, 10)
        take("element", "(6I10,E10.3,I5)", ["N", "IX1", "IX2", "IX3", "IX4", "MAT", "EPAR", "INFN"])
    take("time control", "(7F10.0)",
         ["INITIAL", "MAXIMUM", "FACTOR", "FINAL", "MINERR", "INFRATE", "SOLVTOL"])
    if NT > 0:
        take_values("print-out times", "(7F10.0)", NT, "T")
    counts = []
    start = i
    take_values("layer counts", "(16I5)", NUMMAT, "n")
    for r in range(start, i):
        counts += [int_at(lines[r], 1 + 5 * k, 5) for k in range(16)]
    for k in range(NUMMAT):
        for what in ("permeability", "storage"):
            take_values(f"material {what}", "(8E10.3)", 2 * (counts[k] + 1), "v")
    NFP = NFP or 1
    NIP = NIP or 1
    NQP = NQP or NFP
    for sw, nf, np_, kind in ((IVHEAD, NVN or 1, NFP, "head"), (IINF, NIF or 1, NIP, "infiltration"),
                              (IVQ, NDQ or 1, NQP, "discharge")):
        if sw == 1:
            for _ in range(nf):
                take_values(f"{kind} function", "(8E10.3)", 2 * np_, "v")
    last = 0
    while last < NUMNP:
        last = int_at(lines[i], 1, 10)
        take("node", "(I10,2I5,6E10.3)", ["N", "KODE", "NOBU", "X", "Y", "HEAD", "Q", "QL", "BL"])
    if NGROUP > 0:
        for _ in range(NGROUP):
            take("group control", "(I10,F10.0,I10)", ["N1", "unused", "N2"])
            take("group elements", "(16I10)", [f"E{k + 1}" for k in range(16)])
    if NGROUP != 0:
        take("group material", "(2F10.0)", ["GTRANS", "GSTOR"])
    if IPROB in (0, -2) and i < len(lines):
        NNEW = int_at(lines[i], 1, 5)
        take("new count", "(16I5)", ["NNEW"], 1)
        if NNEW > 0:
            NT2 = int_at(lines[i], 51, 5)
            take("new time control", "(5F10.0,2I5)",
                 ["INITIAL", "MAXIMUM", "FACTOR", "FINAL", "MINERR", "NT", "NPRINT"])
            if NT2 > 0:
                take_values("new print-out times", "(5F10.0)", NT2, "T")
            for _ in range(NNEW):
                take("new node", "(I10,2I5,4F10.0)", ["N", "KODE", "NOBU", "HEAD", "Q", "QL", "BL"])
    return recs


# ---------------------------------------------------------------------------------------------
# Variants

def put(line, col, w, value):
    line = line.ljust(col - 1 + w)
    return line[:col - 1] + value.rjust(w)[-w:] + line[col - 1 + w:]


def values_for(name, w, t, NUMNP, NUMEL, NUMMAT):
    if t == "I":
        vals = ["-1", "0", "x", "9" * min(w, 10), str(NUMNP + 1), str(NUMEL + 1), str(NUMMAT + 1), "-7"]
    else:
        vals = ["-1.", "0.", "x", "1.E30", "1.E300", "1.E999"]
    return [v for v in dict.fromkeys(vals) if len(v) <= w]


def pick(indexes):
    """The first, second, a middle and the last record of a group."""
    if len(indexes) <= 4:
        return indexes
    return sorted({indexes[0], indexes[1], indexes[len(indexes) // 2], indexes[-1]})


def variants(name, lines):
    recs = structure(lines)
    c2 = lines[1]
    NUMNP, NUMEL, NUMMAT = int_at(c2, 1, 10), int_at(c2, 11, 10), int_at(c2, 31, 10)
    by_kind = collections.defaultdict(list)
    for r in recs:
        by_kind[r[1]].append(r)
    chosen = []
    for kind, rs in by_kind.items():
        keep = set(pick([r[0] for r in rs]))
        chosen += [r for r in rs if r[0] in keep]
    for idx, kind, fields in chosen:
        for fname, col, w, t in fields:
            for v in values_for(fname, w, t, NUMNP, NUMEL, NUMMAT):
                new = list(lines)
                new[idx] = put(new[idx], col, w, v)
                yield f"{name}: {kind} record {idx + 1} {fname}={v}", new
    # Sequence errors and counts that disagree: a record left out, one doubled, the file cut.
    for idx, kind, _ in chosen:
        if idx < 4:
            continue
        new = list(lines)
        del new[idx]
        yield f"{name}: {kind} record {idx + 1} left out", new
        new = list(lines)
        new.insert(idx, lines[idx])
        yield f"{name}: {kind} record {idx + 1} doubled", new
        yield f"{name}: cut before record {idx + 1}", lines[:idx]


def work_variants():
    base = WORK_LST.splitlines()
    yield "WORK.LST: empty", ""
    yield "WORK.LST: three lines", "\n".join(base[:3]) + "\n"
    yield "WORK.LST: a name with a slash", "../W1\n" + "\n".join(base[1:]) + "\n"
    yield "WORK.LST: a name of 30 characters", "A" * 30 + "\n" + "\n".join(base[1:]) + "\n"
    yield "WORK.LST: a blank name", "\n" + "\n".join(base[1:]) + "\n"
    for v in ("x", "-5", "1.5", "99999999999999999999"):
        for rec in (12, 13):
            extra = ["note"] * 7 + (["0"] if rec == 13 else []) + [v]
            yield f"WORK.LST: record {rec} = {v}", "\n".join(base + extra) + "\n"


LEAKAGE_HEADER = "node,kind,conductance,reference,bottom,function"
LEAKAGE_ROWS = ["2,river,5.,9.,8.,", "element:3,leaky,0.01,9.,,", "6,drain,2.,9.5,,", "10,general,1.,8.,,"]


def leakage_variants():
    cells = {
        "node": ["0", "-1", "13", "x", "2.5", "", "element:7", "element:0"],
        "kind": ["lake", ""],
        "conductance": ["-1.", "x", "nan", "inf", "1e999", ""],
        "reference": ["x", "nan", ""],
        "bottom": ["x", "nan", "", "12."],
        "function": ["0", "1", "-1", "x"],
    }
    names = LEAKAGE_HEADER.split(",")
    for row in range(len(LEAKAGE_ROWS)):
        for c, vals in cells.items():
            for v in vals:
                rows = [r.split(",") for r in LEAKAGE_ROWS]
                rows[row][names.index(c)] = v
                yield (f"leakage.csv: row {row + 2} {c}={v!r}",
                       "\n".join([LEAKAGE_HEADER] + [",".join(r) for r in rows]) + "\n")
    yield "leakage.csv: no header", "\n".join(LEAKAGE_ROWS) + "\n"
    yield "leakage.csv: a short row", LEAKAGE_HEADER + "\n2,river,5.\n"
    yield "leakage.csv: empty", ""


GROUPS_HEADER = "group,kind,node"
GROUPS_ROWS = ["left,boundary,1", "left,boundary,5", "well,well,6", "zone,zone,2"]


def groups_variants():
    for row in range(len(GROUPS_ROWS)):
        for c, vals in (("group", [""]), ("kind", ["lake", ""]), ("node", ["0", "-1", "13", "x", "1.5", ""])):
            for v in vals:
                rows = [r.split(",") for r in GROUPS_ROWS]
                rows[row][GROUPS_HEADER.split(",").index(c)] = v
                yield (f"groups.csv: row {row + 2} {c}={v!r}",
                       "\n".join([GROUPS_HEADER] + [",".join(r) for r in rows]) + "\n")
    yield "groups.csv: no header", "\n".join(GROUPS_ROWS) + "\n"
    yield "groups.csv: a short row", GROUPS_HEADER + "\nleft,boundary\n"
    yield "groups.csv: empty", ""


# ---------------------------------------------------------------------------------------------

def run_one(build, what, files, args, lint):
    d = tempfile.mkdtemp(prefix="keldron-probe-")
    try:
        for n, text in files.items():
            with open(os.path.join(d, n), "w", encoding="latin-1") as f:
                f.write(text)
        results = []
        try:
            p = subprocess.run([str(build / "keldron"), "-q", "--threads", "1"] + args + ["case.dat", "case.prn"],
                               cwd=d, capture_output=True, timeout=60)
            results.append(("keldron", p.returncode, p.stderr.decode("latin-1")))
        except subprocess.TimeoutExpired:
            results.append(("keldron", "timeout", ""))
        if lint:
            try:
                p = subprocess.run([str(build / "keldron-lint"), "-q", "case.dat"], cwd=d, capture_output=True,
                                   timeout=60)
                results.append(("lint", p.returncode, p.stdout.decode("latin-1") + p.stderr.decode("latin-1")))
            except subprocess.TimeoutExpired:
                results.append(("lint", "timeout", ""))
        return what, results
    finally:
        shutil.rmtree(d, ignore_errors=True)


def refusal_lines(tool, status, text):
    if tool == "keldron":
        if status == 0:
            return []
        lines = [l for l in text.splitlines() if l.startswith("keldron:") and not l.startswith("keldron: warning")]
        if not lines:
            # A stop code: its digits, then the line that says why.
            lines = [" ".join(text.split())] if text.strip() else ["(no message)"]
        return lines[:1]
    if status != 2:
        return []
    return [l for l in text.splitlines() if "error" in l][:3] or [text.strip()[:200] or "(no message)"]


def cases():
    out = []
    for d in sorted((ROOT / "examples").iterdir()):
        if (d / "case.dat").is_file():
            out.append((d.name, d / "case.dat"))
    for d in sorted((ROOT / "tests" / "e2e" / "cases").iterdir()):
        if (d / "input" / "case.dat").is_file():
            out.append((d.name, d / "input" / "case.dat"))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--list", action="store_true", help="print the refusals that are not located")
    ap.add_argument("--all", action="store_true", help="with --list: every refusal")
    a = ap.parse_args()
    build = pathlib.Path(a.build).resolve()

    jobs = []
    for name, path in cases():
        lines = path.read_text(encoding="latin-1").splitlines()
        for what, new in variants(name, lines):
            jobs.append((what, {"WORK.LST": WORK_LST, "case.dat": "\n".join(new) + "\n"}, [], True))
    minimal = (ROOT / "examples" / "minimal" / "case.dat").read_text(encoding="latin-1")
    for what, text in work_variants():
        jobs.append((what, {"WORK.LST": text, "case.dat": minimal}, [], False))
    for what, text in groups_variants():
        jobs.append((what, {"WORK.LST": WORK_LST, "case.dat": minimal, "groups.csv": text},
                     ["--budget", "--groups", "groups.csv"], False))
    for what, text in leakage_variants():
        jobs.append((what, {"WORK.LST": WORK_LST, "case.dat": minimal, "leakage.csv": text},
                     ["--leakage", "leakage.csv"], False))

    counts = collections.Counter()
    shapes = collections.defaultdict(set)  # the distinct messages (numbers masked) of each tool and class
    seen = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        for what, results in pool.map(lambda j: run_one(build, *j), jobs):
            for tool, status, text in results:
                for line in refusal_lines(tool, status, text):
                    c = "timeout" if status == "timeout" else classify(line)
                    counts[tool, c] += 1
                    # One line per distinct message shape (numbers and the scratch folder masked).
                    shape = re.sub(r"/tmp/\S+/", "", line)
                    shape = re.sub(r"\d+(\.\d+)?([eE][+-]?\d+)?", "#", shape)
                    shapes[tool, c].add(shape)
                    if a.list and (a.all or c != "located"):
                        seen.setdefault((tool, c, shape), (what, line))
    if a.list:
        for (tool, c, _), (what, line) in sorted(seen.items()):
            print(f"{tool} {c:8} [{what}] {line}")
    print(f"{len(jobs)} variants")
    for tool in ("keldron", "lint"):
        total = sum(v for (t, _), v in counts.items() if t == tool)
        parts = ", ".join(f"{c} {counts[tool, c]} ({len(shapes[tool, c])} distinct)"
                          for c in ("located", "partial", "nothing", "outcome", "timeout") if counts[tool, c])
        print(f"{tool}: {total} refusals: {parts}")


if __name__ == "__main__":
    sys.exit(main())

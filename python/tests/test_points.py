"""Heads at points and at times, checked on the table of cases that the C++ tests read too
(tests/post/data/points): both sides must give the same numbers. Needs no build."""

import os
import struct
import tempfile
import unittest

import pandas as pd

import keldron
import support

POINTS = os.path.join(support.SOURCE, "tests", "post", "data", "points")


def _record(body):
    return struct.pack("<i", len(body)) + body + struct.pack("<i", len(body))


def write_points_result(path, data=POINTS):
    """The result file of nodes.csv, elements.csv and outputs.csv, as tests/post/points_fixture.cpp writes
    it: QL = BL = NOBU = EPAR = 0, KODE = 1, QCAL = node number, VX, VY, DSAT = element number, 0, 1."""
    nodes = pd.read_csv(os.path.join(data, "nodes.csv"))
    elements = pd.read_csv(os.path.join(data, "elements.csv"))
    outputs = pd.read_csv(os.path.join(data, "outputs.csv"))
    out = _record(b"points".ljust(80))
    out += _record(struct.pack("<i", len(nodes)))
    out += _record(b"".join(struct.pack("<ddddi", x, y, 0.0, 0.0, 0) for x, y in zip(nodes["x"], nodes["y"])))
    out += _record(struct.pack("<i", len(elements)))
    out += _record(b"".join(struct.pack("<5id", int(r.n1), int(r.n2), int(r.n3), int(r.n4), int(r.mat), 0.0)
                            for r in elements.itertuples()))
    for _, o in outputs.groupby("output", sort=True):
        out += _record(struct.pack("<id", int(o["step"].iloc[0]), float(o["time"].iloc[0])))
        out += _record(b"".join(struct.pack("<idd", 1, h, float(n)) for n, h in zip(o["node"], o["head"])))
        out += _record(b"".join(struct.pack("<ddd", float(e), 0.0, 1.0) for e in range(1, len(elements) + 1)))
    with open(path, "wb") as f:
        f.write(out)


class SharedCases(unittest.TestCase):
    def test_every_case_of_the_shared_table(self):
        d = tempfile.mkdtemp(dir=support.scratch())
        write_points_result(os.path.join(d, "RESULT.BIN"))
        r = keldron.read_results(os.path.join(d, "RESULT.BIN"))
        cases = pd.read_csv(os.path.join(POINTS, "cases.csv"))
        self.assertGreater(len(cases), 10)
        for c in cases.itertuples():
            with self.subTest(c.why):
                try:
                    if pd.isna(c.time):
                        got = r.at(c.x, c.y)[int(c.output) - 1]
                    else:
                        got = r.at(c.x, c.y, time=c.time)
                except ValueError:
                    got = None
                if pd.isna(c.expected):
                    self.assertIsNone(got)
                else:
                    self.assertIsNotNone(got)
                    self.assertAlmostEqual(got, c.expected, delta=1e-9)
        element, nodes, w = r.locate(1.5, 0.5)
        self.assertEqual((element, nodes), (1, (1, 2, 3)))
        self.assertAlmostEqual(sum(w), 1.0, delta=1e-15)
        self.assertEqual(r.locate(0.5, 1.5)[1], (1, 3, 4))
        with self.assertRaises(keldron.OutsideMeshError):
            r.at(2, 3)


if __name__ == "__main__":
    unittest.main()

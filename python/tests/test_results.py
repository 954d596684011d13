"""read_results against keldron-post: the same values bit for bit, the same errors in the same words."""

import os
import shutil
import struct
import unittest

import numpy as np

import keldron
import support


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def csv_columns(text):
    """The columns of a CSV text by header name, each value parsed as Python does (exact for the
    shortest round-trip digits keldron-post writes)."""
    lines = text.splitlines()
    names = lines[0].split(",")
    rows = [line.split(",") for line in lines[1:]]
    return {n: [r[k] for r in rows] for k, n in enumerate(names)}


def floats(values):
    return np.array([float(v) for v in values], dtype=np.float64)


def ints(values):
    return np.array([int(v) for v in values], dtype=np.int64)


class AgreesWithKeldronPost(unittest.TestCase):
    def setUp(self):
        support.require_tools(self)

    def test_every_example_and_fixture_bit_for_bit(self):
        for label, _, path in support.result_files():
            with self.subTest(label):
                r = keldron.read_results(path)
                self.assertGreater(len(r), 0)
                d = os.path.join(support.scratch(), label.replace(" ", "-"))
                os.makedirs(d, exist_ok=True)
                status, out, err = support.post(path, "--csv-nodes", "1-%d" % r.numnp, "nodes.csv", "--csv-field", "1",
                                                "field.csv", "--list", cwd=d)
                self.assertEqual(status, 0, err)
                self.assertEqual(len(out.splitlines()), 1 + len(r))

                field = csv_columns(read(os.path.join(d, "field.csv")))
                np.testing.assert_array_equal(floats(field["x"]), r.x)
                np.testing.assert_array_equal(floats(field["y"]), r.y)
                self.assertEqual(r.x.dtype, np.float64)

                nodes = csv_columns(read(os.path.join(d, "nodes.csv")))
                n = r.numnp
                self.assertEqual(len(nodes["step"]), n * len(r))
                for k, o in enumerate(r):
                    rows = slice(k * n, (k + 1) * n)
                    self.assertEqual(o.number, k + 1)
                    self.assertEqual(o.step, int(nodes["step"][k * n]))
                    self.assertEqual(o.time, float(nodes["time"][k * n]))
                    np.testing.assert_array_equal(ints(nodes["kode"][rows]), o.kode)
                    np.testing.assert_array_equal(floats(nodes["head"][rows]), o.head)
                    np.testing.assert_array_equal(floats(nodes["qcal"][rows]), o.qcal)

                    status, _, err = support.post(path, "--csv-elements", str(k + 1), "el.csv", cwd=d)
                    self.assertEqual(status, 0, err)
                    el = csv_columns(read(os.path.join(d, "el.csv")))
                    np.testing.assert_array_equal(ints(el["mat"]), r.mat)
                    np.testing.assert_array_equal(floats(el["vx"]), o.vx)
                    np.testing.assert_array_equal(floats(el["vy"]), o.vy)
                    np.testing.assert_array_equal(floats(el["dsat"]), o.dsat)
                # Negative indices and the step and time columns of the whole file.
                self.assertIs(r[-1], r[len(r) - 1])
                np.testing.assert_array_equal(r.steps, [o.step for o in r])

    def test_mesh_block(self):
        path = os.path.join(support.POST_FIXTURES, "mesh_polar", "RESULT.BIN")
        r = keldron.read_results(path)
        self.assertEqual((r.numnp, r.numel, len(r)), (16, 12, 1))
        self.assertEqual(len(r.title), 80)
        self.assertEqual(r.elements.shape, (12, 4))
        # The element numbers of the file are node numbers counted from 1; triangles repeat corner 3.
        self.assertTrue((r.elements >= 1).all() and (r.elements <= 16).all())
        self.assertEqual(int((r.corners() == 3).sum()), 4)
        # Triangles for drawing: two per active quadrilateral, one per active triangle, 0-based.
        active = r.mat > 0
        tri = r.triangles()
        self.assertEqual(len(tri), int((active & (r.corners() == 3)).sum() + 2 * (active & (r.corners() == 4)).sum()))
        self.assertTrue((tri >= 0).all() and (tri < 16).all())
        # Arrays are views of the mapped file: reading them does not copy, writing is refused.
        with self.assertRaises(ValueError):
            r[0].head[0] = 1.0


def cut_files(d):
    """Bad result files, named for what is wrong with them."""
    good = read(os.path.join(support.POST_FIXTURES, "iprob0_newbc", "RESULT.BIN"), "rb")
    files = {
        "cut-in-last-output.bin": good[:-10],
        "cut-in-a-marker.bin": good[:len(good) - 8 * 28 * 3],
        "cut-in-mesh.bin": good[:500],
        "empty.bin": b"",
        "short.bin": b"\x50\x00",
        "foreign.bin": b"PK\x03\x04" + bytes(200),
        # The end marker of the title record changed.
        "bad-tail.bin": good[:84] + struct.pack("<i", 81) + good[88:],
        # A node count that the next record does not match.
        "bad-count.bin": good[:92] + struct.pack("<i", 29) + good[96:],
        # A big-endian file: the first marker reads as 80 << 24.
        "big-endian.bin": good[3::-1] + good[4:],
        "trailing-garbage.bin": good + b"xyz",
        "bad-last-marker.bin": good[:-4] + struct.pack("<i", 1),
    }
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(d, "a-directory"), exist_ok=True)
    return sorted(files) + ["a-directory", "missing.bin", "/dev/zero",
                            os.path.join(support.POST_FIXTURES, "iprob0_newbc", "case.dat")]


class SameErrorsAsKeldronPost(unittest.TestCase):
    def setUp(self):
        support.require_tools(self)

    def test_table_of_bad_files(self):
        d = os.path.join(support.scratch(), "bad-files")
        os.makedirs(d, exist_ok=True)
        for name in cut_files(d):
            with self.subTest(name):
                status, _, err = support.post(name, "--list", cwd=d)
                self.assertEqual(status, 2, err)
                expected = err.strip()
                self.assertTrue(expected.startswith("keldron-post: "), err)
                expected = expected[len("keldron-post: "):]
                complete = None
                if expected.endswith(" complete outputs before it were converted)"):
                    expected, _, tail = expected.rpartition(" (the ")
                    complete = int(tail.split()[0])
                cwd = os.getcwd()
                os.chdir(d)
                try:
                    with self.assertRaises(keldron.ResultFileError) as e:
                        keldron.read_results(name)
                    self.assertEqual(str(e.exception), expected)
                    if complete is not None:
                        # partial=True keeps the complete outputs before the damage.
                        r = keldron.read_results(name, partial=True)
                        self.assertEqual(len(r), complete)
                        self.assertEqual(r.damage, expected)
                        self.assertEqual(r[-1].head.shape, (r.numnp,))
                finally:
                    os.chdir(cwd)

    def test_a_sound_file_has_no_damage(self):
        r = keldron.read_results(os.path.join(support.POST_FIXTURES, "iprob0_newbc", "RESULT.BIN"), partial=True)
        self.assertIsNone(r.damage)
        self.assertEqual(len(r), 7)


class LargeRecords(unittest.TestCase):
    def test_subrecords_are_joined(self):
        # A record split into subrecords (as above 2 GiB): the reader gives the same arrays.
        src = os.path.join(support.POST_FIXTURES, "mesh_polar", "RESULT.BIN")
        data = read(src, "rb")
        records, pos = [], 0
        while pos < len(data):
            n = struct.unpack_from("<i", data, pos)[0]
            records.append(data[pos + 4:pos + 4 + n])
            pos += n + 8
        out = bytearray()
        for k, rec in enumerate(records):
            if k == 2:  # the nodes: three subrecords
                parts = [rec[:100], rec[100:300], rec[300:]]
                for j, p in enumerate(parts):
                    head = -len(p) if j < len(parts) - 1 else len(p)
                    tail = len(p) if j == 0 else -len(p)
                    out += struct.pack("<i", head) + p + struct.pack("<i", tail)
            else:
                out += struct.pack("<i", len(rec)) + rec + struct.pack("<i", len(rec))
        split = os.path.join(support.scratch(), "split.bin")
        with open(split, "wb") as f:
            f.write(bytes(out))
        a, b = keldron.read_results(src), keldron.read_results(split)
        np.testing.assert_array_equal(a.x, b.x)
        np.testing.assert_array_equal(a.nobu, b.nobu)
        np.testing.assert_array_equal(a[0].head, b[0].head)


class ClosedResults(unittest.TestCase):
    """A closed Results lets go of its map: keldron may then rewrite the file in place (the same inode,
    cut at its first write), and nothing of the closed object reads the file any more."""

    PROBE = r"""
import os, sys
import keldron
path = sys.argv[1]
with keldron.read_results(path) as r:
    x, head, n = r.x, r[-1].head, len(r)
    first = r[0]
mapped = [l for l in open("/proc/self/maps") if l.rstrip().endswith(os.path.realpath(path))]
# the run that rewrites it: same inode, cut short, then written again
with open(path, "r+b") as f:
    f.truncate(0)
    f.write(b"\0" * 8)
try:
    first.head
    raised = "no error"
except keldron.ResultFileError as e:
    raised = str(e)
print(len(mapped), float(x.sum()), float(head.sum()), n, raised, sep="|")
"""

    def test_the_map_is_closed_and_arrays_stay_or_raise(self):
        import subprocess
        import sys
        src = os.path.join(support.POST_FIXTURES, "iprob0_newbc", "RESULT.BIN")
        path = os.path.join(support.scratch(), "rewritten.bin")
        shutil.copyfile(src, path)
        r = keldron.read_results(src)
        want_x, want_head, n = float(r.x.sum()), float(r[-1].head.sum()), len(r)
        r.close()
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(keldron.__file__)))
        p = subprocess.run([sys.executable, "-c", self.PROBE, path], capture_output=True, text=True, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)  # not 135: no SIGBUS from a page of the cut file
        mapped, x, head, count, raised = p.stdout.strip().split("|")
        self.assertEqual(mapped, "0")
        self.assertEqual((float(x), float(head), int(count)), (want_x, want_head, n))
        self.assertIn("closed", raised)
        self.assertTrue(raised.startswith(path), raised)


if __name__ == "__main__":
    unittest.main()

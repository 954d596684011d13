"""Observed heads and groups in Python: obs.csv, OBS.CSV, residual statistics, node lists with names,
results.series by name; and keldron-post --obs against the same computation here, number for number."""

import math
import os
import tempfile
import unittest

import numpy as np
import pandas as pd

import keldron
import support
from test_points import write_points_result


def folder(obs=None):
    d = tempfile.mkdtemp(dir=support.scratch())
    write_points_result(os.path.join(d, "RESULT.BIN"))
    with open(os.path.join(d, "groups.csv"), "w") as f:
        f.write("group,kind,node\nRiver,boundary,5\nRiver,boundary,6\nP1,well,3\nRiver,boundary,2\n")
    with open(os.path.join(d, "wells.csv"), "w") as f:
        f.write("well,node,x,y,distance\nP1,3,2,2,0\nP2,4,0.1,2,0.1\n")
    if obs is not None:
        with open(os.path.join(d, "obs.csv"), "w") as f:
            f.write(obs)
    return d


OBS = "name,x,y,time,head\nP1,1.5,0.5,5,7\nP1,1.5,0.5,10,11\n\"P2, east\",3,1.5,,\nP1,1.5,0.5,,30\n"


class Observed(unittest.TestCase):
    def test_observe_gives_the_rows_of_obs_csv(self):
        d = folder(OBS)
        r = keldron.read_results(os.path.join(d, "RESULT.BIN"))
        t = keldron.observe(r, os.path.join(d, "obs.csv"))
        self.assertEqual(list(t.columns), keldron.observations.OBS_RESULT_COLUMNS)
        p1 = t[t["name"] == "P1"]
        self.assertEqual(list(p1["time"]), [0, 5, 10, 10, 30])
        self.assertTrue(pd.isna(p1["step"].iloc[1]))
        self.assertEqual(list(p1["simulated"]), [1, 6.25, 11.5, 20, 31.5])
        np.testing.assert_array_equal(p1["residual"].to_numpy(), [np.nan, 0.75, -0.5, np.nan, -1.5])
        self.assertEqual(list(t[t["name"] == "P2, east"]["simulated"]), [5, 13, 20, 33])

        s = keldron.residual_statistics(t)
        self.assertEqual(s["count"], 3)
        self.assertAlmostEqual(s["me"], (0.75 - 0.5 - 1.5) / 3)
        self.assertAlmostEqual(s["mae"], (0.75 + 0.5 + 1.5) / 3)
        rmse = math.sqrt((0.75 ** 2 + 0.5 ** 2 + 1.5 ** 2) / 3)
        self.assertAlmostEqual(s["rmse"], rmse)
        self.assertAlmostEqual(s["scaled_rmse"], rmse / (30 - 7))
        by = keldron.residual_statistics(t, by="name")
        self.assertEqual(by.loc["P1", "count"], 3)
        self.assertEqual(by.loc["P2, east", "count"], 0)

    def test_faults_name_the_line(self):
        cases = [
            ("name,x,y\nP1,1,1\nP3,2,3\n", keldron.OutsideMeshError, "line 3: point P3 at (2.0, 3.0) lies outside"),
            ("name,x,y,time,head\nP1,1,1,40,2\n", keldron.ObservationError, "line 2: P1 measured at time 40.0"),
            ("name,x,y,level\nP1,1,1,2\n", keldron.ObservationError, 'line 1: unknown column "level"'),
            ("name,x,y\nP1,1,1\nP1,1,1.5\n", keldron.ObservationError, "line 3: point P1 at (1.0, 1.5) where line 2"),
            ("name,x,y,head\nP1,1,abc,3\n", keldron.ObservationError, 'line 2, column y: "abc" is not a number'),
        ]
        for text, error, message in cases:
            with self.subTest(message):
                d = folder(text)
                r = keldron.read_results(os.path.join(d, "RESULT.BIN"))
                with self.assertRaises(error) as e:
                    keldron.observe(r, os.path.join(d, "obs.csv"))
                self.assertIn(message, str(e.exception))

    def test_keldron_post_obs_writes_what_observe_computes(self):
        support.require_tools(self)
        d = folder(OBS)
        status, _, err = support.post(os.path.join(d, "RESULT.BIN"), "--obs", os.path.join(d, "obs.csv"), "OBS.CSV",
                                      cwd=d)
        self.assertEqual(status, 0, err)
        written = keldron.read_obs_results(os.path.join(d, "OBS.CSV"))
        computed = keldron.observe(keldron.read_results(os.path.join(d, "RESULT.BIN")), os.path.join(d, "obs.csv"))
        pd.testing.assert_frame_equal(written, computed, check_exact=True)
        status, _, err = support.post(os.path.join(d, "RESULT.BIN"), "--obs", os.path.join(d, "missing.csv"),
                                      "OBS.CSV", cwd=d)
        self.assertEqual(status, 2)
        self.assertIn("missing.csv: cannot open", err)


    def test_on_every_example_mesh_both_sides_find_the_same_elements(self):
        """Points at nodes, edge midpoints and element centres of real meshes (quadrilaterals, triangles,
        shared edges): keldron-post's buckets and the scan here choose the same element and give the same
        numbers, bit for bit."""
        support.require_tools(self)
        for name in support.example_names():
            with self.subTest(name):
                d = support.run_example(name)
                r = keldron.read_results(os.path.join(d, "RESULT.BIN"))
                ix = r.elements.astype(int) - 1
                active = np.nonzero(r.mat > 0)[0][:40]
                rows = []
                for e in active:
                    c = ix[e][: r.corners()[e]]
                    rows.append((float(r.x[c].mean()), float(r.y[c].mean())))
                    rows.append((float(r.x[c[0]]), float(r.y[c[0]])))
                    rows.append(((float(r.x[c[0]]) + float(r.x[c[1]])) / 2, (float(r.y[c[0]]) + float(r.y[c[1]])) / 2))
                obs = os.path.join(support.scratch(), "obs-%s.csv" % name)
                with open(obs, "w") as f:
                    f.write("name,x,y\n" + "".join("p%d,%r,%r\n" % (k, x, y) for k, (x, y) in enumerate(rows)))
                out = os.path.join(support.scratch(), "OBS-%s.CSV" % name)
                status, _, err = support.post(os.path.join(d, "RESULT.BIN"), "--obs", obs, out)
                self.assertEqual(status, 0, err)
                pd.testing.assert_frame_equal(keldron.read_obs_results(out), keldron.observe(r, obs), check_exact=True)


class Groups(unittest.TestCase):
    def test_node_lists_and_series_by_name(self):
        d = folder()
        self.assertEqual(keldron.parse_nodes("7,1-3,River,P1,P2", d), [7, 1, 2, 3, 5, 6, 2, 3, 4])
        g = keldron.read_groups(os.path.join(d, "groups.csv"))
        self.assertEqual(list(g.columns), ["group", "kind", "node"])
        self.assertEqual(g["node"].dtype, np.int32)
        w = keldron.read_wells(os.path.join(d, "wells.csv"))
        self.assertEqual(w.loc[1, "distance"], 0.1)
        for text, message in [("3,Rivr", 'no group or well "Rivr"'), ("5-2", "range 5-2 runs backwards"),
                              ("3,,4", "is not a list of node numbers")]:
            with self.subTest(text), self.assertRaises(keldron.GroupError) as e:
                keldron.parse_nodes(text, d)
            self.assertIn(message, str(e.exception))
        with self.assertRaises(keldron.GroupError) as e:
            keldron.parse_nodes("3,x", os.path.join(d, "elsewhere"))
        self.assertIn("names of groups need groups.csv", str(e.exception))

        r = keldron.read_results(os.path.join(d, "RESULT.BIN"))
        s = r.series("River")
        self.assertEqual(list(s.columns), ["step", "time", "node", "kode", "head", "qcal"])
        self.assertEqual(list(s["node"][:3]), [5, 6, 2])
        self.assertEqual(list(s["head"][:4]), [0, 8, 0, 14])
        self.assertEqual(list(r.series("P2")["head"]), [0, 10, 20, 30])
        self.assertEqual(len(r.series([1, 2])), 8)
        with self.assertRaises(keldron.GroupError):
            r.series(8)

    def test_series_matches_keldron_post_csv_nodes(self):
        support.require_tools(self)
        d = folder()
        status, _, err = support.post(os.path.join(d, "RESULT.BIN"), "--csv-nodes", "River,P2,1", "n.csv", cwd=d)
        self.assertEqual(status, 0, err)
        written = pd.read_csv(os.path.join(d, "n.csv"), float_precision="round_trip")
        series = keldron.read_results(os.path.join(d, "RESULT.BIN")).series("River,P2,1")
        pd.testing.assert_frame_equal(written, series, check_dtype=False, check_exact=True)


if __name__ == "__main__":
    unittest.main()

"""The synthetic twin: heads made by the program at 12 observation points of a two-material model
with recharge and a pumping well; a calibration of both permeabilities and the recharge, started a
factor of 10 off, recovers them (keldron.calibrate, keldron-calibrate)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ensemble_support as es  # noqa: E402
import support  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import keldron  # noqa: E402
from keldron.calibrate import Calibration, CalibrationError  # noqa: E402
from keldron.ensemble import Cluster  # noqa: E402

NX, NY = 16, 11
TRUE = {"k1": 1.0, "k2": 10.0, "recharge": 1e-3}
# The level of the fixed left side: the heads of the twin are this plus what recharge and the well make.
DATUM = 100.0
POINTS = [("O%02d" % (k + 1), 12.0 + 25.0 * (k % 6), 17.0 + 30.0 * (k // 6) + 4.0 * (k % 3)) for k in range(12)]


def twin(folder, start, noise=None, seed=5):
    """The twin's data file with its measured heads (the true run's; with `noise`, plus `noise` times a
    standard normal times the head above DATUM: a relative error of what the parameters make) and
    the parameter file starting at `start`."""
    case = es.make_case(folder, NX, NY, "--materials", "2", "--block", "5", "--seed", "2", "--contrast", "10",
                        "--permeability", "1.0", "--recharge", "1e-3", "--well", "-5.0", "--left", "%r" % DATUM,
                        "--right", "none", "--head0", "%r" % DATUM, "--soltol", "1e-12")
    tc = es.time_control(case, NX, NY)
    es.write_obs(folder, POINTS)
    truth = keldron.Model.load(case).run(os.path.join(folder, "truth"))
    sim = truth.observations.set_index("name")["simulated"]
    heads = np.array([sim[name] for name, _, _ in POINTS])
    if noise:
        heads = heads + noise * np.abs(heads - DATUM) * np.random.default_rng(seed).standard_normal(len(heads))
    es.write_obs(folder, POINTS, heads)
    params = es.write_params(os.path.join(folder, "params.toml"), [
        ("k1", "data:%d:31-40" % (tc + 2), start["k1"], (0.01, 100.0), "log"),
        ("k2", "data:%d:31-40" % (tc + 4), start["k2"], (0.1, 1000.0), "log"),
        ("recharge", "data:%d:51-60" % tc, start["recharge"], (1e-5, 1e-1), "log"),
    ])
    return case, params


class TwinTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_tools(cls)
        cls.dir = tempfile.mkdtemp(prefix="keldron-twin-")
        cls.cluster = Cluster(workers=4)

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()
        shutil.rmtree(cls.dir, True)

    def calibrate(self, name, start, noise=None):
        folder = os.path.join(self.dir, name)
        case, params = twin(folder, start, noise)
        model = keldron.Model.load(case, parameters=params)
        cal = Calibration(model, os.path.join(folder, "out"), self.cluster)
        stats, result = cal.run()
        return os.path.join(folder, "out"), stats.set_index("parameter"), result

    def test_recovers_the_true_values_from_a_factor_10_off(self):
        out, stats, result = self.calibrate("exact", {"k1": 10.0, "k2": 1.0, "recharge": 1e-2})
        for name, value in TRUE.items():
            self.assertLess(abs(stats.loc[name, "estimate"] / value - 1.0), 0.01, (name, stats))
        self.assertLessEqual(result.njev, 25)
        log = pd.read_csv(os.path.join(out, "calibration.csv"))
        self.assertEqual(list(log.columns), ["iteration", "objective", "k1", "k2", "recharge"])
        self.assertEqual(log["k1"].iloc[0], 10.0)
        self.assertLess(log["objective"].iloc[-1], 1e-6 * log["objective"].iloc[0])
        res = pd.read_csv(os.path.join(out, "residuals.csv"))
        self.assertEqual(list(res.columns[:5]), ["observation", "observed", "simulated", "residual", "weight"])
        self.assertEqual(len(res), 12)
        self.assertLess(res["residual"].abs().max(), 1e-4)
        self.assertEqual(list(stats.columns), ["estimate", "std_error", "lower_95", "upper_95", "sensitivity"])
        self.assertTrue((stats["sensitivity"] > 0).all())
        for name in ("parameters.csv", "OBS.CSV", "RESULT.BIN"):
            self.assertTrue(os.path.exists(os.path.join(out, "calibrated", name)), name)
        for fig in ("simulated-vs-observed.png", "residuals-map.png", "objective.png"):
            self.assertGreater(os.path.getsize(os.path.join(out, fig)), 1000, fig)
        # The same calibration again replays every member from its record and ends at the same point.
        members = os.path.join(out, "members")
        stamps = {m: os.stat(os.path.join(members, m, "member.json")).st_mtime_ns for m in os.listdir(members)}
        model = keldron.Model.load(os.path.join(os.path.dirname(out), "case.dat"),
                                   parameters=os.path.join(os.path.dirname(out), "params.toml"))
        again, _ = Calibration(model, out, self.cluster).run()
        self.assertEqual(list(again["estimate"]), list(stats["estimate"]))
        self.assertEqual({m: os.stat(os.path.join(members, m, "member.json")).st_mtime_ns
                          for m in os.listdir(members)}, stamps)
        # The calibrated data file holds the estimates in their fields.
        tc = es.time_control(os.path.join(out, "calibrated.dat"), NX, NY)
        rec = es.records(os.path.join(out, "calibrated.dat"))
        self.assertAlmostEqual(float(rec[tc + 1][30:40]), stats.loc["k1", "estimate"], places=5)

    def test_with_noise_the_true_values_lie_in_the_intervals(self):
        _, stats, _ = self.calibrate("noisy", {"k1": 2.0, "k2": 5.0, "recharge": 2e-3}, noise=0.01)
        for name, value in TRUE.items():
            self.assertLessEqual(stats.loc[name, "lower_95"], value, (name, stats))
            self.assertGreaterEqual(stats.loc[name, "upper_95"], value, (name, stats))
            self.assertLess(stats.loc[name, "lower_95"], stats.loc[name, "estimate"])
            self.assertGreater(stats.loc[name, "upper_95"], stats.loc[name, "estimate"])
            self.assertGreater(stats.loc[name, "std_error"], 0)

    def test_the_tool_and_a_failing_member(self):
        folder = os.path.join(self.dir, "tool")
        case, params = twin(folder, TRUE)
        with open(os.path.join(folder, "w.csv"), "w") as f:
            f.write("observation,weight\nO01,2.0\nO99,1.0\n")
        env = dict(os.environ, PYTHONPATH=os.path.join(support.SOURCE, "python"), KELDRON_BUILD_DIR=support.BUILD)
        p = subprocess.run([sys.executable, "-m", "keldron.tools.calibrate", case, params, "--weights",
                            os.path.join(folder, "w.csv"), "-o", os.path.join(folder, "out"), "--workers", "2"],
                           env=env, capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("keldron-calibrate: weights given for O99", p.stderr)
        # A start value that cannot be run: the calibration stops with the member's keldron: line.
        tc = es.time_control(case, NX, NY)
        bad = es.write_params(os.path.join(folder, "bad.toml"), [
            ("soltol", "data:%d:61-70" % tc, 2.0, (1e-12, 5.0), "none")])
        with self.assertRaises(CalibrationError) as cm:
            Calibration(keldron.Model.load(case, parameters=bad), os.path.join(folder, "bad"), self.cluster).run()
        self.assertIn("member 1", str(cm.exception))
        self.assertIn("keldron:", str(cm.exception))


if __name__ == "__main__":
    unittest.main()

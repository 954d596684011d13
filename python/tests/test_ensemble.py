"""Ensembles on a local Dask cluster: samplers, the member folders and their records, failed and
timed-out members, resume by the hash of the inputs, the tables (keldron.ensemble)."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ensemble_support as es  # noqa: E402
import support  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import keldron  # noqa: E402
from keldron.ensemble import (Cluster, Ensemble, flush_discards, member_folder, read_sets, run_member,  # noqa: E402
                              sample)
from keldron.parameters import ParameterError  # noqa: E402


class SamplerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="keldron-sample-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.params = keldron.load_parameters(es.write_params(os.path.join(self.dir, "p.toml"), [
            ("k", "data:1:1-10", 1.0, (0.1, 10.0), "log"), ("r", "data:2:1-10", 1.0, (0.0, 2.0), "none")]))

    def test_samples_fill_the_bounds_in_the_transform_space(self):
        for method in ("lhs", "sobol", "random"):
            with self.subTest(method=method):
                sets = sample(self.params, 64, method, seed=3)
                self.assertEqual(sets, sample(self.params, 64, method, seed=3))
                self.assertNotEqual(sets, sample(self.params, 64, method, seed=4))
                k = np.log10([s["k"] for s in sets])
                r = np.array([s["r"] for s in sets])
                self.assertTrue((k >= -1).all() and (k <= 1).all() and (r >= 0).all() and (r <= 2).all())
                # Log-uniform: as many below 1 as above.
                self.assertLess(abs((k < 0).sum() - 32), 12)
                if method == "lhs":
                    # One sample in each of the 64 strata of each parameter.
                    self.assertEqual(sorted(np.floor((k + 1) / 2 * 64).astype(int)), list(range(64)))

    def test_table_of_sets(self):
        path = os.path.join(self.dir, "sets.csv")
        with open(path, "w") as f:
            f.write("r\n0.5\n1.5\n")
        self.assertEqual(read_sets(self.params, path), [{"k": 1.0, "r": 0.5}, {"k": 1.0, "r": 1.5}])
        for text, expected in (("r,q\n1,2\n", "column q names no parameter"), ("r\n3.0\n", "line 2"),
                               ("r\nbig\n", "is not a number")):
            with self.subTest(expected=expected):
                with open(path, "w") as f:
                    f.write(text)
                with self.assertRaises(ParameterError) as cm:
                    read_sets(self.params, path)
                self.assertIn(expected, str(cm.exception))

    def test_unbounded_parameter_cannot_be_sampled(self):
        params = keldron.load_parameters(es.write_params(os.path.join(self.dir, "q.toml"), [
            ("k", "data:1:1-10", 1.0, (0.1, 10.0), "log")]))
        params["k"].bounds = (0.1, float("inf"))
        with self.assertRaises(ParameterError) as cm:
            sample(params, 4)
        self.assertIn("finite bounds", str(cm.exception))


class ToolInputTest(unittest.TestCase):
    def test_bad_input_is_refused_before_anything_runs(self):
        import contextlib
        import io
        from keldron.ensemble import parquet_available
        from keldron.tools import ensemble as tool
        d = tempfile.mkdtemp(prefix="keldron-tool-")
        self.addCleanup(shutil.rmtree, d, True)
        case, params = es.small_ensemble_model(os.path.join(d, "model"))
        cases = [(["--samples", "0"], "at least 1"), (["--samples", "10000000000000"], "more than the"),
                 (["--samples", "2", "--table", "x.csv"], None),
                 ([os.path.join(d, "nothing.toml")], "cannot read")]
        if not parquet_available():
            cases.append((["--samples", "2", "--parquet"], "cannot write Parquet"))
        for extra, expected in cases:
            with self.subTest(extra=extra):
                err = io.StringIO()
                args = [case, params, "-o", os.path.join(d, "out"), "-q"]
                if extra and extra[0].endswith(".toml"):
                    args[1], extra = extra[0], ["--samples", "2"]
                with contextlib.redirect_stderr(err):
                    try:
                        status = tool.main(args + extra)
                    except SystemExit as e:  # argparse: options that do not go together
                        status = e.code
                self.assertEqual(status, 2, err.getvalue())
                if expected:
                    self.assertIn("keldron-ensemble: ", err.getvalue())
                    self.assertIn(expected, err.getvalue())
                self.assertFalse(os.path.exists(os.path.join(d, "out", "members")))


class LocalEnsembleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_tools(cls)
        cls.dir = tempfile.mkdtemp(prefix="keldron-ensemble-")
        cls.case, cls.params_path = es.small_ensemble_model(os.path.join(cls.dir, "model"))
        cls.params = keldron.load_parameters(cls.params_path)
        cls.cluster = Cluster(workers=2)

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()
        shutil.rmtree(cls.dir, True)

    def model(self):
        return keldron.Model.load(self.case, parameters=self.params)

    def test_members_tables_failures_and_resume(self):
        out = os.path.join(self.dir, "ens")
        sets = sample(self.params, 6, "lhs", seed=1)
        with Ensemble(self.model(), out, cluster=self.cluster) as ens:
            table = ens.run(sets, progress=False)
        self.assertEqual(list(table.columns), ["member", "status", "seconds", "k", "recharge", "P1", "P2", "P3"])
        self.assertEqual(list(table["member"]), [1, 2, 3, 4, 5, 6])
        self.assertTrue((table["status"] == 0).all())
        np.testing.assert_array_equal(table["k"], [s["k"] for s in sets])
        # Each member's heads are those of the same run made alone.
        alone = self.model().with_values(sets[3]).run(os.path.join(self.dir, "alone"))
        last = alone.observations.groupby("name")["simulated"].last()
        for name in ("P1", "P2", "P3"):
            self.assertEqual(table.loc[3, name], last[name])
        csv = pd.read_csv(os.path.join(out, "ensemble.csv"))
        self.assertEqual(list(csv["P2"]), list(table["P2"]))
        long = pd.read_csv(os.path.join(out, "observations.csv"))
        self.assertEqual(list(long.columns[:3]), ["member", "name", "step"])
        self.assertEqual(len(long), 18)
        budget = pd.read_csv(os.path.join(out, "budget.csv"))
        self.assertEqual(sorted(set(budget["member"])), [1, 2, 3, 4, 5, 6])
        # keep=failed: a member that ran keeps only its record.
        self.assertEqual(os.listdir(member_folder(out, 1)), ["member.json"])
        stamps = {m: os.stat(os.path.join(member_folder(out, m), "member.json")).st_mtime_ns for m in range(1, 7)}

        # The same members again: nothing runs; one changed member runs alone.
        sets[5] = dict(sets[5], recharge=1.5e-3)
        with Ensemble(self.model(), out, cluster=self.cluster, keep="all") as ens:
            again = ens.run(sets, progress=False)
        for m in range(1, 6):
            self.assertEqual(os.stat(os.path.join(member_folder(out, m), "member.json")).st_mtime_ns, stamps[m])
        self.assertNotEqual(os.stat(os.path.join(member_folder(out, 6), "member.json")).st_mtime_ns, stamps[6])
        self.assertIn("RESULT.BIN", os.listdir(member_folder(out, 6)))
        pd.testing.assert_frame_equal(again.iloc[:5, 3:], table.iloc[:5, 3:])
        self.assertNotEqual(again.loc[5, "P1"], table.loc[5, "P1"])

    def test_failed_member_is_recorded_and_the_ensemble_goes_on(self):
        out = os.path.join(self.dir, "failing")
        tc = es.time_control(self.case, 21, 11)
        params = keldron.load_parameters(es.write_params(os.path.join(self.dir, "tol.toml"), [
            ("soltol", "data:%d:61-70" % tc, 1e-8, (1e-12, 5.0), "none")]))
        model = keldron.Model.load(self.case, parameters=params)
        with Ensemble(model, out, cluster=self.cluster) as ens:
            table = ens.run([{"soltol": 1e-8}, {"soltol": 2.0}, {"soltol": 1e-9}], progress=False)
        self.assertEqual(list(table["status"]), [0, 2, 0])
        failures = pd.read_csv(os.path.join(out, "failures.csv"))
        self.assertEqual(list(failures["member"]), [2])
        self.assertTrue(failures["message"][0].startswith("keldron:"), failures["message"][0])
        # keep=failed: the failed member's folder is whole, its print file included.
        self.assertIn("case.prn", os.listdir(member_folder(out, 2)))
        with open(os.path.join(member_folder(out, 2), "member.json")) as f:
            self.assertEqual(json.load(f)["status"], 2)
        self.assertTrue(np.isnan(table.loc[1, "P1"]))


def group_members(pgid):
    """The live processes (not zombies) of a process group."""
    out = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            out.append(int(pid))
    return out


class ProjectMembersTest(unittest.TestCase):
    def test_the_members_of_a_project_mesh_its_geo_once(self):
        support.require_tools(self)
        support.require_model_tool(self)
        d = tempfile.mkdtemp(prefix="keldron-project-members-")
        self.addCleanup(shutil.rmtree, d, True)
        model = es.study_model(d)
        out = os.path.join(d, "out")
        os.makedirs(os.path.join(out, "members"))
        records = [run_member(model, m, {"k_sand": k}, out, keep="none") for m, k in enumerate((10.0, 40.0), 1)]
        flush_discards()
        self.assertEqual([r["status"] for r in records], [0, 0], [r["message"] for r in records])
        self.assertNotEqual(records[0]["observations"], records[1]["observations"])
        self.assertEqual(len(os.listdir(os.path.join(out, ".mesh-cache"))), 1)


class TerminalInterruptTest(unittest.TestCase):
    def test_ctrl_c_to_the_process_group_leaves_the_table_of_the_finished_members(self):
        """Ctrl-C at a terminal reaches the tool and the workers of its local cluster alike."""
        import signal
        import subprocess
        import time
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from test_distributed import done_members, tool_env
        support.require_tools(self)
        d = tempfile.mkdtemp(prefix="keldron-ctrl-c-")
        self.addCleanup(shutil.rmtree, d, True)
        case, params = es.small_ensemble_model(os.path.join(d, "model"))
        out = os.path.join(d, "out")
        p = subprocess.Popen([sys.executable, "-m", "keldron.tools.ensemble", case, params, "--samples", "400", "-o",
                              out, "--workers", "2", "-q"], env=tool_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
        while len(done_members(out)) < 10 and p.poll() is None:
            time.sleep(0.05)
        os.killpg(p.pid, signal.SIGINT)
        _, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 130, err)
        self.assertIn("keldron-ensemble: interrupted: the table holds the", err)
        table = pd.read_csv(os.path.join(out, "ensemble.csv"))
        self.assertEqual(["%05d" % m for m in table["member"]], done_members(out))
        self.assertLess(len(table), 400)
        self.assertEqual([n for n in os.listdir(os.path.join(out, "members")) if n.startswith(".")], [])
        # No worker, nor a program one started, is left behind (zombies waiting for init aside).
        for _ in range(50):
            left = group_members(p.pid)
            if not left:
                break
            time.sleep(0.1)
        self.assertEqual(left, [])


class TimeoutTest(unittest.TestCase):
    def test_a_run_beyond_its_timeout_is_stopped(self):
        support.require_tools(self)
        d = tempfile.mkdtemp(prefix="keldron-timeout-")
        self.addCleanup(shutil.rmtree, d, True)
        # Blocks of permeabilities five decades apart: a run of over a second, far beyond its timeout
        # on any machine.
        case = es.make_case(os.path.join(d, "big"), 300, 300, "--soltol", "1e-14", "--materials", "8",
                            "--block", "25", "--contrast", "1e5")
        with self.assertRaises(keldron.RunError) as cm:
            keldron.Model.load(case).run(os.path.join(d, "run"), timeout=0.05)
        self.assertEqual(cm.exception.status, "timeout")
        self.assertIn("no result after 0.05 s", cm.exception.message)


if __name__ == "__main__":
    unittest.main()

"""keldron-ensemble on a real Dask cluster: a dask-scheduler and two dask-worker processes started
here on free local ports. The table through --scheduler equals that of a local cluster in every
simulated value, a worker killed mid-run does not lose a member, and an ensemble interrupted after
half its members runs only the rest when started again."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ensemble_support as es  # noqa: E402
import support  # noqa: E402

import pandas as pd  # noqa: E402

MEMBERS = 40


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tool_env():
    env = dict(os.environ)
    python = os.path.join(support.SOURCE, "python")
    env["PYTHONPATH"] = python + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["KELDRON_BUILD_DIR"] = support.BUILD
    return env


def done_members(out):
    """The members whose folder holds the record of a run that ended normally."""
    d = os.path.join(out, "members")
    if not os.path.isdir(d):
        return []
    done = []
    for n in sorted(os.listdir(d)):
        if n.startswith("."):  # an attempt's folder, not yet a member's
            continue
        try:
            with open(os.path.join(d, n, "member.json")) as f:
                if json.load(f)["status"] == 0:
                    done.append(n)
        except (OSError, ValueError):
            continue
    return done


def without_seconds(path):
    """The lines of a table with its seconds column (the only one that differs between runs) blanked."""
    with open(path) as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        cells = line.split(",")
        cells[2] = ""
        out.append(",".join(cells))
    return out


class DistributedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_tools(cls)
        cls.dir = tempfile.mkdtemp(prefix="keldron-dask-")
        # Members of a few tenths of a second each, so that an ensemble is still running when the
        # tests kill a worker or interrupt it half-way (members of milliseconds would all be done); a
        # sanitizer build's program is some ten times slower, and a smaller mesh takes as long there.
        nx, ny = (120, 60) if "ASAN_OPTIONS" in os.environ else (300, 150)
        cls.case, cls.params = es.small_ensemble_model(os.path.join(cls.dir, "model"), nx, ny)
        cls.env = tool_env()
        cls.procs = []
        port = free_port()
        cls.address = "tcp://127.0.0.1:%d" % port
        log = open(os.path.join(cls.dir, "cluster.log"), "w")
        cls.log = log
        cls.procs.append(subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", str(port),
                                           "--no-dashboard"], stdout=log, stderr=log, env=cls.env,
                                          cwd=cls.dir))
        cls.workers = [subprocess.Popen(["dask-worker", cls.address, "--nthreads", "1", "--nworkers", "1",
                                         "--no-nanny", "--no-dashboard", "--name", "w%d" % k],
                                        stdout=log, stderr=log, env=cls.env, cwd=cls.dir)
                       for k in range(2)]
        cls.procs += cls.workers
        from distributed import Client
        with Client(cls.address, timeout=60) as c:
            c.wait_for_workers(2, timeout=60)

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            if p.poll() is None:
                p.terminate()
        for p in cls.procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        cls.log.close()
        shutil.rmtree(cls.dir, True)

    def ensemble(self, out, *where, wait=True):
        cmd = [sys.executable, "-m", "keldron.tools.ensemble", self.case, self.params, "--samples", str(MEMBERS),
               "--seed", "7", "-o", out, "-q", *where]
        if not wait:
            return subprocess.Popen(cmd, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=300)

    def test_1_scheduler_table_equals_local_with_a_worker_killed(self):
        remote = os.path.join(self.dir, "remote")
        p = self.ensemble(remote, "--scheduler", self.address, wait=False)
        while len(done_members(remote)) < 5 and p.poll() is None:
            time.sleep(0.02)
        self.assertIsNone(p.poll(), "the ensemble ended before the worker could be killed")
        self.workers[0].send_signal(signal.SIGKILL)
        self.workers[0].wait()
        out, err = p.communicate(timeout=300)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(len(done_members(remote)), MEMBERS)
        # The attempt the killed worker left is gone once the ensemble is complete.
        self.assertEqual([n for n in os.listdir(os.path.join(remote, "members")) if n.startswith(".")], [])
        local = os.path.join(self.dir, "local")
        r = self.ensemble(local, "--workers", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        a = without_seconds(os.path.join(remote, "ensemble.csv"))
        b = without_seconds(os.path.join(local, "ensemble.csv"))
        self.assertEqual(len(a), MEMBERS + 1)
        self.assertEqual(a[0], "member,status,,k,recharge,P1,P2,P3")
        self.assertEqual(a, b)
        table = pd.read_csv(os.path.join(remote, "ensemble.csv"))
        self.assertTrue((table["status"] == 0).all())
        self.assertGreater(table["P1"].std(), 0.1)

    def test_2_interrupted_ensemble_resumes_the_rest_only(self):
        out = os.path.join(self.dir, "resumed")
        p = self.ensemble(out, "--scheduler", self.address, wait=False)
        while len(done_members(out)) < MEMBERS // 2 and p.poll() is None:
            time.sleep(0.01)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 130, err)
        self.assertIn("interrupted", err)
        first = done_members(out)
        self.assertGreaterEqual(len(first), MEMBERS // 2)
        self.assertLess(len(first), MEMBERS)
        table = pd.read_csv(os.path.join(out, "ensemble.csv"))
        self.assertEqual(sorted("%05d" % m for m in table["member"]), first)
        stamps = {m: os.stat(os.path.join(out, "members", m, "member.json")).st_mtime_ns for m in first}
        r = self.ensemble(out, "--scheduler", self.address)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(done_members(out)), MEMBERS)
        for m, t in stamps.items():
            self.assertEqual(os.stat(os.path.join(out, "members", m, "member.json")).st_mtime_ns, t, m)
        self.assertEqual(len(pd.read_csv(os.path.join(out, "ensemble.csv"))), MEMBERS)


class UnreadyWorkerTest(unittest.TestCase):
    def test_a_worker_that_cannot_run_members_is_named_before_any_member(self):
        support.require_tools(self)
        d = tempfile.mkdtemp(prefix="keldron-dask-unready-")
        self.addCleanup(shutil.rmtree, d, True)
        case, params = es.small_ensemble_model(os.path.join(d, "model"))
        env = tool_env()
        # A worker that finds no keldron: no build folder, nothing of keldron on its PATH.
        bad = dict(env, KELDRON_BUILD_DIR=os.path.join(d, "empty"), PATH="/usr/bin:/bin")
        os.makedirs(bad["KELDRON_BUILD_DIR"])
        address = "tcp://127.0.0.1:%d" % free_port()
        log = open(os.path.join(d, "cluster.log"), "w")
        self.addCleanup(log.close)
        procs = [subprocess.Popen(["dask-scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
                                   "--no-dashboard"], stdout=log, stderr=log, env=env, cwd=d),
                 subprocess.Popen(["dask-worker", address, "--nthreads", "1", "--no-nanny", "--no-dashboard",
                                   "--name", "unready"], stdout=log, stderr=log, env=bad, cwd=d)]

        def stop():
            for p in reversed(procs):
                p.terminate()
            for p in procs:
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
        self.addCleanup(stop)
        from distributed import Client
        with Client(address, timeout=60) as c:
            c.wait_for_workers(1, timeout=60)
        out = os.path.join(d, "out")
        r = subprocess.run([sys.executable, "-m", "keldron.tools.ensemble", case, params, "--samples", "4", "-o", out,
                            "-q", "--scheduler", address], capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("keldron-ensemble: 1 of the cluster's workers cannot run members; tcp://127.0.0.1:", r.stderr)
        self.assertIn("keldron not found", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "members")) and os.listdir(os.path.join(out, "members")))


if __name__ == "__main__":
    unittest.main()

"""keldron-plot: every kind of picture drawn from an example, and what can be checked of it checked."""

import contextlib
import io
import os
import subprocess
import sys
import unittest

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import PathCollection  # noqa: E402

import keldron  # noqa: E402
from keldron import plot  # noqa: E402
import support  # noqa: E402

MAGIC = {".png": b"\x89PNG\r\n\x1a\n", ".svg": b"<?xml", ".pdf": b"%PDF-"}


def keldron_plot(*args):
    """keldron-plot as its own process."""
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONPATH=os.path.join(support.SOURCE, "python"))
    p = subprocess.run([sys.executable, "-m", "keldron.plot", *args], cwd=support.scratch(), env=env,
                       capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def plot_main(*args):
    """keldron-plot's main() in this process (no interpreter start per case)."""
    out, err = io.StringIO(), io.StringIO()
    cwd = os.getcwd()
    os.chdir(support.scratch())
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = plot.main(list(args))
    finally:
        os.chdir(cwd)
    return status, out.getvalue(), err.getvalue()


def markers(ax):
    """The marked nodes drawn on a map: label -> (x, y) of each marker."""
    return {c.get_label(): np.asarray(c.get_offsets()) for c in ax.collections
            if isinstance(c, PathCollection) and not c.get_label().startswith("_")}


class Maps(unittest.TestCase):
    def setUp(self):
        support.require_tools(self)

    def test_head_map_levels_span_the_heads_and_nodes_are_marked_where_they_are(self):
        for name in ("pumping_well_polar", "river_stage", "valley_unconfined"):
            with self.subTest(name):
                r = keldron.read_results(os.path.join(support.run_example(name), "RESULT.BIN"))
                fig, ax = plt.subplots()
                drawn = plot.head_map(ax, r, -1, mesh=True, arrows=True)
                o = r[-1]
                used = np.unique(r.triangles())
                self.assertLessEqual(drawn["levels"][0], o.head[used].min())
                self.assertGreaterEqual(drawn["levels"][-1], o.head[used].max())
                self.assertGreater(len(drawn["levels"]), 4)
                shown = markers(ax)
                kinds = plot.node_kinds(o)
                for kind, nodes in kinds.items():
                    if len(nodes) == 0:
                        self.assertNotIn(kind, shown)
                        continue
                    np.testing.assert_array_equal(shown[kind], np.column_stack([r.x[nodes], r.y[nodes]]))
                self.assertEqual(ax.get_aspect(), 1.0)
                self.assertIn("head (m)", drawn["colorbar"].ax.get_ylabel())
                plt.close(fig)
        # Which nodes are which, on examples whose data say so.
        pump = keldron.read_results(os.path.join(support.run_example("pumping_well_polar"), "RESULT.BIN"))[-1]
        k = plot.node_kinds(pump)
        self.assertEqual(k["well"].tolist(), [0])  # node 1 pumps
        self.assertEqual(len(k["fixed head"]), 48)  # the outer circle
        river = keldron.read_results(os.path.join(support.run_example("river_stage"), "RESULT.BIN"))[-1]
        k = plot.node_kinds(river)
        self.assertTrue(np.isin(river.kode[k["stage"]], (13, 14, -13, -14)).all() and len(k["stage"]) > 0)
        self.assertTrue((river.kode[k["seepage"]] == 4).all() and len(k["seepage"]) > 0)

    def test_drawdown_is_the_fall_of_the_head(self):
        r = keldron.read_results(os.path.join(support.run_example("newbc_iprob0"), "RESULT.BIN"))
        fig, ax = plt.subplots()
        drawn = plot.drawdown_map(ax, r, 0, -1)
        dd = r[0].head - r[-1].head
        used = np.unique(r.triangles())
        self.assertLessEqual(drawn["levels"][0], dd[used].min())
        self.assertGreaterEqual(drawn["levels"][-1], dd[used].max())
        self.assertGreater(dd.max(), 0)  # the well lowers the heads
        plt.close(fig)

    def test_hydrograph_lines_are_the_node_series(self):
        r = keldron.read_results(os.path.join(support.run_example("pumping_well_polar"), "RESULT.BIN"))
        fig, ax = plt.subplots()
        lines = plot.hydrograph(ax, r, [1, 100])
        for n, line in lines.items():
            np.testing.assert_array_equal(line.get_xdata(), r.times)
            np.testing.assert_array_equal(line.get_ydata(), [o.head[n - 1] for o in r])
        plt.close(fig)

    def test_hydrograph_nodes_by_default(self):
        pump = keldron.read_results(os.path.join(support.run_example("pumping_well_polar"), "RESULT.BIN"))
        self.assertEqual(plot.default_nodes(pump), [1])  # the well, which also falls most
        river = keldron.read_results(os.path.join(support.run_example("river_stage"), "RESULT.BIN"))
        nodes = plot.default_nodes(river)
        heads = np.array([o.head for o in river])
        change = heads.max(axis=0) - heads.min(axis=0)
        self.assertEqual(change[nodes[-1] - 1], change.max())
        self.assertTrue(all(n - 1 in plot.node_kinds(river[-1])["well"] for n in nodes[:-1]))

    def test_budget_bars_are_the_rows_of_the_output(self):
        b = keldron.read_budget(os.path.join(support.DATA, "budget.csv"))
        for output, step in ((-1, 10), (0, 0)):
            fig, ax = plt.subplots()
            drawn = plot.budget_chart(ax, b, output)
            rows = b[(b["step"] == step) & ~b["component"].isin(plot.CLOSURE_ROWS)]
            self.assertEqual(len(rows), 6)
            self.assertIn("in - out = ", ax.get_title())
            self.assertEqual([p.get_height() for p in drawn["in"]], rows["in"].tolist())
            self.assertEqual([p.get_height() for p in drawn["out"]], rows["out"].tolist())
            self.assertEqual([t.get_text() for t in ax.get_xticklabels()], rows["component"].tolist())
            plt.close(fig)


class CommandLine(unittest.TestCase):
    def setUp(self):
        support.require_tools(self)

    def test_each_kind_is_written_in_each_format(self):
        pump = os.path.join(support.run_example("pumping_well_polar"), "RESULT.BIN")
        budget = os.path.join(support.DATA, "budget.csv")
        cases = [
            (["map", pump, "--output", "2", "--mesh", "--arrows"], "map.png"),
            (["drawdown", pump, "--from", "1", "--to", "last"], "drawdown.svg"),
            (["hydrograph", pump, "--nodes", "1,50-52"], "hydrograph.pdf"),
            (["budget", budget], "budget.png"),
        ]
        for k, (args, out) in enumerate(cases):
            with self.subTest(out):
                path = os.path.join(support.scratch(), out)
                # The first as its own process, the others in this one.
                status, stdout, err = (keldron_plot if k == 0 else plot_main)(*args, "-o", path)
                self.assertEqual(status, 0, err)
                self.assertEqual(stdout, "wrote %s\n" % path)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(5), MAGIC[os.path.splitext(out)[1]][:5])
        # Without -o the picture is named after the file and the output.
        status, stdout, err = plot_main("map", pump)
        self.assertEqual(status, 0, err)
        self.assertEqual(stdout, "wrote RESULT_map_0005.png\n")
        self.assertTrue(os.path.isfile(os.path.join(support.scratch(), "RESULT_map_0005.png")))

    def test_version_is_the_programs(self):
        # The package and the programs are one release: the versions must not drift apart.
        status, stdout, _ = keldron_plot("--version")
        self.assertEqual(status, 0)
        program = subprocess.run([os.path.join(support.BUILD, "keldron"), "--version"], capture_output=True, text=True)
        self.assertEqual(stdout, program.stdout.replace("keldron ", "keldron-plot ", 1))
        self.assertEqual(stdout, "keldron-plot %s\n" % keldron.__version__)

    def test_wrong_use_and_bad_files(self):
        pump = os.path.join(support.run_example("pumping_well_polar"), "RESULT.BIN")
        cut = os.path.join(support.scratch(), "cut.bin")
        with open(pump, "rb") as f, open(cut, "wb") as g:
            g.write(f.read()[:-100])
        cases = [
            ([], 1, "give a command"),
            (["map"], 1, "the following arguments are required: RESULT"),
            (["map", pump, "--output", "9"], 1, "output 9 asked for, but the file holds 5 outputs"),
            (["map", pump, "--output", "0"], 1, "is not an output number"),
            (["map", pump, "-o", "map.gif"], 1, "PNG, SVG or PDF"),
            (["hydrograph", pump, "--nodes", "3000"], 1, "node 3000 is not in the mesh (nodes 1 to 2689)"),
            (["hydrograph", pump, "--nodes", "5-2"], 1, "is not a list of node numbers"),
            (["map", "missing.bin"], 2, "missing.bin: cannot open the result file"),
            (["map", cut], 2, "truncated in output 5, record S3 (element state)"),
            (["budget", pump], 2, "not a budget file"),
            (["map", pump, "-o", "/nonexistent-dir/map.png"], 2, "No such file or directory"),
        ]
        for args, status, message in cases:
            with self.subTest(" ".join(args)):
                got, _, err = plot_main(*args)
                self.assertEqual(got, status, err)
                self.assertIn(message, err)
                self.assertTrue(err.startswith("keldron-plot: "), err)


if __name__ == "__main__":
    unittest.main()

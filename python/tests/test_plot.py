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
import keldron.run_folder  # noqa: E402
import run_folders  # noqa: E402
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
        # The last output is the final steady state: a dashed level of its own, not a point at the last
        # time of the transient outputs.
        self.assertTrue(plot.final_steady_state(r))
        for n, line in lines.items():
            np.testing.assert_array_equal(line.get_xdata(), r.times[:-1])
            np.testing.assert_array_equal(line.get_ydata(), [o.head[n - 1] for o in r][:-1])
            levels = [l for l in ax.get_lines() if l.get_linestyle() == "--" and l.get_color() == line.get_color()]
            self.assertEqual([l.get_ydata()[0] for l in levels], [r[-1].head[n - 1]])
        self.assertIn("node 1, final steady state", [t.get_text() for t in ax.get_legend().get_texts()])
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
            (["hydrograph", pump, "--nodes", "5-2"], 1, "is not a list of nodes"),
            (["hydrograph", pump, "--nodes", "P1"], 1, "names of groups need groups.csv or wells.csv beside the result file"),
            (["map", pump, "--units", "length=m,mass=kg"], 1, "is not a list of units"),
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


def read_png(path):
    import matplotlib.image as mpimg

    return mpimg.imread(path)


class RunFolderFigures(unittest.TestCase):
    """Figures of a project's run folder: its units, names, zones and observations."""

    @classmethod
    def setUpClass(cls):
        support.require_tools(cls)
        cls.catchment = run_folders.catchment()
        cls.pumping = run_folders.pumping()

    def test_units_come_from_the_project_or_the_option(self):
        folder = keldron.run_folder.RunFolder(self.pumping)
        r = keldron.read_results(os.path.join(self.pumping, "RESULT.BIN"))
        b = keldron.read_budget(os.path.join(support.DATA, "budget.csv"))
        for given, length, time in ((None, "ft", "s"), ("length=m", "m", "s"), ("cm", "cm", "s"),
                                    ("length=km,time=a", "km", "a")):
            with self.subTest(given):
                units = folder.units if given is None else keldron.run_folder.parse_units(given, folder.units)
                fig, axes = plt.subplots(1, 3)
                drawn = plot.head_map(axes[0], r, -1, units=units, folder=folder)
                plot.hydrograph(axes[1], r, [1], units=units, folder=folder)
                plot.budget_chart(axes[2], b, units=units)
                self.assertEqual(drawn["colorbar"].ax.get_ylabel(), "head (%s)" % length)
                self.assertEqual(axes[0].get_xlabel(), "x (%s)" % length)
                self.assertEqual(axes[1].get_xlabel(), "time (%s)" % time)
                self.assertEqual(axes[2].get_ylabel(), "volume rate (%s³/%s)" % (length, time))
                self.assertIn("Pumping test", axes[1].get_title())
                plt.close(fig)

    def test_arrows_stay_within_their_cells_and_the_key_states_a_magnitude(self):
        for folder in (self.pumping, self.catchment):
            with self.subTest(folder):
                r = keldron.read_results(os.path.join(folder, "RESULT.BIN"))
                f = plot.arrow_field(r, r[-1])
                length = np.hypot(f["u"], f["v"])
                # Centred in its cell, every arrow stays within it, and on the element whose flow it shows.
                self.assertTrue((length <= 0.9 * f["cell"] * (1 + 1e-12)).all())
                self.assertGreater(len(length), 100)
                np.testing.assert_array_equal(np.asarray(r[-1].vx)[f["elements"]] * f["scale"] != 0, f["u"] != 0)
                speed = f["speed"]
                np.testing.assert_allclose(length[~f["capped"]], speed[~f["capped"]] * f["scale"], rtol=1e-12)
                mantissa = f["key"] / 10 ** np.floor(np.log10(f["key"]))
                self.assertIn(round(mantissa, 9), (1.0, 2.0, 5.0))
                fig, ax = plt.subplots()
                drawn = plot.head_map(ax, r, -1, arrows=True, folder=keldron.run_folder.RunFolder(folder))
                key = [c for c in ax.get_children() if type(c).__name__ == "QuiverKey"]
                self.assertEqual(len(key), 1)
                self.assertEqual(key[0].text.get_text(), "%.3g m²/d" % f["key"] if folder == self.catchment
                                 else "%.3g ft²/s" % f["key"])
                # Only the fastest, in the steep cones of the wells, are capped.
                self.assertTrue(0 < drawn["arrows"]["capped"].mean() <= 0.06)
                plt.close(fig)

    def test_zones_are_outlined_and_groups_named_in_a_legend_beside_the_map(self):
        folder = keldron.run_folder.RunFolder(self.catchment)
        r = keldron.read_results(os.path.join(self.catchment, "RESULT.BIN"))
        zones = plot.element_zones(r, folder)
        self.assertEqual(list(zones), ["Sandstone", "Alluvium"])
        for name, m in (("Sandstone", 1), ("Alluvium", 2)):
            np.testing.assert_array_equal(zones[name], np.flatnonzero(r.mat == m))
        # 2:1 and wider: the legend must cover neither the map nor its labels.
        fig, ax = plt.subplots(figsize=(9, 4))
        drawn = plot.head_map(ax, r, -1, folder=folder)
        labels = [t.get_text() for t in drawn["legend"].get_texts()]
        self.assertEqual(labels[:5], ["zone Sandstone", "zone Alluvium", "River (boundary)", "WaterWorks (well)",
                                      "FarmWell (well)"])
        self.assertEqual(set(drawn["groups"]), {"River", "WaterWorks", "FarmWell"})
        colours = {name: tuple(c.get_facecolor()[0]) for name, c in drawn["groups"].items()}
        self.assertEqual(len(set(colours.values())), 3)
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        legend = drawn["legend"].get_window_extent(renderer)
        for other in (ax.get_window_extent(renderer), ax.xaxis.label.get_window_extent(renderer),
                      drawn["colorbar"].ax.get_tightbbox(renderer)):
            self.assertFalse(legend.overlaps(other), (legend, other))
        # The river is drawn as its group, not once more as stage nodes.
        self.assertEqual(len(drawn["marked"]["stage"]), 0)
        plt.close(fig)
        # The project's names of the materials follow where they lie, whatever order the file lists them in.
        self.assertEqual(plot.material_names(r, folder), {1: "Sandstone", 2: "Alluvium"})
        # Without zone groups the zones are the materials by number.
        os.rename(os.path.join(self.catchment, "groups.csv"), os.path.join(self.catchment, "groups.bak"))
        try:
            zones = plot.element_zones(r, keldron.run_folder.RunFolder(self.catchment))
            self.assertEqual(list(zones), ["material 1", "material 2"])
            np.testing.assert_array_equal(zones["material 2"], np.flatnonzero(r.mat == 2))
        finally:
            os.rename(os.path.join(self.catchment, "groups.bak"), os.path.join(self.catchment, "groups.csv"))

    def test_hydrograph_of_names_with_observations_and_log_time(self):
        folder = keldron.run_folder.RunFolder(self.pumping)
        r = keldron.read_results(os.path.join(self.pumping, "RESULT.BIN"))
        fig, ax = plt.subplots()
        lines = plot.hydrograph(ax, r, ["P1", "OB1"], log_time=True, folder=folder)
        self.assertEqual(ax.get_xscale(), "log")
        np.testing.assert_array_equal(lines["P1"].get_ydata(), [o.head[0] for o in r][:-1])
        self.assertEqual(lines["P1"].get_label(), "P1 (node 1)")
        np.testing.assert_array_equal(lines["OB1"].get_ydata(), [o.head[99] for o in r][:-1])
        observed = [l for l in ax.get_lines() if l.get_label() == "OB1, observed"]
        self.assertEqual(len(observed), 1)
        np.testing.assert_array_equal(observed[0].get_xdata(), [0.02, 0.2])
        self.assertEqual(observed[0].get_markeredgecolor(), lines["OB1"].get_color())
        plt.close(fig)
        # A group of many nodes is not one hydrograph.
        with self.assertRaisesRegex(plot.PlotError, '"Outer" has 48 nodes: a hydrograph follows one node'):
            plot.hydrograph(plt.subplots()[1], r, ["Outer"], folder=folder)
        plt.close("all")

    def test_budget_over_time_stacks_the_components_and_plots_the_closure(self):
        b = keldron.read_budget(os.path.join(support.DATA, "budget.csv"))
        fig, ax = plt.subplots()
        drawn = plot.budget_over_time(ax, b)
        totals = b[b["component"] == "TOTAL"]
        np.testing.assert_allclose(drawn["flows_in"].sum(axis=1), totals["in"], rtol=1e-12)
        np.testing.assert_allclose(drawn["flows_out"].sum(axis=1), totals["out"], rtol=1e-12)
        np.testing.assert_array_equal(drawn["closure"].get_ydata(),
                                      b[b["component"] == "PERCENT_DISCREPANCY"]["in"])
        self.assertEqual(drawn["closure_axis"].get_ylabel(), "closure error (% of the inflow)")
        self.assertEqual(len(drawn["in"]), len(drawn["components"]))
        plt.close(fig)

    def test_drawdown_needs_a_reference_state(self):
        status, _, err = plot_main("drawdown", self.catchment)
        self.assertEqual(status, 1)
        self.assertIn("holds one output: a drawdown needs a reference state", err)
        status, _, err = plot_main("drawdown", self.pumping, "--from", "2", "--to", "2")
        self.assertEqual(status, 1)
        self.assertIn("the drawdown from output 2 to itself is zero everywhere", err)

    def test_every_kind_read_back_from_the_picture(self):
        """Each kind of figure as a PNG (its size, not blank) and as an SVG (the label of its colour bar or
        value axis written as text)."""
        cases = [
            (["map", self.catchment, "--arrows", "--mesh"], "head (m)"),
            (["drawdown", self.pumping], "drawdown (ft)"),
            (["hydrograph", self.pumping, "--log-time"], "head (ft)"),
            (["budget", os.path.join(support.DATA, "budget.csv"), "--units", "length=m,time=d"], "volume rate (m³/d)"),
            (["budget", os.path.join(support.DATA, "budget.csv"), "--over-time"], "closure error (% of the inflow)"),
        ]
        for args, label in cases:
            with self.subTest(" ".join(args[:1] + args[2:])):
                png = os.path.join(support.scratch(), "kind.png")
                svg = os.path.join(support.scratch(), "kind.svg")
                for out in (png, svg):
                    status, _, err = plot_main(*args, "--dpi", "60", "-o", out)
                    self.assertEqual(status, 0, err)
                image = read_png(png)
                self.assertGreater(image.shape[0], 150)
                self.assertGreater(image.shape[1], 250)
                rgb = image[..., :3]
                self.assertGreater(float((rgb.min(axis=2) < 0.8).mean()), 0.01)  # drawn on, not a blank page
                with open(svg, encoding="utf-8") as f:
                    text = f.read()
                self.assertIn(">%s<" % label.replace("&", "&amp;"), text)
                self.assertEqual([n for n in os.listdir(support.scratch()) if n.endswith(".part")], [])


if __name__ == "__main__":
    unittest.main()

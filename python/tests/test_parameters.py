"""Parameter files, data file fields written back in their own columns, and a hand-made model run
with other values (keldron.parameters, keldron.model)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ensemble_support as es  # noqa: E402
import support  # noqa: E402

import keldron  # noqa: E402
from keldron.parameters import DataField, ParameterError, format_field, load_parameters, set_data_fields  # noqa: E402


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    return path


class ParameterFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="keldron-params-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_reads_keys_bounds_transforms_in_order(self):
        p = load_parameters(write(os.path.join(self.dir, "p.toml"), """
[parameters.k_sand]
key = "materials.Sand.layers.1.permeability"
value = 20
bounds = [1.0, 500.0]
transform = "log"
[parameters.recharge]
key = "data:101:51-60"
value = 5e-4
bounds = [1e-5, 5e-3]
"""))
        self.assertEqual(p.names, ["k_sand", "recharge"])
        self.assertEqual(p["k_sand"].value, 20.0)
        self.assertEqual(p["recharge"].field.record, 101)
        self.assertEqual((p["recharge"].field.first, p["recharge"].field.width), (51, 10))
        x = p.to_internal({"k_sand": 100.0, "recharge": 1e-3})
        self.assertAlmostEqual(x[0], 2.0)
        self.assertEqual(x[1], 1e-3)
        self.assertAlmostEqual(p.from_internal(x)["k_sand"], 100.0)
        lo, hi = p.internal_bounds()
        self.assertAlmostEqual(lo[0], 0.0)
        self.assertAlmostEqual(hi[0], 2.69897, places=5)

    def test_errors_name_the_file_and_the_parameter(self):
        cases = [
            ("[parameters.a]\nkey = 'x.y'\nvalue = 1.0\nbounds = [2.0, 1.0]\n", "lower must be below the upper"),
            ("[parameters.a]\nkey = 'x.y'\nvalue = 5.0\nbounds = [1.0, 2.0]\n", "outside its bounds"),
            ("[parameters.a]\nkey = 'x.y'\nvalue = 1.0\ntransform = 'ln'\n", "transform must be log or none"),
            ("[parameters.a]\nkey = 'x.y'\nvalue = 1.0\nbounds = [0.0, 2.0]\ntransform = 'log'\n",
             "needs bounds above 0"),
            ("[parameters.a]\nkey = 'x.y'\nvalue = 'big'\n", "value must be a number"),
            ("[parameters.a]\nkey = 'x.y'\nvalue = 1.0\nstep = 2\n", "unknown key step"),
            ("[parameters.a]\nkey = 'data:0:1-10'\nvalue = 1.0\n", "count from 1"),
            ("[parameters.a]\nkey = 'data:12:41'\nvalue = 1.0\n[parameters.b]\nkey = 'data:x'\nvalue = 1.0\n",
             "data:RECORD:FIRST-LAST"),
            ("[parameters.a]\nvalue = 1.0\n", "key must name"),
            ("[parameter.a]\nkey = 'x'\n", "unknown table or key parameter"),
            ("[parameters.a]\nkey = 'x'\nvalue = 1.0\nvalue = 2.0\n", "line 4"),
            ("", "no parameters"),
        ]
        for text, expected in cases:
            with self.subTest(expected=expected):
                path = write(os.path.join(self.dir, "bad.toml"), text)
                with self.assertRaises(ParameterError) as cm:
                    load_parameters(path)
                self.assertIn(path, str(cm.exception))
                self.assertIn(expected, str(cm.exception))


class DataFieldTest(unittest.TestCase):
    def test_format_keeps_the_decimal_point_and_the_digits_the_field_holds(self):
        cases = [
            (20.0, 10, "20."), (20.0, 3, "20."), (5e-4, 10, "0.0005"), (-40.0, 10, "-40."),
            (1.0 / 3.0, 10, ".333333333"), (1.0 / 3.0, 7, ".333333"), (1.5e20, 10, "1.5E20"), (-1e-5, 10, "-0.00001"), (-1e-15, 10, "-1.E-15"),
            (0.0, 10, "0."), (123456.789, 10, "123456.789"), (2.0 / 3.0 * 1e-7, 10, "6.66667E-8"),
            (1.0 / 3.0, 6, None),      # five digits only: refused, never cut
            (123456789.0, 8, None), (float("nan"), 10, None), (float("inf"), 10, None),
        ]
        for value, width, expected in cases:
            with self.subTest(value=value, width=width):
                text = format_field(value, width)
                self.assertEqual(text, expected)
                if text is not None:
                    self.assertIn(".", text)
                    self.assertLessEqual(len(text), width)

    def test_fields_are_written_in_their_columns_and_line_ends_kept(self):
        text = ("TITLE\r\n"
                "       1.0      10.0       1.5      10.0     0.001     0.001    1.e-08\r\n"
                "short\r\n")
        out = set_data_fields(text, [(DataField("data:2:51-60"), 2.5e-3), (DataField("data:3:11-20"), 7.0)])
        lines = out.split("\r\n")
        self.assertEqual(lines[1], "       1.0      10.0       1.5      10.0     0.001    0.0025    1.e-08")
        self.assertEqual(lines[2], "short" + " " * 13 + "7.")
        self.assertEqual(out.count("\r\n"), 3)
        lone_cr = set_data_fields("A\rB         1\r", [(DataField("data:2:11-20"), 3.0)])
        self.assertEqual(lone_cr, "A\rB" + " " * 17 + "3.\r")

    def test_fields_refused(self):
        text = "TITLE\n  FACTOR      10.0\n"
        cases = [
            (DataField("data:3:1-10"), 1.0, "the file has 2 records, not 3"),
            (DataField("data:2:1-8"), 1.0, "is not a number field"),
            (DataField("data:2:13-18"), 1.0 / 3.0, "does not fit in 6 columns"),
        ]
        for field, value, expected in cases:
            with self.subTest(field=field.key):
                with self.assertRaises(ParameterError) as cm:
                    set_data_fields(text, [(field, value)], source="case.dat")
                self.assertIn(expected, str(cm.exception))
                self.assertIn("case.dat", str(cm.exception))


class HandMadeModelTest(unittest.TestCase):
    """A generated data file run with its permeability and recharge changed through data: fields."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="keldron-model-")
        meshgen = os.path.join(support.BUILD, "bench", "keldron-meshgen")
        subprocess.run([meshgen, "--nx", "9", "--ny", "5", "--recharge", "1e-3", "--permeability", "1.0", "-o",
                        os.path.join(cls.dir, "case")], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def test_values_reach_the_run(self):
        case = os.path.join(self.dir, "case", "case.dat")
        with open(case) as f:
            records = f.read().splitlines()
        # The time-control record follows the 32 element records; the first layer record has the
        # permeability in columns 31-40 of the record after the layer counts.
        tc = 4 + 32 + 1
        self.assertIn("0.001", records[tc - 1][50:60])
        model = keldron.Model.load(case)
        base = model.run(os.path.join(self.dir, "base"))
        changed = model.with_values({"data:%d:51-60" % tc: 2e-3, "data:%d:31-40" % (tc + 2): 2.0}).run(
            os.path.join(self.dir, "changed"))
        with open(os.path.join(self.dir, "changed", "case.dat")) as f:
            written = f.read().splitlines()
        self.assertEqual(written[tc - 1][50:60], "     0.002")
        self.assertEqual(written[tc + 1][30:40], "        2.")
        self.assertEqual([i for i, (a, b) in enumerate(zip(records, written)) if a != b], [tc - 1, tc + 1])
        # Twice the recharge over twice the permeability: the same heads.
        h0, h1 = base.results[-1].head, changed.results[-1].head
        self.assertLess(abs(h1 - h0).max(), 1e-6)
        budget = changed.budget
        rech = budget[(budget.component == "INFILTRATION")]["in"].iloc[0]
        self.assertAlmostEqual(rech / base.budget[(base.budget.component == "INFILTRATION")]["in"].iloc[0], 2.0)

    def test_failed_run_raises_run_error_with_the_keldron_line(self):
        case = os.path.join(self.dir, "case", "case.dat")
        tc = 4 + 32 + 1
        with self.assertRaises(keldron.RunError) as cm:
            keldron.Model.load(case).with_values({"data:%d:61-70" % tc: 2.0}).run(os.path.join(self.dir, "bad"))
        self.assertEqual(cm.exception.status, 2)
        self.assertTrue(cm.exception.message.startswith("keldron:"), cm.exception.message)
        self.assertIn("SOLV TOLERANCE", cm.exception.message.upper())

    def test_keys_of_the_other_kind_are_refused(self):
        case = os.path.join(self.dir, "case", "case.dat")
        with self.assertRaises(ParameterError) as cm:
            keldron.Model.load(case).with_values({"materials.Sand.layers.1.permeability": 2.0})
        self.assertIn("data:RECORD:COLUMNS", str(cm.exception))


class ProjectModelTest(unittest.TestCase):
    """The study example as a project: values set by dotted keys through keldron-model."""

    def test_dotted_keys_reach_the_built_project_and_the_observations_come_back(self):
        support.require_tools(self)
        support.require_model_tool(self)
        d = tempfile.mkdtemp(prefix="keldron-project-")
        self.addCleanup(shutil.rmtree, d, True)
        model = es.study_model(d)
        run = model.with_values({"k_sand": 31.25}).run(os.path.join(d, "run"))
        import tomllib
        with open(os.path.join(d, "run", "project.toml"), "rb") as f:
            built = tomllib.load(f)
        self.assertEqual(built["materials"]["Sand"]["layers"][0]["permeability"], 31.25)
        obs = run.observations
        self.assertGreater(len(obs), 0)
        self.assertTrue(obs["observed"].notna().any())
        with self.assertRaises(keldron.RunError) as cm:
            model.with_values({"materials.Gravel.layers.1.permeability": 3.0}).run(os.path.join(d, "bad"))
        self.assertEqual(cm.exception.status, 2)
        self.assertTrue(cm.exception.message.startswith("keldron-model:"), cm.exception.message)


if __name__ == "__main__":
    unittest.main()

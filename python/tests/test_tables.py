"""The text files of a run: POSTOUT.TXT and fort.56 against the result file, the print file's head
tables against the result file's heads, the budget file's columns."""

import os
import unittest

import numpy as np

import keldron
import support


class TextFilesOfARun(unittest.TestCase):
    def setUp(self):
        support.require_tools(self)

    def test_postout_fort56_and_head_tables_agree_with_the_result_file(self):
        for name in support.example_names():
            with self.subTest(name):
                d = support.run_example(name)
                r = keldron.read_results(os.path.join(d, "RESULT.BIN"))
                post = keldron.read_postout(os.path.join(d, "POSTOUT.TXT"))
                self.assertEqual(list(post.columns), ["step", "time", "cpu"])
                self.assertEqual(len(post), len(r))
                np.testing.assert_array_equal(post["step"].to_numpy(), r.steps)
                # E15.8: eight significant digits.
                np.testing.assert_allclose(post["time"].to_numpy(), r.times, rtol=5e-8, atol=0)
                self.assertTrue((post["cpu"] >= 0).all())

                f56 = keldron.read_fort56(os.path.join(d, "fort.56"))
                self.assertEqual(list(f56.columns), ["step", "time"])
                np.testing.assert_array_equal(f56["step"].to_numpy(), r.steps[-len(f56):])
                np.testing.assert_allclose(f56["time"].to_numpy(), r.times[-len(f56):], rtol=5e-7, atol=0)

                tables = keldron.read_print_heads(os.path.join(d, "case.prn"))
                self.assertEqual(len(tables), len(r))
                for t, o in zip(tables, r):
                    np.testing.assert_array_equal(t["node"].to_numpy(), np.arange(1, r.numnp + 1))
                    # 1PE13.5: six significant digits.
                    np.testing.assert_allclose(t["head"].to_numpy(), o.head, rtol=5.1e-6, atol=1e-300)
                    np.testing.assert_allclose(t["q"].to_numpy(), o.qcal, rtol=5.1e-6, atol=1e-300)

    def test_fortran_number_forms(self):
        from keldron.tables import _fortran_float

        for text, value in [(" 0.30000000E+01", 3.0), ("-0.1234567-100", -0.1234567e-100),
                            ("  0.1000000+101", 0.1e101), ("*************", None), (" 12", 12.0)]:
            with self.subTest(text):
                v = _fortran_float(text)
                if value is None:
                    self.assertTrue(np.isnan(v))
                else:
                    self.assertEqual(v, value)


class BudgetFile(unittest.TestCase):
    def write(self, name, text):
        path = os.path.join(support.scratch(), name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_columns_and_values(self):
        b = keldron.read_budget(os.path.join(support.DATA, "budget.csv"))
        self.assertEqual(list(b.columns), keldron.BUDGET_COLUMNS)
        self.assertEqual(len(b), 18)
        self.assertEqual(str(b["step"].dtype), "int64")
        last = b[b["step"] == 10]
        self.assertEqual(last["component"].tolist(), ["PRESCRIBED_HEAD", "STAGE", "SEEPAGE", "WELLS", "INFILTRATION",
                                                      "STORAGE", "TOTAL", "IN-OUT", "PERCENT_DISCREPANCY"])
        self.assertEqual(last["out"].tolist()[:4], [0.0, 918.0194476855818, 284.99275817517406, 300.0])
        # The closure rows carry their value in the in column alone.
        self.assertTrue(last["out"].tail(2).isna().all())

    def test_errors_name_the_file_and_what_is_wrong(self):
        cases = [
            ("wrong-columns.csv", "step,time,kind,in\n1,2,x,3\n", "lacks the columns component, out"),
            ("not-a-number.csv", "step,time,component,in,out\n1,2,x,3,4\n1,2,y,abc,4\n",
             "line 3, column in: 'abc' is not a number"),
            ("empty.csv", "", "not a budget file"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                path = self.write(name, text)
                with self.assertRaises(keldron.TableError) as e:
                    keldron.read_budget(path)
                self.assertIn(path, str(e.exception))
                self.assertIn(message, str(e.exception))
        with self.assertRaises(keldron.TableError) as e:
            keldron.read_postout(self.write("bad-postout.txt", "                   4, 0.3000000E+01\n"))
        self.assertIn("line 1: 2 fields", str(e.exception))


if __name__ == "__main__":
    unittest.main()

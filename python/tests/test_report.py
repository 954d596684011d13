"""keldron-report: the report of a run folder is one valid, self-contained HTML file that says what the
run holds, and works in a real browser (Debian chromium with chromium-driver and python3-selenium; those
tests skip without them)."""

import contextlib
import html.parser
import io
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import matplotlib

matplotlib.use("Agg")
import matplotlib.tri as mtri  # noqa: E402
import numpy as np  # noqa: E402

import keldron  # noqa: E402
import keldron.run_folder  # noqa: E402
from keldron import report  # noqa: E402
from keldron.tools import report as tool  # noqa: E402
import run_folders  # noqa: E402
import support  # noqa: E402

# Elements that have no end tag.
_VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class _Checker(html.parser.HTMLParser):
    """Well-formed HTML: one doctype first, every element closed in order, ids unique; collects the
    images, links and scripts."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.errors, self.ids = [], [], set()
        self.images, self.links, self.doctype, self.text = [], [], None, []

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            if a["id"] in self.ids:
                self.errors.append("id %s twice" % a["id"])
            self.ids.add(a["id"])
        if tag == "img":
            self.images.append(a)
        for key in ("href", "src"):
            if key in a and tag != "img":
                self.links.append(a[key])
        if tag not in _VOID:
            self.stack.append((tag, self.getpos()))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in _VOID:
            self.stack.pop()

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1][0] != tag:
            self.errors.append("</%s> at %s closes %s" % (tag, self.getpos(), self.stack[-1] if self.stack else "nothing"))
        else:
            self.stack.pop()

    def handle_data(self, data):
        self.text.append(data)


def check_html(test, text):
    c = _Checker()
    c.feed(text)
    c.close()
    test.assertEqual(c.doctype, "DOCTYPE html")
    test.assertEqual(c.errors, [])
    test.assertEqual(c.stack, [])
    # Self-contained: images inline, links only within the page, nothing fetched.
    for img in c.images:
        test.assertTrue(img["src"].startswith("data:image/png;base64,"), img["src"][:40])
        test.assertTrue(img.get("alt"))
    test.assertTrue(all(link.startswith("#") for link in c.links), c.links)
    for word in ("http://", "https://", "@import", "url("):
        test.assertNotIn(word, text)
    return c, " ".join(" ".join(c.text).split())


def run_report(*args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = tool.main(list(args))
    return status, out.getvalue(), err.getvalue()


def with_budget(folder):
    """Runs keldron once more in the folder with --budget, for the budget's table and chart."""
    p = subprocess.run([support.KELDRON, "--budget", "case.dat", "case.prn"], cwd=folder, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return p.stderr


class Contents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catchment = run_folders.catchment("report-catchment")
        with_budget(cls.catchment)
        cls.pumping = run_folders.pumping("report-pumping")
        with_budget(cls.pumping)
        cls.calibration = run_folders.catchment("report-calibration")
        with open(os.path.join(cls.calibration, "parameters.csv"), "w") as f:
            f.write("parameter,estimate,std_error,lower_95,upper_95,sensitivity\n"
                    "k_alluvium,31.5,2.25,27.09,35.91,0.84\nrecharge,0.000412,3.1e-05,0.000351,0.000473,1.92\n")

    def test_report_of_a_steady_catchment(self):
        log = os.path.join(self.catchment, "run.err")
        with open(log, "w") as f:
            f.write("keldron: warning: node 12: BL above the start head\nnot a warning\n")
        out = os.path.join(self.catchment, "report.html")
        status, stdout, err = run_report(self.catchment, "-o", out, "--log", log)
        self.assertEqual(status, 0, err)
        self.assertTrue(stdout.startswith("wrote %s (" % out))
        with open(out, encoding="utf-8") as f:
            c, text = check_html(self, f.read())
        for expected in ("Catchment, steady state", "ONLY STEADY STATE PROBLEM", "CONFINED AQUIFER PROBLEM",
                         "1327 nodes, 2564 elements (2564 active)", "0: analysis complete",
                         "keldron: warning: node 12: BL above the start head", "Sandstone", "Alluvium",
                         "River", "WaterWorks", "FarmWell", "INFILTRATION", "discharge at the last output (m³/d)"):
            self.assertIn(expected, text)
        self.assertNotIn("not a warning", text)
        # The materials by the project's names, numbered where they lie.
        self.assertRegex(text, r"material name elements .* 1 Sandstone \d+ [\d.e+]+ +2 Alluvium \d+")
        self.assertNotIn("Calibrated parameters", text)
        # One map, one frame, the budget chart, the hydrographs of the wells and of the point.
        self.assertEqual(sum(1 for i in c.images if i.get("class") == "map"), 1)
        # The residuals of the one observation: observed 0.25 above simulated.
        self.assertRegex(text, r"OB1 1 0\.25 0\.25 0\.25 ")

    def test_report_of_a_transient_run_and_its_residuals(self):
        out = os.path.join(self.pumping, "report.html")
        self.assertEqual(report.write_report(self.pumping, out), out)
        with open(out, encoding="utf-8") as f:
            c, text = check_html(self, f.read())
        r = keldron.read_results(os.path.join(self.pumping, "RESULT.BIN"))
        maps = [i for i in c.images if i.get("class") == "map"]
        self.assertEqual([m["data-label"] for m in maps],
                         ["output %d: time %.6g s, step %d" % (o.number, o.time, o.step) for o in r][:-1]
                         + ["output 5: final steady state, time 0.3 s, step %d" % r[-1].step])
        self.assertEqual(["hidden" in m for m in maps], [False] + [True] * 4)
        self.assertIn("NON-STEADY ---> FINAL STAEDY STATE PROBLEM", text)
        # Both measurements lie 0.01 below the simulated head.
        obs = keldron.run_folder.RunFolder(self.pumping).observations
        spread = np.ptp(obs["observed"].dropna())
        self.assertIn("all points 2 -0.01 0.01 0.01 %.6g" % (0.01 / spread), text)

    def test_a_calibration_shows_its_parameters(self):
        out = os.path.join(self.calibration, "report.html")
        report.write_report(self.calibration, out)
        with open(out, encoding="utf-8") as f:
            _, text = check_html(self, f.read())
        self.assertIn("Calibrated parameters", text)
        self.assertIn("k_alluvium 31.5 2.25 27.09 35.91 0.84", text)
        self.assertIn("recharge 0.000412 3.1e-05 0.000351 0.000473 1.92", text)

    def test_the_pixels_are_the_linear_interpolation_of_the_mesh(self):
        for folder in (self.catchment, self.pumping):
            r = keldron.read_results(os.path.join(folder, "RESULT.BIN"))
            grid = report.PixelGrid(r, 120)
            sampled = grid.sample(r[-1].head)
            x0, x1, y0, y1 = grid.extent
            px = x0 + (np.arange(grid.width) + 0.5) * (x1 - x0) / grid.width
            py = y1 - (np.arange(grid.height) + 0.5) * (y1 - y0) / grid.height
            gx, gy = np.meshgrid(px, py)
            expected = mtri.LinearTriInterpolator(mtri.Triangulation(r.x, r.y, r.triangles()), r[-1].head)(gx, gy)
            inside = ~np.ma.getmaskarray(expected)
            # Pixels on the very border may fall either way; all others agree.
            self.assertLess(np.count_nonzero(inside != ~np.isnan(sampled)), 0.01 * inside.sum())
            both = inside & ~np.isnan(sampled)
            np.testing.assert_allclose(sampled[both], np.asarray(expected)[both], rtol=1e-9, atol=1e-9)

    def test_wrong_use(self):
        empty = tempfile.mkdtemp(dir=support.scratch())
        cases = [
            ([], 1, "the following arguments are required: RUN_DIR"),
            ([self.pumping, "--width", "5"], 1, "a map is 100 to 4000 pixels across"),
            ([os.path.join(self.pumping, "RESULT.BIN")], 2, "not a run folder"),
            ([empty], 2, "no result file RESULT.BIN: run keldron in the folder first"),
            ([self.pumping, "-o", "/nonexistent-dir/r.html"], 2, "No such file or directory"),
        ]
        for args, status, message in cases:
            with self.subTest(args):
                got, _, err = run_report(*args)
                self.assertEqual(got, status, err)
                self.assertIn(message, err)
                self.assertTrue(err.startswith("keldron-report: "))


def _chromium():
    """The browser and its driver: $KELDRON_CHROMIUM or chromium on PATH, $KELDRON_CHROMEDRIVER or
    chromedriver on PATH; None when any is missing."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return None
    browser = os.environ.get("KELDRON_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("KELDRON_CHROMEDRIVER") or shutil.which("chromedriver")
    return (browser, driver) if browser and driver else None


@unittest.skipIf(_chromium() is None, "no chromium, chromium-driver or python3-selenium")
class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        browser, driver = _chromium()
        cls.profile = tempfile.mkdtemp(prefix="chromium-", dir=support.scratch())
        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + cls.profile, "--window-size=1200,900"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # chromium refuses its sandbox to root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(driver), options=options)
        cls.pumping = run_folders.pumping("browser-pumping")
        with_budget(cls.pumping)
        cls.calibration = run_folders.catchment("browser-calibration")
        with open(os.path.join(cls.calibration, "parameters.csv"), "w") as f:
            f.write("parameter,estimate,std_error,lower_95,upper_95,sensitivity\nk,30,1,28,32,0.5\n")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def open(self, folder):
        out = os.path.join(folder, "report.html")
        report.write_report(folder, out)
        self.driver.get_log("browser")  # what came before this page
        start = time.monotonic()
        self.driver.get("file://" + out)
        seconds = time.monotonic() - start
        self.assertEqual(self.driver.execute_script("return document.readyState"), "complete")
        return out, seconds

    def check_page(self):
        errors = [e for e in self.driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
        self.assertEqual(errors, [])
        sizes = self.driver.execute_script(
            "return Array.from(document.images).map(i => [i.alt, i.complete, i.naturalWidth, i.naturalHeight]);")
        self.assertGreater(len(sizes), 2)
        for alt, complete, w, h in sizes:
            self.assertTrue(complete and w > 0 and h > 0, (alt, w, h))

    def shown(self):
        return self.driver.execute_script(
            "var m = Array.from(document.querySelectorAll('#maps img.map')).filter(i => !i.hidden && "
            "i.offsetWidth > 0); return [m.length, m.length ? m[0].src.length + ':' + m[0].alt : '', "
            "document.getElementById('when').textContent];")

    def test_the_slider_changes_the_map_and_its_time(self):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys

        self.open(self.pumping)
        self.check_page()
        count, first, label = self.shown()
        self.assertEqual(count, 1)
        self.assertEqual(label, "output 1: time 0.01 s, step %d" % keldron.read_results(
            os.path.join(self.pumping, "RESULT.BIN"))[0].step)
        slider = self.driver.find_element(By.ID, "output")
        slider.send_keys(Keys.ARROW_RIGHT)
        count, second, label2 = self.shown()
        self.assertEqual(count, 1)
        self.assertNotEqual(second, first)
        self.assertTrue(label2.startswith("output 2: time 0.03 s"), label2)
        slider.send_keys(Keys.END)
        self.assertIn("final steady state", self.shown()[2])
        self.check_page()

    def test_a_calibration_report_opens(self):
        self.open(self.calibration)
        self.check_page()
        rows = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#calibration td')).map(t => t.textContent);")
        self.assertEqual(rows, ["k", "30", "1", "28", "32", "0.5"])

    def test_a_large_model_opens_quickly(self):
        folder = run_folders.synthetic("browser-large", side=317, outputs=20)
        out, seconds = self.open(folder)
        self.check_page()
        self.assertLess(os.path.getsize(out), 10e6)
        loaded = self.driver.execute_script(
            "var t = performance.getEntriesByType('navigation')[0]; return t.loadEventEnd - t.startTime;")
        self.assertLess(loaded, 2000)
        self.assertLess(seconds, 2.0)
        self.assertEqual(self.shown()[0], 1)


if __name__ == "__main__":
    unittest.main()

"""The package installs with pip from the source tree (no network, no dependencies fetched) and its
console script runs; `python3 -m keldron.plot` is the same program."""

import os
import shutil
import subprocess
import sys
import unittest

import support


class Installation(unittest.TestCase):
    def test_pip_install_gives_the_console_script(self):
        src = os.path.join(support.scratch(), "source")
        target = os.path.join(support.scratch(), "installed")
        # A copy, so that the build leaves nothing in the source tree.
        shutil.copytree(os.path.join(support.SOURCE, "python"), src, ignore=shutil.ignore_patterns("tests", "__pycache__"))
        # --no-build-isolation: the system's setuptools builds it, as pip does by itself for a package
        # without pyproject.toml up to pip 23; later pips would fetch setuptools from the network.
        p = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--no-index", "--no-cache-dir",
                            "--no-build-isolation", "--disable-pip-version-check", "--target", target, src],
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        script = os.path.join(target, "bin", "keldron-plot")
        self.assertTrue(os.access(script, os.X_OK), os.listdir(target))
        env = dict(os.environ, PYTHONPATH=target, MPLBACKEND="Agg")
        p = subprocess.run([script, "--help"], capture_output=True, text=True, env=env, cwd=support.scratch())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("usage: keldron-plot", p.stdout)
        for cmd in ("map", "drawdown", "hydrograph", "budget"):
            self.assertIn(cmd, p.stdout)
        # The installed copy is the one imported.
        p = subprocess.run([sys.executable, "-c", "import keldron; print(keldron.__file__)"], capture_output=True,
                           text=True, env=env, cwd=support.scratch())
        self.assertTrue(p.stdout.startswith(target), p.stdout + p.stderr)

    def test_module_form(self):
        env = dict(os.environ, PYTHONPATH=os.path.join(support.SOURCE, "python"), MPLBACKEND="Agg")
        p = subprocess.run([sys.executable, "-m", "keldron.plot", "--help"], capture_output=True, text=True, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("usage: keldron-plot", p.stdout)


if __name__ == "__main__":
    unittest.main()

"""What the tests of the keldron package share: the built executables, and the examples run once in a
scratch directory. CTest sets KELDRON_BUILD_DIR (where keldron and keldron-post are) and
KELDRON_SOURCE_DIR; run by hand, they default to build/ and the source tree around this file."""

import atexit
import os
import shutil
import subprocess
import tempfile

SOURCE = os.environ.get("KELDRON_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KELDRON_BUILD_DIR") or os.path.join(SOURCE, "build")
KELDRON = os.path.join(BUILD, "keldron")
POST = os.path.join(BUILD, "keldron-post")
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
POST_FIXTURES = os.path.join(SOURCE, "tests", "e2e", "post")

_scratch = None
_runs = {}


def scratch():
    """A temporary directory for this test process, removed at its end."""
    global _scratch
    if _scratch is None:
        _scratch = tempfile.mkdtemp(prefix="keldron-python-")
        atexit.register(shutil.rmtree, _scratch, True)
    return _scratch


def require_tools(test):
    for exe in (KELDRON, POST):
        if not os.access(exe, os.X_OK):
            test.fail("%s is missing: build the keldron and keldron-post targets (or set KELDRON_BUILD_DIR)" % exe)


def require_model_tool(test):
    """keldron-model comes with builds that have Gmsh and toml++; without it a project test is skipped."""
    if not os.access(os.path.join(BUILD, "keldron-model"), os.X_OK):
        test.skipTest("keldron-model is not built here (it needs Gmsh and toml++)")


def example_names():
    root = os.path.join(SOURCE, "examples")
    return sorted(n for n in os.listdir(root) if os.path.isfile(os.path.join(root, n, "case.dat")))


def run_example(name):
    """Runs examples/NAME in its own scratch copy (once per process) and returns that directory."""
    if name not in _runs:
        d = os.path.join(scratch(), "example-" + name)
        shutil.copytree(os.path.join(SOURCE, "examples", name), d)
        p = subprocess.run([KELDRON, "case.dat", "case.prn"], cwd=d, capture_output=True, text=True)
        if p.returncode != 0:
            raise AssertionError("example %s ended with status %d:\n%s%s" % (name, p.returncode, p.stdout, p.stderr))
        _runs[name] = d
    return _runs[name]


def result_files():
    """(label, directory, result file) of every example run and every stored result file of the
    keldron-post tests."""
    out = [("example " + n, run_example(n), os.path.join(run_example(n), "RESULT.BIN")) for n in example_names()]
    for n in sorted(os.listdir(POST_FIXTURES)):
        d = os.path.join(POST_FIXTURES, n)
        if os.path.isfile(os.path.join(d, "RESULT.BIN")):
            out.append(("fixture " + n, d, os.path.join(d, "RESULT.BIN")))
    return out


def post(*args, cwd=None):
    """Runs keldron-post; returns (status, stdout, stderr)."""
    p = subprocess.run([POST, *args], cwd=cwd or scratch(), capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr

"""The small models of the ensemble and calibration tests: structured data files made by
keldron-meshgen, with observation points and a parameter file of data: fields."""

import os
import subprocess

import support

MESHGEN = os.path.join(support.BUILD, "bench", "keldron-meshgen")


def records(path):
    with open(path, "r", encoding="latin-1") as f:
        return f.read().splitlines()


def record_of(path, prefix_test, start=1):
    """The number (from 1) of the first record from `start` on that `prefix_test` accepts."""
    for n, line in enumerate(records(path), start=1):
        if n >= start and prefix_test(line):
            return n
    raise AssertionError("%s: no such record" % path)


def make_case(folder, nx, ny, *extra):
    """A steady confined strip (left 110, right 100) of nx x ny nodes 10 apart; returns its data file."""
    subprocess.run([MESHGEN, "--nx", str(nx), "--ny", str(ny), *extra, "-o", folder], check=True,
                   capture_output=True)
    return os.path.join(folder, "case.dat")


def time_control(case, nx, ny):
    """The record number of the time-control record: after the title, three control records and the
    elements."""
    return 4 + (nx - 1) * (ny - 1) + 1


def write_obs(folder, points, heads=None):
    """obs.csv of named points; with `heads` the measured head of each."""
    with open(os.path.join(folder, "obs.csv"), "w") as f:
        f.write("name,x,y,head\n" if heads is not None else "name,x,y\n")
        for k, (name, x, y) in enumerate(points):
            f.write("%s,%r,%r%s\n" % (name, x, y, ",%r" % heads[k] if heads is not None else ""))


def write_params(path, params):
    """A parameter file of (name, key, value, bounds, transform)."""
    with open(path, "w") as f:
        for name, key, value, bounds, transform in params:
            f.write("[parameters.%s]\nkey = %r\nvalue = %r\nbounds = [%r, %r]\ntransform = %r\n\n"
                    % (name, key, value, bounds[0], bounds[1], transform))
    return path


def small_ensemble_model(folder, nx=21, ny=11):
    """A strip of nx x ny nodes (21 x 11 by default) with a well and recharge, three observation
    points, parameters k (log) and recharge: (data file, parameter file)."""
    case = make_case(folder, nx, ny, "--well", "-0.5", "--recharge", "1e-3", "--permeability", "1.0")
    tc = time_control(case, nx, ny)
    write_obs(folder, [("P1", 55.0, 25.0), ("P2", 100.0, 50.0), ("P3", 151.0, 77.5)])
    params = write_params(os.path.join(folder, "params.toml"), [
        ("k", "data:%d:31-40" % (tc + 2), 1.0, (0.2, 5.0), "log"),
        ("recharge", "data:%d:51-60" % tc, 1e-3, (2e-4, 2e-3), "none"),
    ])
    return case, params


def study_model(folder):
    """The tutorial's project (examples/study) with one parameter, k_sand, the permeability of its sand."""
    import keldron
    params = keldron.load_parameters(write_params(os.path.join(folder, "p.toml"), [
        ("k_sand", "materials.Sand.layers.1.permeability", 20.0, (1.0, 500.0), "log")]))
    return keldron.Model.load(os.path.join(support.SOURCE, "examples", "study", "study.toml"), parameters=params)

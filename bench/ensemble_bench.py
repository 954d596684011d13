"""The ensemble figures of keldron-bench: MEMBERS members of a generated steady case (a well, three
observation points, the permeability and the recharge drawn by Latin hypercube) on a local Dask
cluster of all the cores this process may use, against the same members one after the other in
this process; and the time per member of the latter (build + run + observations + record) against
the bare program on the same case with the same options (one thread, the budget).

    ensemble_bench.py --build DIR --meshgen EXE --nodes 10000 --members 200 [--workers N] --dir SCRATCH

Prints one line on standard output, "cores=N speedup=S overhead=O identical=0|1"; details on
standard error. The tables of the two ways must be identical in every simulated value."""

import argparse
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def note(fmt, *args):
    print("ensemble: " + fmt % args, file=sys.stderr, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--meshgen", required=True)
    ap.add_argument("--nodes", type=int, default=10000)
    ap.add_argument("--members", type=int, default=200)
    ap.add_argument("--workers", type=int, default=0, help="workers of the cluster (default 0: every core)")
    ap.add_argument("--bare-runs", type=int, default=20)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.environ["KELDRON_BUILD_DIR"] = os.path.abspath(a.build)
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    import keldron
    from keldron.ensemble import Cluster, Ensemble, flush_discards, run_member, sample, write_tables

    side = int(round(math.sqrt(a.nodes)))
    case_dir = os.path.join(a.dir, "case")
    subprocess.run([a.meshgen, "--nx", str(side), "--ny", str(side), "--well", "-0.05", "--recharge", "1e-4",
                    "--permeability", "1.0", "-o", case_dir], check=True, capture_output=True)
    extent = 10.0 * (side - 1)
    with open(os.path.join(case_dir, "obs.csv"), "w") as f:
        f.write("name,x,y\n")
        for k, (u, v) in enumerate(((0.25, 0.5), (0.5, 0.52), (0.8, 0.31))):
            f.write("P%d,%r,%r\n" % (k + 1, u * extent, v * extent))
    tc = 4 + (side - 1) ** 2 + 1
    params = os.path.join(a.dir, "params.toml")
    with open(params, "w") as f:
        f.write('[parameters.k]\nkey = "data:%d:31-40"\nvalue = 1.0\nbounds = [0.3, 3.0]\ntransform = "log"\n\n'
                '[parameters.recharge]\nkey = "data:%d:51-60"\nvalue = 1e-4\nbounds = [5e-5, 2e-4]\n' % (tc + 2, tc))
    ps = keldron.load_parameters(params)
    model = keldron.Model.load(os.path.join(case_dir, "case.dat"), parameters=ps)
    sets = sample(ps, a.members, "lhs", seed=1)
    cores = a.workers or len(os.sched_getaffinity(0))

    # The bare program on the case as it stands, as a member runs it (one thread, the budget), its
    # files in a folder of its own.
    bare_dir = os.path.join(a.dir, "bare")
    model.build(bare_dir)
    keldron_exe = os.path.join(os.path.abspath(a.build), "keldron")
    bare = []
    for _ in range(a.bare_runs):
        t0 = time.monotonic()
        subprocess.run([keldron_exe, "--threads", "1", "-q", "--budget", "case.dat", "case.prn"], cwd=bare_dir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bare.append(time.monotonic() - t0)
    bare_mean = sum(bare) / len(bare)
    note("%d nodes: bare keldron %.3f s (mean of %d, best %.3f s)", side * side, bare_mean, len(bare), min(bare))

    # One after the other: every member built, run and collected in this process.
    seq_out = os.path.join(a.dir, "sequential")
    os.makedirs(os.path.join(seq_out, "members"))
    t0 = time.monotonic()
    records = {}
    for m, values in enumerate(sets, start=1):
        records[m] = run_member(model, m, values, seq_out, keep="none")
    flush_discards()
    write_tables(records, ps, seq_out)
    seq = time.monotonic() - t0
    per_member = seq / a.members
    note("one after the other: %d members in %.1f s, %.3f s per member", a.members, seq, per_member)

    # The same members on a local cluster of every core.
    t0 = time.monotonic()
    with Cluster(workers=cores) as cluster:
        started = time.monotonic() - t0
        par_out = os.path.join(a.dir, "cluster")
        t1 = time.monotonic()
        with Ensemble(model, par_out, cluster=cluster, keep="none") as ens:
            ens.run(sets, progress=False)
        par = time.monotonic() - t1
    note("local cluster of %d workers: started in %.1f s, %d members in %.1f s", cores, started, a.members, par)

    # What the machine itself gives at this moment: as many bare runs side by side as there are
    # workers (each in a folder of its own), against the bare runs one after the other above. On a
    # machine busy with other work this, not the cluster, bounds the speed-up.
    folders = []
    for k in range(cores):
        f = os.path.join(a.dir, "side-by-side", "%03d" % k)
        model.build(f)
        folders.append(f)
    rounds = max(1, a.bare_runs // 4)
    t0 = time.monotonic()
    for _ in range(rounds):
        procs = [subprocess.Popen([keldron_exe, "--threads", "1", "-q", "--budget", "case.dat", "case.prn"], cwd=f,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for f in folders]
        for p in procs:
            p.wait()
    side = (time.monotonic() - t0) / rounds
    note("the machine: %d bare runs side by side in %.3f s, %.2fx the rate of one after the other; load average "
         "%.1f", cores, side, cores * bare_mean / side, os.getloadavg()[0])

    def simulated(path):
        with open(path) as f:
            return [",".join(c for k, c in enumerate(line.split(",")) if k != 2) for line in f.read().splitlines()]

    same = simulated(os.path.join(seq_out, "ensemble.csv")) == simulated(os.path.join(par_out, "ensemble.csv"))
    bad = sum(1 for r in records.values() if r["status"] != 0)
    note("tables identical in every simulated value: %s; failed members: %d", "yes" if same else "NO", bad)
    print("cores=%d speedup=%.4f overhead=%.4f identical=%d" % (cores, seq / par, per_member / bare_mean,
                                                              int(same and bad == 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

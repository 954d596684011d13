"""keldron-ensemble MODEL PARAMS.toml --samples N [--method lhs|sobol|random] [--seed S] | --table SETS.csv
-o OUT: every member built and run in OUT/members/NNNNN on a Dask cluster; OUT/ensemble.csv."""

import argparse
import sys

from . import add_cluster_options
from ..ensemble import METHODS, ClusterError, Ensemble, EnsembleInterrupted, parquet_available, read_sets, sample
from ..model import Model, RunError
from ..parameters import ParameterError, load_parameters

PROG = "keldron-ensemble"


def parser():
    p = argparse.ArgumentParser(prog=PROG, description="Runs many members of a model at once on a Dask cluster "
                                "(docs/ensembles.md). Exit status: 0 every member ran, 3 some failed (see "
                                "OUT/failures.csv), 2 bad input, 130 interrupted.")
    p.add_argument("model", help="project file (.toml) or hand-made data file (WORK.LST beside it)")
    p.add_argument("parameters", help="parameter file (TOML)")
    sets = p.add_mutually_exclusive_group(required=True)
    sets.add_argument("--samples", type=int, metavar="N", help="number of members drawn within the bounds")
    sets.add_argument("--table", metavar="SETS.csv", help="parameter sets, a column per parameter")
    p.add_argument("--method", choices=METHODS, default="lhs", help="sampler (default lhs)")
    p.add_argument("--seed", type=int, default=1, help="seed of the sampler (default 1)")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="folder of the ensemble")
    p.add_argument("--parquet", action="store_true", help="also OUT/ensemble.parquet")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress line")
    add_cluster_options(p, "workers of the local cluster (default: the cores)")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        if args.parquet and not parquet_available():
            raise ParameterError("--parquet: pandas here cannot write Parquet (it needs pyarrow or fastparquet, "
                                 "which this Python lacks); ensemble.csv holds the same table")
        params = load_parameters(args.parameters)
        model = Model.load(args.model, parameters=params, keldron_options=args.keldron_options)
        sets = read_sets(params, args.table) if args.table else sample(params, args.samples, args.method, args.seed)
        with Ensemble(model, args.output, scheduler=args.scheduler, workers=args.workers,
                      timeout=args.member_timeout, keep=args.keep, prog=PROG) as ens:
            table = ens.run(sets, parquet=args.parquet, progress=not args.quiet)
    except (ParameterError, RunError, ClusterError) as e:
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 2
    except EnsembleInterrupted as e:
        print("%s: interrupted: the table holds the %d finished members; the same command resumes"
              % (PROG, len(e.records)), file=sys.stderr)
        return 130
    except OSError as e:
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("%s: interrupted before the members ran" % PROG, file=sys.stderr)
        return 130
    failed = int((table["status"].astype(str) != "0").sum())
    if failed:
        print("%s: %d of %d members failed: see %s/failures.csv" % (PROG, failed, len(table), args.output),
              file=sys.stderr)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())

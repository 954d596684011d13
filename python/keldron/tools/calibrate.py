"""keldron-calibrate MODEL PARAMS.toml [--weights W.csv] -o OUT: weighted least squares of the
residuals of the observations, the Jacobian's runs in parallel on a Dask cluster."""

import argparse
import sys

from . import add_cluster_options
from ..calibrate import FD_STEP, MAX_EVALUATIONS, CalibrationError, calibrate, read_weights
from ..ensemble import ClusterError, EnsembleInterrupted
from ..model import Model, RunError
from ..parameters import ParameterError, load_parameters

PROG = "keldron-calibrate"


def parser():
    p = argparse.ArgumentParser(prog=PROG, description="Estimates the parameters that best match the measured "
                                "heads (docs/ensembles.md). Exit status: 0 done, 1 a run failed, 2 bad input, "
                                "130 interrupted.")
    p.add_argument("model", help="project file (.toml) or hand-made data file (WORK.LST and obs.csv beside it)")
    p.add_argument("parameters", help="parameter file (TOML): start values, bounds, transforms")
    p.add_argument("--weights", metavar="W.csv", help="observation,weight (default 1 for every observation)")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="folder of the calibration")
    p.add_argument("--max-evaluations", type=int, default=MAX_EVALUATIONS, metavar="N",
                   help="batches of runs the optimiser may ask for (default %d)" % MAX_EVALUATIONS)
    p.add_argument("--fd-step", type=float, default=FD_STEP, metavar="H",
                   help="forward-difference step, relative, in the transform's space (default %g)" % FD_STEP)
    add_cluster_options(p, "workers of the local cluster (default: parameters + 1, at most the cores)")
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        params = load_parameters(args.parameters)
        weights = read_weights(args.weights) if args.weights else None
        model = Model.load(args.model, parameters=params, keldron_options=args.keldron_options)
        stats, result = calibrate(model, args.output, scheduler=args.scheduler, workers=args.workers,
                                  weights=weights, fd_step=args.fd_step, max_evaluations=args.max_evaluations,
                                  timeout=args.member_timeout, keep=args.keep, prog=PROG)
    except (ParameterError, ClusterError) as e:
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 2
    except (CalibrationError, RunError) as e:
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 1
    except EnsembleInterrupted:
        print("%s: interrupted: calibration.csv holds the iterations so far; the same command resumes" % PROG,
              file=sys.stderr)
        return 130
    except OSError as e:
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("%s: interrupted before the members ran" % PROG, file=sys.stderr)
        return 130
    print("%s: %s after %d iterations (%d evaluations), objective %.6g" % (
        PROG, "converged" if result.status > 0 else "stopped", result.njev, result.nfev, 2 * result.cost),
        file=sys.stderr)
    print(stats.to_string(index=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())

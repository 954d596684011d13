"""keldron-report: the model report of a run folder as one self-contained HTML file (keldron.report).

    keldron-report RUN_DIR [-o report.html] [--log STDERR_FILE]
"""

import argparse
import os
import sys

from .. import __version__
from ..report import ReportError, write_report
from ..results import ResultFileError
from ..tables import TableError


class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _Usage(message)


def _parser():
    p = _Parser(prog="keldron-report", description="The model report of a run folder: one HTML file with the "
                "run summary, materials, boundaries, water budget, head maps of every output behind a slider, "
                "hydrographs and residuals, and a calibration's parameters; it opens without network access.",
                epilog="Exit status: 0 when the report is written; 1 for a wrong command line; 2 when the folder "
                       "holds no run or a file cannot be read or written.")
    p.add_argument("--version", action="version", version="keldron-report " + __version__)
    p.add_argument("run_dir", metavar="RUN_DIR", help="the run folder (keldron-model's, or any folder keldron ran in)")
    p.add_argument("-o", "--out", metavar="FILE", default="report.html", help="the report (default report.html)")
    p.add_argument("--log", metavar="FILE", help="the run's standard error, for its keldron: warnings")
    p.add_argument("--width", type=int, default=460, help="pixels across a head map (default 460)")
    return p


def main(argv=None):
    try:
        a = _parser().parse_args(argv)
        if not 100 <= a.width <= 4000:
            raise _Usage("--width %d: a map is 100 to 4000 pixels across" % a.width)
        out = write_report(a.run_dir, a.out, a.log, a.width)
    except _Usage as e:
        print("keldron-report: %s\nTry 'keldron-report --help' for more information." % e, file=sys.stderr)
        return 1
    except (ReportError, ResultFileError, TableError) as e:
        print("keldron-report: %s" % e, file=sys.stderr)
        return 2
    except OSError as e:
        print("keldron-report: %s: %s" % (e.filename or "", e.strerror or e), file=sys.stderr)
        return 2
    print("wrote %s (%.1f MB)" % (out, os.path.getsize(out) / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The command-line tools of the package: each a thin `main(argv=None) -> int` over its library module,
installed as keldron-<name> (keldron-plot, keldron-ensemble, keldron-calibrate, ...)."""


def add_cluster_options(p, workers_help):
    """The options keldron-ensemble and keldron-calibrate share: where the members run, how long one
    may take, which folders are kept, and the options of every keldron run (after --)."""
    from ..ensemble import KEEP
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N", help=workers_help)
    where.add_argument("--scheduler", metavar="tcp://HOST:8786", help="an existing Dask scheduler")
    p.add_argument("--member-timeout", type=float, metavar="S", help="seconds after which a member's run is stopped")
    p.add_argument("--keep", choices=KEEP, default="failed", help="member folders kept whole (default failed)")
    p.add_argument("keldron_options", nargs="*", metavar="-- KELDRON_OPTIONS", help="options of each keldron run")

"""The command-line tools of the package: each a thin `main(argv=None) -> int` over its library module,
installed as keldron-<name> (keldron-plot, keldron-ensemble, keldron-calibrate, ...)."""

"""The command-line tools of the package: each a thin `main(argv=None) -> int` over the library,
installed as keldron-<name>."""

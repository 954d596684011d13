"""The command-line tools of the package, each a thin entry point over its library module:
keldron-ensemble (keldron.ensemble), keldron-calibrate (keldron.calibrate)."""

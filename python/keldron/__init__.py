"""keldron results in Python: the result file of a run as numpy arrays, its text files as pandas
DataFrames, and maps and plots through keldron-plot (keldron.plot).

    import keldron
    r = keldron.read_results("RESULT.BIN")
    len(r), r.x, r.y, r.elements, r[-1].time, r[-1].head

Models run with other values (keldron.model), ensembles on a Dask cluster (keldron.ensemble) and
calibration (keldron.calibrate):

    run = keldron.Model.load("model.toml").with_values({"wells.P1.rate": -2000.0}).run("runs/p1")
    run.observations, run.results
"""

from .model import Model, Run, RunError
from .parameters import ParameterError, ParameterSet, load_parameters
from .results import Output, ResultFileError, Results, read_results
from .tables import (BUDGET_COLUMNS, TableError, read_budget, read_fort56, read_postout,
                     read_print_heads)

__version__ = "1.1.0"

__all__ = ["read_results", "Results", "Output", "ResultFileError", "read_postout", "read_fort56",
           "read_budget", "read_print_heads", "TableError", "BUDGET_COLUMNS", "Model", "Run", "RunError",
           "load_parameters", "ParameterSet", "ParameterError"]

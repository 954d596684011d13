"""keldron results in Python: the result file of a run as numpy arrays, its text files as pandas
DataFrames, and maps and plots through keldron-plot (keldron.plot).

    import keldron
    r = keldron.read_results("RESULT.BIN")
    len(r), r.x, r.y, r.elements, r[-1].time, r[-1].head
    r.at(1300.0, 500.0)          # the head at a point at every output (r.at(x, y, time=10.0): at a time)
    r.series("P1")               # a node, group or well as a frame: step, time, node, kode, head, qcal

Models run with other values (keldron.model), ensembles on a Dask cluster (keldron.ensemble) and
calibration (keldron.calibrate):

    run = keldron.Model.load("model.toml").with_values({"wells.P1.rate": -2000.0}).run("runs/p1")
    run.observations, run.results
"""

from .groups import GroupError, parse_nodes, read_groups, read_wells
from .model import Model, Run, RunError
from .observations import ObservationError, observe, read_obs, read_obs_results, residual_statistics
from .parameters import ParameterError, ParameterSet, load_parameters
from .results import Output, OutsideMeshError, ResultFileError, Results, read_results
from .tables import (BUDGET_COLUMNS, TableError, read_budget, read_fort56, read_postout,
                     read_print_heads)

__version__ = "1.1.0"

__all__ = ["read_results", "Results", "Output", "ResultFileError", "read_postout", "read_fort56",
           "read_budget", "read_print_heads", "TableError", "BUDGET_COLUMNS", "Model", "Run", "RunError",
           "load_parameters", "ParameterSet", "ParameterError", "OutsideMeshError",
           "read_groups", "read_wells", "parse_nodes", "GroupError", "read_obs", "read_obs_results", "observe",
           "residual_statistics", "ObservationError"]

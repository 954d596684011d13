# Reads two .vtu files of the same output, keldron-post's compressed binary form and its text form,
# with VTK's own reader and with meshio, and says whether every array is identical (values and
# types). Exit status 0 when they are, 1 when they differ, 2 when a reader fails.
import sys

import numpy as np


def vtk_arrays(path):
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy

    reader = vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(path)
    reader.Update()
    grid = reader.GetOutput()
    out = {"points": vtk_to_numpy(grid.GetPoints().GetData()),
           "connectivity": vtk_to_numpy(grid.GetCells().GetConnectivityArray()),
           "offsets": vtk_to_numpy(grid.GetCells().GetOffsetsArray()),
           "types": vtk_to_numpy(grid.GetCellTypesArray())}
    for kind, data in (("point", grid.GetPointData()), ("cell", grid.GetCellData()), ("field", grid.GetFieldData())):
        for i in range(data.GetNumberOfArrays()):
            out[kind + " " + data.GetArrayName(i)] = vtk_to_numpy(data.GetArray(i))
    return out


def meshio_arrays(path):
    import meshio

    m = meshio.read(path)
    out = {"points": m.points}
    out["connectivity"] = np.concatenate([b.data.ravel() for b in m.cells])
    for k, v in m.point_data.items():
        out["point " + k] = v
    for k, blocks in m.cell_data.items():
        out["cell " + k] = np.concatenate(blocks)
    for k, v in m.field_data.items():
        out["field " + k] = v
    return out


def main(binary, text):
    for name, reader in (("vtk", vtk_arrays), ("meshio", meshio_arrays)):
        try:
            a, b = reader(binary), reader(text)
        except Exception as e:  # a reader that fails is a failure of the file
            print("%s could not read the files: %s" % (name, e), file=sys.stderr)
            return 2
        if sorted(a) != sorted(b):
            print("%s: different arrays: %s / %s" % (name, sorted(a), sorted(b)), file=sys.stderr)
            return 1
        for k in a:
            if a[k].dtype != b[k].dtype or not np.array_equal(a[k], b[k]):
                print("%s: array %s differs" % (name, k), file=sys.stderr)
                return 1
        print("%s: %d arrays identical (%d points)" % (name, len(a), len(a["points"])), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

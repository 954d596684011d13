# Independent check of keldron-post's output: reads a .pvd collection with the standard library's
# XML parser and every .vtu it lists with VTK's own reader, and dumps what they hold as plain
# text lines for the test to compare. Floats are printed with repr(), which reads back exactly.
import os
import sys
import xml.etree.ElementTree as ET

try:
    import vtk
except ImportError as e:
    print("cannot import vtk (%s): install python3-vtk9" % e, file=sys.stderr)
    sys.exit(3)


class Errors:
    def __init__(self):
        self.messages = []

    def __call__(self, obj, event):
        self.messages.append(event)


def dump_array(kind, arr):
    n = arr.GetNumberOfTuples()
    c = arr.GetNumberOfComponents()
    values = [arr.GetComponent(t, k) for t in range(n) for k in range(c)]
    print("array", kind, arr.GetName(), arr.GetDataTypeAsString(), n, c,
          " ".join(repr(float(v)) for v in values))


def main(pvd):
    root = ET.parse(pvd).getroot()
    if root.tag != "VTKFile" or root.get("type") != "Collection":
        print("not a VTK collection", file=sys.stderr)
        return 4
    sets = root.find("Collection").findall("DataSet")
    print("collection", len(sets))
    base = os.path.dirname(pvd)
    for ds in sets:
        name = ds.get("file")
        print("dataset", repr(float(ds.get("timestep"))), name)
        reader = vtk.vtkXMLUnstructuredGridReader()
        errors = Errors()
        reader.AddObserver("ErrorEvent", errors)
        reader.SetFileName(os.path.join(base, name))
        reader.Update()
        grid = reader.GetOutput()
        if errors.messages or grid is None:
            print("VTK could not read", name, file=sys.stderr)
            return 5
        print("grid", grid.GetNumberOfPoints(), grid.GetNumberOfCells())
        fd = grid.GetFieldData()
        for i in range(fd.GetNumberOfArrays()):
            dump_array("field", fd.GetArray(i))
        pts = grid.GetPoints()
        print("points", " ".join(repr(float(v)) for i in range(grid.GetNumberOfPoints())
                                 for v in pts.GetPoint(i)))
        for c in range(grid.GetNumberOfCells()):
            cell = grid.GetCell(c)
            ids = cell.GetPointIds()
            print("cell", c + 1, cell.GetCellType(),
                  " ".join(str(ids.GetId(k)) for k in range(ids.GetNumberOfIds())))
        for kind, data in (("point", grid.GetPointData()), ("cell", grid.GetCellData())):
            for i in range(data.GetNumberOfArrays()):
                dump_array(kind, data.GetArray(i))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

"""keldron-post's two .vtu forms on an example: the compressed binary form is much smaller than the
text form, and VTK and meshio read back from both exactly what the result file holds."""

import glob
import os
import unittest

import numpy as np

import keldron
import support


def vtk_read(path):
    """Points, cells and arrays of a .vtu as VTK's own reader gives them."""
    import vtk
    from vtk.util.numpy_support import vtk_to_numpy

    reader = vtk.vtkXMLUnstructuredGridReader()
    reader.SetFileName(path)
    reader.Update()
    grid = reader.GetOutput()
    out = {"points": vtk_to_numpy(grid.GetPoints().GetData()),
           "connectivity": vtk_to_numpy(grid.GetCells().GetConnectivityArray()),
           "types": vtk_to_numpy(grid.GetCellTypesArray())}
    for kind, data in (("point", grid.GetPointData()), ("cell", grid.GetCellData()), ("field", grid.GetFieldData())):
        for i in range(data.GetNumberOfArrays()):
            out[kind + " " + data.GetArrayName(i)] = vtk_to_numpy(data.GetArray(i))
    return out


def meshio_read(path):
    import meshio

    m = meshio.read(path)
    out = {"points": m.points, "field TimeValue": m.field_data["TimeValue"], "field ISTEP": m.field_data["ISTEP"]}
    out["connectivity"] = np.concatenate([b.data.ravel() for b in m.cells])
    for k, v in m.point_data.items():
        out["point " + k] = v
    for k, blocks in m.cell_data.items():
        out["cell " + k] = np.concatenate(blocks)
    return out


class CompressedVtu(unittest.TestCase):
    def setUp(self):
        support.require_tools(self)

    def test_smaller_than_text_and_read_back_identically(self):
        d = support.run_example("pumping_well_polar")
        result = os.path.join(d, "RESULT.BIN")
        for args in (["--vtu", "binary"], ["--vtu", "text", "--vtu-ascii"]):
            status, _, err = support.post(result, *args, cwd=d)
            self.assertEqual(status, 0, err)
        binary = sorted(glob.glob(os.path.join(d, "binary", "*.vtu")))
        text = sorted(glob.glob(os.path.join(d, "text", "*.vtu")))
        r = keldron.read_results(result)
        self.assertEqual(len(binary), len(r))
        self.assertEqual([os.path.basename(p) for p in binary], [os.path.basename(p) for p in text])

        size_binary = sum(os.path.getsize(p) for p in binary)
        size_text = sum(os.path.getsize(p) for p in text)
        # A small mesh: at least 3x here (the mesh arrays compress well); the 10^6-node figure is in
        # scripts/bench.
        self.assertLess(3 * size_binary, size_text, (size_binary, size_text))
        with open(os.path.join(d, "binary", "RESULT.pvd")) as a, open(os.path.join(d, "text", "RESULT.pvd")) as b:
            self.assertEqual(a.read(), b.read())

        ix = r.elements.astype(np.int64) - 1
        connectivity = np.concatenate([ix[e, :c] for e, c in enumerate(r.corners())])
        for o, pb, pt in zip(r, binary, text):
            expected = {
                "points": np.column_stack([r.x, r.y, np.zeros(r.numnp)]),
                "point HEAD": o.head, "point KODE": o.kode, "point QCAL": o.qcal,
                "point NODE": np.arange(1, r.numnp + 1),
                "cell MAT": r.mat, "cell ELEMENT": np.arange(1, r.numel + 1),
                "cell VELOCITY": np.column_stack([o.vx, o.vy, np.zeros(r.numel)]), "cell DSAT": o.dsat,
                "field TimeValue": [o.time], "field ISTEP": [o.step],
            }
            for reader in (vtk_read, meshio_read):
                a, b = reader(pb), reader(pt)
                self.assertEqual(sorted(a), sorted(b))
                for key in a:
                    with self.subTest(reader=reader.__name__, file=os.path.basename(pb), array=key):
                        np.testing.assert_array_equal(a[key], b[key])
                        self.assertEqual(np.asarray(a[key]).dtype, np.asarray(b[key]).dtype)
                        if key in expected:
                            np.testing.assert_array_equal(a[key], expected[key])
                        if key == "connectivity" and reader is vtk_read:
                            np.testing.assert_array_equal(a[key], connectivity)
                            np.testing.assert_array_equal(a["types"], np.where(r.corners() == 3, 5, 9))


if __name__ == "__main__":
    unittest.main()

"""keldron-post's maps for GIS, read back with GDAL (Debian python3-gdal): the GeoTIFF is the elements'
own interpolation at the cell centres, no data off the mesh, its bands named; the contour lines lie
within half a cell of their level; the mesh layers carry the fields a hydrogeologist looks up; the
coordinate reference system is the project's or the command line's. Skipped when keldron-post was
built without GDAL or python3-gdal is missing."""

import os
import subprocess
import unittest

import matplotlib.tri as mtri
import numpy as np

import keldron
import run_folders
import support

try:
    from osgeo import gdal, ogr, osr

    gdal.UseExceptions()
except ImportError:
    gdal = None


def _post_has_gis():
    if gdal is None or not os.access(support.POST, os.X_OK):
        return False
    p = subprocess.run([support.POST, "--help"], capture_output=True, text=True)
    return "--geotiff" in p.stdout and "built without GDAL" not in p.stdout


@unittest.skipUnless(_post_has_gis(), "keldron-post without GDAL, or no python3-gdal")
class Exports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Triangles (the catchment, with a crs in its project) and quadrilaterals (the pumping well).
        cls.catchment = run_folders.catchment("gis-catchment", crs="EPSG:25832")
        cls.pumping = run_folders.pumping("gis-pumping")
        r = keldron.read_results(os.path.join(cls.catchment, "RESULT.BIN"))
        with open(os.path.join(cls.catchment, "obs.csv"), "w") as f:
            f.write("name,x,y\nOB1,%r,%r\n" % (r.x[599], r.y[599]))

    def interpolator(self, folder, output, values=None):
        r = keldron.read_results(os.path.join(folder, "RESULT.BIN"))
        o = r[output]
        tri = mtri.Triangulation(r.x, r.y, r.triangles())
        return r, mtri.LinearTriInterpolator(tri, o.head if values is None else values(r))

    def test_geotiff_is_the_interpolation_at_the_cell_centres(self):
        for folder, cell, quads in ((self.catchment, 50.0, False), (self.pumping, 40.0, True)):
            with self.subTest(folder):
                out = os.path.join(folder, "heads.tif")
                status, stdout, err = support.post(os.path.join(folder, "RESULT.BIN"), "--geotiff", "last", out,
                                                   "--cell", str(cell), cwd=folder)
                self.assertEqual(status, 0, err)
                r, head = self.interpolator(folder, -1)
                self.assertEqual(bool((r.corners() == 4).any()), quads)
                ds = gdal.Open(out)
                x0, dx, rx, y1, ry, dy = ds.GetGeoTransform()
                self.assertEqual((dx, rx, ry, dy), (cell, 0.0, 0.0, -cell))  # north up
                self.assertEqual(x0 % cell, 0.0)
                self.assertEqual(y1 % cell, 0.0)
                names = [ds.GetRasterBand(k + 1).GetDescription() for k in range(ds.RasterCount)]
                several = len(r) > 1
                self.assertEqual(names, ["head", "drawdown", "saturated thickness"] if several
                                 else ["head", "saturated thickness"])
                gx, gy = np.meshgrid(x0 + (np.arange(ds.RasterXSize) + 0.5) * dx,
                                     y1 + (np.arange(ds.RasterYSize) + 0.5) * dy)
                expected = head(gx, gy)
                inside = ~np.ma.getmaskarray(expected)
                band = ds.GetRasterBand(1)
                nodata = band.GetNoDataValue()
                self.assertIsNotNone(nodata)
                got = band.ReadAsArray()
                np.testing.assert_array_equal(got == nodata, ~inside)
                self.assertGreater(np.count_nonzero(~inside), 0)  # the corners of the box are off the mesh
                np.testing.assert_allclose(got[inside], np.asarray(expected)[inside], rtol=0, atol=1e-9)
                if several:
                    _, first = self.interpolator(folder, 0)
                    dd = ds.GetRasterBand(2).ReadAsArray()
                    np.testing.assert_allclose(dd[inside], np.asarray(first(gx, gy) - expected)[inside], atol=1e-9)
                thick = ds.GetRasterBand(ds.RasterCount).ReadAsArray()
                self.assertTrue((thick[inside] > 0).all())
                self.assertTrue((thick[~inside] == nodata).all())

    def test_contours_lie_within_half_a_cell_of_their_level(self):
        for folder, interval in ((self.catchment, 0.5), (self.pumping, 0.05)):
            with self.subTest(folder):
                out = os.path.join(folder, "contours.gpkg")
                status, _, err = support.post(os.path.join(folder, "RESULT.BIN"), "--contours", "last", out,
                                              "--interval", str(interval), "--cell", "25", cwd=folder)
                self.assertEqual(status, 0, err)
                _, head = self.interpolator(folder, -1)
                source = ogr.Open(out)  # the layer lives as long as its data source
                layer = source.GetLayer("contours")
                levels = set()
                ring = np.linspace(0, 2 * np.pi, 48, endpoint=False)
                checked = 0
                for feature in layer:
                    level = feature.GetField("head")
                    self.assertAlmostEqual(level / interval, round(level / interval), 9)
                    levels.add(round(level / interval))
                    for x, y, *_ in feature.GetGeometryRef().GetPoints():
                        # Within half a cell of the vertex the interpolated head takes the level.
                        h = np.ma.filled(head(np.r_[x, x + 12.5 * np.cos(ring)], np.r_[y, y + 12.5 * np.sin(ring)]),
                                         np.nan)
                        self.assertTrue(np.nanmin(h) <= level <= np.nanmax(h), (level, x, y))
                        checked += 1
                self.assertGreater(len(levels), 3)
                self.assertGreater(checked, 100)

    def test_mesh_layers_and_named_points(self):
        out = os.path.join(self.catchment, "mesh.gpkg")
        status, _, err = support.post(os.path.join(self.catchment, "RESULT.BIN"), "--gpkg-mesh", out, cwd=self.catchment)
        self.assertEqual(status, 0, err)
        r = keldron.read_results(os.path.join(self.catchment, "RESULT.BIN"))
        o = r[-1]
        ds = ogr.Open(out)
        elements = ds.GetLayer("elements")
        self.assertEqual(elements.GetFeatureCount(), r.numel)
        f = elements.GetFeature(7)
        self.assertEqual((f.GetField("element"), f.GetField("material")), (7, int(r.mat[6])))
        self.assertEqual((f.GetField("vx"), f.GetField("vy")), (o.vx[6], o.vy[6]))
        ring = np.array(f.GetGeometryRef().GetGeometryRef(0).GetPoints())[:, :2]
        np.testing.assert_array_equal(ring[:3], np.column_stack([r.x, r.y])[r.elements[6, :3] - 1])
        nodes = ds.GetLayer("nodes")
        self.assertEqual(nodes.GetFeatureCount(), r.numnp)
        n = nodes.GetFeature(382)
        self.assertEqual((n.GetField("node"), n.GetField("code")), (382, int(o.kode[381])))
        self.assertEqual((n.GetField("head"), n.GetField("discharge")), (o.head[381], o.qcal[381]))
        named = {p.GetField("name"): p.GetField("kind") for p in ds.GetLayer("points")}
        self.assertEqual(named, {"WaterWorks": "well", "FarmWell": "well", "OB1": "observation"})

    def test_reference_system_from_the_project_or_the_option(self):
        cases = [(self.catchment, [], "25832"), (self.catchment, ["--crs", "EPSG:32632"], "32632"),
                 (self.pumping, [], None)]
        for folder, option, code in cases:
            with self.subTest(option or folder):
                out = os.path.join(folder, "crs.tif")
                status, _, err = support.post(os.path.join(folder, "RESULT.BIN"), "--geotiff", "1", out, "--cell", "100",
                                              *option, cwd=folder)
                self.assertEqual(status, 0, err)
                wkt = gdal.Open(out).GetProjection()
                if code is None:
                    self.assertEqual(wkt, "")  # none given, none written
                else:
                    srs = osr.SpatialReference(wkt=wkt)
                    self.assertEqual(srs.GetAuthorityCode(None), code)

    def test_wrong_requests(self):
        res = os.path.join(self.pumping, "RESULT.BIN")
        cases = [
            (["--geotiff", "last", "x.tif"], "--cell"),
            (["--geotiff", "last", "x.tif", "--cell", "0"], "cell size must be a positive number"),
            (["--geotiff", "last", "x.tif", "--cell", "0.001"], "give a larger cell size"),
            (["--geotiff", "9", "x.tif", "--cell", "10"], "output 9"),
            (["--contours", "last", "x.gpkg", "--interval", "-1"], "interval must be a positive number"),
            (["--geotiff", "last", "x.tif", "--cell", "10", "--crs", "EPSG:0"], "not a coordinate reference system"),
        ]
        for args, message in cases:
            with self.subTest(args):
                status, _, err = support.post(res, *args, cwd=self.pumping)
                self.assertIn(status, (1, 2), err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(os.path.join(self.pumping, "x.tif")))


if __name__ == "__main__":
    unittest.main()

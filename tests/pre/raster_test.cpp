// Levels from rasters: GeoTIFFs written here with GDAL, sampled bilinearly; a node outside the
// raster or on a no-data cell is an error that names it.
#include "pre/raster.hpp"

#include <gdal_priv.h>
#ifdef KELDRON_MESH_EXE
#include <gmsh.h>
#endif
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/scratch.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

// Each test's files in a directory of its own.
class Dir : public base::ScratchDir {
 public:
  explicit Dir(const std::string& name) : base::ScratchDir("keldron-raster-test-" + name) {}
  fs::path operator/(const std::string& f) const { return path() / f; }
};

// A GeoTIFF of nx x ny cells of size `cell` with its top left corner at (x0, y0); the value of a
// cell is f at its centre.
void write_geotiff(const fs::path& file, int nx, int ny, double x0, double y0, double cell,
                   const std::function<double(double, double)>& f, std::optional<double> nodata = std::nullopt) {
  GDALAllRegister();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  ASSERT_NE(drv, nullptr);
  GDALDataset* ds = drv->Create(file.string().c_str(), nx, ny, 1, GDT_Float64, nullptr);
  ASSERT_NE(ds, nullptr);
  double gt[6] = {x0, cell, 0.0, y0, 0.0, -cell};
  ds->SetGeoTransform(gt);
  std::vector<double> v(static_cast<std::size_t>(nx * ny));
  for (int r = 0; r < ny; ++r)
    for (int c = 0; c < nx; ++c)
      v[static_cast<std::size_t>(r * nx + c)] = f(x0 + (c + 0.5) * cell, y0 - (r + 0.5) * cell);
  GDALRasterBand* band = ds->GetRasterBand(1);
  if (nodata) {
    band->SetNoDataValue(*nodata);
    v[static_cast<std::size_t>(1 * nx + 2)] = *nodata;  // row 2, column 3
  }
  ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, nx, ny, v.data(), nx, ny, GDT_Float64, 0, 0), CE_None);
  GDALClose(ds);
}

double plane(double x, double y) { return 50.0 + 0.01 * x - 0.02 * y; }

TEST(Raster, BilinearBetweenCellCentresEdgeCellsWithinHalfACell) {
  const Dir d("bilinear");
  write_geotiff(d / "plane.tif", 6, 4, 100.0, 240.0, 10.0, plane);  // x 100..160, y 200..240
  const pre::Raster r(d / "plane.tif");
  EXPECT_EQ(r.columns(), 6u);
  EXPECT_EQ(r.rows(), 4u);
  // A plane is reproduced exactly between the centres (x 105..155, y 205..235).
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{105, 205}, {131.7, 219.2}, {155, 235}, {140, 230}})
    EXPECT_NEAR(r.at(x, y, "p"), plane(x, y), 1e-12) << x << " " << y;
  // Between the last centre and the edge the edge cells hold: x is taken at 155.
  EXPECT_NEAR(r.at(159.0, 220.0, "p"), plane(155.0, 220.0), 1e-12);
  EXPECT_NEAR(r.at(100.0, 200.0, "p"), plane(105.0, 205.0), 1e-12);
}

TEST(Raster, OutsideAndNoDataAreErrorsNamingTheNode) {
  const Dir d("errors");
  write_geotiff(d / "holes.tif", 6, 4, 100.0, 240.0, 10.0, plane, -9999.0);
  const pre::Raster r(d / "holes.tif");
  auto message = [&](double x, double y) {
    try {
      r.at(x, y, "the node at (x, y)");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(message(99.0, 220.0), (d / "holes.tif").string() +
                                      ": the node at (x, y) lies outside the raster (x 100 to 160, y 200 to 240)");
  // The no-data cell is column 3, row 2: its centre is (125, 225).
  EXPECT_EQ(message(127.0, 226.0),
            (d / "holes.tif").string() + ": the node at (x, y) needs the cell of column 3, row 2, which holds no data");
  EXPECT_EQ(message(112.0, 212.0), "");  // cells away from it
  EXPECT_THROW(pre::Raster(d / "none.tif"), std::runtime_error);
}

#ifdef KELDRON_MESH_EXE
TEST(Raster, KeldronMeshTakesTheGroundLevelFromAGeoTiff) {
  const Dir d("levels");
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream f(d / name);
    f << text;
  };
  put("square.geo",
      "Point(1) = {0, 0, 0, 40}; Point(2) = {300, 0, 0, 40}; Point(3) = {300, 200, 0, 40}; Point(4) = {0, 200, 0, 40};\n"
      "Line(1) = {1, 2}; Line(2) = {2, 3}; Line(3) = {3, 4}; Line(4) = {4, 1};\n"
      "Curve Loop(1) = {1, 2, 3, 4}; Plane Surface(1) = {1};\n"
      "Physical Surface(\"Aquifer\") = {1}; Physical Curve(\"West\") = {4};\n");
  put("base.dat", read_file(fs::path(KELDRON_SOURCE_DIR) / "examples/minimal/case.dat"));
  put("map.toml",
      "template = \"base.dat\"\n[levels]\nbl = \"ground.tif\"\n[nodes]\nhead = 10.0\n[group.Aquifer]\nmaterial = 1\n"
      "[group.West]\nhead = 10.0\n");
  write_geotiff(d / "ground.tif", 32, 22, -10.0, 210.0, 10.0, plane);
  const std::string cmd = "cd '" + d.path().string() + "' && '" KELDRON_MESH_EXE
                          "' square.geo --map map.toml -o case.dat > out.txt 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(d / "out.txt");
  const std::string data = read_file(d / "case.dat");
  std::istringstream lines(data);
  std::string line;
  int nodes = 0;
  for (int k = 0; std::getline(lines, line); ++k) {
    if (line.size() < 80 || line.find('.') > 30) continue;  // node records: reals from column 21
    if (line.substr(10, 10).find_first_not_of(' ') == std::string::npos) continue;
    const double x = std::stod(line.substr(20, 10)), y = std::stod(line.substr(30, 10));
    const double bl = std::stod(line.substr(70, 10));
    EXPECT_NEAR(bl, plane(x, y), 1e-6) << line;
    ++nodes;
  }
  EXPECT_GT(nodes, 30);
  // Outside the raster: the node is named (--levels overrides [levels] of the mapping file).
  write_geotiff(d / "small.tif", 10, 10, 0.0, 100.0, 10.0, plane);
  const std::string small = "cd '" + d.path().string() + "' && '" KELDRON_MESH_EXE
                            "' square.geo --map map.toml -o case.dat --levels bl=small.tif > out.txt 2>&1";
  const int status = std::system(small.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(read_file(d / "out.txt").find("small.tif: the node at ("), std::string::npos) << read_file(d / "out.txt");
  EXPECT_NE(read_file(d / "out.txt").find(") lies outside the raster (x 0 to 100, y 0 to 100)"), std::string::npos);
}

// The catchment example is what its pipeline makes: the ground raster as make_ground.py writes it,
// made a GeoTIFF here, and the data file from catchment.geo, the mapping and that GeoTIFF.
TEST(Raster, TheCatchmentExampleIsWhatItsPipelineWrites) {
  const fs::path ex = fs::path(KELDRON_SOURCE_DIR) / "examples/catchment";
  const Dir d("catchment");
  const std::string py = "cd '" + ex.string() + "' && /usr/bin/python3 make_ground.py > '" + (d / "ground.asc").string() + "'";
  ASSERT_EQ(std::system(py.c_str()), 0);
  EXPECT_EQ(first_difference(read_file(ex / "ground.asc"), read_file(d / "ground.asc")), "");
  for (const char* f : {"catchment.geo", "map.toml", "base.dat"}) fs::copy_file(ex / f, d / f);
  GDALAllRegister();
  GDALDataset* src = static_cast<GDALDataset*>(GDALOpen((d / "ground.asc").string().c_str(), GA_ReadOnly));
  ASSERT_NE(src, nullptr);
  GDALDataset* tif = GetGDALDriverManager()->GetDriverByName("GTiff")->CreateCopy(
      (d / "ground.tif").string().c_str(), src, FALSE, nullptr, nullptr, nullptr);
  ASSERT_NE(tif, nullptr);
  GDALClose(tif);
  GDALClose(src);
  const std::string cmd = "cd '" + d.path().string() + "' && '" KELDRON_MESH_EXE
                          "' catchment.geo --map map.toml --levels bl=ground.tif -o case.dat > out.txt 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(d / "out.txt");
  // Other versions of Gmsh mesh the same model a little differently.
  if (GMSH_API_VERSION_MAJOR == 4 && GMSH_API_VERSION_MINOR == 8) {
    EXPECT_EQ(read_file(d / "out.txt"),
              "case.dat: 1327 nodes, 2564 elements (2564 triangles, 0 quadrilaterals), node-number span 60 (1286 as "
              "generated)\n  point WaterWorks: node 382\n  point FarmWell: node 793\n  boundary River: 40 nodes\n"
              "  zone Alluvium: 655 nodes\n  zone Sandstone: 693 nodes\ngroups.csv: the nodes of every group\n");
    const std::string groups = read_file(d / "groups.csv");
    EXPECT_EQ(groups.rfind("group,kind,node\nWaterWorks,point,382\nFarmWell,point,793\nRiver,boundary,", 0), 0u) << groups;
    EXPECT_EQ(first_difference(read_file(ex / "case.dat"), read_file(d / "case.dat")), "");
  }
}
#endif

}  // namespace
}  // namespace keldron::test

"""Writes ground.asc, the ground level of the catchment as an ESRI ASCII grid (any raster GDAL reads
will do; `gdal_translate ground.asc ground.tif` makes a GeoTIFF of it): a surface rising to the
north-east with a valley along the river. python3 make_ground.py > ground.asc"""
import math

RIVER = [(1250.0, 2350.0), (950.0, 1600.0), (450.0, 700.0), (0.0, 0.0)]
X0, Y0, CELL, NX, NY = -300.0, -300.0, 100.0, 46, 34


def distance_to_river(x, y):
    best = float("inf")
    for (ax, ay), (bx, by) in zip(RIVER, RIVER[1:]):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        best = min(best, math.hypot(x - ax - t * dx, y - ay - t * dy))
    return best


def ground(x, y):
    return 50.0 + 0.004 * x + 0.005 * y - 12.0 * math.exp(-((distance_to_river(x, y) / 400.0) ** 2))


print(f"ncols {NX}\nnrows {NY}\nxllcorner {X0:.1f}\nyllcorner {Y0:.1f}\ncellsize {CELL:.1f}\nNODATA_value -9999")
for r in range(NY):
    y = Y0 + (NY - r - 0.5) * CELL
    print(" ".join(f"{ground(X0 + (c + 0.5) * CELL, y):.3f}" for c in range(NX)))

"""Draws the heads of a catchment run: filled head contours on the mesh of the data file, the stage
nodes of the river and the two wells.

    keldron-post RESULT.BIN --csv-field last heads.csv
    /usr/bin/python3 plot_heads.py case.dat heads.csv heads.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.tri as mtri  # noqa: E402


def elements(data_file):
    """Triangles (quadrilaterals cut along 1-3, as the program cuts them) of the element records."""
    with open(data_file) as f:
        records = f.read().splitlines()
    numel = int(records[1][10:20])
    tris = []
    for rec in records[4:4 + numel]:
        c = [int(rec[10 * k:10 * k + 10] or 0) for k in range(1, 5)]
        tris.append((c[0] - 1, c[1] - 1, c[2] - 1))
        if c[3] not in (0, c[2]):
            tris.append((c[0] - 1, c[2] - 1, c[3] - 1))
    return tris


def main(data_file, heads_csv, png):
    with open(heads_csv) as f:
        rows = list(csv.DictReader(f))
    x = [float(r["x"]) for r in rows]
    y = [float(r["y"]) for r in rows]
    h = [float(r["head"]) for r in rows]
    tri = mtri.Triangulation(x, y, elements(data_file))
    fig, ax = plt.subplots(figsize=(8, 5.6))
    filled = ax.tricontourf(tri, h, levels=20, cmap="viridis")
    ax.tricontour(tri, h, levels=20, colors="k", linewidths=0.3)
    ax.triplot(tri, color="w", linewidth=0.1, alpha=0.5)
    river = [i for i, r in enumerate(rows) if int(r["kode"]) in (13, 14, -13, -14)]
    ax.plot([x[i] for i in river], [y[i] for i in river], "o", color="tab:blue", ms=2.5, label="river (stage nodes)")
    wells = [i for i in range(len(rows)) if (x[i], y[i]) in ((700.0, 1950.0), (2800.0, 1500.0))]
    ax.plot([x[i] for i in wells], [y[i] for i in wells], "v", color="tab:red", ms=7, label="wells")
    fig.colorbar(filled, ax=ax, label="head (m)")
    ax.set_aspect("equal")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.set_title("Catchment: steady heads")
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(png, dpi=80)


if __name__ == "__main__":
    main(*sys.argv[1:4])

#!/usr/bin/env python3
"""Writes case.dat of the valley example: python3 make_case.py > case.dat

A 4 km stretch of a valley 3 km wide with a river along its axis (x = 1500 m), the ridges on both
sides being the groundwater divides (no flow across x = 0 and x = 3000 m), and no flow along the
valley across the two end sections. The ground rises 40 m from the river banks to the ridges on an
S-shaped profile: flat on the ridges, steepest half way, flattening towards the river. The aquifer
is weathered rock and alluvium, loam (5 m, K = 0.5 m/d) over gravel (K = 2 m/d), on a base that
lies 14 m below the river and rises a quarter as fast as the ground: 15 m thick at the river,
45 m below the ridges. The thickness is given per column of elements, one material each. Rain
recharges the aquifer at 0.5 mm/d; the river (fixed heads 1 m below its banks, falling 2 m per km
downstream) drains it. On the lower slopes the groundwater coming down the sides reaches the
ground and seeps out.
"""
import math

X_RIVER, Y_LEN = 1500.0, 4000.0
NY = 26                               # sections along the valley, 160 m apart
RECHARGE = 5.0e-4                     # m/d
BANK = 1.0                            # river level below the ground of its banks (m)
RIVER_SLOPE = 0.002                   # fall of the river along the valley
HILL = 40.0                           # height of the ridges above the banks (m)
BASE_BELOW_RIVER, BASE_RISE = 14.0, 0.25
LOAM, K_GRAVEL, K_LOAM = 5.0, 2.0, 0.5
SY_GRAVEL, SY_LOAM = 0.2, 0.1


import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from fields import i, num  # noqa: E402  (the examples' shared field writers)


# distances from the river: 20 m spacing over the lower slopes, then widening towards the ridge
d = [20.0 * k for k in range(16)]
step = 20.0
while d[-1] < X_RIVER - 1e-9:
    step = min(step * 1.15, 120.0)
    d.append(min(d[-1] + step, X_RIVER))
if X_RIVER - d[-2] < 40.0:            # no sliver at the ridge
    d.pop(-2)
xs = sorted(set([X_RIVER - v for v in d] + [X_RIVER + v for v in d]))
NX = len(xs)
ys = [Y_LEN * k / (NY - 1) for k in range(NY)]


def river_level(y):
    return 100.0 - RIVER_SLOPE * y


def rise(x):                          # height of the ground above the banks
    u = abs(x - X_RIVER) / X_RIVER
    return HILL * 0.5 * (1.0 - math.cos(math.pi * u))


def ground(x, y):
    return river_level(y) + BANK + rise(x)


def node_no(ix, iy):                  # numbered along each section line of constant x
    return ix * NY + iy + 1


NUMNP, NUMEL = NX * NY, (NX - 1) * (NY - 1)
# one material per column of elements, mirrored about the river: column c and NX-2-c share it
half = (NX - 1) // 2
col_mat = [min(c, NX - 2 - c) + 1 for c in range(NX - 1)]
NUMMAT = half
thickness = {}
for c in range(NX - 1):
    # mean thickness over the element's corners, the way the model averages the ground level
    xm = [xs[c], xs[c + 1]]
    thickness[col_mat[c]] = sum(BANK + BASE_BELOW_RIVER + (1.0 - BASE_RISE) * rise(x) for x in xm) / 2

L = []
L.append('UNCONFINED VALLEY AQUIFER  RECHARGE  RIVER  SEEPAGE ON THE LOWER SLOPES'.ljust(80))
L.append(i(NUMNP, 10) + i(NUMEL, 10) + i(60, 5) + i(0, 5) + i(NUMMAT, 10) + i(2, 5) + i(0, 5)
         + i(1, 5) + i(0, 5) + num(0.0))
L.append(i(1, 5) + i(1, 5) + i(1, 5) + i(0, 5) + i(0, 2) + i(0, 3) + num(0.0) + i(0, 5))
L.append(''.join(i(v, 5) for v in [0, 0, 0, 0, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0]))


def element(e, c, r):
    n = node_no(c, r)
    return (i(e, 10) + i(n, 10) + i(n + NY, 10) + i(n + NY + 1, 10) + i(n + 1, 10)
            + i(col_mat[c], 10) + num(1.0) + i(0, 5))


for c in range(NX - 1):               # the first element of each column; the rest generated along it
    L.append(element(c * (NY - 1) + 1, c, 0))
L.append(element(NUMEL, NX - 2, NY - 2))
L.append(''.join(num(v) for v in [1.0, 1.0, 1.0, 1.0, 0.01, RECHARGE, 1.0e-12]))
for k in range(0, NUMMAT, 16):        # two layers in every material, 16 counts per record
    L.append(''.join(i(2, 5) for _ in range(k, min(k + 16, NUMMAT))))
for m in range(1, NUMMAT + 1):        # gravel below, loam on top
    g = thickness[m] - LOAM
    L.append(num(0) + num(0) + num(g) + num(K_GRAVEL) + num(LOAM) + num(K_LOAM))
    L.append(num(0) + num(0) + num(g) + num(SY_GRAVEL) + num(LOAM) + num(SY_LOAM))
for ix, x in enumerate(xs):
    for iy, y in enumerate(ys):
        bl = ground(x, y)
        if abs(x - X_RIVER) < 1e-9:
            kode, head = 1, river_level(y)
        else:
            kode, head = 0, bl - 2.0
        L.append(i(node_no(ix, iy), 10) + i(kode, 5) + i(0, 5)
                 + ''.join(num(v) for v in [x, y, head, 0.0, 0.0, bl]))
print('\n'.join(L))

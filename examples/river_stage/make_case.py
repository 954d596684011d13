#!/usr/bin/env python3
"""Writes case.dat of the river-stage example: python3 make_case.py > case.dat

A 2 km reach of a small river on the west edge of its floodplain (x = 0), the floodplain 300 m
wide, then a hillside of weathered rock, less permeable than the gravel of the
floodplain, rising 40 m to a ridge at x = 1500 m (a groundwater divide). The river bed
falls 2 m per km towards y = 0; in the dry season its stage lies below the bed. The river is split
into three stretches, each following its own gauged stage hydrograph: a flood passes between days
10 and 40. A well of the riverside water works (300 m3/d) pumps near the upper stretch. Rain
recharges the aquifer at 0.5 mm/d; where the groundwater coming down the hillside reaches the ground
at the foot of the slope it seeps out. The run starts from the steady state of the dry season and
follows the flood for 60 days in steps of one day.
"""
import math

Y_LEN, X_LEN, X_FOOT = 2000.0, 1500.0, 300.0
NY = 21                               # sections 100 m apart
RECHARGE = 5.0e-4                     # m/d
BED0, BED_SLOPE = 50.0, 0.002         # river bed at y = 0 and its rise upstream
BANK, PLAIN_SLOPE, HILL = 2.5, 0.002, 40.0
BASE_BELOW_BED, BASE_RISE = 15.0, 0.25
LOAM, K_GRAVEL, K_LOAM, SY_GRAVEL, SY_LOAM = 4.0, 15.0, 0.5, 0.2, 0.1   # floodplain
K_ROCK, SY_ROCK = 1.0, 0.05          # weathered rock under the hillside, below the loam
WELL_X, WELL_Y, WELL_Q = 100.0, 1700.0, -300.0
REACHES = [(0.0, 650.0), (650.0, 1350.0), (1350.0, 2000.0)]   # stretches of the three gauges
# depth of the water above the mean bed of a stretch (m) against time (d)
HYDROGRAPH = [(-1.0, 0.0), (-1.0, 10.0), (2.0, 12.0), (1.0, 16.0), (-0.2, 25.0), (-1.0, 40.0),
              (-1.0, 100.0)]
TPRINT = [12.0, 16.0, 25.0, 40.0]


import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from fields import i, num  # noqa: E402  (the examples' shared field writers)


xs = [20.0 * k for k in range(16)]
step = 20.0
while xs[-1] < X_LEN - 1e-9:
    step = min(step * 1.15, 100.0)
    xs.append(min(xs[-1] + step, X_LEN))
if X_LEN - xs[-2] < 40.0:
    xs.pop(-2)
ys = [Y_LEN * k / (NY - 1) for k in range(NY)]
NX = len(xs)


def bed(y):
    return BED0 + BED_SLOPE * y


def rise(x):                          # ground above the bank top
    if x <= X_FOOT:
        return PLAIN_SLOPE * x
    u = (x - X_FOOT) / (X_LEN - X_FOOT)
    return PLAIN_SLOPE * X_FOOT + HILL * 0.5 * (1.0 - math.cos(math.pi * u))


def ground(x, y):
    return bed(y) if x == 0.0 else bed(y) + BANK + rise(x)


def reach(y):
    for k, (a, b) in enumerate(REACHES, 1):
        if y <= b + 1e-9:
            return k


def node_no(ix, iy):
    return ix * NY + iy + 1


NUMNP, NUMEL = NX * NY, (NX - 1) * (NY - 1)
NUMMAT = NX - 1                       # one material per column: the aquifer thickness varies across
thickness = []
for c in range(NX - 1):               # mean over the corners, as the model averages the ground
    t = 0.0
    for x in (xs[c], xs[c + 1]):
        top = BANK + rise(x) if x > 0.0 else 0.0
        t += top + BASE_BELOW_BED - BASE_RISE * rise(x)
    thickness.append(t / 2)
well = min(range(NUMNP), key=lambda n: (xs[n // NY] - WELL_X) ** 2 + (ys[n % NY] - WELL_Y) ** 2) + 1

L = []
L.append('RIVER WITH A FLOOD STAGE  FLOODPLAIN AND HILLSIDE  SEEPAGE AT THE FOOT'.ljust(80))
L.append(i(NUMNP, 10) + i(NUMEL, 10) + i(40, 5) + i(0, 5) + i(NUMMAT, 10) + i(2, 5) + i(0, 5)
         + i(0, 5) + i(0, 5) + num(0.0))
L.append(i(1, 5) + i(10, 5) + i(1, 5) + i(0, 5) + i(0, 2) + i(0, 3) + num(0.0) + i(0, 5))
#   IVHEAD NVN NFP IINF IPROB IAQF NT IFREEN IFREEE IVQ NDQ NQP NIF NIP
L.append(''.join(i(v, 5) for v in [1, len(REACHES), len(HYDROGRAPH), 0, -2, 1, len(TPRINT), 0, 0,
                                  0, 0, 0, 0, 0]))


def element(e, c, r):
    n = node_no(c, r)
    return (i(e, 10) + i(n, 10) + i(n + NY, 10) + i(n + NY + 1, 10) + i(n + 1, 10) + i(c + 1, 10)
            + num(1.0) + i(0, 5))


for c in range(NX - 1):               # first element of each column, the rest generated along it
    L.append(element(c * (NY - 1) + 1, c, 0))
L.append(element(NUMEL, NX - 2, NY - 2))
#   INITIAL TIME, MAXIMUM TIME, MULTIPLY FACTOR, FINAL TIME, MINIMUM ERROR, INFILTRATION, SOLV TOL
L.append(''.join(num(v) for v in [1.0, 1.0, 1.0, 60.0, 0.05, RECHARGE, 1.0e-12]))
L.append(''.join(num(v) for v in TPRINT))
for k in range(0, NUMMAT, 16):
    L.append(''.join(i(2, 5) for _ in range(k, min(k + 16, NUMMAT))))
for c, t in enumerate(thickness):    # gravel or weathered rock below, loam on top
    k, sy = (K_GRAVEL, SY_GRAVEL) if xs[c + 1] <= X_FOOT + 1e-9 else (K_ROCK, SY_ROCK)
    L.append(num(0) + num(0) + num(t - LOAM) + num(k) + num(LOAM) + num(K_LOAM))
    L.append(num(0) + num(0) + num(t - LOAM) + num(sy) + num(LOAM) + num(SY_LOAM))
for a, b in REACHES:                  # stage of each stretch: its mean bed plus the water depth
    mean_bed = bed(0.5 * (a + b))
    pts = [(mean_bed + dep, t) for dep, t in HYDROGRAPH]
    for k in range(0, len(pts), 4):
        L.append(''.join(num(round(v, 4)) + num(t) for v, t in pts[k:k + 4]))
for ix, x in enumerate(xs):
    for iy, y in enumerate(ys):
        n = node_no(ix, iy)
        bl = ground(x, y)
        if ix == 0:
            # stage node of its stretch; it starts above the bed, as the water table stands at the
            # end of the wet season, so that the dry channel drains the aquifer (code 14) from the
            # first pass on: a channel that starts free would leave the aquifer without any outlet
            kode, nobu, head, q = 13, reach(y), bl + 0.5, 0.0
        else:
            kode, nobu, head, q = 0, 0, bl - 1.0, (WELL_Q if n == well else 0.0)
        L.append(i(n, 10) + i(kode, 5) + i(nobu, 5)
                 + ''.join(num(v) for v in [x, y, head, q, 0.0, bl]))
L.append(i(0, 5))                     # no new boundary conditions after the initial steady state
print('\n'.join(L))

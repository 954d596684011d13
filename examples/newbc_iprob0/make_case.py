#!/usr/bin/env python3
"""Writes case.dat of the well-switched-on example: python3 make_case.py > case.dat

An unconfined aquifer 2000 m x 1500 m between two rivers (x = 0 at 18 m, x = 2000 m at 16 m, fixed
heads), closed to the north and south, recharged at 0.3 mm/d. The aquifer is 25 m of sand
(K = 10 m/d, specific yield 0.15) on a flat base at 5 m under ground at 30 m. Problem type 0: the
initial steady state is the natural water table; then the new boundary condition group switches on a
well (500 m3/d) at (800 m, 750 m) and sets the time control for one year of pumping, ending with the
final steady state of the pumped aquifer.
"""
import math

LX, LY, NX, NY = 2000.0, 1500.0, 41, 31
H_WEST, H_EAST = 18.0, 16.0
GROUND, WIDTH, PERM, SY = 30.0, 25.0, 10.0, 0.15
BASE = GROUND - WIDTH
RECHARGE = 3.0e-4
WELL_X, WELL_Y, WELL_Q = 800.0, 750.0, -500.0
H_START = 17.0


import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from fields import i, num  # noqa: E402  (the examples' shared field writers)


def dupuit(x):
    """Steady water table between the rivers with uniform recharge (Dupuit-Forchheimer)."""
    a, b = (H_WEST - BASE) ** 2, (H_EAST - BASE) ** 2
    return BASE + math.sqrt(a + (b - a) * x / LX + RECHARGE / PERM * x * (LX - x))


xs = [LX * k / (NX - 1) for k in range(NX)]
ys = [LY * k / (NY - 1) for k in range(NY)]


def node_no(ix, iy):
    return iy * NX + ix + 1


NUMNP, NUMEL = NX * NY, (NX - 1) * (NY - 1)
well = node_no(xs.index(WELL_X), ys.index(WELL_Y))
TPRINT = [1.0, 10.0, 30.0, 100.0]

L = []
L.append('WELL SWITCHED ON AFTER THE NATURAL STEADY STATE  DRAWDOWN  FINAL STEADY STATE'.ljust(80))
L.append(i(NUMNP, 10) + i(NUMEL, 10) + i(30, 5) + i(0, 5) + i(1, 10) + i(1, 5) + i(0, 5) + i(0, 5)
         + i(0, 5) + num(0.0))
L.append(i(1, 5) + i(1, 5) + i(1, 5) + i(0, 5) + i(0, 2) + i(0, 3) + num(0.0) + i(0, 5))
#   IVHEAD NVN NFP IINF IPROB IAQF NT IFREEN IFREEE IVQ NDQ NQP NIF NIP
L.append(''.join(i(v, 5) for v in [0, 0, 0, 0, 0, 1, len(TPRINT), 0, 0, 0, 0, 0, 0, 0]))
for iy in range(NY - 1):              # first element of each row, the rest generated along it
    n = node_no(0, iy)
    L.append(i(iy * (NX - 1) + 1, 10) + i(n, 10) + i(n + 1, 10) + i(n + 1 + NX, 10) + i(n + NX, 10)
             + i(1, 10) + num(1.0) + i(0, 5))
n = node_no(NX - 2, NY - 2)
L.append(i(NUMEL, 10) + i(n, 10) + i(n + 1, 10) + i(n + 1 + NX, 10) + i(n + NX, 10) + i(1, 10)
         + num(1.0) + i(0, 5))
# time control of the first reading: only the steady state uses it (its step length is replaced)
L.append(''.join(num(v) for v in [1.0, 1.0, 1.0, 1.0, 1.0e-4, RECHARGE, 1.0e-12]))
# the print-out times of the first reading size the room of the new group's list
L.append(''.join(num(v) for v in TPRINT))
L.append(i(1, 5))
L.append(num(0) + num(0) + num(WIDTH) + num(PERM))
L.append(num(0) + num(0) + num(WIDTH) + num(SY))
for iy, y in enumerate(ys):
    for ix, x in enumerate(xs):
        kode = 1 if ix in (0, NX - 1) else 0
        head = H_WEST if ix == 0 else H_EAST if ix == NX - 1 else H_START   # a flat first guess
        L.append(i(node_no(ix, iy), 10) + i(kode, 5) + i(0, 5)
                 + ''.join(num(v) for v in [x, y, head, 0.0, 0.0, GROUND]))
# new boundary conditions: one node, the well; its head is the natural level there (the record
# sets the current head, so it must hold the level of the initial steady state)
L.append(i(1, 5))
L.append(''.join(num(v) for v in [0.01, 20.0, 1.5, 365.0, 1.0e-4]) + i(len(TPRINT), 5) + i(1000, 5))
L.append(''.join(num(v) for v in TPRINT))
L.append(i(well, 10) + i(0, 5) + i(0, 5) + num(round(dupuit(WELL_X), 4)) + num(WELL_Q) + num(BASE)
         + num(GROUND))
print('\n'.join(L))

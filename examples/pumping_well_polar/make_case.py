#!/usr/bin/env python3
"""Writes case.dat of the pumping-well example: python3 make_case.py > case.dat

A fully penetrating well at the centre of a circular confined aquifer, radius 2000 m, held at its
static level on the outer circle. Polar mesh: 48 rays; 30 inner rings graded geometrically from
0.5 m (ratio 1.25) written ring by ring so that each ring is generated along its arc, then 26 outer
rings of uniform spacing written ray by ray so that each ray is generated along its length.
"""

NA = 48                  # rays (7.5 degrees apart)
NI, R1, RATIO = 30, 0.5, 1.25   # graded inner rings
R_OUT, NO = 2000.0, 26   # outer radius and uniform outer rings
WIDTH, PERM, STOR = 20.0, 25.0, 2.0e-4   # aquifer thickness (m), K (m/d), storage coefficient
H0, TOP = 100.0, 80.0    # static head and top of the aquifer (m): heads stay above TOP -> confined
QW = -1000.0             # pumping rate (m3/d), negative = withdrawal


import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from fields import i, num  # noqa: E402  (the examples' shared field writers)


r_in = [R1 * RATIO ** k for k in range(NI)]
dr = (R_OUT - r_in[-1]) / NO


def inner(ring, j):      # ring 1..NI, ray 0..NA-1
    return 1 + (ring - 1) * NA + j + 1


def outer(j, k):         # ray 0..NA-1, outer ring 1..NO
    return 1 + NI * NA + j * NO + k


NUMNP = 1 + NI * NA + NO * NA
elements = []            # (number, corners, written) ; unwritten ones are generated
e = 0
for j in range(NA):      # fan of triangles around the well
    e += 1
    elements.append((e, (1, inner(1, j), inner(1, (j + 1) % NA), 0), True))
for ring in range(1, NI):    # graded rings: first and last (wrapping) element of each ring
    for j in range(NA):
        e += 1
        c = (inner(ring, j), inner(ring + 1, j), inner(ring + 1, (j + 1) % NA), inner(ring, (j + 1) % NA))
        elements.append((e, c, j == 0 or j == NA - 1))
for j in range(NA):      # transition from the last graded ring to the first outer ring
    e += 1
    elements.append((e, (inner(NI, j), outer(j, 1), outer((j + 1) % NA, 1), inner(NI, (j + 1) % NA)), True))
for j in range(NA):      # outer rings, generated along each ray
    for k in range(1, NO):
        e += 1
        c = (outer(j, k), outer(j, k + 1), outer((j + 1) % NA, k + 1), outer((j + 1) % NA, k))
        elements.append((e, c, k == 1 or k == NO - 1))
NUMEL = e

# a generated element must be its predecessor with every corner raised by one
for (n, c, w), (n0, c0, _) in zip(elements[1:], elements):
    if not w:
        assert all(a == b + 1 for a, b in zip(c, c0)), n

L = []
L.append('PUMPING WELL IN A CONFINED AQUIFER  POLAR MESH  THIEM AND THEIS'.ljust(80))
#        NUMNP     NUMEL      MAXIT IMPLIC NUMMAT  LD MAXREC IVELO IMESH TBEL
L.append(i(NUMNP, 10) + i(NUMEL, 10) + i(0, 5) + i(0, 5) + i(1, 10) + i(1, 5) + i(0, 5) + i(0, 5)
         + i(0, 5) + num(0.0))
#        IFILE9 NPRINT ISAVE IPOLAR NGROUP IVELD RELAX IDBASE
L.append(i(1, 5) + i(1000, 5) + i(1, 5) + i(1, 5) + i(0, 2) + i(0, 3) + num(0.0) + i(0, 5))
TPRINT = [0.01, 0.03, 0.1, 0.3]
#   IVHEAD NVN NFP IINF IPROB IAQF NT IFREEN IFREEE IVQ NDQ NQP NIF NIP
L.append(''.join(i(v, 5) for v in [0, 0, 0, 0, 1, 0, len(TPRINT), 0, 0, 0, 0, 0, 0, 0]))
for n, c, w in elements:
    if w:
        c4 = c[3] if c[3] else 0
        L.append(i(n, 10) + i(c[0], 10) + i(c[1], 10) + i(c[2], 10) + (i(c4, 10) if c4 else ' ' * 10)
                 + i(1, 10) + num(1.0) + i(0, 5))
#   INITIAL TIME, MAXIMUM TIME, MULTIPLY FACTOR, FINAL TIME, MINIMUM ERROR, INFILTRATION, SOLV TOL
L.append(''.join(num(v) for v in [1.0e-4, 0.005, 1.2, 0.3, 1.0e-4, 0.0, 1.0e-12]))
L.append(''.join(num(v) for v in TPRINT))
L.append(i(1, 5))                                   # one layer
L.append(num(0) + num(0) + num(WIDTH) + num(PERM))   # (width, permeability)
L.append(num(0) + num(0) + num(WIDTH) + num(STOR))   # (width, storage coefficient)


def node(n, kode, r, a, q=0.0):
    # N KODE NOBU R ANGLE HEAD Q QL BL ; QL 0 keeps the discharge on while heads are above 0
    return i(n, 10) + i(kode, 5) + i(0, 5) + ''.join(num(v) for v in [r, a, H0, q, 0.0, TOP])


L.append(node(1, 0, 0.0, 0.0, QW))
last_angle = 360.0 * (NA - 1) / NA
for ring in range(1, NI + 1):       # arc generation between the first and the last ray of a ring
    L.append(node(inner(ring, 0), 0, r_in[ring - 1], 0.0))
    L.append(node(inner(ring, NA - 1), 0, r_in[ring - 1], last_angle))
for j in range(NA):                 # ray generation between the first outer ring and the boundary
    a = 360.0 * j / NA
    L.append(node(outer(j, 1), 0, r_in[-1] + dr, a))
    L.append(node(outer(j, NO), 1, R_OUT, a))
print('\n'.join(L))

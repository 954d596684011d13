#!/usr/bin/env python3
# Writes the strip cases of the budget checks: python3 make_cases.py tests/e2e/budget
# (each case gets input/case.dat and input/WORK.LST; the checks are in tests/e2e/budget_test.cpp).
import os, sys

def i(v, w): s = str(int(v)); assert len(s) <= w, (v, w); return s.rjust(w)
def f(v, w=10):
    s = repr(float(v))
    if 'e' in s or 'E' in s:
        s = ('%.4E' % v)
    if '.' not in s and 'E' not in s: s += '.'
    assert len(s) <= w, (v, s)
    return s.rjust(w)

# A strip of nx - 1 quadrilaterals dx long and W wide; element e has material mat(e); each
# material is one layer of `width` with permeability perm[k] and storage stor.
def strip(title, node, *, nx=7, dx=10.0, W=10.0, MAXIT=0, IPROB=-1, IAQF=0, RINF=0.0, ERRMIN=0.001,
          DT=1.0, DTMAX=1.0, TMULT=1.0, TEND=1.0, perm=(2.0,), width=10.0, stor=0.001, mat=lambda e: 1):
    NUMNP, NUMEL = 2 * nx, nx - 1
    L = [title.ljust(80)]
    L.append(i(NUMNP,10)+i(NUMEL,10)+i(MAXIT,5)+i(0,5)+i(len(perm),10)+i(2,5)+i(4,5)+i(0,5)+i(0,5)+f(0.0))
    L.append(i(0,5)+i(1,5)+i(1,5)+i(0,5)+i(0,2)+i(0,3)+f(0.0)+i(0,5))
    L.append(''.join(i(v,5) for v in [0,0,0,0,IPROB,IAQF,0,0,0,0,0,0,0,0]))
    for e in range(1, NUMEL + 1):
        a = 2 * e - 1
        L.append(i(e,10)+''.join(i(c,10) for c in (a, a + 2, a + 3, a + 1))+i(mat(e),10)+f(1.0)+i(1,5))
    L.append(''.join(f(v) for v in [DT, DTMAX, TMULT, TEND, ERRMIN, RINF, 1e-12]))
    L.append(''.join(i(1,5) for p in perm))
    for p in perm:
        L.append(f(0)+f(0)+f(width)+f(p))
        L.append(f(0)+f(0)+f(width)+f(stor))
    for n in range(1, NUMNP + 1):
        col = (n - 1) // 2
        x, y = col * dx, (0.0 if n % 2 else W)
        kode, head, bl = node(col)
        L.append(i(n,10)+i(kode,5)+i(0,5)+''.join(f(v) for v in [x, y, head, 0.0, 0.0, bl]))
    return '\n'.join(L) + '\n'

def write_case(name, text):
    d = os.path.join(sys.argv[1], name, 'input')
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, 'case.dat'), 'w').write(text)
    open(os.path.join(d, 'WORK.LST'), 'w').write('WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n')

# Both ends held at 10 m, recharge 0.001 m/d over 60 x 10 m: 0.6 m3/d in, all of it out at the ends.
write_case('recharge_strip', strip('RECHARGE STRIP HELD AT BOTH ENDS', lambda col: (1 if col in (0, 6) else 0, 10.0, 0.0),
                                   RINF=0.001))
# Held at 20 m and 10 m; materials 1 (T = 20) and 2 (T = 5) meet at x = 30 m: q = 10 / (30/20 + 30/5)
# per metre of width, 40/3 m3/d over the 10 m.
write_case('two_materials', strip('TWO MATERIALS IN SERIES', lambda col: (1 if col in (0, 6) else 0, 20.0 if col == 0 else 10.0 if col == 6 else 15.0, 0.0),
                                  perm=(2.0, 0.5), mat=lambda e: 1 if e <= 3 else 2))
# Unconfined, ground at 15 m: the head held at 20 m on the left pushes the water table above the
# ground, and seepage nodes take out what enters there.
write_case('seepage_strip', strip('SEEPAGE FACE OF AN UNCONFINED STRIP', lambda col: (1 if col in (0, 6) else 0,
                                  20.0 if col == 0 else 5.0 if col == 6 else 12.0, 15.0),
                                  IAQF=1, MAXIT=30, width=15.0))

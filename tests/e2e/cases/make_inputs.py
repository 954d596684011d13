#!/usr/bin/env python3
# Writes input/ of the strip-mesh cases: python3 make_inputs.py tests/e2e/cases
# (expected/ comes from regenerate.sh and is reviewed by hand before it is kept).
import os, sys

def i(v, w): s = str(int(v)); assert len(s) <= w, (v, w); return s.rjust(w)
def f(v, w=10):
    s = repr(float(v))
    if 'e' in s or 'E' in s:
        s = ('%.4E' % v)
    if '.' not in s and 'E' not in s: s += '.'
    assert len(s) <= w, (v, s)
    return s.rjust(w)

def strip_case(title, *, nx=6, dx=10.0, W=10.0, MAXIT=0, IMPLIC=0, MAXREC=4, IVELO=1, TBEL=0.0,
               IMESH=0, corners=None, IFILE9=0, NPRINT=1, ISAVE=1, NGROUP=0, IVELD=0, RELAX=0.0,
               IVHEAD=0, NVN=0, NFP=0, IINF=0, IPROB=2, IAQF=0, IVQ=0, NDQ=0, NQP=0, NIF=0, NIP=0,
               DT=1.0, DTMAX=3.0, TMULT=2.0, TEND=10.0, ERRMIN=0.001, RINF=0.0, SOLTOL=1e-12,
               TPRINT=(), perm=2.0, width=10.0, stor=0.001, node=None, infn=None, fh=(), fi=(), fq=(),
               groups=None, newbc="    0\n"):
    NUMNP, NUMEL = 2 * nx, nx - 1
    L = []
    L.append(title.ljust(80))
    L.append(i(NUMNP,10)+i(NUMEL,10)+i(MAXIT,5)+i(IMPLIC,5)+i(1,10)+i(2,5)+i(MAXREC,5)+i(IVELO,5)+i(IMESH,5)+f(TBEL))
    L.append(i(IFILE9,5)+i(NPRINT,5)+i(ISAVE,5)+i(0,5)+i(NGROUP,2)+i(IVELD,3)+f(RELAX)+i(0,5))
    L.append(''.join(i(v,5) for v in [IVHEAD,NVN,NFP,IINF,IPROB,IAQF,len(TPRINT),0,0,IVQ,NDQ,NQP,NIF,NIP]))
    for e in range(1, NUMEL + 1):
        a = 2 * e - 1
        cs = corners(e) if corners else (a, a + 2, a + 3, a + 1)
        L.append(i(e,10)+''.join(i(c,10) for c in cs)+i(1,10)+f(1.0)+i(infn(e) if infn else 1,5))
    L.append(''.join(f(v) for v in [DT, DTMAX, TMULT, TEND, ERRMIN, RINF, SOLTOL]))
    for k in range(0, len(TPRINT), 7):
        L.append(''.join(f(v) for v in TPRINT[k:k+7]))
    L.append(i(1,5))
    L.append(f(0)+f(0)+f(width)+f(perm))
    L.append(f(0)+f(0)+f(width)+f(stor))
    def pairs(fns):
        for fn in fns:
            for k in range(0, len(fn), 4):
                L.append(''.join(f(a)+f(b) for a, b in fn[k:k+4]))
    pairs(fh); pairs(fi); pairs(fq)
    for n in range(1, NUMNP + 1):
        col = (n - 1) // 2
        x, y = col * dx, (0.0 if n % 2 else W)
        kode, nobu, head, q, ql, bl = node(n, col, x, y)
        L.append(i(n,10)+i(kode,5)+i(nobu,5)+''.join(f(v) for v in [x, y, head, q, ql, bl]))
    if groups:
        for n1, n2, els in groups[0]:
            L.append(i(n1,10)+f(0)+i(n2,10))
            L.append(''.join(i(e,10) for e in els + [0]*(16-len(els))))
        L.append(f(groups[1])+f(groups[2]))
    text = '\n'.join(L) + '\n'
    if IPROB in (0, -2): text += newbc
    return text

def write_case(name, text):
    d = os.path.join(sys.argv[1], name, 'input')
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, 'case.dat'), 'w').write(text)
    open(os.path.join(d, 'WORK.LST'), 'w').write('WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n')

# Heads linear from 20 (left end) to 10 (right end): the steady solution, so every later state
# is known exactly.
def linear(n, col, x, y):
    h = 20.0 - 10.0 * col / 5
    return (1 if col in (0, 5) else 0), 0, h, 0.0, 0.0, 0.0

write_case('steps_iprob2', strip_case('STEPS 1 3 6 9 10 IPROB 2 LINEAR STEADY HEADS', node=linear))
write_case('steps_tend95', strip_case('STEPS 1 3 6 9.5 NPRINT 3', node=linear, TEND=9.5, NPRINT=3))
write_case('print_time_pull', strip_case('PRINT-OUT TIMES 3.2 AND 16 PULL AND SHORTEN STEPS', node=linear,
                                         DTMAX=10.0, TEND=20.0, NPRINT=100, TPRINT=(3.2, 16.0)))
write_case('recul', strip_case('FAILING STEP HALVED THREE TIMES ISAVE 0', node=linear, MAXIT=1, ERRMIN=-1.0,
                               MAXREC=3, ISAVE=0, DT=4.0))

def stage_switch(n, col, x, y):
    if col == 0: return 3, 1, 20.0, 0.0, 0.0, 0.0
    if col == 5: return 13, 2, 14.0, 0.0, 0.0, 12.0
    return 0, 0, 16.0, 0.0, 0.0, 0.0
write_case('stage_switch', strip_case('CODE 3 SWITCHING AND CODE 13 STAGE NODES', node=stage_switch,
    IMPLIC=1, stor=0.05, IVHEAD=1, NVN=2, NFP=6,
    fh=[[(20, 0), (20, 2.99), (999999, 3), (999999, 5.99), (20, 6), (20, 20)],
        [(14, 0), (14, 2), (8, 3), (8, 8), (14, 9), (14, 20)]]))

def discharge(n, col, x, y):
    if n == 6: return -6, 1, 15.0, 0.0, 0.0, 0.0
    return linear(n, col, x, y)
write_case('discharge_iprob1', strip_case('DISCHARGE FUNCTION AT MID-STEP IPROB 1 FINAL STEADY', node=discharge,
    IPROB=1, TEND=4.0, IVQ=1, NDQ=1, NQP=3, fq=[[(-1, 0), (-3, 4), (-3, 100)]]))

write_case('infiltration_iprob0', strip_case('INFILTRATION TABLES IPROB 0', node=linear, IPROB=0,
    DT=1.0, DTMAX=1.0, TMULT=1.0, TEND=2.0, RINF=0.002, IINF=1, NIF=2, NIP=2,
    infn=lambda e: 1 if e <= 2 else 2, fi=[[(0.001, 0), (0.003, 10)], [(0.0, 0), (0.0, 10)]]))

def gate(n, col, x, y):
    if col == 0: return 3, 1, 12.0, 0.0, 0.0, 0.0
    if col == 5: return 1, 0, 20.0, 0.0, 0.0, 0.0
    return 0, 0, 16.0, 0.0, 0.0, 0.0
write_case('groups', strip_case('ELEMENT 3 CLOSED WHILE THE LEFT HEAD IS NOT ABOVE THE RIGHT', node=gate,
    IMPLIC=1, stor=0.05, IVHEAD=1, NVN=1, NFP=2, fh=[[(10, 0), (30, 10)]], NGROUP=1,
    groups=([(1, 11, [3])], 0.5, 0.001)))

write_case('element_error_imesh', strip_case('ELEMENT 3 CLOCKWISE WITH THE MESH-CHECK SWITCH', node=linear, IMESH=1,
    corners=lambda e: (5, 6, 8, 7) if e == 3 else (2 * e - 1, 2 * e + 1, 2 * e + 2, 2 * e)))
text = strip_case('NODE 5 GIVEN TWICE', node=linear)
lines = text.split('\n')
k = next(j for j, l in enumerate(lines) if l.startswith('         5    0'))
lines.insert(k + 1, lines[k])
write_case('node_error', '\n'.join(lines))
write_case('steady_failure', strip_case('STEADY STATE THAT CANNOT CONVERGE', node=linear, IPROB=-1, MAXIT=1,
    ERRMIN=-1.0))
write_case('zero_step', strip_case('INITIAL TIME 0 IN A TRANSIENT RUN', node=linear, DT=0.0))

#include "base/model.hpp"

#include <algorithm>

namespace keldron::base {

namespace {
std::size_t len(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }
}  // namespace

void allocate_elements(Run& run) {
  const auto ne = len(run.ctl.NUMEL);
  run.m.IX.assign(ne, 4);
  run.m.MAT.assign(ne);
  run.m.EPAR.assign(ne);
  run.m.INFN.assign(ne);
}

void allocate_final(Run& run) {
  Control& c = run.ctl;
  Model& m = run.m;
  const auto nn = len(c.NUMNP), ne = len(c.NUMEL), nwk = len(m.NWK);
  m.SK.assign(nwk);
  for (auto* a : {&m.RHS, &m.QCAL, &m.H, &m.HEAD, &m.PRES, &m.PDIR, &m.DIAG, &m.X, &m.Y, &m.QL, &m.Q,
                  &m.BL, &m.HINIT, &m.DRAW, &m.QVAR})
    a->assign(nn);
  for (auto* a : {&m.VX, &m.VY, &m.DSAT, &m.RINF}) a->assign(ne);
  m.TWIDTH.assign(len(c.LD), len(c.NMAT1));
  m.TTRANS.assign(len(c.LD), len(c.NMAT1));
  m.TSTOR.assign(len(c.LD), len(c.NMAT1));
  m.VHHEAD.assign(len(c.NFP), len(c.NVN));
  m.VHTIME.assign(len(c.NFP), len(c.NVN));
  m.FIRATE.assign(len(c.NIP), len(c.NIF));
  m.FITIME.assign(len(c.NIP), len(c.NIF));
  m.VQTIME.assign(len(c.NQP), len(c.NDQ));
  m.VQVAL.assign(len(c.NQP), len(c.NDQ));
  m.TPRINT.assign(len(c.NTP));
  m.HSAVE.assign(len(c.NNSV), 4);
  m.SKSAVE.assign(len(c.NWKSV));
  for (auto* a : {&m.KODE, &m.NOBU, &m.NFLAG}) a->assign(nn);
  m.NPT.assign(len(c.NMAT1));
  m.KSAVE.assign(len(c.NNSV));

  BudgetTerms& b = run.budget;
  b.on = run.opt.budget;
  if (b.on) {
    for (auto* a : {&b.ETRANS, &b.ESTOR}) a->assign(ne);
    for (auto* a : {&b.QSRC, &b.QTOT, &b.CAP, &b.H, &b.QCAL}) a->assign(nn);
    b.KODE.assign(nn);
  }
}

}  // namespace keldron::base

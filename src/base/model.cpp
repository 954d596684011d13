#include "base/model.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

namespace keldron::base {

namespace {
std::size_t len(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// Arrays to be given their length and zeroed, in the order added or, on threads, the largest
// first. On a large mesh nearly all the time of zeroing fresh memory goes to the kernel's page
// faults, which it takes on several cores at once for different arrays: each array is filled by one
// thread, the threads taking the next array waiting. Every element is zero afterwards whatever the
// number of threads.
class Fills {
 public:
  template <class T>
  void add(Array1<T>& a, std::size_t n) {
    jobs_.push_back({n * sizeof(T), [&a, n] { a.assign(n); }});
  }
  template <class T>
  void add(Array2<T>& a, std::size_t rows, std::size_t cols) {
    jobs_.push_back({rows * cols * sizeof(T), [&a, rows, cols] { a.assign(rows, cols); }});
  }
  void run(int threads) {
    if (threads <= 1) {
      for (const Job& j : jobs_) j.fill();
      return;
    }
    std::stable_sort(jobs_.begin(), jobs_.end(), [](const Job& a, const Job& b) { return a.bytes > b.bytes; });
    std::atomic<std::size_t> next{0};
    const auto t = static_cast<std::size_t>(threads);
    run_chunks(t, threads, [&](std::size_t, std::size_t) {
      for (std::size_t k = next++; k < jobs_.size(); k = next++) jobs_[k].fill();
    });
  }

 private:
  struct Job {
    std::size_t bytes;
    std::function<void()> fill;
  };
  std::vector<Job> jobs_;
};
}  // namespace

void allocate_elements(Run& run) {
  const auto ne = len(run.ctl.NUMEL);
  run.m.IX.assign(ne, 4);
  run.m.MAT.assign(ne);
  run.m.EPAR.assign(ne);
  run.m.INFN.assign(ne);
}

void allocate_final(Run& run, bool pages_ready) {
  Control& c = run.ctl;
  Model& m = run.m;
  const auto nn = len(c.NUMNP), ne = len(c.NUMEL), nwk = len(m.NWK);
  Fills f;
  f.add(m.SK, nwk);
  for (auto* a : {&m.RHS, &m.QCAL, &m.H, &m.HEAD, &m.PRES, &m.PDIR, &m.DIAG, &m.X, &m.Y, &m.QL, &m.Q,
                  &m.BL, &m.HINIT, &m.DRAW, &m.QVAR})
    f.add(*a, nn);
  for (auto* a : {&m.VX, &m.VY, &m.DSAT, &m.RINF}) f.add(*a, ne);
  f.add(m.TWIDTH, len(c.LD), len(c.NMAT1));
  f.add(m.TTRANS, len(c.LD), len(c.NMAT1));
  f.add(m.TSTOR, len(c.LD), len(c.NMAT1));
  f.add(m.VHHEAD, len(c.NFP), len(c.NVN));
  f.add(m.VHTIME, len(c.NFP), len(c.NVN));
  f.add(m.FIRATE, len(c.NIP), len(c.NIF));
  f.add(m.FITIME, len(c.NIP), len(c.NIF));
  f.add(m.VQTIME, len(c.NQP), len(c.NDQ));
  f.add(m.VQVAL, len(c.NQP), len(c.NDQ));
  f.add(m.TPRINT, len(c.NTP));
  f.add(m.HSAVE, len(c.NNSV), 4);
  f.add(m.SKSAVE, len(c.NWKSV));
  for (auto* a : {&m.KODE, &m.NOBU, &m.NFLAG}) f.add(*a, nn);
  f.add(m.NPT, len(c.NMAT1));
  f.add(m.KSAVE, len(c.NNSV));

  BudgetTerms& b = run.budget;
  b.on = run.opt.budget;
  if (b.on) {
    for (auto* a : {&b.ETRANS, &b.ESTOR}) f.add(*a, ne);
    for (auto* a : {&b.QSRC, &b.QTOT, &b.CAP, &b.H, &b.QCAL}) f.add(*a, nn);
    f.add(b.KODE, nn);
  }
  // Pages already faulted in (a page reserve) are zeroed faster here than threads would fault new
  // ones, and they are in the heap of this thread: arrays made on other threads would not use them.
  f.run(pages_ready ? 1 : run.opt.parallel.threads_for(std::max(nn, nwk / 8)));
}

}  // namespace keldron::base

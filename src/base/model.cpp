#include "base/model.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

#include "base/errors.hpp"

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

void RecordMap::add(std::int32_t number, long record) {
  if (!runs_.empty()) {
    Span& last = runs_.back();
    if (static_cast<std::int64_t>(number) == static_cast<std::int64_t>(last.number) + last.count &&
        record == last.record + last.count) {
      ++last.count;
      return;
    }
  }
  runs_.push_back({number, record, 1});
}

RecordMap::Found RecordMap::find(std::int32_t number) const {
  auto it =
      std::upper_bound(runs_.begin(), runs_.end(), number, [](std::int32_t n, const Span& s) { return n < s.number; });
  if (it == runs_.begin()) return {};
  --it;
  const std::int64_t offset = std::min<std::int64_t>(static_cast<std::int64_t>(number) - it->number, it->count - 1);
  return {static_cast<std::int32_t>(it->number + offset), it->record + static_cast<long>(offset)};
}

namespace {
// Columns of the fields of a node record (I10,2I5,6E10.3), field 1 the node number, and of a node
// record of the new boundary condition group (I10,2I5,4F10.0), which has no coordinates.
constexpr int NODE_FIRST[10] = {0, 1, 11, 16, 21, 31, 41, 51, 61, 71};
constexpr int NODE_LAST[10] = {0, 10, 15, 20, 30, 40, 50, 60, 70, 80};
constexpr int NEW_NODE_FIRST[10] = {0, 1, 11, 16, 0, 0, 21, 31, 41, 51};
constexpr int NEW_NODE_LAST[10] = {0, 10, 15, 20, 0, 0, 30, 40, 50, 60};
// Columns of the fields of an element record (6I10,E10.3,I5), field 1 the element number.
constexpr int ELEMENT_FIRST[9] = {0, 1, 11, 21, 31, 41, 51, 61, 71};
constexpr int ELEMENT_LAST[9] = {0, 10, 20, 30, 40, 50, 60, 70, 75};
}  // namespace

std::string place_text(const std::string& file, const Place& p, const char* what, std::int32_t number) {
  if (p.record == 0) return file;
  std::string at = file + ", record " + std::to_string(p.record);
  if (p.first > 0)
    at += (p.free_form ? (p.first == p.last ? ", field " : ", fields ")
                       : (p.first == p.last ? ", column " : ", columns ")) +
          std::to_string(p.first) + (p.first == p.last ? "" : "-" + std::to_string(p.last));
  if (p.from != 0)
    at += std::string(" (") + what + " " + std::to_string(number) + " generated from " + what + " " +
          std::to_string(p.from) + ")";
  return at;
}

Place node_place(const Run& run, std::int32_t N, int field) {
  // A node that a new boundary condition group listed has its code, function and values from there.
  if (const auto it = run.at.new_node.find(N); it != run.at.new_node.end() && NEW_NODE_FIRST[field] != 0)
    return {it->second, NEW_NODE_FIRST[field], NEW_NODE_LAST[field], false, 0};
  const RecordMap::Found f = run.at.node.find(N);
  if (f.record == 0) return {};
  Place p{f.record, NODE_FIRST[field], NODE_LAST[field], run.at.free_nodes, f.number != N ? f.number : 0};
  if (p.free_form) p.first = p.last = field;
  return p;
}

std::string node_field_at(const Run& run, std::int32_t N, int field) {
  return place_text(run.at.file, node_place(run, N, field), "node", N);
}

Place element_place(const Run& run, std::int32_t e, int field, int last_field) {
  const RecordMap::Found f = run.at.element.find(e);
  if (f.record == 0) return {};
  if (last_field == 0) last_field = field;
  Place p{f.record, ELEMENT_FIRST[field], ELEMENT_LAST[last_field], run.at.free_elements, f.number != e ? f.number : 0};
  if (p.free_form) p.first = field, p.last = last_field;
  return p;
}

std::string element_field_at(const Run& run, std::int32_t e, int field, int last_field) {
  return place_text(run.at.file, element_place(run, e, field, last_field), "element", e);
}

// Where the width of the layer that ends at level `row` of material mat was read: the widths of
// the second set (width, storage coefficient) are the ones the levels are summed from.
std::string layer_width_at(const Run& run, std::int32_t mat, std::int32_t rows, int row) {
  if (mat < 1 || static_cast<std::size_t>(mat) >= run.at.material.size()) return run.at.file;
  // Four pairs of E10.3 to a record; each set starts on a record of its own.
  const long second_set = run.at.material[static_cast<std::size_t>(mat)] + (rows + 3) / 4;
  const int column = 20 * ((row - 1) % 4) + 1;
  return record_at(run.at.file, second_set + (row - 1) / 4, column, column + 9);
}

}  // namespace keldron::base

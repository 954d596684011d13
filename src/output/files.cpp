#include "output/files.hpp"

#include <cstring>

#include "base/layout.hpp"
#include "base/parallel.hpp"
#include "base/units.hpp"

namespace keldron::output {

namespace {

// Lays typed items back to back from `at` on, as RecordBuilder does.
class Packer {
 public:
  explicit Packer(std::byte* at) : at_(at) {}
  Packer& i32(std::int32_t v) { return put(&v, sizeof v); }
  Packer& f64(double v) { return put(&v, sizeof v); }

 private:
  Packer& put(const void* p, std::size_t n) {
    std::memcpy(at_, p, n);
    at_ += n;
    return *this;
  }
  std::byte* at_;
};

// One record of `n` items of `size` bytes, item k (from 1) laid down by put(k, packer): the items
// of a large mesh are laid down on threads, each into its own place of the record.
template <class Put>
void write_items(base::BinaryFile& f, std::int32_t n, std::size_t size, const base::Parallelism& par, Put put) {
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
  f.write_filled(count * size, [&](std::span<std::byte> bytes) {
    base::run_chunks(count, par.threads_for(count), [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        Packer p(bytes.data() + k * size);
        put(static_cast<std::int32_t>(k) + 1, p);
      }
    });
  });
}

// POSTOUT.TXT line: step, time and processor seconds since the start of the run.
void post_line(base::Run& run, std::int32_t step, double time) {
  static const base::Layout post("(I20,',',E15.8,',',E15.8,', SEC ')");
  const double used = base::cpu_seconds() - run.st.start_cpu;
  base::write(run.units.out(base::Units::POST), post, {step, time, used});
}

// State block S1..S3; `third` replaces DSAT when given (zero-time output).
void state_block(base::Run& run, std::int32_t step, double time, const double* third) {
  const base::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP, NUMEL = run.ctl.NUMEL;
  base::BinaryFile& f = run.units.binary(base::Units::RESULT);
  base::RecordBuilder r;
  r.i32(step).f64(time);
  f.write_record(r.bytes());

  const double TBEL = run.ctl.TBEL;
  const base::Parallelism& par = run.opt.parallel;
  write_items(f, NUMNP, 20, par,
              [&m, TBEL](std::int32_t i, Packer& p) { p.i32(m.KODE(i)).f64(m.H(i) - TBEL).f64(m.QCAL(i)); });
  write_items(f, NUMEL, 24, par,
              [&m, third](std::int32_t e, Packer& p) { p.f64(m.VX(e)).f64(m.VY(e)).f64(third ? *third : m.DSAT(e)); });
}

// The three files that count the outputs go to the system at every output, the result file
// first: whatever stops the run then (a full disk, a kill), POSTOUT.TXT and fort.56 name no output
// that the result file lacks, and they lack at most the one output being written.
void write_through(base::Run& run, bool steps) {
  run.units.binary(base::Units::RESULT).flush();
  run.units.out(base::Units::POST).flush();
  if (steps) run.units.out(base::Units::STEPLIST).flush();
}

}  // namespace

void write_mesh_block(base::Run& run) {
  const base::Model& m = run.m;
  const std::int32_t NUMNP = run.ctl.NUMNP, NUMEL = run.ctl.NUMEL;
  base::BinaryFile& f = run.units.binary(base::Units::RESULT);
  base::RecordBuilder r;
  r.text(run.ctl.TITLE);
  f.write_record(r.bytes());
  r.clear();
  r.i32(NUMNP);
  f.write_record(r.bytes());

  const base::Parallelism& par = run.opt.parallel;
  write_items(f, NUMNP, 36, par,
              [&m](std::int32_t i, Packer& p) { p.f64(m.X(i)).f64(m.Y(i)).f64(m.QL(i)).f64(m.BL(i)).i32(m.NOBU(i)); });

  r.clear();
  r.i32(NUMEL);
  f.write_record(r.bytes());

  write_items(f, NUMEL, 28, par, [&m](std::int32_t e, Packer& p) {
    p.i32(m.IX(e, 1)).i32(m.IX(e, 2)).i32(m.IX(e, 3)).i32(m.IX(e, 4)).i32(m.MAT(e)).f64(m.EPAR(e));
  });
}

void write_results(base::Run& run) {
  static const base::Layout steps("(I10,',',E15.7)");
  post_line(run, run.st.ISTEP, run.st.TIME);
  state_block(run, run.st.ISTEP, run.st.TIME, nullptr);
  base::write(run.units.out(base::Units::STEPLIST), steps, {run.st.ISTEP, run.st.TIME});
  write_through(run, true);
}

void write_zero_time(base::Run& run) {
  // Velocities and depths were never computed: the third element value marks the block as the
  // input state.
  static constexpr double unit_depth = 1.0;
  post_line(run, 0, 0.0);
  state_block(run, 0, 0.0, &unit_depth);
  write_through(run, false);
}

}  // namespace keldron::output

#include "output/files.hpp"

#include "base/layout.hpp"
#include "base/units.hpp"

namespace keldron::output {

namespace {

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

  r.clear();
  r.reserve(static_cast<std::size_t>(NUMNP > 0 ? NUMNP : 0) * 20);
  for (std::int32_t i = 1; i <= NUMNP; ++i) r.i32(m.KODE(i)).f64(m.H(i) - run.ctl.TBEL).f64(m.QCAL(i));
  f.write_record(r.bytes());

  r.clear();
  r.reserve(static_cast<std::size_t>(NUMEL > 0 ? NUMEL : 0) * 24);
  for (std::int32_t e = 1; e <= NUMEL; ++e) r.f64(m.VX(e)).f64(m.VY(e)).f64(third ? *third : m.DSAT(e));
  f.write_record(r.bytes());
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

  r.clear();
  r.reserve(static_cast<std::size_t>(NUMNP > 0 ? NUMNP : 0) * 36);
  for (std::int32_t i = 1; i <= NUMNP; ++i) r.f64(m.X(i)).f64(m.Y(i)).f64(m.QL(i)).f64(m.BL(i)).i32(m.NOBU(i));
  f.write_record(r.bytes());

  r.clear();
  r.i32(NUMEL);
  f.write_record(r.bytes());

  r.clear();
  r.reserve(static_cast<std::size_t>(NUMEL > 0 ? NUMEL : 0) * 28);
  for (std::int32_t e = 1; e <= NUMEL; ++e)
    r.i32(m.IX(e, 1)).i32(m.IX(e, 2)).i32(m.IX(e, 3)).i32(m.IX(e, 4)).i32(m.MAT(e)).f64(m.EPAR(e));
  f.write_record(r.bytes());
}

void write_results(base::Run& run) {
  static const base::Layout steps("(I10,',',E15.7)");
  post_line(run, run.st.ISTEP, run.st.TIME);
  state_block(run, run.st.ISTEP, run.st.TIME, nullptr);
  base::write(run.units.out(base::Units::STEPLIST), steps, {run.st.ISTEP, run.st.TIME});
}

void write_zero_time(base::Run& run) {
  // Velocities and depths were never computed: the third element value marks the block as the
  // input state.
  static constexpr double unit_depth = 1.0;
  post_line(run, 0, 0.0);
  state_block(run, 0, 0.0, &unit_depth);
}

}  // namespace keldron::output

#include "matrix/petsc_solver.hpp"

#include <petscksp.h>
#if KELDRON_HAVE_HYPRE
#include <petscmathypre.h>
#include <_hypre_parcsr_mv.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "matrix/pcg.hpp"

namespace keldron::matrix {
namespace {

std::string start_petsc(int argc, char** argv, int& rank);

// A stored term of a free row at most this large is an exact 0, as in the exact solver.
constexpr double NEGLIGIBLE = 1.0E-28;
// Iterations of multigrid-preconditioned CG before the solve counts as failed: a solve that has
// not converged after this many will not.
constexpr std::int32_t AMG_ITERATION_LIMIT = 2000;
// The share of SOLTOL the relative error estimate of a multigrid solve may reach (see the stop).
constexpr double AMG_TOLERANCE_SHARE = 0.01;

#ifndef KELDRON_HAVE_HYPRE
#define KELDRON_HAVE_HYPRE 0
#endif

// ---- The protocol between process 0 and the others --------------------------------------------
//
// Process 0 runs the program; every other process waits in serve() for a command. A command is
// process 0's broadcast of a Header, then the collectives of that command, the same on both sides
// and in this order (exchange() is the one place that runs them, on every process):
//
//   command     collectives after the broadcast of the header
//   STOP        none: the others leave serve(), every process ends PETSc and MPI
//   STRUCTURE   Scatterv row lengths, Scatterv column numbers (Backend::structure)
//   VALUES      Scatterv matrix values, Scatterv right-hand side, Scatterv start heads, the
//               collectives of PETSc's solve (KSPSolve and the queries after it), Gatherv heads
//               (Backend::solve)
//
// A command is in flight from its broadcast to its last collective. A process that leaves one
// early (an exception of any kind: PETSc's error, a failed allocation, a bad value) leaves the
// others waiting inside a collective for ever, so the job is marked broken and ends with
// MPI_Abort: a worker at once, process 0 once the program has said why and closed its files.
// On one process there are no collectives and nothing can be left waiting.
enum Command : int { STOP = 0, STRUCTURE = 1, VALUES = 2 };
enum Kind : int { BOOMERAMG = 0, GAMG = 1 };

// What process 0 sends every process before the collectives of a command. All processes run the
// same binary on the same kind of machine, so it travels as bytes.
struct Header {
  int command = STOP;
  int kind = BOOMERAMG;
  int reuse = 0;  // keep the multigrid hierarchy of the previous values
  PetscInt N = 0;  // free rows of the system
  PetscInt maxit = 0;
  double atol = 0.0;
};

int comm_size() {
  int size = 1;
  MPI_Comm_size(PETSC_COMM_WORLD, &size);
  return size;
}

// BoomerAMG on one process works on hypre's own matrix, whose rows hold their diagonal first; the
// rows are built in that order for it, and with their columns increasing for PETSc's matrices.
bool hypre_matrix(int kind, int size) { return KELDRON_HAVE_HYPRE && kind == BOOMERAMG && size == 1; }

// A command left in flight: the other processes wait inside one of its collectives.
bool distributed_broken = false;

// ---- A signal during a solve ---------------------------------------------------------------------
//
// One multigrid solve of a regional model runs for minutes: a signal noted during it ends it at the
// monitor's next look, which lowers the iteration limit to the iterations done, so that PETSc
// leaves the solve as it leaves one out of iterations. The monitor runs at every iteration on every
// process, so the processes agree on the look (a reduction of their flags) and leave together; the
// signal is then raised on process 0 once the solve is over, outside every collective.
constexpr PetscInt SIGNAL_LOOK_EVERY = 16;  // iterations between two reductions on several processes
int signal_in_solve = 0;

PetscErrorCode stop_on_signal(KSP ksp, PetscInt it, PetscReal, void*) {
  const bool several = comm_size() > 1;
  if (it == 0 || (several && it % SIGNAL_LOOK_EVERY != 0)) return 0;
  int noted = base::pending_signal();
  if (several) MPI_Allreduce(MPI_IN_PLACE, &noted, 1, MPI_INT, MPI_MAX, PETSC_COMM_WORLD);
  if (noted == 0) return 0;
  signal_in_solve = noted;
  return KSPSetTolerances(ksp, PETSC_DEFAULT, PETSC_DEFAULT, PETSC_DEFAULT, it);
}

// Marks a command in flight for its lifetime; one that ends by an exception breaks the job.
class InFlight {
 public:
  InFlight() : exceptions_(std::uncaught_exceptions()) {}
  ~InFlight() {
    if (std::uncaught_exceptions() > exceptions_ && comm_size() > 1) distributed_broken = true;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  int exceptions_;
};

// A PETSc call has failed: objects it was working on may be left half made or half freed, and
// destroying them can crash the process before it has said why. The run ends after such a failure,
// so they are left to the end of the process.
bool petsc_failed = false;

void check(PetscErrorCode e, const char* what) {
  if (e == 0) return;
  petsc_failed = true;
  const char* text = nullptr;
  PetscErrorMessage(e, &text, nullptr);
  throw std::runtime_error(std::string("PETSc: ") + what + " failed: " + (text ? text : "unknown error") + " (" +
                           std::to_string(static_cast<int>(e)) + ")");
}

// Storage that a resize leaves as it is: the arrays of a system of 10^6 rows are filled on threads
// right after, and zeroing them first would take their page faults on one.
template <class T>
struct Uninitialised : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Uninitialised<U>;
  };
  Uninitialised() = default;
  template <class U>
  Uninitialised(const Uninitialised<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
template <class T>
using Buffer = std::vector<T, Uninitialised<T>>;

// Row block [begin, end) of process r: contiguous blocks, the first N % size one row longer.
std::pair<PetscInt, PetscInt> block(PetscInt N, int r, int size) {
  const PetscInt q = N / size, rem = N % size;
  const PetscInt begin = r * q + std::min<PetscInt>(r, rem);
  return {begin, begin + q + (r < rem ? 1 : 0)};
}

std::vector<int> to_counts(const std::vector<PetscInt>& v) { return std::vector<int>(v.begin(), v.end()); }

// The PETSc side of a solve, the same on every process: the local rows of the matrix (0-based
// local row starts, global column numbers), the vectors, the Krylov solver with its multigrid.
class Backend {
 public:
  ~Backend() { destroy(); }

  // Receives this process's rows of a new structure (collective; process 0 passes the whole
  // structure in `g_ia`/`g_ja`, the others nothing). A process alone works on process 0's arrays
  // themselves, which stay where they are until the next structure: on a large mesh a copy of the
  // rows costs more than a tenth of a second of page faults and copying.
  void structure(const Header& h, Buffer<PetscInt>& g_ia, Buffer<PetscInt>& g_ja, int threads = 1) {
    destroy();
    size_ = comm_size();
    MPI_Comm_rank(PETSC_COMM_WORLD, &rank_);
    N_ = h.N;
    const auto [b, e] = block(N_, rank_, size_);
    m_ = e - b;
    kind_ = h.kind;
    threads_ = threads;
    if (size_ == 1) {
      ia_p_ = g_ia.data();
      ja_p_ = g_ja.data();
      if (hypre_matrix(kind_, size_)) {
        create_hypre();
      } else {
        a_.assign(static_cast<std::size_t>(ia_p_[m_]), 0.0);
        values_ = a_.data();
      }
      return;
    }
    {
      std::vector<PetscInt> lengths, counts, displs;
      std::vector<PetscInt> g_len;
      std::vector<PetscInt> nnz_counts, nnz_displs;
      if (rank_ == 0) {
        g_len.resize(static_cast<std::size_t>(N_));
        for (PetscInt k = 0; k < N_; ++k) g_len[k] = g_ia[k + 1] - g_ia[k];
        for (int r = 0; r < size_; ++r) {
          const auto [rb, re] = block(N_, r, size_);
          counts.push_back(re - rb);
          displs.push_back(rb);
          nnz_counts.push_back(g_ia[re] - g_ia[rb]);
          nnz_displs.push_back(g_ia[rb]);
        }
      }
      lengths.resize(static_cast<std::size_t>(m_));
      const std::vector<int> c = to_counts(counts), d = to_counts(displs);
      MPI_Scatterv(g_len.data(), c.data(), d.data(), MPIU_INT, lengths.data(), static_cast<int>(m_), MPIU_INT, 0,
                   PETSC_COMM_WORLD);
      ia_.assign(static_cast<std::size_t>(m_) + 1, 0);
      for (PetscInt k = 0; k < m_; ++k) ia_[k + 1] = ia_[k] + lengths[k];
      ja_.resize(static_cast<std::size_t>(ia_[m_]));
      nnz_counts_ = to_counts(nnz_counts);
      nnz_displs_ = to_counts(nnz_displs);
      row_counts_ = c;
      row_displs_ = d;
      MPI_Scatterv(g_ja.data(), nnz_counts_.data(), nnz_displs_.data(), MPIU_INT, ja_.data(),
                   static_cast<int>(ja_.size()), MPIU_INT, 0, PETSC_COMM_WORLD);
    }
    a_.assign(ja_.size(), 0.0);
    b_.assign(static_cast<std::size_t>(m_), 0.0);
    x_.assign(static_cast<std::size_t>(m_), 0.0);
    ia_p_ = ia_.data();
    ja_p_ = ja_.data();
  }

  // The values of the local rows, the right-hand side and the start heads, then the solve
  // (collective); the heads come back into `g_x` on process 0.
  // A process alone has its values written in place beforehand (`values()`), and `g_a` is unused.
  void solve(const Header& h, Buffer<double>& g_a, Buffer<double>& g_b, Buffer<double>& g_x) {
    double *b = b_.data(), *x = x_.data();
    if (size_ == 1) {
      b = g_b.data();
      x = g_x.data();
    } else {
      MPI_Scatterv(g_a.data(), nnz_counts_.data(), nnz_displs_.data(), MPIU_SCALAR, a_.data(),
                   static_cast<int>(a_.size()), MPIU_SCALAR, 0, PETSC_COMM_WORLD);
      MPI_Scatterv(g_b.data(), row_counts_.data(), row_displs_.data(), MPIU_SCALAR, b_.data(), static_cast<int>(m_),
                   MPIU_SCALAR, 0, PETSC_COMM_WORLD);
      MPI_Scatterv(g_x.data(), row_counts_.data(), row_displs_.data(), MPIU_SCALAR, x_.data(), static_cast<int>(m_),
                   MPIU_SCALAR, 0, PETSC_COMM_WORLD);
    }
    if (ksp_ == nullptr) create();
    else update_values();

    check(KSPSetTolerances(ksp_, 0.0, h.atol, 1.0E100, h.maxit), "KSPSetTolerances");
    check(KSPSetReusePreconditioner(ksp_, h.reuse ? PETSC_TRUE : PETSC_FALSE), "KSPSetReusePreconditioner");
    check(VecPlaceArray(b_vec_, b), "VecPlaceArray");
    check(VecPlaceArray(x_vec_, x), "VecPlaceArray");
    const PetscErrorCode e = KSPSolve(ksp_, b_vec_, x_vec_);
    VecResetArray(b_vec_);
    VecResetArray(x_vec_);
    check(e, "KSPSolve");
    check(KSPGetIterationNumber(ksp_, &iterations_), "KSPGetIterationNumber");
    check(KSPGetConvergedReason(ksp_, &reason_), "KSPGetConvergedReason");
    check(KSPGetResidualNorm(ksp_, &rnorm_), "KSPGetResidualNorm");

    if (size_ > 1) {
      MPI_Gatherv(x_.data(), static_cast<int>(m_), MPIU_SCALAR, g_x.data(), row_counts_.data(), row_displs_.data(),
                  MPIU_SCALAR, 0, PETSC_COMM_WORLD);
    }
  }

  // On a process alone: where the values of the matrix terms go before a solve, in the order of
  // the rows structure() had.
  double* values() const { return values_; }

  PetscInt iterations() const { return iterations_; }
  KSPConvergedReason reason() const { return reason_; }
  double rnorm() const { return rnorm_; }

 private:
  void create() {
    if (size_ == 1) {
      // The matrix works on the rows in place: no copy, and new values need no assembly.
      if (A_ == nullptr)
        check(MatCreateSeqAIJWithArrays(PETSC_COMM_WORLD, m_, m_, ia_p_, ja_p_, a_.data(), &A_),
              "MatCreateSeqAIJWithArrays");
      check(VecCreateSeqWithArray(PETSC_COMM_WORLD, 1, m_, nullptr, &b_vec_), "VecCreateSeqWithArray");
      check(VecCreateSeqWithArray(PETSC_COMM_WORLD, 1, m_, nullptr, &x_vec_), "VecCreateSeqWithArray");
    } else {
      check(MatCreateMPIAIJWithArrays(PETSC_COMM_WORLD, m_, m_, N_, N_, ia_p_, ja_p_, a_.data(), &A_),
            "MatCreateMPIAIJWithArrays");
      check(VecCreateMPIWithArray(PETSC_COMM_WORLD, 1, m_, N_, nullptr, &b_vec_), "VecCreateMPIWithArray");
      check(VecCreateMPIWithArray(PETSC_COMM_WORLD, 1, m_, N_, nullptr, &x_vec_), "VecCreateMPIWithArray");
    }
    // The free rows are symmetric positive definite.
    check(MatSetOption(A_, MAT_SPD, PETSC_TRUE), "MatSetOption");
    check(KSPCreate(PETSC_COMM_WORLD, &ksp_), "KSPCreate");
    check(KSPSetOperators(ksp_, A_, A_), "KSPSetOperators");
    check(KSPSetType(ksp_, KSPCG), "KSPSetType");
    check(KSPSetNormType(ksp_, KSP_NORM_PRECONDITIONED), "KSPSetNormType");
    check(KSPSetInitialGuessNonzero(ksp_, PETSC_TRUE), "KSPSetInitialGuessNonzero");
    PC pc;
    check(KSPGetPC(ksp_, &pc), "KSPGetPC");
    if (kind_ == BOOMERAMG) {
      check(PCSetType(pc, PCHYPRE), "PCSetType");
      check(PCHYPRESetType(pc, "boomeramg"), "PCHYPRESetType");
    } else {
      check(PCSetType(pc, PCGAMG), "PCSetType");
    }
    // The stop is absolute (SOLTOL against the heads): PETSc's test would otherwise apply the
    // preconditioner once more at the start of every solve from a start head, for the norm of the
    // right-hand side that only a relative stop needs.
    check(KSPConvergedDefaultSetUIRNorm(ksp_), "KSPConvergedDefaultSetUIRNorm");
    check(KSPSetFromOptions(ksp_), "KSPSetFromOptions");
    check(KSPMonitorSet(ksp_, stop_on_signal, nullptr, nullptr), "KSPMonitorSet");
  }

  // For BoomerAMG on one process the matrix is hypre's own, made from the rows once: the multigrid
  // then works on it without a converted copy (a tenth of a second and 100 MB on a 10^6-node
  // mesh). hypre keeps the diagonal first in each row, as its smoothers need.
  void create_hypre() {
#if KELDRON_HAVE_HYPRE
    const HYPRE_Int nnz = static_cast<HYPRE_Int>(ia_p_[m_]);
    HYPRE_BigInt starts[2] = {0, static_cast<HYPRE_BigInt>(m_)};
    hypre_ParCSRMatrix* P = hypre_ParCSRMatrixCreate(PETSC_COMM_WORLD, m_, m_, starts, starts, 0, nnz, 0);
    if (P == nullptr || hypre_ParCSRMatrixInitialize(P) != 0) throw std::runtime_error("hypre: the matrix cannot be made");
    hypre_CSRMatrix* D = hypre_ParCSRMatrixDiag(P);
    HYPRE_Int* Di = hypre_CSRMatrixI(D);
    HYPRE_Int* Dj = hypre_CSRMatrixJ(D);
    std::copy(ia_p_, ia_p_ + m_, Di);
    base::run_chunks(static_cast<std::size_t>(nnz), threads_, [&](std::size_t b, std::size_t e) {
      std::copy(ja_p_ + b, ja_p_ + e, Dj + b);
    });
    Di[m_] = nnz;
    hypre_ParCSRMatrixSetNumNonzeros(P);
    hypre_ParCSRMatrixSetDNumNonzeros(P);
    values_ = hypre_CSRMatrixData(D);
    // The matrix takes P over, and frees it with itself.
    check(MatCreateFromParCSR(P, MATHYPRE, PETSC_OWN_POINTER, &A_), "MatCreateFromParCSR");
#endif
  }

  void update_values() {
    if (hypre_matrix(kind_, size_)) {
      // An assembly with nothing to add tells the solver the values changed.
      check(MatAssemblyBegin(A_, MAT_FINAL_ASSEMBLY), "MatAssemblyBegin");
      check(MatAssemblyEnd(A_, MAT_FINAL_ASSEMBLY), "MatAssemblyEnd");
    } else if (size_ == 1) {
      // The matrix reads a_ itself: taking and giving back its array tells it the values changed.
      PetscScalar* values = nullptr;
      check(MatSeqAIJGetArray(A_, &values), "MatSeqAIJGetArray");
      check(MatSeqAIJRestoreArray(A_, &values), "MatSeqAIJRestoreArray");
    } else {
      check(MatUpdateMPIAIJWithArrays(A_, m_, m_, N_, N_, ia_.data(), ja_.data(), a_.data()),
            "MatUpdateMPIAIJWithArrays");
    }
  }

  void destroy() {
    if (petsc_failed) {
      ksp_ = nullptr;
      A_ = nullptr;
      b_vec_ = x_vec_ = nullptr;
      values_ = nullptr;
      return;
    }
    if (ksp_) KSPDestroy(&ksp_);
    if (A_) MatDestroy(&A_);
    values_ = nullptr;
    if (b_vec_) VecDestroy(&b_vec_);
    if (x_vec_) VecDestroy(&x_vec_);
  }

  int size_ = 1, rank_ = 0, kind_ = BOOMERAMG, threads_ = 1;
  PetscInt N_ = 0, m_ = 0;
  std::vector<PetscInt> ia_, ja_;  // this process's rows, when there are several
  std::vector<double> a_, b_, x_;
  PetscInt *ia_p_ = nullptr, *ja_p_ = nullptr;  // the rows the matrix is made on
  double* values_ = nullptr;
  std::vector<int> nnz_counts_, nnz_displs_, row_counts_, row_displs_;
  Mat A_ = nullptr;
  Vec b_vec_ = nullptr, x_vec_ = nullptr;
  KSP ksp_ = nullptr;
  PetscInt iterations_ = 0;
  KSPConvergedReason reason_ = KSP_CONVERGED_ITERATING;
  double rnorm_ = 0.0;
};

// The buffers of a command: process 0's whole system (the others pass empty ones).
struct Whole {
  Buffer<PetscInt>& ia;
  Buffer<PetscInt>& ja;
  Buffer<double>& a;
  Buffer<double>& b;
  Buffer<double>& x;
  int threads = 1;
};

// One command of the protocol on this process: process 0 sends `h`, the others receive it into
// `h`; then the command's collectives. Returns the command.
int exchange(Header& h, Backend& backend, Whole& whole) {
  if (distributed_broken) throw std::runtime_error("the processes of the run are out of step after a failed command");
  const InFlight in_flight;
  if (comm_size() > 1) {
    const int e = MPI_Bcast(&h, sizeof h, MPI_BYTE, 0, PETSC_COMM_WORLD);
    if (e != MPI_SUCCESS) throw std::runtime_error("MPI: the broadcast of a command failed (" + std::to_string(e) + ")");
  }
  switch (h.command) {
    case STOP: break;
    case STRUCTURE: backend.structure(h, whole.ia, whole.ja, whole.threads); break;
    case VALUES: backend.solve(h, whole.a, whole.b, whole.x); break;
    default: throw std::runtime_error("unknown command " + std::to_string(h.command) + " from process 0");
  }
  return h.command;
}

bool option_bool(const char* name, bool fallback) {
  PetscBool value = fallback ? PETSC_TRUE : PETSC_FALSE, set = PETSC_FALSE;
  PetscOptionsGetBool(nullptr, nullptr, name, &value, &set);
  return value == PETSC_TRUE;
}

double option_real(const char* name, double fallback) {
  PetscReal value = fallback;
  PetscBool set = PETSC_FALSE;
  PetscOptionsGetReal(nullptr, nullptr, name, &value, &set);
  return value;
}

// The multigrid settings chosen by measurement on these 2D diffusion matrices; a PETSc option
// given by the user (PETSC_OPTIONS) takes precedence.
void default_option(const char* name, const char* value) {
  PetscBool set = PETSC_FALSE;
  PetscOptionsHasName(nullptr, nullptr, name, &set);
  if (!set) PetscOptionsSetValue(nullptr, name, value);
}

void set_tuned_defaults() {
  default_option("-pc_hypre_boomeramg_coarsen_type", "HMIS");
  default_option("-pc_hypre_boomeramg_interp_type", "ext+i");
  default_option("-pc_hypre_boomeramg_P_max", "4");
  default_option("-pc_hypre_boomeramg_strong_threshold", "0.25");
  // One forward sweep down and one backward sweep up keep the cycle symmetric, as CG needs, at half
  // the cost of a symmetric sweep each way; the coarsest level is solved exactly. A smoother the
  // user chose for any part of the cycle leaves all three to the user's choice.
  bool smoother_chosen = false;
  for (const char* part : {"all", "down", "up", "coarse"}) {
    PetscBool set = PETSC_FALSE;
    PetscOptionsHasName(nullptr, nullptr, (std::string("-pc_hypre_boomeramg_relax_type_") + part).c_str(), &set);
    smoother_chosen = smoother_chosen || set;
  }
  if (!smoother_chosen) {
    PetscOptionsSetValue(nullptr, "-pc_hypre_boomeramg_relax_type_down", "SOR/Jacobi");
    PetscOptionsSetValue(nullptr, "-pc_hypre_boomeramg_relax_type_up", "backward-SOR/Jacobi");
    PetscOptionsSetValue(nullptr, "-pc_hypre_boomeramg_relax_type_coarse", "Gaussian-elimination");
  }
  default_option("-pc_hypre_boomeramg_agg_nl", "1");
  default_option("-pc_hypre_boomeramg_agg_num_paths", "2");
  // Sweeping the points in their order, not the coarse ones first, costs a fifth less per cycle
  // for the same iterations.
  default_option("-pc_hypre_boomeramg_no_CF", nullptr);
  default_option("-pc_gamg_threshold", "0.02");
  default_option("-pc_gamg_agg_nsmooths", "1");
  default_option("-pc_gamg_square_graph", "1");
  // GAMG's default Chebyshev smoother, on eigenvalue estimates, made CG break down (an indefinite
  // preconditioner) on small transient systems; a symmetric SOR sweep is always positive.
  default_option("-mg_levels_ksp_type", "richardson");
  default_option("-mg_levels_pc_type", "sor");
  // PETSc sweeps across processes only within each process's rows: the symmetric sweep over the
  // whole matrix is refused there.
  default_option(comm_size() > 1 ? "-mg_levels_pc_sor_local_symmetric" : "-mg_levels_pc_sor_symmetric", nullptr);
}

// CG preconditioned by algebraic multigrid, for the free heads. Process 0 builds the free rows
// from the stored rows (the fixed heads moved to the right-hand side) and hands each process its
// block of rows; the structure goes once per set of free nodes, the values every solve.
class AmgSolver final : public LinearSolver {
 public:
  AmgSolver(std::string_view name, int kind) : name_(name), kind_(kind) {}

  std::string_view name() const override { return name_; }

  // The next solve builds the structure and the hierarchy anew, as a new solver's first does.
  void restart() override {
    built_ = false;
    fresh_ = true;
  }

  SolveResult solve(base::Run& run) override {
    if (!configured_) configure();
    return solve_system(run);
  }

 private:
  // PETSc starts with the session of the program; a solver made and used outside one (a test in
  // process) starts it on this process alone, at its first solve.
  void configure() {
    PetscBool initialised = PETSC_FALSE;
    PetscInitialized(&initialised);
    if (!initialised) {
      set_singleton_environment();
      int rank = 0;
      const std::string error = start_petsc(0, nullptr, rank);
      if (!error.empty()) throw std::runtime_error(error);
    }
    configured_ = true;
    reuse_allowed_ = option_bool("-keldron_amg_reuse", true);
    reuse_growth_ = option_real("-keldron_amg_reuse_growth", 1.5);
    PetscInt limit = AMG_ITERATION_LIMIT;
    PetscBool set = PETSC_FALSE;
    PetscOptionsGetInt(nullptr, nullptr, "-keldron_amg_max_it", &limit, &set);
    max_it_ = static_cast<std::int32_t>(std::clamp<PetscInt>(limit, 1, AMG_ITERATION_LIMIT));
  }

  SolveResult solve_system(base::Run& run) {
    base::Model& m = run.m;
    const std::int32_t NUMNP = run.ctl.NUMNP;
    if (NUMNP < 1) {
      write_all_fixed(run);
      return SolveResult{0, 0.0, true};
    }
    const bool same_structure = free_rows(run);
    const PetscInt N = static_cast<PetscInt>(free_.size());
    if (N == 0) {
      write_all_fixed(run);
      return SolveResult{0, 0.0, true};
    }
    if (!same_structure) build_structure(run);

    // The stop: the norm of the preconditioned residual, close to that of the head error when the
    // preconditioner is a good one, relative to the norm of the heads, at most SOLTOL / 100. The
    // exact solver stops when the relative head change of one iteration falls below SOLTOL, and
    // its largest error is then about SOLTOL; this bounds the root mean square error at a hundredth
    // of that, which keeps the largest error (some ten times the mean here) below the exact
    // solver's, on a mesh of any size.
    double sumsq = 0.0;
    for (std::int32_t i = 0; i < NUMNP; ++i) sumsq += m.H.data()[i] * m.H.data()[i];
    double scale = std::sqrt(sumsq);
    if (!(sumsq > 1.0E-56 * NUMNP) || !std::isfinite(scale)) scale = std::sqrt(static_cast<double>(NUMNP));

    Header h;
    h.kind = kind_;
    h.N = N;
    h.maxit = std::min(iteration_limit(run), max_it_);
    h.atol = run.ctl.SOLTOL * AMG_TOLERANCE_SHARE * scale;
    Whole whole{ia_, ja_, a_, b_, x_, run.opt.parallel.threads_for(free_.size())};
    if (!same_structure || !built_) {
      h.command = STRUCTURE;
      exchange(h, backend_, whole);
      built_ = true;
      fresh_ = true;
      if (alone_)
        a_ = {};  // the values go straight into the matrix
      else
        a_.resize(pos_.size());
    }
    fill_values(run, alone_ ? backend_.values() : a_.data(), run.opt.parallel.threads_for(free_.size()));
    h.command = VALUES;
    for (int attempt = 0;; ++attempt) {
      h.reuse = (reuse_allowed_ && !fresh_) ? 1 : 0;
      signal_in_solve = 0;
      exchange(h, backend_, whole);
      if (signal_in_solve != 0) throw base::Interrupted(signal_in_solve);
      const PetscInt its = backend_.iterations();
      if (backend_.reason() > 0) {
        if (!h.reuse) {
          setup_iterations_ = its;
          fresh_ = false;
        } else if (its > reuse_growth_ * std::max<PetscInt>(setup_iterations_, 2)) {
          fresh_ = true;  // the hierarchy of old values no longer pays: build it again next time
        }
        break;
      }
      if (h.reuse && attempt == 0) {
        // A hierarchy of older values may fail where a new one succeeds.
        fresh_ = true;
        std::copy(h0_.begin(), h0_.end(), x_.begin());
        continue;
      }
      std::fprintf(stderr, "keldron: solver %s: PETSc stopped after %ld iterations: %s (residual norm %.6e, limit %.6e)\n",
                   name_.c_str(), static_cast<long>(its), KSPConvergedReasons[backend_.reason()], backend_.rnorm(),
                   h.atol);
      std::fflush(stderr);
      fresh_ = true;
      solver_failure(run, static_cast<std::int32_t>(h.maxit));
    }
    for (PetscInt k = 0; k < N; ++k) m.H(free_[k]) = x_[k];
    return solver_success(run, static_cast<int>(backend_.iterations()), backend_.rnorm() / scale / AMG_TOLERANCE_SHARE);
  }

  // The free nodes (not fixed, a diagonal after the negligible-value rule) into NFLAG and free_,
  // the negligible terms of their rows zeroed, as the exact solver does; whether the set is the
  // one of the previous solve.
  bool free_rows(base::Run& run) {
    base::Model& m = run.m;
    const std::int32_t NUMNP = run.ctl.NUMNP;
    double* const SK = m.SK.data();
    const std::int32_t* const IPOINT = m.IPOINT.data();
    std::int32_t nf = 0;
    bool same = true;
    for (std::int32_t i = 0; i < NUMNP; ++i) {
      if (m.KODE.data()[i] > 0) continue;
      const std::int32_t p0 = IPOINT[i] - 1, p1 = IPOINT[i + 1] - 1;
      for (std::int32_t p = p0; p < p1; ++p)
        if (std::fabs(SK[p]) <= NEGLIGIBLE) SK[p] = 0.0;
      m.DIAG.data()[i] = SK[p0];
      if (SK[p0] == 0.0) continue;
      if (static_cast<std::size_t>(nf) >= free_.size() || free_[nf] != i + 1) {
        if (same) free_.resize(nf);
        same = false;
      }
      if (!same) free_.push_back(i + 1);
      m.NFLAG.data()[nf++] = i + 1;
    }
    if (static_cast<std::size_t>(nf) != free_.size()) {
      same = false;
      free_.resize(nf);
    }
    std::fill(m.NFLAG.data() + nf, m.NFLAG.data() + NUMNP, 0);
    return same;
  }

  // The free rows with their free columns in increasing order (hypre's own matrix: the diagonal
  // first, then the others increasing), and where each term lies in SK. Rows are built on
  // threads, each alone, so the result is the same for any number of them.
  void build_structure(base::Run& run) {
    const int size = comm_size();
    alone_ = size == 1;
    const bool diagonal_first = hypre_matrix(kind_, size);
    const base::Model& m = run.m;
    const std::int32_t NUMNP = run.ctl.NUMNP;
    const std::int32_t* const IPOINT = m.IPOINT.data();
    const std::int32_t* const ICOL = m.ICOL.data();
    const std::size_t n = free_.size();
    const int threads = run.opt.parallel.threads_for(n);
    index_.assign(static_cast<std::size_t>(NUMNP) + 1, -1);
    for (std::size_t k = 0; k < n; ++k) index_[free_[k]] = static_cast<PetscInt>(k);
    ia_.resize(n + 1);
    base::run_chunks(n, threads, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        PetscInt count = 0;
        for (std::int32_t p = IPOINT[free_[k] - 1]; p < IPOINT[free_[k]]; ++p) count += index_[ICOL[p - 1]] >= 0;
        ia_[k + 1] = count;
      }
    });
    ia_[0] = 0;
    for (std::size_t k = 0; k < n; ++k) ia_[k + 1] += ia_[k];
    ja_.resize(static_cast<std::size_t>(ia_[n]));
    pos_.resize(static_cast<std::size_t>(ia_[n]));
    // Columns go into their place as they come (a row has a handful): where column c goes among the
    // row's columns is before every larger one, or first of all.
    base::run_chunks(n, threads, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        const PetscInt row = static_cast<PetscInt>(k);
        const PetscInt key_of_diagonal = diagonal_first ? -1 : row;
        const auto key = [&](PetscInt c) { return c == row ? key_of_diagonal : c; };
        const std::size_t first = static_cast<std::size_t>(ia_[k]);
        std::size_t t = first;
        for (std::int32_t p = IPOINT[free_[k] - 1]; p < IPOINT[free_[k]]; ++p) {
          const PetscInt c = index_[ICOL[p - 1]];
          if (c < 0) continue;
          std::size_t q = t++;
          for (; q > first && key(ja_[q - 1]) > key(c); --q) {
            ja_[q] = ja_[q - 1];
            pos_[q] = pos_[q - 1];
          }
          ja_[q] = c;
          pos_[q] = p - 1;
        }
      }
    });
    b_.resize(n);
    x_.resize(n);
    h0_.resize(n);
  }

  // The matrix values, the right-hand side with the known heads moved over, the start heads; rows
  // on threads, each alone (a fault names the first row that has one, as one after the other).
  void fill_values(base::Run& run, double* const a, int threads) {
    base::run_chunks(free_.size(), threads, [&](std::size_t b, std::size_t e) { fill_rows(run, a, b, e); });
  }

  void fill_rows(base::Run& run, double* const a, std::size_t begin, std::size_t end) {
    const base::Model& m = run.m;
    const double* const SK = m.SK.data();
    const double* const H = m.H.data();
    for (auto t = static_cast<std::size_t>(ia_[begin]); t < static_cast<std::size_t>(ia_[end]); ++t) a[t] = SK[pos_[t]];
    for (std::size_t k = begin; k < end; ++k) {
      const std::int32_t i = free_[k];
      double r = m.RHS(i);
      for (std::int32_t p = m.IPOINT(i); p < m.IPOINT(i + 1); ++p) {
        const std::int32_t j = m.ICOL(p);
        if (index_[j] < 0) r = r - m.SK(p) * H[j - 1];
        if (!std::isfinite(m.SK(p)))
          throw base::InputError("AMG SOLVER: THE EQUATION OF NODE " + std::to_string(i) +
                                 " HAS A MATRIX TERM THAT IS NOT A FINITE NUMBER");
        if (!std::isfinite(H[j - 1]))
          throw base::InputError("AMG SOLVER: THE HEAD OF NODE " + std::to_string(j) +
                                 " IS NOT A FINITE NUMBER AT THE START OF THE SOLUTION (IT ENTERS THE EQUATION OF NODE " +
                                 std::to_string(i) + ")");
      }
      if (!std::isfinite(r))
        throw base::InputError("AMG SOLVER: THE EQUATION OF NODE " + std::to_string(i) +
                               " HAS NO FINITE RIGHT-HAND SIDE AT THE START OF THE SOLUTION");
      b_[k] = r;
      x_[k] = h0_[k] = H[i - 1];
    }
  }

  std::string name_;
  int kind_;
  bool reuse_allowed_ = true;
  double reuse_growth_ = 1.5;
  std::int32_t max_it_ = AMG_ITERATION_LIMIT;
  bool configured_ = false, built_ = false, fresh_ = true;
  bool alone_ = true;  // one process: the values are written into the matrix itself
  PetscInt setup_iterations_ = 0;
  std::vector<std::int32_t> free_;  // free node numbers, increasing
  std::vector<PetscInt> index_;     // node number -> free row, -1 when known
  Buffer<PetscInt> ia_, ja_;
  Buffer<std::int32_t> pos_;  // SK position (0-based) of each term, in the order the values go
  Buffer<double> a_, b_, x_, h0_;
  Backend backend_;
};

std::unique_ptr<LinearSolver> make_petsc_solver(std::string_view name) {
  return std::make_unique<AmgSolver>(name, name == "amg-gamg" ? GAMG : BOOMERAMG);
}

std::string start_petsc(int argc, char** argv, int& rank) {
  // keldron's own arguments are not PETSc options: PETSc reads only PETSC_OPTIONS. It leaves the
  // signals to the program.
  static char program[] = "keldron";
  static char* fallback[] = {program, nullptr};
  int one = 1;
  char** args = argc >= 1 && argv != nullptr ? argv : fallback;
  PetscOptionsSetValue(nullptr, "-no_signal_handler", nullptr);
  // The environment MPI reads was set by the program before any thread was started (see the
  // program's session).
  // The program may start PETSc on one thread and solve on another, never at the same time.
  PETSC_MPI_THREAD_REQUIRED = MPI_THREAD_SERIALIZED;
  const PetscErrorCode e = PetscInitialize(&one, &args, nullptr, nullptr);
  if (e != 0) return "PETSc and MPI could not be started (error " + std::to_string(static_cast<int>(e)) + ")";
  PetscPushErrorHandler(PetscReturnErrorHandler, nullptr);
  set_tuned_defaults();
  MPI_Comm_rank(PETSC_COMM_WORLD, &rank);
  return {};
}

void stop_petsc(int rank) {
  if (distributed_broken) {
    // The other processes wait inside an operation this one left: only an abort ends them.
    MPI_Abort(PETSC_COMM_WORLD, 2);
  }
  if (rank == 0) {
    Header h;
    h.command = STOP;
    Backend none;
    Buffer<PetscInt> i;
    Buffer<double> d;
    Whole whole{i, i, d, d, d};
    try {
      exchange(h, none, whole);
    } catch (const std::exception&) {
      MPI_Abort(PETSC_COMM_WORLD, 2);
    }
  }
  PetscFinalize();
}

int serve_petsc() {
  try {
    Backend backend;
    Buffer<PetscInt> i;
    Buffer<double> a, b, x;
    Whole whole{i, i, a, b, x};
    for (;;) {
      Header h;
      if (exchange(h, backend, whole) == STOP) return 0;
    }
  } catch (const std::exception& e) {
    int rank = 0;
    MPI_Comm_rank(PETSC_COMM_WORLD, &rank);
    std::fprintf(stderr, "keldron: process %d: %s\n", rank, e.what());
    std::fflush(stderr);
    MPI_Abort(PETSC_COMM_WORLD, 2);
    return 2;
  }
}

}  // namespace
}  // namespace keldron::matrix

extern "C" const keldron::matrix::PetscModuleStamp keldron_petsc_stamp = {
    keldron::matrix::PETSC_MODULE_LAYOUT, sizeof(keldron::matrix::PetscModule), KELDRON_VERSION};

extern "C" const keldron::matrix::PetscModule* keldron_petsc_module() {
  static const keldron::matrix::PetscModule module{keldron::matrix::make_petsc_solver, keldron::matrix::start_petsc,
                                                   keldron::matrix::stop_petsc, keldron::matrix::serve_petsc};
  return &module;
}

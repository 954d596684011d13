// The state of a run: control values, the model arrays, the element groups and the time-loop state,
// gathered in one Run that every operation receives.
//
// The arrays are the slices of the two work arrays of the storage plan (reals in BD, integers in
// IB). Each is allocated with exactly its specified length; the storage reports and checks use the
// positions the full work arrays would have, but nothing of the 56000000/27000000 default sizes
// is ever allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/arrays.hpp"
#include "base/folder_lock.hpp"
#include "base/parallel.hpp"
#include "base/timings.hpp"
#include "base/units.hpp"

namespace keldron::base {

// Title, control records and time control, after their defaults (a new boundary condition group
// replaces the time-control values, NT, NPRINT and TPRINT).
struct Control {
  std::string TITLE = std::string(80, ' ');  // 80 characters, as read with (20A4)

  // Control record 2
  std::int32_t NUMNP = 0;   // number of nodal points
  std::int32_t NUMEL = 0;   // number of elements
  std::int32_t MAXIT = 0;   // maximum number of steady-state iterations (0 or less: no iteration)
  std::int32_t IMPLIC = 0;  // 1: backward differences in every non-steady step
  std::int32_t NUMMAT = 0;  // number of materials; NMAT1 = NUMMAT + 1 once the structure is built
  std::int32_t NMAT1 = 1;   // material-table columns, the last one the group material
  std::int32_t LD = 0;      // rows per material-table column (raw value + 1, or + 2 when <= 1)
  std::int32_t MAXREC = 0;  // maximum halvings of a failed non-steady step (4 when <= 0)
  std::int32_t IVELO = 0;   // > 0: print the element velocity table
  std::int32_t IMESH = 0;   // 1: check the mesh only
  double TBEL = 0.0;        // base-line level subtracted from printed and written heads
  // "case.dat, record 2": where control records 2 and 4 were read, for messages about their counts
  std::string RECORD2_AT, RECORD4_AT;

  // Control record 3
  std::int32_t IFILE9 = 0;  // > 0: run summary line about the result file
  std::int32_t NPRINT = 0;  // print interval in steps (3 when <= 0)
  std::int32_t ISAVE = 0;   // >= 1: back-ups in memory, else on work files 2, 3, 4
  std::int32_t IPOLAR = 0;  // >= 1: node coordinates as radius and angle
  std::int32_t NGROUP = 0;  // number of element groups (at most 50)
  std::int32_t IVELD = 0;   // != 0: velocity table divided by the saturated depth
  double RELAX = 0.0;       // weight of HEAD in the blend of later steady passes
  std::int32_t IDBASE = 0;  // != 0: read the matrix structure from unit 55

  // Control record 4
  std::int32_t IVHEAD = 0;  // 1: head-versus-time tables follow
  std::int32_t NVN = 0;     // number of head functions (1 when 0)
  std::int32_t NFP = 0;     // points per head function (1 when 0)
  std::int32_t IINF = 0;    // 1: infiltration tables follow
  std::int32_t IPROB = 0;   // problem type: 0, 1, 2, -1, -2
  std::int32_t IAQF = 0;    // 0 confined, 1 unconfined
  std::int32_t NT = 0;      // number of print-out times
  std::int32_t NTP = 1;     // max(1, NT) as first read: the room of TPRINT
  std::int32_t IFREEN = 0;  // != 0: node records in free form
  std::int32_t IFREEE = 0;  // != 0: element records in free form
  std::int32_t IVQ = 0;     // 1: discharge-versus-time tables follow
  std::int32_t NDQ = 0;     // number of discharge functions (1 when 0)
  std::int32_t NQP = 0;     // points per discharge function (NFP when 0)
  std::int32_t NIF = 0;     // number of infiltration functions (1 when 0)
  std::int32_t NIP = 0;     // points per infiltration function (1 when 0)

  // Time control (INITIAL TIME is the first step length DT)
  double DT0 = 0.0;     // INITIAL TIME
  double DTMAX = 0.0;   // MAXIMUM TIME: largest step length
  double TMULT = 0.0;   // MULTIPLY FACTOR: step growth
  double TEND = 0.0;    // FINAL TIME
  double ERRMIN = 0.0;  // MINIMUM ERROR: convergence limit of the pass iteration
  double RINF0 = 0.0;   // INFILTRATION RATE of every element without tables
  double SOLTOL = 0.0;  // SOLV TOLERANCE: |value|, 1e-08 when 0

  // Back-up lengths: NUMNP and NWK when ISAVE >= 1, else 1.
  std::int32_t NNSV = 1;
  std::int32_t NWKSV = 1;
};

// Every model array (the slices of BD and IB), glossed once here.
struct Model {
  std::int32_t NWK = 0;  // stored matrix terms

  // --- elements (NUMEL)
  Array2<std::int32_t> IX;  // NUMEL x 4 corner node numbers, counter-clockwise; IX(e,4)=IX(e,3): triangle
  Array1<std::int32_t> MAT;   // material number; <= 0 inactive; NMAT1 the group material
  Array1<double> EPAR;        // infiltration factor of the element
  Array1<std::int32_t> INFN;  // infiltration function number
  Array1<double> VX, VY;      // element flow vector at the latest output
  Array1<double> DSAT;        // element saturated depth at the latest output
  Array1<double> RINF;        // element infiltration rate of the current pass

  // --- matrix structure and values
  Array1<std::int32_t> IPOINT;  // NUMNP+1 row pointers: row j at IPOINT(j) .. IPOINT(j+1)-1
  Array1<std::int32_t> ICOL;    // NWK column node of each stored term; the diagonal first in its row
  Array1<double> SK;            // NWK stored terms of the system matrix
  Array1<double> SKSAVE;        // NWKSV copy of the conductance matrix (ISAVE >= 1)

  // --- nodes (NUMNP)
  Array1<std::int32_t> KODE;   // boundary code: > 0 head held, <= 0 solved for
  Array1<std::int32_t> NOBU;   // boundary function number
  Array1<std::int32_t> NFLAG;  // scratch flag / free-node list of the solver
  Array1<double> X, Y;         // coordinates
  Array1<double> HEAD;         // head as read; during the analysis the previous time level
  Array1<double> H;            // current head
  Array1<double> Q;            // prescribed nodal discharge
  Array1<double> QL;           // level below which Q is not applied; floor of -3/33 wells
  Array1<double> BL;           // ground level
  Array1<double> QCAL;         // nodal source of the pass; computed discharge of fixed nodes
  Array1<double> RHS;          // right-hand side; solver work
  Array1<double> PRES, PDIR, DIAG;  // assembly scratch and solver work vectors
  Array1<double> QVAR;         // time-varying nodal discharge
  Array1<double> HINIT;        // heads of the initial steady state
  Array1<double> DRAW;         // drawdown H - HINIT

  // --- tables
  Array2<double> TWIDTH, TTRANS, TSTOR;  // LD x NMAT1: level, accumulated transmissibility, storage
  Array1<std::int32_t> NPT;              // NMAT1 rows in use per column
  Array2<double> VHHEAD, VHTIME;         // NFP x NVN head functions
  Array2<double> FIRATE, FITIME;         // NIP x NIF infiltration functions
  Array2<double> VQVAL, VQTIME;          // NQP x NDQ discharge functions
  Array1<double> TPRINT;                 // NTP print-out times

  // --- back-ups
  Array2<double> HSAVE;         // NNSV x 4: H, HEAD, QCAL of the step start; column 4 the previous pass
  Array1<std::int32_t> KSAVE;   // NNSV: KODE of the step start
};

// Terms of the latest pass kept on the side for the water budget (the --budget option); nothing is
// allocated or recorded without it. The assembly fills the first block, the solution the second.
struct BudgetTerms {
  bool on = false;
  // Assembly (RESET): element properties, the nodal discharges before the element shares, the full
  // nodal sources and the capacities, and the scheme of the pass.
  Array1<double> ETRANS, ESTOR;  // NUMEL
  Array1<double> QSRC, QTOT, CAP;  // NUMNP
  double s = 0.0, w = 1.0, DT = 0.0;
  // Solution (after FIXQ, before the code changes of the pass iteration).
  Array1<std::int32_t> KODE;
  Array1<double> H, QCAL;
};

// Head-dependent boundaries of the --leakage option: water exchanged with a river, a drain, a
// held head or a water body above a leaky cover, in proportion to the head difference through a
// conductance, q = C (REF - h) (positive into the aquifer). Nothing exists without the option.
struct LeakageTerm {
  enum class Kind : std::uint8_t { River, Drain, General, Leaky };
  // How the term enters the pass: Linear, q = C (REF - h); Floor, a river whose aquifer head is at
  // or below its bed bottom, q = C (REF - bottom); Off, a dry drain or a reference switched off.
  enum class State : std::uint8_t { Linear, Floor, Off };
  Kind kind = Kind::General;
  std::int32_t node = 0;     // the node the term acts on
  std::int32_t element = 0;  // a leaky cover's element (its weight at this corner is in C), else 0
  std::int32_t row = 0;      // line of the leakage file the term comes from
  double C = 0.0;            // conductance at the node, area per time
  double reference = 0.0;    // river stage, drain level, held head or head above the cover, as read
  double bottom = 0.0;       // river bed bottom
  std::int32_t function = 0; // head function whose value replaces `reference` in time; 0 none
  // Of the latest pass: the reference at TIME, the switch the assembly used, whether the node was
  // free (a held corner of a cover takes no term), and the flow of the solution.
  double REF = 0.0;
  State state = State::Linear;
  bool applied = false;
  double flow = 0.0;
};

struct Leakage {
  bool on = false;
  std::string file;  // as given on the command line
  std::vector<LeakageTerm> terms;  // in file order; a cover's element gives one per corner
  // Nodes named by a row of their own (never made seepage nodes: the row says how they exchange).
  std::vector<bool> named;  // NUMNP + 1, index 0 unused
  bool lag_warned = false;  // the warning of switches taken from the heads before a single pass
};

// The named node groups of --groups (a groups.csv): the group budget of each boundary and well.
struct NodeGroup {
  std::string name, kind;
  std::vector<std::int32_t> nodes;
};

// Element groups: sets of elements switched between their own material and the group material.
struct Groups {
  static constexpr int MAXGROUPS = 50, SLOTS = 16;
  std::array<std::int32_t, MAXGROUPS> NGRN1{}, NGRN2{};  // control nodes
  std::array<std::array<std::int32_t, SLOTS>, MAXGROUPS> NGREL{};  // elements; 0 empty slot
  std::array<std::array<std::int32_t, SLOTS>, MAXGROUPS> MGSAV{};  // saved own materials
  double GTRANS = 0.0, GSTOR = 0.0;
};

// The data file's records by the numbers they carry, kept while they are read, so that a check made
// after the reading can say in which record and columns the refused value stands. Numbers rise
// from record to record; a mesh numbered one record per node or element takes one entry.
class RecordMap {
 public:
  void add(std::int32_t number, long record);
  struct Found {
    std::int32_t number = 0;  // the number of the record: `number` itself, or the record before a gap
    long record = 0;          // 0: no record at or below the number
  };
  // The record of `number`, or of the largest number below it when it was generated in a gap (a
  // generated node or element copies that record's values).
  Found find(std::int32_t number) const;
  void clear() { runs_.clear(); }
  // Adds `offset` to every record: records counted from 0 while they were read become numbers of
  // the file.
  void shift(long offset) {
    for (Span& s : runs_) s.record += offset;
  }

 private:
  struct Span {
    std::int32_t number;
    long record;
    std::int32_t count;
  };
  std::vector<Span> runs_;
};

// A place in the data file: a record and the columns of a field in it (the fields, counted from 1,
// of a free-form record).
struct Place {
  long record = 0;  // 0: not known
  int first = 0, last = 0;
  bool free_form = false;
  std::int32_t from = 0;  // a generated node or element: the one whose record it was made from, else 0
};

// Where the groups of the data file were read (record numbers, 0 while unread).
struct Origins {
  std::string file;                                // the data file, as messages name it
  RecordMap node, element;                         // node and element records
  bool free_nodes = false, free_elements = false;  // free form: fields, not columns
  long time_control = 0;          // the time control in force (a new boundary condition group replaces it)
  long layer_counts = 0;          // first record of the layer counts
  std::vector<long> material;     // first record of material k's permeability set, k from 1
  std::vector<long> head, infiltration, discharge;  // first record of time function k, k from 1
  std::map<std::int32_t, long> new_node;            // the last record of the new boundary condition group for a node
};

// A run that reaches the termination record without having done all that was asked of it: the
// program's files end as they always have, and the exit status and standard error say so.
enum class Shortfall {
  None,            // analysis complete, or a mesh check whose mesh passed
  Rejected,        // the node records or the element checks rejected the data
  MemoryOver,      // the final partition does not fit the work arrays: no analysis
  StepsExhausted,  // a non-steady step still failed after MAXREC halvings: the analysis stopped early
};

// State of the time loop and of the run as a whole.
struct RunState {
  double start_cpu = 0.0;  // processor seconds at start
  int node_errors = 0;     // error count of the nodal input
  double TIME = 0.0, DT = 0.0, DTOLD = 0.0;
  std::int32_t ISTEP = 0, ITER = 0, IFINAL = 0, RECUL = 0, IPRT = 1;
  // Input checking without solving: FEM stops where the analysis would start and says it got there.
  bool stop_before_analysis = false;
  bool analysis_reached = false;
  Shortfall shortfall = Shortfall::None;
  std::string shortfall_reason;  // one line: the file, record, node or element and what was wrong
  // The place of the value behind each ERROR record of the node or element checks on the print file.
  std::vector<Place> rejected;
};

struct Run;

// Live progress for a person watching the run. The time loop calls it after every solution when
// one is attached (Run::progress), so a run without it pays one test of a pointer per solution.
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  // A solution of the pass at run.st (ISTEP, TIME, ITER) took `solver_iterations` iterations.
  virtual void solved(const Run& run, int solver_iterations) = 0;
  // Console text is about to be written: a line sharing the terminal with it steps aside.
  virtual void before_console() = 0;
  // A line is about to be written to standard error, where the progress line is: it steps aside.
  virtual void before_stderr() {}
};

// What the command line chose; every field's default is the run of the plain program.
struct Options {
  std::string solver = "pcg";  // linear solver of the free heads, by its name (matrix/solver.hpp)
  // The live progress line on standard error: Auto shows it when standard error is a terminal.
  enum class Progress { Auto, On, Off } progress = Progress::Auto;
  // -q: the console keeps the lines of the analysis (passes, solutions, outputs) but not those that
  // only show the run moving: the start, the storage reports, the structure build, the end of the
  // input (the print file keeps every record); no hints either.
  bool quiet = false;
  bool timings = false;        // --timings: seconds per phase on standard error at the end
  // The two file names when given on the command line; then the console questions are not asked.
  std::optional<std::string> data_name, print_name;
  bool budget = false;  // write BUDGET.CSV and ZONEBUDGET.CSV at every result output
  // --leakage FILE: the head-dependent boundaries; --groups FILE: GROUPBUDGET.CSV (with --budget).
  std::optional<std::string> leakage_file, groups_file;
  // --checkpoint: the state of the run is written to the checkpoint file at every result output
  // and, when checkpoint_every > 0, every checkpoint_every time steps as well.
  bool checkpoint = false;
  std::int32_t checkpoint_every = 0;
  // --resume: continue from the checkpoint file of the same data and print files.
  bool resume = false;
  // --threads: how many threads read the node and element records and write their echo.
  Parallelism parallel;
};

// Checkpointing of a run (flow/checkpoint.hpp).
struct CheckpointState {
  // Fingerprints of the data file and of WORK.LST, taken at start-up.
  std::uint64_t data_hash = 0, list_hash = 0;
  std::int64_t data_length = 0, list_length = 0;
  // The same of the leakage file and of the groups file (0 and -1 when the run has none).
  std::uint64_t leakage_hash = 0, groups_hash = 0;
  std::int64_t leakage_length = -1, groups_length = -1;
  // A resumed run: the verified checkpoint, held until the time loop restores it, and the console
  // output set aside while the input is read again without a word.
  std::vector<std::byte> image;
  std::unique_ptr<TextOut> console;
  // The checkpoint file holds a state of this run (one it wrote, or the one it resumed from); a
  // file left by an earlier run in the folder is not one to resume this run from.
  bool current = false;
  // Where a run resumed from that checkpoint enters the time loop: the step after the one whose
  // end it holds. A signal inside a solve ends the run in a later step than that.
  std::int32_t step = 0;
  double time = 0.0;
};

struct Run {
  Options opt;
  ProgressReporter* progress = nullptr;  // not owned; none unless the driver attaches one
  Units units;
  Control ctl;
  Model m;
  Groups g;
  Origins at;  // where the records of the data file were read
  RunState st;
  BudgetTerms budget;
  Leakage leakage;
  std::vector<NodeGroup> node_groups;
  std::array<std::string, 4> work_names;  // WORK.LST records 1-4: files of units 2, 3, 4, 9
  std::string data_name, print_name;      // the two console replies (20 characters, blanks cut)
  CheckpointState ckpt;
  PhaseTimes times;                       // seconds per phase (--timings)
  FolderLock lock;                        // the run list's lock, from start-up to the end of the run
};

// Where field `field` of node N's record was read (1 N, 2 KODE, 3 NOBU, 4 X, 5 Y, 6 HEAD, 7 Q, 8 QL,
// 9 BL): "case.dat, record 14, columns 16-20", followed by the node the record is for when N was
// generated from it; the record of the new boundary condition group once one listed the node.
std::string node_field_at(const Run& run, std::int32_t N, int field);
Place node_place(const Run& run, std::int32_t N, int field);
// Where fields `field` to `last_field` (0: the one field) of element e's record were read, 1 the
// element number, 2 to 5 its corners, 6 MAT, 7 EPAR, 8 INFN.
std::string element_field_at(const Run& run, std::int32_t e, int field, int last_field = 0);
Place element_place(const Run& run, std::int32_t e, int field, int last_field = 0);
// "case.dat, record 7, columns 11-20" (", fields 2-4" of a free-form record), and the node or
// element the record is for when `what` was generated from it.
std::string place_text(const std::string& file, const Place& p, const char* what = "element", std::int32_t number = 0);

// Where the width of the layer that ends at level `row` of material mat (of `rows` table rows) was
// read: the widths of its second set (width, storage coefficient) are the ones the levels sum.
std::string layer_width_at(const Run& run, std::int32_t mat, std::int32_t rows, int row);

// Corner count of element e: 3 when the third and fourth corners are equal, else 4.
inline int corners(const Model& m, std::int64_t e) { return m.IX(e, 3) == m.IX(e, 4) ? 3 : 4; }

// Stage 1 of the storage plan: the element arrays (IX, MAT, EPAR, INFN).
void allocate_elements(Run& run);
// Final partition: every other array with its specified length (IPOINT/ICOL are kept), zeroed on
// threads on a large mesh unless `pages_ready` (its pages faulted in already, on this thread's heap).
void allocate_final(Run& run, bool pages_ready = false);

}  // namespace keldron::base

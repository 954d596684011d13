// Reader of the result file of unit 9 for post-processing: the mesh block (title, nodes, elements)
// and then one state triple per result output, read one triple at a time so that memory stays
// proportional to one output however long the run was.
//
// Byte layout (all little-endian; every record framed by a 4-byte length before and after it):
//   M1  TITLE                      80 characters
//   M2  NUMNP                      int32
//   M3  X, Y, QL, BL, NOBU         36 bytes per node   (4 x float64, int32)
//   M4  NUMEL                      int32
//   M5  IX(1..4), MAT, EPAR        28 bytes per element (5 x int32, float64)
//   then, per output:
//   S1  ISTEP, TIME                12 bytes            (int32, float64)
//   S2  KODE, H - TBEL, QCAL       20 bytes per node   (int32, 2 x float64)
//   S3  VX, VY, DSAT               24 bytes per element (3 x float64; DSAT is 1.0 at zero time)
// A record longer than 2147483639 bytes is split into subrecords whose head length is negative when
// another follows and whose tail length is negative when one precedes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/arrays.hpp"

namespace keldron::output {

// The mesh block, indexed by node number 1..NUMNP and element number 1..NUMEL.
struct ResultMesh {
  std::string TITLE;                   // 80 characters as written, trailing blanks kept
  std::int32_t NUMNP = 0, NUMEL = 0;   // node and element counts
  base::Array1<double> X, Y;            // node coordinates (Cartesian)
  base::Array1<double> QL;              // level below which the nodal discharge is not applied
  base::Array1<double> BL;              // ground level (not shifted by TBEL)
  base::Array1<std::int32_t> NOBU;      // boundary time function number
  base::Array2<std::int32_t> IX;        // NUMEL x 4 corner nodes; a triangle repeats corner 3
  base::Array1<std::int32_t> MAT;       // material when the mesh was written; 0 or less: inactive
  base::Array1<double> EPAR;            // infiltration factor

  // 3 when the fourth corner repeats the third (a triangle), else 4.
  int corners(std::int32_t e) const { return IX(e, 3) == IX(e, 4) ? 3 : 4; }
};

// One state triple S1..S3.
struct ResultState {
  std::int64_t number = 0;             // position in the file, 1 for the first triple
  std::int32_t ISTEP = 0;              // step number; a final steady state is one above the last step
  double TIME = 0.0;
  base::Array1<std::int32_t> KODE;      // boundary code at this output
  base::Array1<double> HEAD;            // H - TBEL, as the head table prints it
  base::Array1<double> QCAL;            // computed nodal discharge
  base::Array1<double> VX, VY;          // element flow vector
  base::Array1<double> DSAT;            // saturated depth (1.0 in the zero-time output)
};

// Opens the file and reads the mesh block at once; next() then yields the triples in file order.
// Every failure (missing file, a file that is not a result file, a truncated or damaged record)
// throws base::FatalIoError with the file name and the record concerned.
class ResultReader {
 public:
  explicit ResultReader(const std::string& path);
  ResultReader(const ResultReader&) = delete;
  ResultReader& operator=(const ResultReader&) = delete;

  const ResultMesh& mesh() const { return mesh_; }
  // Reads the next triple into `state` (its arrays are reused); false at the end of the file.
  bool next(ResultState& state);
  // Number of complete triples read so far.
  std::int64_t outputs_read() const { return outputs_; }
  const std::string& path() const { return path_; }

 private:
  // Reads one record that must hold exactly `expected` bytes into buffer_; `what` names it for
  // messages. Returns false only when `eof_allowed` and the file ends before the record.
  bool read_record(std::uint64_t expected, const std::string& what, bool eof_allowed = false);
  void read_exact(void* dst, std::uint64_t n, const std::string& what);
  [[noreturn]] void fail(const std::string& message) const;

  std::string path_;
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> f_;
  std::uint64_t size_ = 0;   // file size in bytes
  std::uint64_t pos_ = 0;    // bytes consumed so far
  std::vector<unsigned char> buffer_;
  ResultMesh mesh_;
  std::int64_t outputs_ = 0;
};

}  // namespace keldron::output

#pragma once
#include <cstdint>
#include <vector>

#include "base/model.hpp"

namespace keldron::matrix {
// Row pointers: fills IPOINT (allocated, NUMNP+1) and returns NWK; writes or reads records 1 and 2
// of the address database (unit 55). Stop code 0 for a row above 300 terms, 1111 for a database of
// another node count. The build walks each node's own elements (time in proportion to the stored
// terms) and gives the scan's rows term for term, except that corner numbers outside 1..NUMNP are
// not stored (the element checks reject such a mesh before anything is assembled). A database that
// is short, or whose records do not fit this mesh's sizes, is a FatalIoError naming the file.
std::int32_t COLHT(base::Run& run);
// Column indices: fills ICOL (allocated, NWK); writes or reads record 3 of the database.
void ADRSK(base::Run& run);

// The structure as the element-by-node scan defines it, for tests and benchmarks: the direct
// transcription (NUMNP x NUMEL tests), which stores corner numbers outside 1..NUMNP like any other.
// IPOINT gets NUMNP+1 entries (IPOINT[0] = 1), ICOL the NWK column nodes. Returns false when a row
// would exceed 300 terms.
bool structure_by_scan(const base::Model& m, std::int32_t NUMNP, std::int32_t NUMEL,
                       std::vector<std::int32_t>& IPOINT, std::vector<std::int32_t>& ICOL);
}  // namespace keldron::matrix

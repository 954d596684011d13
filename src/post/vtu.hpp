// ParaView's time series of a result file: one VTK unstructured grid per output, DIR/NAME_0001.vtu,
// DIR/NAME_0002.vtu, ... numbered in file order, and the collection DIR/NAME.pvd that lists them
// with the TIME of each output as its timestep (outputs that share a time keep one entry each).
//
// Every .vtu holds the mesh (points with z = 0, triangles as VTK_TRIANGLE, quadrilaterals as
// VTK_QUAD, their corners in the mesh's order), the point arrays HEAD (as written, H - TBEL), KODE,
// QCAL, NODE (node number), the cell arrays MAT, ELEMENT (element number), VELOCITY (VX, VY, 0) and
// DSAT, and field data TimeValue and ISTEP. Appended form (default): the arrays in one raw binary
// section, zlib-compressed in VTK's 32 KiB blocks when built with zlib (header type UInt64), host
// byte order as the header says; text form: every number with the digits that read back exactly.
// Each file is staged (post/out_file.hpp): a file under its real name is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <memory>

#include "post/sink.hpp"

namespace keldron::post {

// One array of the appended section as VTK reads it: with zlib, the block count, the block size,
// the size of a partial last block (0 when the last block is full) and the compressed size of every
// block, then the blocks; without zlib, the byte count and the bytes.
std::string encode_array(const std::string& raw);

// The conversion into DIR/NAME_*.vtu and DIR/NAME.pvd, fed by the single pass. Refuses a mesh with
// a corner outside its node list (InputError naming the element) and creates `dir` when needed; the
// .pvd is written at finish(), listing the outputs converted.
std::unique_ptr<Sink> vtu_sink(const output::ResultMesh& m, const std::filesystem::path& dir, const std::string& name,
                               bool ascii);

}  // namespace keldron::post

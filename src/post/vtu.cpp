#include "post/vtu.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <stdexcept>

#ifdef KELDRON_HAVE_ZLIB
#include <zlib.h>
#endif

#include "base/errors.hpp"
#include "post/out_file.hpp"
#include "post/text.hpp"

namespace keldron::post {

namespace fs = std::filesystem;
using output::ResultMesh;
using output::ResultState;

namespace {

// A DataArray of one value per entry, six to a line.
template <class T>
void data_array(std::string& out, const char* type, const char* name, std::int32_t n,
                const T& values, int components = 1) {
  out += "        <DataArray type=\"";
  out += type;
  out += "\" Name=\"";
  out += name;
  out += "\"";
  if (components != 1) out += " NumberOfComponents=\"" + std::to_string(components) + "\"";
  out += " format=\"ascii\">\n";
  for (std::int32_t i = 1; i <= n; ++i) {
    out += (i - 1) % 6 == 0 ? "          " : " ";
    append_number(out, values(i));
    if (i % 6 == 0 || i == n) out += '\n';
  }
  out += "        </DataArray>\n";
}

// The bytes of one array in the host's order (the file header names that order).
class RawArray {
 public:
  template <class T>
  void put(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    bytes_.append(b, sizeof(T));
  }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Plane vectors as VTK's three components, z = 0: (a(k), b(k), 0) for k = 1..n.
template <class A, class B>
RawArray plane_vectors(std::int32_t n, const A& a, const B& b) {
  RawArray v;
  v.reserve(static_cast<std::size_t>(n) * 24);
  for (std::int32_t k = 1; k <= n; ++k) {
    v.put(a(k));
    v.put(b(k));
    v.put(0.0);
  }
  return v;
}

// The same as text, one "a b 0" row per entry.
template <class A, class B>
void plane_rows(std::string& x, std::int32_t n, const A& a, const B& b) {
  for (std::int32_t k = 1; k <= n; ++k) {
    x += "          ";
    append_number(x, a(k));
    x += ' ';
    append_number(x, b(k));
    x += " 0\n";
  }
}

template <class T>
void put_u64(std::string& out, T v) {
  const std::uint64_t u = static_cast<std::uint64_t>(v);
  char b[8];
  std::memcpy(b, &u, 8);
  out.append(b, 8);
}

}  // namespace

std::string encode_array(const std::string& raw) {
#ifdef KELDRON_HAVE_ZLIB
  constexpr std::size_t BLOCK = 32768;  // VTK's own block size
  const std::size_t blocks = (raw.size() + BLOCK - 1) / BLOCK;
  std::string body;
  std::vector<std::uint64_t> sizes;
  std::vector<Bytef> buf(compressBound(BLOCK));
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t n = std::min(BLOCK, raw.size() - b * BLOCK);
    uLongf len = static_cast<uLongf>(buf.size());
    if (compress2(buf.data(), &len, reinterpret_cast<const Bytef*>(raw.data() + b * BLOCK),
                  static_cast<uLong>(n), Z_DEFAULT_COMPRESSION) != Z_OK)
      throw std::runtime_error("zlib could not compress a block of a .vtu file");
    body.append(reinterpret_cast<const char*>(buf.data()), len);
    sizes.push_back(len);
  }
  std::string out;
  put_u64(out, blocks);
  put_u64(out, BLOCK);
  put_u64(out, raw.size() % BLOCK);
  for (std::uint64_t s : sizes) put_u64(out, s);
  return out + body;
#else
  std::string out;
  put_u64(out, raw.size());
  return out + raw;
#endif
}

namespace {

template <class T, class Values>
std::string encoded(std::int32_t n, const Values& values) {
  RawArray r;
  r.reserve(static_cast<std::size_t>(n) * sizeof(T));
  for (std::int32_t i = 1; i <= n; ++i) r.put(static_cast<T>(values(i)));
  return encode_array(r.bytes());
}

// A .vtu in the appended binary form: the XML part names each array and its place in the appended
// section, which follows it as raw bytes. The blocks are laid out in the reverse of the order in
// which the XML names them: meshio rewrites the offsets of the arrays one by one in place and then
// looks each next one up by its offset, so a rewritten offset must never equal one still to come,
// which this order (every later-named array at a smaller offset) ensures. VTK reads any order.
class AppendedVtu {
 public:
  void array(const char* type, const char* name, int components, std::string block) {
    owned_.push_back(std::move(block));
    array(type, name, components, &owned_.back());
  }
  // A block that is the same in every output is made once and referred to.
  void array(const char* type, const char* name, int components, const std::string* block) {
    xml += "        <DataArray type=\"";
    xml += type;
    xml += '"';
    if (name != nullptr) {
      xml += " Name=\"";
      xml += name;
      xml += '"';
    }
    if (components != 1) xml += " NumberOfComponents=\"" + std::to_string(components) + "\"";
    xml += " format=\"appended\" offset=\"";
    marks_.push_back(xml.size());
    xml += "\"/>\n";
    blocks_.push_back(block);
  }
  void write(OutFile& out) const {
    std::vector<std::uint64_t> offsets(blocks_.size());
    std::uint64_t at = 0;
    for (std::size_t k = blocks_.size(); k-- > 0;) {
      offsets[k] = at;
      at += blocks_[k]->size();
    }
    std::string text;
    std::size_t from = 0;
    for (std::size_t k = 0; k < marks_.size(); ++k) {
      text.append(xml, from, marks_[k] - from);
      text += std::to_string(offsets[k]);
      from = marks_[k];
    }
    text.append(xml, from, std::string::npos);
    out.write(text);
    out.write("  <AppendedData encoding=\"raw\">\n   _");
    for (std::size_t k = blocks_.size(); k-- > 0;) out.write(*blocks_[k]);
    out.write("\n  </AppendedData>\n</VTKFile>\n");
  }
  std::string xml;

 private:
  std::vector<std::size_t> marks_;  // where each array's offset goes in xml
  std::deque<std::string> owned_;
  std::vector<const std::string*> blocks_;
};

class VtuSink : public Sink {
 public:
  VtuSink(const ResultMesh& m, fs::path dir, std::string name, bool ascii)
      : m_(m), dir_(std::move(dir)), name_(std::move(name)), ascii_(ascii) {
    // A mesh whose checks failed is still written to the result file; cells that point outside
    // the node list cannot be drawn, so they are refused here with the element named.
    for (std::int32_t e = 1; e <= m.NUMEL; ++e)
      for (int k = 1; k <= m.corners(e); ++k)
        if (m.IX(e, k) < 1 || m.IX(e, k) > m.NUMNP)
          throw base::InputError(
              "element " + std::to_string(e) + " has corner " + std::to_string(k) + " = node " +
              std::to_string(m.IX(e, k)) + ", outside the mesh's nodes 1 to " + std::to_string(m.NUMNP) +
              " (the run's mesh checks failed); it cannot be drawn");
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (!fs::is_directory(dir_))
      throw base::FatalIoError(dir_.string() + ": cannot create the output directory" +
                                       (ec ? ": " + ec.message() : std::string()));
    if (ascii_)
      build_mesh_text();
    else
      build_mesh_blocks();
  }

  void output(const ResultState& s) override {
    std::string file = name_ + "_" + padded(s.number) + ".vtu";
    OutFile out((dir_ / file).string(), true);
    if (ascii_)
      write_ascii(s, out);
    else
      write_appended(s, out);
    out.close();
    entries_.push_back({s.TIME, file});
  }

  void finish(std::int64_t, bool) override {
    // Outputs that share a time (a final steady state at the final time) keep one entry each:
    // the files have distinct names, nothing is moved in time.
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<VTKFile type=\"Collection\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
        "  <Collection>\n";
    for (const auto& [time, file] : entries_)
      x += "    <DataSet timestep=\"" + number_text(time) + "\" group=\"\" part=\"0\" file=\"" +
           xml_escape(file) + "\"/>\n";
    x += "  </Collection>\n</VTKFile>\n";
    OutFile out((dir_ / (name_ + ".pvd")).string(), true);
    out.write(x);
    out.close();
  }

 private:
  static std::string padded(std::int64_t k) {
    std::string t = std::to_string(k);
    return t.size() < 4 ? std::string(4 - t.size(), '0') + t : t;
  }

  // The opening of every .vtu up to the Piece: time and step as field data.
  static void head(std::string& x, const ResultState& s, const char* compressor) {
    x += "<?xml version=\"1.0\"?>\n"
         "<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" byte_order=\"";
    x += compressor != nullptr && std::endian::native == std::endian::big ? "BigEndian" : "LittleEndian";
    x += "\" header_type=\"UInt64\"";
    if (compressor != nullptr && *compressor != '\0') x += std::string(" compressor=\"") + compressor + "\"";
    x += ">\n"
         "  <UnstructuredGrid>\n"
         "    <FieldData>\n"
         "      <DataArray type=\"Float64\" Name=\"TimeValue\" NumberOfTuples=\"1\" format=\"ascii\">";
    append_number(x, s.TIME);
    x += "</DataArray>\n"
         "      <DataArray type=\"Int32\" Name=\"ISTEP\" NumberOfTuples=\"1\" format=\"ascii\">";
    append_number(x, s.ISTEP);
    x += "</DataArray>\n    </FieldData>\n";
  }

  void write_ascii(const ResultState& s, OutFile& out) {
    std::string x;
    x.reserve(mesh_text_.size() + static_cast<std::size_t>(m_.NUMNP + m_.NUMEL) * 80);
    head(x, s, nullptr);
    x += "    <Piece NumberOfPoints=\"" + std::to_string(m_.NUMNP) + "\" NumberOfCells=\"" +
         std::to_string(m_.NUMEL) + "\">\n";
    x += "      <PointData Scalars=\"HEAD\">\n";
    data_array(x, "Float64", "HEAD", m_.NUMNP, s.HEAD);
    data_array(x, "Int32", "KODE", m_.NUMNP, s.KODE);
    data_array(x, "Float64", "QCAL", m_.NUMNP, s.QCAL);
    x += node_ids_;
    x += "      </PointData>\n      <CellData Scalars=\"MAT\" Vectors=\"VELOCITY\">\n";
    x += cell_static_;
    x += "        <DataArray type=\"Float64\" Name=\"VELOCITY\" NumberOfComponents=\"3\" "
         "format=\"ascii\">\n";
    plane_rows(x, m_.NUMEL, s.VX, s.VY);
    x += "        </DataArray>\n";
    data_array(x, "Float64", "DSAT", m_.NUMEL, s.DSAT);
    x += "      </CellData>\n";
    x += mesh_text_;
    x += "    </Piece>\n  </UnstructuredGrid>\n</VTKFile>\n";
    out.write(x);
  }

  void write_appended(const ResultState& s, OutFile& out) {
    AppendedVtu v;
#ifdef KELDRON_HAVE_ZLIB
    head(v.xml, s, "vtkZLibDataCompressor");
#else
    head(v.xml, s, "");
#endif
    v.xml += "    <Piece NumberOfPoints=\"" + std::to_string(m_.NUMNP) + "\" NumberOfCells=\"" +
             std::to_string(m_.NUMEL) + "\">\n";
    v.xml += "      <PointData Scalars=\"HEAD\">\n";
    v.array("Float64", "HEAD", 1, encoded<double>(m_.NUMNP, s.HEAD));
    v.array("Int32", "KODE", 1, encoded<std::int32_t>(m_.NUMNP, s.KODE));
    v.array("Float64", "QCAL", 1, encoded<double>(m_.NUMNP, s.QCAL));
    v.array("Int32", "NODE", 1, &node_block_);
    v.xml += "      </PointData>\n      <CellData Scalars=\"MAT\" Vectors=\"VELOCITY\">\n";
    v.array("Int32", "MAT", 1, &mat_block_);
    v.array("Int32", "ELEMENT", 1, &element_block_);
    v.array("Float64", "VELOCITY", 3, encode_array(plane_vectors(m_.NUMEL, s.VX, s.VY).bytes()));
    v.array("Float64", "DSAT", 1, encoded<double>(m_.NUMEL, s.DSAT));
    v.xml += "      </CellData>\n      <Points>\n";
    v.array("Float64", nullptr, 3, &points_block_);
    v.xml += "      </Points>\n      <Cells>\n";
    v.array("Int64", "connectivity", 1, &connectivity_block_);
    v.array("Int64", "offsets", 1, &offsets_block_);
    v.array("UInt8", "types", 1, &types_block_);
    v.xml += "      </Cells>\n    </Piece>\n  </UnstructuredGrid>\n";
    v.write(out);
  }

  // Everything that is the same in every output: points, cells, node and element numbers, MAT.
  void build_mesh_text() {
    std::string& x = mesh_text_;
    x += "      <Points>\n        <DataArray type=\"Float64\" NumberOfComponents=\"3\" "
         "format=\"ascii\">\n";
    plane_rows(x, m_.NUMNP, m_.X, m_.Y);
    x += "        </DataArray>\n      </Points>\n      <Cells>\n";
    x += "        <DataArray type=\"Int64\" Name=\"connectivity\" format=\"ascii\">\n";
    for (std::int32_t e = 1; e <= m_.NUMEL; ++e) {
      x += "         ";
      for (int k = 1; k <= m_.corners(e); ++k) {
        x += ' ';
        append_number(x, m_.IX(e, k) - 1);
      }
      x += '\n';
    }
    x += "        </DataArray>\n";
    base::Array1<std::int64_t> offsets(static_cast<std::size_t>(m_.NUMEL));
    base::Array1<int> types(static_cast<std::size_t>(m_.NUMEL));
    cell_offsets_and_types(offsets, types);
    data_array(x, "Int64", "offsets", m_.NUMEL, offsets);
    data_array(x, "UInt8", "types", m_.NUMEL, types);
    x += "      </Cells>\n";

    base::Array1<std::int32_t> ids = numbers();
    data_array(node_ids_, "Int32", "NODE", m_.NUMNP, ids);
    data_array(cell_static_, "Int32", "MAT", m_.NUMEL, m_.MAT);
    data_array(cell_static_, "Int32", "ELEMENT", m_.NUMEL, ids);
  }

  void build_mesh_blocks() {
    points_block_ = encode_array(plane_vectors(m_.NUMNP, m_.X, m_.Y).bytes());
    RawArray connectivity;
    for (std::int32_t e = 1; e <= m_.NUMEL; ++e)
      for (int k = 1; k <= m_.corners(e); ++k) connectivity.put(static_cast<std::int64_t>(m_.IX(e, k) - 1));
    connectivity_block_ = encode_array(connectivity.bytes());
    base::Array1<std::int64_t> offsets(static_cast<std::size_t>(m_.NUMEL));
    base::Array1<int> types(static_cast<std::size_t>(m_.NUMEL));
    cell_offsets_and_types(offsets, types);
    offsets_block_ = encoded<std::int64_t>(m_.NUMEL, offsets);
    types_block_ = encoded<std::uint8_t>(m_.NUMEL, types);
    base::Array1<std::int32_t> ids = numbers();
    node_block_ = encoded<std::int32_t>(m_.NUMNP, ids);
    element_block_ = encoded<std::int32_t>(m_.NUMEL, ids);
    mat_block_ = encoded<std::int32_t>(m_.NUMEL, m_.MAT);
  }

  void cell_offsets_and_types(base::Array1<std::int64_t>& offsets,
                              base::Array1<int>& types) const {
    std::int64_t end = 0;
    for (std::int32_t e = 1; e <= m_.NUMEL; ++e) {
      end += m_.corners(e);
      offsets(e) = end;
      types(e) = m_.corners(e) == 3 ? 5 : 9;  // VTK_TRIANGLE, VTK_QUAD
    }
  }

  // 1, 2, 3, ... as many as the larger of the node and element counts.
  base::Array1<std::int32_t> numbers() const {
    base::Array1<std::int32_t> ids(static_cast<std::size_t>(std::max(m_.NUMNP, m_.NUMEL)));
    for (std::size_t i = 1; i <= ids.size(); ++i) ids(static_cast<std::int64_t>(i)) = static_cast<std::int32_t>(i);
    return ids;
  }

  const ResultMesh& m_;
  fs::path dir_;
  std::string name_;
  bool ascii_;
  std::string mesh_text_, node_ids_, cell_static_;
  std::string points_block_, connectivity_block_, offsets_block_, types_block_;
  std::string node_block_, element_block_, mat_block_;
  std::vector<std::pair<double, std::string>> entries_;
};

}  // namespace

std::unique_ptr<Sink> vtu_sink(const ResultMesh& m, const fs::path& dir, const std::string& name, bool ascii) {
  return std::make_unique<VtuSink>(m, dir, name, ascii);
}

}  // namespace keldron::post

// keldron-post: turns the result file of a run (unit 9, named in record 4 of WORK.LST) into VTK
// files that ParaView opens as a time series, and into CSV tables. The file is read once, one
// output at a time, and every requested conversion is fed from that single pass.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifdef KELDRON_HAVE_ZLIB
#include <zlib.h>
#endif

#include "base/errors.hpp"
#include "output/budget.hpp"
#include "output/result_reader.hpp"
#include "run/command_line.hpp"

namespace {

namespace fs = std::filesystem;
using keldron::output::ResultMesh;
using keldron::output::ResultReader;
using keldron::output::ResultState;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shortest text that reads back as the same double (or integer).
template <class T>
void append_number(std::string& out, T v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// One CSV record: the values separated by commas, ended by a line feed.
template <class... T>
void append_row(std::string& out, const T&... values) {
  bool first = true;
  ((out += first ? "" : ",", append_number(out, values), first = false), ...);
  out += '\n';
}

std::string number_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

std::string xml_escape(std::string_view s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      default: r += c;
    }
  }
  return r;
}

// An output file, or standard output for "-"; write errors surface at close(). A staged file is
// written under a temporary name beside its own and renamed when complete, so that a failed
// write (a full disk) never leaves a cut file that looks whole under the real name.
class OutFile {
 public:
  explicit OutFile(const std::string& path, bool staged = false)
      : path_(path), staged_(staged && path != "-") {
    if (path == "-") {
      f_ = stdout;
      return;
    }
    const std::string& open_as = staged_ ? temp_path() : path_;
    f_ = std::fopen(open_as.c_str(), "wb");
    if (f_ == nullptr)
      throw keldron::base::FatalIoError(path + ": cannot create: " + std::strerror(errno));
  }
  ~OutFile() {
    if (f_ != nullptr && f_ != stdout) std::fclose(f_);
    if (f_ != nullptr && staged_) std::remove(temp_path().c_str());
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  void write(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f_) != text.size()) fail(errno);
  }
  void close() {
    if (std::fflush(f_) != 0 || std::ferror(f_)) fail(errno);
    if (f_ != stdout && std::fclose(f_) != 0) fail(errno);
    f_ = nullptr;
    if (error_ != 0) {
      if (staged_) std::remove(temp_path().c_str());
      throw keldron::base::FatalIoError(name() + ": cannot write: " + std::strerror(error_));
    }
    if (staged_ && std::rename(temp_path().c_str(), path_.c_str()) != 0) {
      const int e = errno;
      std::remove(temp_path().c_str());
      throw keldron::base::FatalIoError(path_ + ": cannot replace it with the complete file " + temp_path() +
                                       ": " + std::strerror(e));
    }
  }

 private:
  std::string temp_path() const { return path_ + ".part"; }
  std::string name() const { return path_ == "-" ? std::string("standard output") : path_; }
  void fail(int e) {
    if (error_ == 0) error_ = e != 0 ? e : EIO;
  }
  std::string path_;
  bool staged_;
  std::FILE* f_ = nullptr;
  int error_ = 0;
};

// One conversion fed by the single pass over the file.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void output(const ResultState& s) = 0;
  // After the pass; `complete` is false when the file ended inside an output.
  virtual void finish(std::int64_t outputs, bool complete) = 0;
};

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

template <class T>
void put_u64(std::string& out, T v) {
  const std::uint64_t u = static_cast<std::uint64_t>(v);
  char b[8];
  std::memcpy(b, &u, 8);
  out.append(b, 8);
}

// One array of the appended section as VTK reads it (header type UInt64): with zlib, the block
// count, the block size, the size of a partial last block (0 when the last block is full) and the
// compressed size of every block, then the blocks; without zlib, the byte count and the bytes.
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
          throw keldron::base::InputError(
              "element " + std::to_string(e) + " has corner " + std::to_string(k) + " = node " +
              std::to_string(m.IX(e, k)) + ", outside the mesh's nodes 1 to " + std::to_string(m.NUMNP) +
              " (the run's mesh checks failed); it cannot be drawn");
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (!fs::is_directory(dir_))
      throw keldron::base::FatalIoError(dir_.string() + ": cannot create the output directory" +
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
    for (std::int32_t e = 1; e <= m_.NUMEL; ++e) {
      x += "          ";
      append_number(x, s.VX(e));
      x += ' ';
      append_number(x, s.VY(e));
      x += " 0\n";
    }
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
    for (std::int32_t i = 1; i <= m_.NUMNP; ++i) {
      x += "          ";
      append_number(x, m_.X(i));
      x += ' ';
      append_number(x, m_.Y(i));
      x += " 0\n";
    }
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
    keldron::base::Array1<std::int64_t> offsets(static_cast<std::size_t>(m_.NUMEL));
    keldron::base::Array1<int> types(static_cast<std::size_t>(m_.NUMEL));
    cell_offsets_and_types(offsets, types);
    data_array(x, "Int64", "offsets", m_.NUMEL, offsets);
    data_array(x, "UInt8", "types", m_.NUMEL, types);
    x += "      </Cells>\n";

    keldron::base::Array1<std::int32_t> ids = numbers();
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
    keldron::base::Array1<std::int64_t> offsets(static_cast<std::size_t>(m_.NUMEL));
    keldron::base::Array1<int> types(static_cast<std::size_t>(m_.NUMEL));
    cell_offsets_and_types(offsets, types);
    offsets_block_ = encoded<std::int64_t>(m_.NUMEL, offsets);
    types_block_ = encoded<std::uint8_t>(m_.NUMEL, types);
    keldron::base::Array1<std::int32_t> ids = numbers();
    node_block_ = encoded<std::int32_t>(m_.NUMNP, ids);
    element_block_ = encoded<std::int32_t>(m_.NUMEL, ids);
    mat_block_ = encoded<std::int32_t>(m_.NUMEL, m_.MAT);
  }

  void cell_offsets_and_types(keldron::base::Array1<std::int64_t>& offsets,
                              keldron::base::Array1<int>& types) const {
    std::int64_t end = 0;
    for (std::int32_t e = 1; e <= m_.NUMEL; ++e) {
      end += m_.corners(e);
      offsets(e) = end;
      types(e) = m_.corners(e) == 3 ? 5 : 9;  // VTK_TRIANGLE, VTK_QUAD
    }
  }

  // 1, 2, 3, ... as many as the larger of the node and element counts.
  keldron::base::Array1<std::int32_t> numbers() const {
    keldron::base::Array1<std::int32_t> ids(static_cast<std::size_t>(std::max(m_.NUMNP, m_.NUMEL)));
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

class NodeSeriesSink : public Sink {
 public:
  NodeSeriesSink(const ResultMesh& m, std::vector<std::int32_t> nodes, const std::string& path)
      : nodes_(std::move(nodes)), out_(check(m, nodes_, path)) {
    out_.write("step,time,node,kode,head,qcal\n");
  }
  void output(const ResultState& s) override {
    std::string x;
    for (std::int32_t n : nodes_) append_row(x, s.ISTEP, s.TIME, n, s.KODE(n), s.HEAD(n), s.QCAL(n));
    out_.write(x);
  }
  void finish(std::int64_t, bool) override { out_.close(); }

 private:
  static const std::string& check(const ResultMesh& m, const std::vector<std::int32_t>& nodes,
                                  const std::string& path) {
    for (std::int32_t n : nodes)
      if (n > m.NUMNP)
        throw UsageError("--csv-nodes: node " + std::to_string(n) + " is not in the mesh (nodes 1 to " +
                         std::to_string(m.NUMNP) + ")");
    return path;
  }
  std::vector<std::int32_t> nodes_;
  OutFile out_;
};

// The field of one output (K >= 1), or of the last one (K = 0); nodes or elements.
class FieldSink : public Sink {
 public:
  FieldSink(const ResultMesh& m, std::int64_t k, std::string path, bool elements)
      : m_(m), k_(k), path_(std::move(path)), elements_(elements) {}
  void output(const ResultState& s) override {
    if (k_ == 0) {
      last_ = s;
      have_last_ = true;
    } else if (s.number == k_) {
      write(s);
    }
  }
  void finish(std::int64_t outputs, bool complete) override {
    if (k_ == 0 && have_last_ && complete) write(last_);
    if (!written_ && complete)
      throw UsageError(std::string(elements_ ? "--csv-elements" : "--csv-field") + ": output " +
                       (k_ == 0 ? std::string("last") : std::to_string(k_)) + " asked for, but the file holds " +
                       std::to_string(outputs) + " output" + (outputs == 1 ? "" : "s"));
  }

 private:
  void write(const ResultState& s) {
    std::string x;
    if (elements_) {
      x = "element,mat,vx,vy,dsat\n";
      for (std::int32_t e = 1; e <= m_.NUMEL; ++e) append_row(x, e, m_.MAT(e), s.VX(e), s.VY(e), s.DSAT(e));
    } else {
      x = "node,x,y,kode,head,qcal\n";
      for (std::int32_t i = 1; i <= m_.NUMNP; ++i)
        append_row(x, i, m_.X(i), m_.Y(i), s.KODE(i), s.HEAD(i), s.QCAL(i));
    }
    OutFile out(path_);
    out.write(x);
    out.close();
    written_ = true;
  }
  const ResultMesh& m_;
  std::int64_t k_;
  std::string path_;
  bool elements_;
  bool written_ = false;
  ResultState last_;
  bool have_last_ = false;
};

class ListSink : public Sink {
 public:
  ListSink() { out_.write("  output        step  time\n"); }
  void output(const ResultState& s) override {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%8lld  %10d  ", static_cast<long long>(s.number), s.ISTEP);
    out_.write(std::string_view(line, static_cast<std::size_t>(n)));
    out_.write(number_text(s.TIME) + "\n");
  }
  void finish(std::int64_t, bool) override { out_.close(); }

 private:
  OutFile out_{"-"};
};

// "12,40,100-110" -> 12 40 100 101 ... 110.
std::vector<std::int32_t> parse_nodes(const std::string& list) {
  std::vector<std::int32_t> nodes;
  auto number = [&](std::string_view t) {
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 1)
      throw UsageError("--csv-nodes: \"" + list + "\" is not a list of node numbers (e.g. 12,40 or 1-5,9)");
    return v;
  };
  std::string_view rest = list;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      nodes.push_back(number(item));
    } else {
      std::int32_t a = number(item.substr(0, dash)), b = number(item.substr(dash + 1));
      if (b < a) throw UsageError("--csv-nodes: range " + std::string(item) + " runs backwards");
      if (b - a > 10000000) throw UsageError("--csv-nodes: range " + std::string(item) + " is too long");
      for (std::int32_t n = a; n <= b; ++n) nodes.push_back(n);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return nodes;
}

std::int64_t parse_output_number(const std::string& option, const std::string& text) {
  if (text == "last") return 0;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 1)
    throw UsageError(option + ": \"" + text + "\" is not an output number (1, 2, ... or last)");
  return v;
}

// What the command line asks for. A new conversion adds its fields here, its declaration in
// declare_options, and its Sink in run().
struct Options {
  std::string result;
  std::string vtu_dir, name;
  bool vtu_ascii = false, list = false, budget = false;
  std::vector<std::string> nodes_arg, field_arg, elements_arg;  // as given: two words each
  // Filled from the words above once the line is read.
  std::vector<std::int32_t> nodes;
  std::string nodes_csv;
  bool field = false, elements = false;
  std::int64_t field_k = 0, elements_k = 0;
  std::string field_csv, elements_csv;

  bool vtu() const { return !vtu_dir.empty(); }
};

// What each option lacks when its value is missing, for the message of a cut command line.
struct Needs {
  const char* option;
  const char* what;
};
constexpr Needs NEEDS[] = {
    {"--vtu", "an output directory"},
    {"--name", "a base name"},
    {"--csv-nodes", "a node list and a file"},
    {"--csv-field", "an output number and a file"},
    {"--csv-elements", "an output number and a file"},
};

std::string needs(std::string_view option) {
  for (const Needs& n : NEEDS)
    if (option == n.option) return std::string(n.option) + " needs " + n.what;
  return std::string(option) + " needs a value";
}

// The one place where keldron-post's options are declared; the help is made from it.
void declare_options(CLI::App& app, Options& o) {
  app.add_option("RESULT_FILE", o.result, "the result file of a run");
  app.add_option("--vtu", o.vtu_dir,
                 "write one VTK unstructured grid per output, DIR/NAME_0001.vtu,\n"
                 "DIR/NAME_0002.vtu, ... numbered in file order, and the\n"
                 "collection DIR/NAME.pvd that ParaView opens as a time series\n"
                 "(timestep = TIME of each output). DIR is created if needed.\n"
                 "The arrays are binary, zlib-compressed (ParaView's own form)")
      ->type_name("DIR");
  app.add_flag("--vtu-ascii", o.vtu_ascii,
               "write the .vtu files of --vtu as text instead (every number\n"
               "with the digits that read back exactly)")
      ->disable_flag_override();
  app.add_option("--name", o.name,
                 "base name of the .vtu and .pvd files (default: the result\n"
                 "file name without its extension)")
      ->type_name("NAME");
  app.add_option("--csv-nodes", o.nodes_arg,
                 "time series of the nodes in LIST (node numbers and ranges,\n"
                 "e.g. 12,40 or 1-5,9) in long form, one row per output and\n"
                 "node: step,time,node,kode,head,qcal")
      ->expected(2)
      ->type_name("LIST FILE");
  app.add_option("--csv-field", o.field_arg,
                 "the nodal field of output K (1 = first output in the file,\n"
                 "\"last\" = the last one): node,x,y,kode,head,qcal")
      ->expected(2)
      ->type_name("K FILE");
  app.add_option("--csv-elements", o.elements_arg, "the element field of output K: element,mat,vx,vy,dsat")
      ->expected(2)
      ->type_name("K FILE");
  app.add_flag("--list", o.list, "print the outputs of the file: output number, step, time")
      ->disable_flag_override();
  app.add_flag("--budget", o.budget,
               "print the water budget of every output, from BUDGET.CSV\n"
               "beside the result file (written by keldron --budget)")
      ->disable_flag_override();
}

// Usage line first, then the description, the options and the closing notes.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
    return "Usage: keldron-post RESULT_FILE [OPTION]...\n" + make_description(app) + make_groups(app, mode) +
           "\n" + make_footer(app);
  }
  // "--csv-field K FILE", without CLI11's count of the values.
  std::string make_option_opts(const CLI::Option* opt) const override {
    return opt->get_type_name().empty() ? std::string() : " " + opt->get_type_name();
  }
};

const char* const DESCRIPTION =
    "Convert the result file of a keldron run (the fourth file named in WORK.LST) for\n"
    "post-processing. The file is read once; any number of the conversions below may\n"
    "be asked for together.";

const char* const FOOTER =
    "A FILE of \"-\" is standard output. Heads are written as the run wrote them, less the\n"
    "base-line level TBEL, as in the printed head table.\n"
    "\n"
    "Exit status: 0 when every conversion is complete; 1 for a wrong command line; 2 when\n"
    "the result file is missing, is not a result file, or ends inside an output (the\n"
    "complete outputs before that point are still converted), or when an output file\n"
    "cannot be written.";

// Help and version go to standard output, which may itself fail (a full disk).
int answer(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw keldron::base::FatalIoError(std::string("standard output: cannot write: ") + std::strerror(errno));
  return 0;
}

// The message of a line CLI11 refused, in the words the tool has always used.
std::string refusal(const CLI::ParseError& e, const CLI::App& app) {
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    const std::size_t override = what.find(" was given a disallowed flag override");
    if (override != std::string::npos) return "--" + what.substr(0, override) + " takes no value";
    // CLI11 starts its message with the option's name.
    for (const Needs& n : NEEDS)
      if (what.rfind(std::string(n.option) + ":", 0) == 0 || what.rfind(std::string(n.option) + " ", 0) == 0)
        return needs(n.option);
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
      const std::string& a = extra.front();
      if (a.size() > 1 && a[0] == '-') {
        const std::size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) return a.substr(0, eq) + " takes no value";
        return "unknown option " + a;
      }
      return "one result file only (got \"" + app.get_option("RESULT_FILE")->as<std::string>() + "\" and \"" + a +
             "\")";
    }
  }
  return what;
}

// Reads the command line into `o`; false when it was --help or --version, already answered.
bool parse(int argc, char** argv, Options& o) {
  CLI::App app(DESCRIPTION, "keldron-post");
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(26);
  app.footer(FOOTER);
  app.set_help_flag("-h,--help", "show this help and exit");
  app.set_version_flag("--version", std::string("keldron-post ") + keldron::run::version(),
                       "show the version and exit");
  // An option given twice keeps its last value, as it always has.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  declare_options(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    answer(app.help());
    return false;
  } catch (const CLI::CallForVersion& e) {
    answer(std::string(e.what()) + "\n");
    return false;
  } catch (const CLI::ParseError& e) {
    throw UsageError(refusal(e, app));
  }

  // A two-word option cut short by the end of the line.
  for (const auto& [words, option] : {std::pair{&o.nodes_arg, "--csv-nodes"}, {&o.field_arg, "--csv-field"},
                                      {&o.elements_arg, "--csv-elements"}})
    if (!words->empty() && words->size() != 2) throw UsageError(needs(option));
  if (!o.nodes_arg.empty()) {
    o.nodes = parse_nodes(o.nodes_arg[0]);
    o.nodes_csv = o.nodes_arg[1];
  }
  if (!o.field_arg.empty()) {
    o.field = true;
    o.field_k = parse_output_number("--csv-field", o.field_arg[0]);
    o.field_csv = o.field_arg[1];
  }
  if (!o.elements_arg.empty()) {
    o.elements = true;
    o.elements_k = parse_output_number("--csv-elements", o.elements_arg[0]);
    o.elements_csv = o.elements_arg[1];
  }
  if (app.count("--vtu") > 0 && o.vtu_dir.empty()) throw UsageError(needs("--vtu"));
  if (app.count("--name") > 0 && (o.name.empty() || o.name.find('/') != std::string::npos))
    throw UsageError("--name: give a plain file name without a directory");
  if (o.result.empty()) throw UsageError("no result file given");
  if (!o.vtu() && o.nodes.empty() && !o.field && !o.elements && !o.list && !o.budget)
    throw UsageError("nothing to do: give --vtu, --csv-nodes, --csv-field, --csv-elements, --list or --budget");
  if (!o.vtu() && !o.name.empty()) throw UsageError("--name applies to --vtu only");
  if (!o.vtu() && o.vtu_ascii) throw UsageError("--vtu-ascii applies to --vtu only");
  if (o.name.empty()) o.name = fs::path(o.result).stem().string();
  if (o.name.empty()) o.name = "result";
  return true;
}

int run(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return 0;
  if (o.budget) {
    // The budget tables come from the run's BUDGET.CSV beside the result file, not from the file itself.
    answer(keldron::output::budget_file_tables(fs::path(o.result).parent_path().string()));
    if (!o.vtu() && o.nodes.empty() && !o.field && !o.elements && !o.list) return 0;
  }
  ResultReader reader(o.result);
  const ResultMesh& m = reader.mesh();
  std::vector<std::unique_ptr<Sink>> sinks;
  if (o.list) sinks.push_back(std::make_unique<ListSink>());
  if (o.vtu()) sinks.push_back(std::make_unique<VtuSink>(m, o.vtu_dir, o.name, o.vtu_ascii));
  if (!o.nodes.empty()) sinks.push_back(std::make_unique<NodeSeriesSink>(m, o.nodes, o.nodes_csv));
  if (o.field) sinks.push_back(std::make_unique<FieldSink>(m, o.field_k, o.field_csv, false));
  if (o.elements) sinks.push_back(std::make_unique<FieldSink>(m, o.elements_k, o.elements_csv, true));

  // Only the reader's failures are damage of the result file; a conversion that cannot write its
  // file ends the run at once with that file's name.
  ResultState s;
  std::string damage;
  for (;;) {
    bool more = false;
    try {
      more = reader.next(s);
    } catch (const keldron::base::FatalIoError& e) {
      // What was read before the damage is sound: finish those outputs, then report.
      damage = e.what();
    }
    if (!more) break;
    for (auto& sink : sinks) sink->output(s);
  }
  for (auto& sink : sinks) sink->finish(reader.outputs_read(), damage.empty());
  if (!damage.empty())
    throw keldron::base::FatalIoError(damage + " (the " + std::to_string(reader.outputs_read()) +
                                     " complete outputs before it were converted)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "keldron-post: %s\nTry 'keldron-post --help' for more information.\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keldron-post: %s\n", e.what());
    return 2;
  }
}

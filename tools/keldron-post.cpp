// keldron-post: turns the result file of a run (unit 9, named in record 4 of WORK.LST) into VTK
// files that ParaView opens as a time series, and into CSV tables. The file is read once, one
// output at a time, and every requested conversion is fed from that single pass.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "output/budget.hpp"
#include "output/result_reader.hpp"

namespace {

namespace fs = std::filesystem;
using keldron::output::ResultMesh;
using keldron::output::ResultReader;
using keldron::output::ResultState;

constexpr const char* HELP = R"(Usage: keldron-post RESULT_FILE [OPTION]...
Convert the result file of a keldron run (the fourth file named in WORK.LST) for
post-processing. The file is read once; any number of the conversions below may
be asked for together.

  --vtu DIR               write one VTK unstructured grid per output, DIR/NAME_0001.vtu,
                          DIR/NAME_0002.vtu, ... numbered in file order, and the
                          collection DIR/NAME.pvd that ParaView opens as a time series
                          (timestep = TIME of each output). DIR is created if needed.
  --name NAME             base name of the .vtu and .pvd files (default: the result
                          file name without its extension)
  --csv-nodes LIST FILE   time series of the nodes in LIST (node numbers and ranges,
                          e.g. 12,40 or 1-5,9) in long form, one row per output and
                          node: step,time,node,kode,head,qcal
  --csv-field K FILE      the nodal field of output K (1 = first output in the file,
                          "last" = the last one): node,x,y,kode,head,qcal
  --csv-elements K FILE   the element field of output K: element,mat,vx,vy,dsat
  --list                  print the outputs of the file: output number, step, time
  --budget                print the water budget of every output, from BUDGET.CSV
                          beside the result file (written by keldron --budget)
  -h, --help              show this help and exit

A FILE of "-" is standard output. Heads are written as the run wrote them, less the
base-line level TBEL, as in the printed head table.

Exit status: 0 when every conversion is complete; 1 for a wrong command line; 2 when
the result file is missing, is not a result file, or ends inside an output (the
complete outputs before that point are still converted).
)";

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

// An output file, or standard output for "-"; write errors surface at close().
class OutFile {
 public:
  explicit OutFile(const std::string& path) : path_(path) {
    if (path == "-") {
      f_ = stdout;
    } else {
      f_ = std::fopen(path.c_str(), "wb");
      if (f_ == nullptr)
        throw keldron::base::FatalIoError(path + ": cannot create: " + std::strerror(errno));
    }
  }
  ~OutFile() {
    if (f_ != nullptr && f_ != stdout) std::fclose(f_);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  void write(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f_) != text.size()) failed_ = true;
  }
  void close() {
    bool bad = failed_ || std::fflush(f_) != 0;
    if (f_ != stdout) bad = std::fclose(f_) != 0 || bad;
    f_ = nullptr;
    if (bad) throw keldron::base::FatalIoError(path_ + ": cannot write: " + std::strerror(errno));
  }

 private:
  std::string path_;
  std::FILE* f_ = nullptr;
  bool failed_ = false;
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

class VtuSink : public Sink {
 public:
  VtuSink(const ResultMesh& m, fs::path dir, std::string name)
      : m_(m), dir_(std::move(dir)), name_(std::move(name)) {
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
    build_mesh_text();
  }

  void output(const ResultState& s) override {
    std::string file = name_ + "_" + padded(s.number) + ".vtu";
    std::string x;
    x.reserve(mesh_text_.size() + static_cast<std::size_t>(m_.NUMNP + m_.NUMEL) * 80);
    x += "<?xml version=\"1.0\"?>\n"
         "<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" byte_order=\"LittleEndian\" "
         "header_type=\"UInt64\">\n"
         "  <UnstructuredGrid>\n"
         "    <FieldData>\n"
         "      <DataArray type=\"Float64\" Name=\"TimeValue\" NumberOfTuples=\"1\" format=\"ascii\">";
    append_number(x, s.TIME);
    x += "</DataArray>\n"
         "      <DataArray type=\"Int32\" Name=\"ISTEP\" NumberOfTuples=\"1\" format=\"ascii\">";
    append_number(x, s.ISTEP);
    x += "</DataArray>\n    </FieldData>\n";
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
    OutFile out((dir_ / file).string());
    out.write(x);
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
    OutFile out((dir_ / (name_ + ".pvd")).string());
    out.write(x);
    out.close();
  }

 private:
  static std::string padded(std::int64_t k) {
    std::string t = std::to_string(k);
    return t.size() < 4 ? std::string(4 - t.size(), '0') + t : t;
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
    std::int64_t end = 0;
    for (std::int32_t e = 1; e <= m_.NUMEL; ++e) {
      end += m_.corners(e);
      offsets(e) = end;
      types(e) = m_.corners(e) == 3 ? 5 : 9;  // VTK_TRIANGLE, VTK_QUAD
    }
    data_array(x, "Int64", "offsets", m_.NUMEL, offsets);
    data_array(x, "UInt8", "types", m_.NUMEL, types);
    x += "      </Cells>\n";

    keldron::base::Array1<std::int32_t> ids(static_cast<std::size_t>(std::max(m_.NUMNP, m_.NUMEL)));
    for (std::size_t i = 1; i <= ids.size(); ++i) ids(static_cast<std::int64_t>(i)) = static_cast<std::int32_t>(i);
    data_array(node_ids_, "Int32", "NODE", m_.NUMNP, ids);
    data_array(cell_static_, "Int32", "MAT", m_.NUMEL, m_.MAT);
    data_array(cell_static_, "Int32", "ELEMENT", m_.NUMEL, ids);
  }

  const ResultMesh& m_;
  fs::path dir_;
  std::string name_;
  std::string mesh_text_, node_ids_, cell_static_;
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
  ListSink() { std::fputs("  output        step  time\n", stdout); }
  void output(const ResultState& s) override {
    std::printf("%8lld  %10d  %s\n", static_cast<long long>(s.number), s.ISTEP, number_text(s.TIME).c_str());
  }
  void finish(std::int64_t, bool) override { std::fflush(stdout); }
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

struct Options {
  std::string result;
  std::string vtu_dir, name;
  bool help = false, vtu = false, list = false, budget = false;
  std::vector<std::int32_t> nodes;
  std::string nodes_csv;
  bool field = false, elements = false;
  std::int64_t field_k = 0, elements_k = 0;
  std::string field_csv, elements_csv;
};

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // "--opt=value" is the same as "--opt value".
    std::vector<std::string> inline_value;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      inline_value.push_back(a.substr(a.find('=') + 1));
      a = a.substr(0, a.find('='));
    }
    auto value = [&](const char* what) -> std::string {
      if (!inline_value.empty()) {
        std::string v = inline_value.back();
        inline_value.clear();
        return v;
      }
      if (i + 1 >= args.size()) throw UsageError(a + " needs " + what);
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    } else if (a == "--vtu") {
      o.vtu = true;
      o.vtu_dir = value("an output directory");
    } else if (a == "--name") {
      o.name = value("a base name");
      if (o.name.empty() || o.name.find('/') != std::string::npos)
        throw UsageError("--name: give a plain file name without a directory");
    } else if (a == "--csv-nodes") {
      o.nodes = parse_nodes(value("a node list and a file"));
      o.nodes_csv = value("a file after the node list");
    } else if (a == "--csv-field") {
      o.field = true;
      o.field_k = parse_output_number(a, value("an output number and a file"));
      o.field_csv = value("a file after the output number");
    } else if (a == "--csv-elements") {
      o.elements = true;
      o.elements_k = parse_output_number(a, value("an output number and a file"));
      o.elements_csv = value("a file after the output number");
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--budget") {
      o.budget = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError("unknown option " + a);
    } else if (o.result.empty()) {
      o.result = a;
    } else {
      throw UsageError("one result file only (got \"" + o.result + "\" and \"" + a + "\")");
    }
    if (!inline_value.empty()) throw UsageError(a + " takes no value");
  }
  if (o.result.empty()) throw UsageError("no result file given");
  if (!o.vtu && o.nodes.empty() && !o.field && !o.elements && !o.list && !o.budget)
    throw UsageError("nothing to do: give --vtu, --csv-nodes, --csv-field, --csv-elements, --list or --budget");
  if (!o.vtu && !o.name.empty()) throw UsageError("--name applies to --vtu only");
  if (o.name.empty()) o.name = fs::path(o.result).stem().string();
  if (o.name.empty()) o.name = "result";
  return o;
}

int run(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.help) {
    std::fputs(HELP, stdout);
    return 0;
  }
  if (o.budget) {
    std::fputs(keldron::output::budget_file_tables(fs::path(o.result).parent_path().string()).c_str(), stdout);
    if (!o.vtu && o.nodes.empty() && !o.field && !o.elements && !o.list) return 0;
  }
  ResultReader reader(o.result);
  const ResultMesh& m = reader.mesh();
  std::vector<std::unique_ptr<Sink>> sinks;
  if (o.list) sinks.push_back(std::make_unique<ListSink>());
  if (o.vtu) sinks.push_back(std::make_unique<VtuSink>(m, o.vtu_dir, o.name));
  if (!o.nodes.empty()) sinks.push_back(std::make_unique<NodeSeriesSink>(m, o.nodes, o.nodes_csv));
  if (o.field) sinks.push_back(std::make_unique<FieldSink>(m, o.field_k, o.field_csv, false));
  if (o.elements) sinks.push_back(std::make_unique<FieldSink>(m, o.elements_k, o.elements_csv, true));

  ResultState s;
  std::string damage;
  try {
    while (reader.next(s))
      for (auto& sink : sinks) sink->output(s);
  } catch (const keldron::base::FatalIoError& e) {
    // What was read before the damage is sound: finish those outputs, then report.
    damage = e.what();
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

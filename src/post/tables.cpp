#include "post/tables.hpp"

#include <cstdio>

#include "post/out_file.hpp"
#include "post/text.hpp"

namespace keldron::post {

using output::ResultMesh;
using output::ResultState;

namespace {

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

}  // namespace

std::unique_ptr<Sink> node_series_sink(const ResultMesh& m, std::vector<std::int32_t> nodes, const std::string& path) {
  return std::make_unique<NodeSeriesSink>(m, std::move(nodes), path);
}

std::unique_ptr<Sink> field_sink(const ResultMesh& m, std::int64_t k, const std::string& path, bool elements) {
  return std::make_unique<FieldSink>(m, k, path, elements);
}

std::unique_ptr<Sink> list_sink() { return std::make_unique<ListSink>(); }

}  // namespace keldron::post

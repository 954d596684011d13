/*
 * Reads a model's text once from front to back, passing over comments and strings, and throws at
 * the first command word it refuses. Scanner::run finds the words, word judges them, inside checks
 * the quoted names, and include starts a nested Scanner on a file that is pulled in. Nested
 * scanners share the set of files already scanned and the list of files read, while each counts
 * its own lines for its messages.
 */
#include "pre/geo_scan.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace keldron::pre {

namespace {

namespace fs = std::filesystem;

// The cast is needed because the character functions are undefined for negative values, which
// bytes above 127 can be where char is signed.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether `name`, as Gmsh takes it from a file in `folder`, stays inside that folder (through links
// too: a link in the folder to a file elsewhere is outside).
bool inside(const fs::path& folder, const std::string& name) {
  const fs::path p(name);
  if (p.is_absolute()) return false;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(folder / p, ec);
  if (ec) return false;
  // Compares whole path components, not characters: for the folder /m/a the name ../ab/x.geo
  // resolves to /m/ab/x.geo, which differs at ab and is outside although the text starts alike.
  const auto mismatch = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return mismatch.first == root.end();
}

class Scanner {
 public:
  Scanner(const std::string& text, std::string file, fs::path folder, std::set<fs::path>& seen,
          std::vector<fs::path>& reads)
      : s_(text), file_(std::move(file)), folder_(std::move(folder)), seen_(seen), reads_(reads) {}

  void run() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++line_, ++pos_;
      } else if (c == '/' && next() == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && next() == '*') {
        pos_ += 2;
        while (pos_ < s_.size() && !(s_[pos_] == '*' && next() == '/')) line_ += s_[pos_++] == '\n';
        // An unclosed comment can leave pos_ beyond the end, so the tests on pos_ compare with <
        // or >= and not for equality.
        pos_ += 2;
      } else if (c == '"') {
        string();
      } else if (ident_start(c)) {
        // Takes the whole identifier, so a name that merely contains a command word, such as
        // MySave, does not match.
        const std::size_t start = pos_;
        while (pos_ < s_.size() && ident_char(s_[pos_])) ++pos_;
        word(s_.substr(start, pos_ - start));
      } else {
        ++pos_;
      }
    }
  }

 private:
  char next() const { return pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0'; }

  // A string literal from its opening quote; its text without the quotes.
  std::string string() {
    std::string text;
    for (++pos_; pos_ < s_.size() && s_[pos_] != '"'; ++pos_) {
      // The character after a backslash is taken as text, so an escaped quote does not end the
      // literal.
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
      if (s_[pos_] == '\n') ++line_;
      text.push_back(s_[pos_]);
    }
    ++pos_;
    return text;
  }

  [[noreturn]] void refuse(const std::string& why) const {
    throw std::runtime_error(file_ + ", line " + std::to_string(line_) + ": " + why +
                             "; keldron meshes only .geo files that stay inside their model (a .geo is a program: "
                             "take one only from someone you trust)");
  }

  void word(const std::string& w) {
    static const std::set<std::string> commands = {"System", "SystemCall", "NonBlockingSystemCall", "Shell",
                                                   "OnelabRun"};
    static const std::set<std::string> reads = {"Include", "Merge"};
    static const std::set<std::string> writes = {"Save", "Print", "CreateDir"};
    if (commands.contains(w)) refuse(w + " runs a command");
    const bool read = reads.contains(w);
    // All other words are geometry or names and are passed over; run goes on after them.
    if (!read && !writes.contains(w)) return;
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '"') refuse(w + " of a file named at run time (a plain \"name\" is expected)");
    // string() moves line_ on if the literal holds line breaks, so the line of the command is kept
    // for the message.
    const std::size_t at = line_;
    const std::string name = string();
    // Something joined directly to the closing quote could change the name when Gmsh runs the
    // file, so the literal alone would not tell which file is meant.
    if (pos_ < s_.size() && s_[pos_] != ';' && s_[pos_] != ' ' && s_[pos_] != '\n' && s_[pos_] != '\r')
      refuse(w + " of a file named at run time (a plain \"name\" is expected)");
    if (!inside(folder_, name)) {
      line_ = at;
      refuse(w + " \"" + name + "\" names a file outside the folder of " + file_);
    }
    // Only files that are read are listed, each once; names that are written are checked but not
    // returned.
    if (read && std::find(reads_.begin(), reads_.end(), folder_ / name) == reads_.end())
      reads_.push_back(folder_ / name);
    // A merged .geo is a program too and is scanned like an include. Other merged files are only
    // listed.
    if (w == "Include" || (w == "Merge" && fs::path(name).extension() == ".geo")) include(folder_ / name);
  }

  void include(const fs::path& p) {
    std::error_code ec;
    const fs::path key = fs::weakly_canonical(p, ec);
    // Marking the file before scanning it also ends cycles: if a includes b and b includes a, the
    // second visit to a returns here.
    if (!seen_.insert(key).second) return;  // included twice, or itself: scanned once
    std::ifstream f(p, std::ios::binary);
    if (!f) return;  // Gmsh says that it is missing
    std::ostringstream text;
    text << f.rdbuf();
    // The nested scanner keeps a reference to this temporary text, which lives until run() has
    // returned.
    Scanner(text.str(), p.string(), folder_, seen_, reads_).run();
  }

  const std::string& s_;
  std::string file_;
  fs::path folder_;
  std::set<fs::path>& seen_;
  std::vector<fs::path>& reads_;
  std::size_t pos_ = 0, line_ = 1;
};

}  // namespace

// The list of files read is dropped here; the result is the exception or its absence.
void scan_geo_text(const std::string& text, const std::string& file, const fs::path& folder) {
  std::set<fs::path> seen;
  std::vector<fs::path> reads;
  Scanner(text, file, folder, seen, reads).run();
}

std::vector<fs::path> scan_geo(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) throw std::runtime_error(file.string() + ": cannot open the model");
  std::ostringstream text;
  text << f.rdbuf();
  // A bare file name has an empty parent path, so the current folder stands in for it.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::set<fs::path> seen;
  std::error_code ec;
  // The model itself counts as seen, so a file that includes it does not start a second scan.
  seen.insert(fs::weakly_canonical(file, ec));
  std::vector<fs::path> reads = {file};
  Scanner(text.str(), file.string(), folder, seen, reads).run();
  return reads;
}

}  // namespace keldron::pre

/*
 * Runs the program's own reading of a data file with hooks attached and turns what they see into a
 * list of findings. During the read, a field observer judges fixed-column fields and notes which
 * record gave each node and element; the model checks then use those notes to point back at a
 * record. The hooks run around the new boundary condition group, because the codes it sets count
 * as uses of the function tables. After the read, the mesh failures that the run printed are
 * matched with the places it stored for them. The observer and the hooks hold references to locals
 * of lint_data, so those must outlive the call that reads the data.
 */
#include "run/lint.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <utility>

#include "base/errors.hpp"
#include "base/layout.hpp"
#include "base/model.hpp"
#include "base/units.hpp"
#include "run/check_input.hpp"
#include "run/program.hpp"

namespace keldron::run {
using namespace base;  // the driver stands on the ground floor

namespace {

using Level = LintFinding::Level;

// Thresholds of the element shape checks.
constexpr double MIN_ANGLE_DEGREES = 5.0;
constexpr double MAX_ASPECT_RATIO = 10.0;

// Strips blanks only, so a tab at either end stays in the text.
std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string shortest(double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Signs and exponent letters are left out: a field that opens with a minus sign begins a number of
// its own and cannot be the tail of the one before.
bool number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Where each node and element record stands, for the findings about the model: a node record
// is the one that starts (I10,2I5,E10.3, an element record (6I10,E10.3.
struct Records {
  std::map<std::int32_t, long> node, element;
  // The 0 for an unknown number is the record value that means "about the model", so the result
  // can go straight into a finding, which then prints without a place.
  long of_node(std::int32_t n) const {
    const auto it = node.find(n);
    return it == node.end() ? 0 : it->second;
  }
  long of_element(std::int32_t e) const {
    const auto it = element.find(e);
    return it == element.end() ? 0 : it->second;
  }
};

// Watches the fixed-column fields as the readers take them.
class FieldChecks final : public FieldObserver {
 public:
  // Both references are kept for the life of the observer; findings are appended in the order the
  // fields are read.
  FieldChecks(std::vector<LintFinding>& out, Records& records) : out_(out), records_(records) {}

  // The record is located first, so that a field with a tab still takes part in recognising its
  // record. What is remembered of the previous field is updated last, after the straddle test has
  // used it.
  void field(const FieldSeen& s) override {
    const std::string text = trim(s.text);
    locate(s, text);
    if (s.text.find('\t') != std::string_view::npos) {
      add(s, Level::Error, "tab", "a tab in a fixed-column field",
          "replace tabs by blanks so that every value stands in its own columns");
      // Forgets the previous field, so that nothing read later is compared with one from before
      // the tab.
      previous_ = {};
      return;  // the reader stops on it; the exception says the rest
    }
    if (s.comma)
      add(s, Level::Warning, "comma",
          "a comma ends the field early and every later field of the record moves left",
          "remove the comma and type each value in its own columns");
    // A layout item without decimals cannot shift a value, so integers and items such as E10.0 are
    // passed over.
    if (s.real && s.decimals > 0) implied_decimal(s, text);
    // Blanks between the characters of a number are ignored by the reader: "12  5." reads 125.
    if (const auto b = text.find(' '); b != std::string::npos)
      add(s, Level::Warning, "straddle",
          "\"" + text + "\" has blanks inside: they are ignored and it reads as one number",
          "keep each number within its columns; a number shifted across a field edge is cut in two");
    else if (previous_.record == s.record_number && previous_.end == s.start && previous_.last_digit &&
             !s.text.empty() && number_char(s.text.front()) && !s.comma && text.size() < s.width)
      add(s, Level::Warning, "straddle",
          "\"" + text + "\" starts in the first column, right after the number of the previous field, and stops "
          "short of the last one: it reads like the end of a number typed across the field edge",
          "align the number within its columns");
    // The end counts the comma as consumed, and it equals the next start only when the two fields
    // touch. With two I10 fields, "1234567890" followed by "12" and eight blanks gives end 10,
    // start 10 and a text of 2 characters in a width of 10: a straddle warning. A second number
    // that fills its field gives none, since full neighbouring columns are normal.
    previous_.record = s.record_number;
    previous_.end = s.start + s.text.size() + (s.comma ? 1 : 0);
    previous_.last_digit = !s.text.empty() && number_char(s.text.back());
  }

 private:
  // Warns when the layout's decimals change the value. For E10.3, "1250" reads as 1.25 and the
  // advice is "1250."; "125E2" reads as 12.5 and the advice is "125.E2", which is 12500.
  void implied_decimal(const FieldSeen& s, const std::string& text) {
    // A typed point overrides the layout's decimals, and an empty field has no digits to shift.
    if (text.empty() || text.find('.') != std::string::npos) return;
    // Where the mantissa ends: an exponent letter, or a sign after the first digit.
    std::size_t mant = text.size();
    // A sign before the first digit belongs to the mantissa, one after it starts an exponent:
    // "-125+2" ends its mantissa at index 4.
    bool digits = false, nonzero = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c >= '0' && c <= '9') {
        digits = true;
        nonzero = nonzero || c != '0';
      } else if (c == 'e' || c == 'E' || c == 'd' || c == 'D' || c == 'q' || c == 'Q' ||
                 ((c == '+' || c == '-') && digits)) {
        mant = i;
        break;
      } else if (c != '+' && c != '-' && c != ' ') {
        return;  // Inf, NaN or a bad field: not ours to judge
      }
    }
    // Zero is zero wherever the point falls, so "0" or "000" gives no finding.
    if (!digits || !nonzero) return;
    std::string meant = text;
    // The point goes in before the exponent, or at the end when there is none, because mant still
    // equals the length then.
    meant.insert(mant, ".");
    const double read = value_of(s, text);
    add(s, Level::Warning, "implied-decimal",
        "\"" + text + "\" has no decimal point and reads as " + shortest(read) + " (its last " +
            std::to_string(s.decimals) + " digits are decimals)",
        "type \"" + meant + "\" if " + shortest(value_of_free(meant)) + " is meant");
  }

  // The value the reader gives the field, by the reader itself.
  static double value_of(const FieldSeen& s, const std::string& text) {
    // The item in parentheses is a complete layout of one field, so the decimals applied here are
    // those of the field being judged.
    const Layout one("(" + std::string(s.item) + ")");
    double v = 0.0;
    auto in = TextIn::from_string("field", text);
    read(*in, one, {v});
    return v;
  }
  static double value_of_free(const std::string& text) {
    double v = 0.0;
    auto in = TextIn::from_string("field", text);
    read_free(*in, {v});
    return v;
  }

  // Recognises node and element records by the offsets and types of their fields, one field at a
  // time. The number in the first I10 is kept until the first E10.3 confirms the kind: at offset
  // 20 after an I5 for a node, at offset 60 after an I10 for an element.
  void locate(const FieldSeen& s, const std::string& text) {
    // A new record number clears the shape, so that fields of two records are never combined into
    // one match.
    if (s.record_number != shape_.record) shape_ = Shape{s.record_number};
    const bool i10 = !s.real && s.width == 10, i5 = !s.real && s.width == 5, e103 = s.real && s.item == "E10.3";
    if (s.start == 0 && i10) {
      // Blanks are dropped because the reader ignores them inside a number: "1 2" is node 12 here
      // too.
      std::string digits;
      for (char c : text)
        if (c != ' ') digits.push_back(c);
      std::int32_t v = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // Conversion must succeed and use up the whole text. An empty field, a stray letter or a
      // number beyond 32 bits leaves the record unlocated.
      shape_.number_ok = r.ec == std::errc() && r.ptr == digits.data() + digits.size();
      shape_.number = v;
    } else if (s.start == 10) {
      shape_.second_i5 = i5;
      shape_.second_i10 = i10;
    } else if (s.start == 20 && shape_.number_ok && shape_.second_i5 && e103) {
      // emplace keeps the first record seen for a number; a later record that repeats it does not
      // move the place.
      records_.node.emplace(shape_.number, s.record_number);
    } else if (s.start == 60 && shape_.number_ok && shape_.second_i10 && e103) {
      records_.element.emplace(shape_.number, s.record_number);
    }
  }

  // Turns the offset from 0 into columns from 1, both ends included: start 20 with width 10
  // becomes columns 21-30.
  void add(const FieldSeen& s, Level level, const char* kind, std::string what, std::string fix) {
    LintFinding f;
    f.level = level;
    f.kind = kind;
    f.record = s.record_number;
    f.first = s.start + 1;
    f.last = s.start + s.width;
    f.item = std::string(s.item);
    f.what = std::move(what);
    f.fix = std::move(fix);
    out_.push_back(std::move(f));
  }

  struct Previous {
    // Stands for no record, so the first field of the file has no neighbour to be compared with.
    long record = -1;
    std::size_t end = 0;
    bool last_digit = false;
  };
  struct Shape {
    long record = -1;
    std::int32_t number = 0;
    bool number_ok = false, second_i5 = false, second_i10 = false;
  };
  std::vector<LintFinding>& out_;
  Records& records_;
  Previous previous_;
  Shape shape_;
};

// Adds a finding about the model. Without a record the columns mean nothing, so they are cleared
// even when the caller passes them; this lets callers give fixed columns along with a record that
// may be 0.
void model_finding(std::vector<LintFinding>& out, Level level, const char* kind, std::string what, std::string fix,
                   long record = 0, std::size_t first = 0, std::size_t last = 0) {
  LintFinding f;
  f.level = level;
  f.kind = kind;
  f.record = record;
  f.first = record > 0 ? first : 0;
  f.last = record > 0 ? last : 0;
  f.what = std::move(what);
  f.fix = std::move(fix);
  out.push_back(std::move(f));
}

// The codes that take a head function. The unused-function message in use_checks spells out the
// same list, so a change here needs one there.
bool head_code(std::int32_t k) { return k == 3 || k == -88 || k == 13 || k == -13 || k == 14 || k == -14; }

// Function numbers the nodes use, gathered at each look at the run (the new boundary condition
// group may give nodes new codes).
struct FunctionUse {
  std::set<std::int32_t> head, discharge;
};

// Collects the function number behind each head or discharge code and reports those with no table.
// It may run twice on one run: the uses add up, and the set of node and code pairs keeps the
// second look from repeating a finding unless the node's code has changed.
void gather_node_functions(const Run& run, FunctionUse& use, std::vector<LintFinding>& out,
                           std::set<std::pair<std::int32_t, std::int32_t>>& reported, const Records* records) {
  const Control& c = run.ctl;
  const Model& m = run.m;
  // The array size also bounds the loop, so a count larger than the arrays made for it is not
  // followed past their end.
  for (std::int32_t n = 1; n <= c.NUMNP && static_cast<std::size_t>(n) <= m.KODE.size(); ++n) {
    const std::int32_t k = m.KODE(n), f = m.NOBU(n);
    const bool head = head_code(k), discharge = k == -6;
    if (!head && !discharge) continue;
    (head ? use.head : use.discharge).insert(f);
    // Two conditions must hold: the tables are read at all, and the number lies from 1 to their
    // count. With IVHEAD = 1 and NVN = 2, function 3 fails the second.
    const bool tables = head ? c.IVHEAD == 1 : c.IVQ == 1;
    const std::int32_t count = head ? c.NVN : c.NDQ;
    if (tables && f >= 1 && f <= count) continue;
    if (!reported.insert({n, k}).second) continue;
    const std::string kind = head ? "head" : "discharge";
    const std::string what = "node " + std::to_string(n) + " has code " + std::to_string(k) + " on " + kind +
                             " function " + std::to_string(f) + ", but ";
    // Columns 16-20 are the second I5 of a record that starts (I10,2I5. They are dropped when
    // there are no records to look in or the node was not located.
    if (!tables)
      model_finding(out, Level::Error, "code-without-function",
                    what + (head ? "IVHEAD" : "IVQ") + " is not 1: no " + kind + " function is read",
                    std::string("set ") + (head ? "IVHEAD" : "IVQ") + " to 1 and give the " + kind +
                        " tables, or give the node a code that needs no function",
                    records ? records->of_node(n) : 0, 16, 20);
    else
      model_finding(out, Level::Error, "code-without-function",
                    what + "there are " + std::to_string(count) + " " + kind + " functions",
                    "give NOBU a function number from 1 to " + std::to_string(count), records ? records->of_node(n) : 0,
                    16, 20);
  }
}

double angle_at(double ax, double ay, double bx, double by, double cx, double cy) {
  // Angle at a between ab and ac.
  const double ux = bx - ax, uy = by - ay, vx = cx - ax, vy = cy - ay;
  // The size of the cross product and the dot product give an angle from 0 to 180 whichever way
  // the corners run: sides (1,0) and (0,1) give atan2(1, 0), 90 degrees. A side of no length gives
  // atan2(0, 0), 0 degrees, so a collapsed corner counts as a small angle.
  return std::atan2(std::abs(ux * vy - uy * vx), ux * vx + uy * vy) * 180.0 / std::numbers::pi;
}

void mesh_checks(const Run& run, std::vector<LintFinding>& out, const Records& records) {
  const Control& c = run.ctl;
  const Model& m = run.m;
  const std::int32_t NUMNP = c.NUMNP, NUMEL = c.NUMEL;
  // Leaves when the arrays do not cover the counts. A negative count becomes a huge unsigned
  // number in the cast and leaves here too, before it can size a vector.
  if (m.X.size() < static_cast<std::size_t>(NUMNP) || m.IX.rows() < static_cast<std::size_t>(NUMEL)) return;

  std::vector<char> used(static_cast<std::size_t>(NUMNP) + 1, 0);
  for (std::int32_t e = 1; e <= NUMEL; ++e) {
    const int nc = corners(m, e);
    bool valid = true;
    // Looks at four entries even for a triangle, but an out-of-range number past the last corner
    // does not make the element invalid. Good corners of an invalid element still mark their nodes
    // as used.
    for (int j = 1; j <= 4; ++j) {
      const std::int32_t n = m.IX(e, j);
      if (n >= 1 && n <= NUMNP)
        used[static_cast<std::size_t>(n)] = 1;
      else if (j <= nc)
        valid = false;
    }
    // The coordinates below are looked up by corner number, so an element with a bad one must not
    // get that far.
    if (!valid) continue;
    double x[4], y[4];
    for (int j = 0; j < nc; ++j) {
      x[j] = m.X(m.IX(e, j + 1));
      y[j] = m.Y(m.IX(e, j + 1));
    }
    double min_angle = 180.0, lmin = INFINITY, lmax = 0.0;
    for (int j = 0; j < nc; ++j) {
      // The corners before and after j, wrapping round: for a triangle at j = 0 they are 2 and 1.
      // Since b runs once through the corners, each side is measured once.
      const int a = (j + nc - 1) % nc, b = (j + 1) % nc;
      min_angle = std::min(min_angle, angle_at(x[j], y[j], x[a], y[a], x[b], y[b]));
      const double l = std::hypot(x[b] - x[j], y[b] - y[j]);
      lmin = std::min(lmin, l);
      lmax = std::max(lmax, l);
    }
    // Triangles: the longest side over the height on it, 1 for an equilateral triangle;
    // quadrilaterals: the longest side over the shortest.
    double aspect = lmax / lmin;
    if (nc == 3) {
      // Twice the area is the longest side times the height on it, so lmax * lmax / area2 is side
      // over height; sqrt(3)/2 scales the equilateral triangle to 1. Sides 3, 4 and 5 give 25 / 12
      // * 0.866, about 1.8. Corners in one line have no area and get infinity.
      const double area2 = std::abs((x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]));
      aspect = area2 > 0.0 ? lmax * lmax / area2 * std::sqrt(3.0) / 2.0 : INFINITY;
    }
    const std::string name = "element " + std::to_string(e);
    // One finding per element at most, the angle before the aspect ratio. The tests use the exact
    // values; rounding is for the message. A rectangle of 20 by 1 has angles of 90 degrees and is
    // caught by its ratio of 20.
    if (min_angle < MIN_ANGLE_DEGREES)
      model_finding(out, Level::Warning, "small-angle",
                    name + " has an angle of " + shortest(std::round(min_angle * 100.0) / 100.0) +
                        " degrees (below " + shortest(MIN_ANGLE_DEGREES) + ")",
                    "remesh there: angles this small make the conductance matrix badly conditioned",
                    records.of_element(e));
    else if (aspect > MAX_ASPECT_RATIO)
      model_finding(out, Level::Warning, "aspect-ratio",
                    name + " has an aspect ratio of " + shortest(std::round(aspect * 10.0) / 10.0) +
                        " (above " + shortest(MAX_ASPECT_RATIO) + ")",
                    "check its corner numbers and coordinates, or refine across it", records.of_element(e));
  }
  for (std::int32_t n = 1; n <= NUMNP; ++n)
    if (!used[static_cast<std::size_t>(n)])
      model_finding(out, Level::Warning, "unused-node", "node " + std::to_string(n) + " belongs to no element",
                    "check the corner numbers of the elements around it, or remove the node", records.of_node(n));

  // Coincident nodes: equal to a millionth of the mesh extent.
  double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
  for (std::int32_t n = 1; n <= NUMNP; ++n) {
    xmin = std::min(xmin, m.X(n));
    xmax = std::max(xmax, m.X(n));
    ymin = std::min(ymin, m.Y(n));
    ymax = std::max(ymax, m.Y(n));
  }
  // The extent is the diagonal of the box around the nodes: 300 by 400 gives 500 and a tolerance
  // of 0.0005. The floor keeps the tolerance above zero when the box has no size.
  const double tol = std::max(std::hypot(xmax - xmin, ymax - ymin), 1e-300) * 1e-6;
  std::vector<std::int32_t> order(static_cast<std::size_t>(NUMNP));
  for (std::int32_t n = 1; n <= NUMNP; ++n) order[static_cast<std::size_t>(n - 1)] = n;
  // With the nodes in order of X, the inner loop can stop at the first one further off than the
  // tolerance instead of comparing each pair in the mesh.
  std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return m.X(a) < m.X(b); });
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = i + 1; j < order.size() && m.X(order[j]) - m.X(order[i]) <= tol; ++j) {
      // The lower number is named first and the finding points at the record of the higher one.
      // Three nodes at one point give three findings, one for each pair.
      const std::int32_t a = std::min(order[i], order[j]), b = std::max(order[i], order[j]);
      if (std::abs(m.Y(a) - m.Y(b)) <= tol)
        model_finding(out, Level::Warning, "coincident-nodes",
                      "nodes " + std::to_string(a) + " and " + std::to_string(b) + " stand at the same point (" +
                          shortest(m.X(a)) + ", " + shortest(m.Y(a)) + ")",
                      "merge them: elements on either side are not connected", records.of_node(b));
    }
  }
}

// Reports materials and functions that nothing refers to. The function uses must be complete when
// this runs, or a function used by a later boundary code would be called unused.
void use_checks(const Run& run, const FunctionUse& use, std::vector<LintFinding>& out) {
  const Control& c = run.ctl;
  const Model& m = run.m;
  std::set<std::int32_t> materials, infiltration;
  for (std::int32_t e = 1; e <= c.NUMEL && static_cast<std::size_t>(e) <= m.MAT.size(); ++e) {
    materials.insert(m.MAT(e));
    infiltration.insert(m.INFN(e));
  }
  // The sign of NGROUP is dropped and the count capped at the room in the group tables, which
  // bounds the indexes below.
  const int groups = std::min(std::abs(c.NGROUP), Groups::MAXGROUPS);
  for (int i = 0; i < groups; ++i)
    for (int j = 0; j < Groups::SLOTS; ++j)
      if (run.g.NGREL[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] != 0)
        materials.insert(run.g.MGSAV[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
  for (std::int32_t k = 1; k <= c.NUMMAT; ++k)
    if (!materials.contains(k))
      model_finding(out, Level::Warning, "unused-material", "material " + std::to_string(k) + " is used by no element",
                    "check the material numbers of the element records, or remove the material");
  // When the tables are not read, their count says nothing about the run, so no function is
  // reported. Numbers in the set outside 1 to count, such as 0, have no effect.
  auto unused = [&](bool read, std::int32_t count, const std::set<std::int32_t>& used, const char* kind,
                    const char* by) {
    if (!read) return;
    for (std::int32_t f = 1; f <= count; ++f)
      if (!used.contains(f))
        model_finding(out, Level::Warning, "unused-function",
                      std::string(kind) + " function " + std::to_string(f) + " is used by no " + by,
                      "check the function numbers, or remove the function");
  };
  unused(c.IVHEAD == 1, c.NVN, use.head, "head", "node (codes 3, 13, -13, 14, -14)");
  unused(c.IVQ == 1, c.NDQ, use.discharge, "discharge", "node (code -6)");
  unused(c.IINF == 1, c.NIF, infiltration, "infiltration", "element");
}

// Central time differences (IMPLIC other than 1) leave the fastest modes of the mesh undamped when a
// step is much longer than their diffusion time: the heads then swing from step to step instead of
// settling. The fastest are those of the smallest elements, whose diffusion time is S A / T (storage
// coefficient, area, transmissivity of the full layer, the last row of the material's tables).
void time_weighting_check(const Run& run, std::vector<LintFinding>& out, const Records& records) {
  const Control& c = run.ctl;
  const Model& m = run.m;
  // Leaves when the warning cannot apply. The test on DTMAX is written as a negation so that NaN
  // leaves as well as zero or less.
  if (c.IMPLIC == 1 || c.IPROB < 0 || c.IMESH == 1 || !(c.DTMAX > 0.0)) return;
  if (m.X.size() < static_cast<std::size_t>(c.NUMNP) || m.IX.rows() < static_cast<std::size_t>(c.NUMEL)) return;
  double fastest = INFINITY;
  std::int32_t at = 0;
  for (std::int32_t e = 1; e <= c.NUMEL; ++e) {
    const std::int32_t mat = m.MAT(e);
    // The material number indexes the tables below, and the row count must lie within their LD
    // rows; an element that fails either test is passed over.
    if (mat < 1 || mat > c.NUMMAT || static_cast<std::size_t>(mat) > m.NPT.size()) continue;
    const std::int32_t rows = m.NPT(mat);
    if (rows < 1 || rows > c.LD) continue;
    const double T = m.TTRANS(rows, mat), S = m.TSTOR(rows, mat);
    if (!(T > 0.0) || !(S > 0.0)) continue;
    const int nc = corners(m, e);
    bool valid = true;
    for (int j = 1; j <= nc; ++j) valid = valid && m.IX(e, j) >= 1 && m.IX(e, j) <= c.NUMNP;
    if (!valid) continue;
    // Twice the area, by the shoelace rule over the corners.
    double area2 = 0.0;
    for (int j = 1; j <= nc; ++j) {
      // j % nc + 1 leads from the last corner back to the first. The unit square sums to 2, and
      // corners numbered the other way round to -2, hence the absolute value below.
      const std::int32_t a = m.IX(e, j), b = m.IX(e, j % nc + 1);
      area2 += m.X(a) * m.Y(b) - m.X(b) * m.Y(a);
    }
    // With S = 0.001, an area of 200 and T = 0.5 this is 0.4: a MAXIMUM TIME of 1 is then
    // reported, one of 0.4 is not.
    const double t = S * std::abs(area2) / 2.0 / T;
    // An element without area would give a time of 0 and hide the real minimum. On a tie the lower
    // element number stays.
    if (t > 0.0 && t < fastest) {
      fastest = t;
      at = e;
    }
  }
  // at is still 0 when no element had usable values, and there is nothing to compare with then.
  if (at == 0 || !(c.DTMAX > fastest)) return;
  char time[32];
  std::snprintf(time, sizeof time, "%.3g", fastest);
  model_finding(out, Level::Warning, "time-weighting",
                "IMPLIC = " + std::to_string(c.IMPLIC) + " (central differences after the first step) with MAXIMUM TIME = " +
                    shortest(c.DTMAX) + " above " + time + ", the diffusion time S A / T of element " +
                    std::to_string(at) + ", the fastest of the mesh: such steps can make the heads oscillate from step to step",
                std::string("set IMPLIC (control record 2, columns 26-30) to 1, or keep MAXIMUM TIME (time control, "
                            "columns 11-20) below ") + time,
                records.of_element(at));
}

}  // namespace

int LintReport::status() const {
  // An error outweighs any number of warnings.
  if (count(Level::Error) > 0) return 2;
  return findings.empty() ? 0 : 1;
}

std::size_t LintReport::count(LintFinding::Level level) const {
  return static_cast<std::size_t>(
      std::count_if(findings.begin(), findings.end(), [&](const LintFinding& f) { return f.level == level; }));
}

// A finding in record 7 with first 21, last 30 and item E10.3 begins "NAME, record 7, columns
// 21-30 (E10.3)". With record 0 the name is followed directly by the level. The kind in square
// brackets closes the line.
std::string format_finding(const LintFinding& f, const std::string& name) {
  std::string s = name;
  if (f.record > 0) {
    s += ", record " + std::to_string(f.record);
    if (f.first > 0 && f.fields)
      s += f.first == f.last ? ", field " + std::to_string(f.first)
                             : ", fields " + std::to_string(f.first) + "-" + std::to_string(f.last);
    else if (f.first > 0)
      s += ", columns " + std::to_string(f.first) + "-" + std::to_string(f.last);
    if (!f.item.empty()) s += " (" + f.item + ")";
  }
  s += f.level == Level::Error ? ": error: " : ": warning: ";
  s += f.what;
  if (!f.fix.empty()) s += "; " + f.fix;
  s += " [" + f.kind + "]";
  return s;
}

// Findings come in the order of the run: fields and model checks as the reading goes on, then the
// failure or the mesh errors it ended with. An early return keeps what was found up to there.
LintReport lint_data(std::string_view data, const std::string& name, const std::string& scratch_dir) {
  LintReport report;
  auto& out = report.findings;
  Records records;
  FieldChecks fields(out, records);
  FunctionUse use;
  std::set<std::pair<std::int32_t, std::int32_t>> reported;
  // Where the value behind each ERROR record of the program's own checks stands.
  std::vector<Place> rejected;
  InputCheckHooks hooks;
  hooks.data_name = name;
  hooks.fields = &fields;
  // Functions are judged with every use seen, the new boundary conditions included.
  hooks.before_newbc = [&](const Run& run) {
    // Copied out of the run because the list is needed after the read has returned, when the
    // printed lines are matched with it.
    rejected = run.st.rejected;
    gather_node_functions(run, use, out, reported, &records);
    mesh_checks(run, out, records);
    time_weighting_check(run, out, records);
    // Decides where the unused checks run: here when no new boundary condition group will follow,
    // otherwise in after_newbc, so that its codes count as uses first.
    const bool newbc = run.st.analysis_reached && (run.ctl.IPROB == 0 || run.ctl.IPROB == -2);
    if (!newbc) use_checks(run, use, out);
  };
  hooks.after_newbc = [&](const Run& run) {
    // No records are passed: a code met at this point may come from the new group, and the node's
    // own record would be the wrong place to show.
    gather_node_functions(run, use, out, reported, nullptr);
    use_checks(run, use, out);
  };
  // Only the names of the first four records are read; the files go to the scratch directory.
  const InputCheck r = check_input_in_memory("WORK1\nWORK2\nWORK3\nRESULT\n", data, scratch_dir, std::nullopt, hooks);
  if (r.status == exit_status::MEMORY_OVER) {
    model_finding(out, Level::Error, "memory-over", r.message, "the program does no analysis of this file");
    return report;
  }
  // A message with any end other than these two means that the read broke off, so the message is
  // the finding and the print is not searched.
  if (!r.message.empty() && r.end != InputCheck::End::Analysis && r.end != InputCheck::End::Normal) {
    model_finding(out, Level::Error, "read", r.message,
                  r.end == InputCheck::End::StopCode ? "the program stops with code " + std::to_string(r.status)
                                                     : "");
    return report;
  }
  // The program's own mesh and node-order checks print their failures and end without analysis.
  // A quadrilateral with both halves wrong has two equal lines: one finding.
  std::istringstream print(r.print);
  std::string previous;
  std::size_t k = 0;
  for (std::string line; std::getline(print, line);) {
    if (line.find("ERROR ELEMENT") == std::string::npos && line.find("ERROR IN NPIN") == std::string::npos) continue;
    const Place at = k < rejected.size() ? rejected[k] : Place{};
    // Counts matching lines, repeated ones included, so that k stays in step with the stored
    // places. A line beyond the end of the list gets an empty place.
    ++k;
    if (line == previous) continue;
    model_finding(out, Level::Error, "mesh-check", trim(line), "the program will not analyse this mesh", at.record,
                  static_cast<std::size_t>(at.first), static_cast<std::size_t>(at.last));
    // model_finding has no argument for this, so it is set on the finding just added; without it,
    // field numbers would print as columns.
    out.back().fields = at.free_form;
    // Holds the last matching line, so a repeat is dropped even with other print between, but not
    // after a different error line.
    previous = line;
  }
  return report;
}

}  // namespace keldron::run

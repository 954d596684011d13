#include "input/materials.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/layout.hpp"

namespace keldron::input {

namespace {

using base::In;
using base::Out;

// Pairs of one column as written in the tables: (a(i), b(i)) for i = first .. last.
std::vector<Out> pairs(const base::Array2<double>& a, const base::Array2<double>& b, std::int32_t col,
                       std::int32_t first, std::int32_t last) {
  std::vector<Out> v;
  for (std::int32_t i = first; i <= last; ++i) {
    v.emplace_back(a(i, col));
    v.emplace_back(b(i, col));
  }
  return v;
}

// Reads the pairs (a(i), b(i)), i = 1 .. rows, of one column; four pairs per record.
void read_pairs(base::TextIn& in, base::Array2<double>& a, base::Array2<double>& b, std::int32_t col,
                std::int32_t rows) {
  static const base::Layout layout("(8E10.3)");
  std::vector<In> targets;
  targets.reserve(2 * static_cast<std::size_t>(rows));
  for (std::int32_t i = 1; i <= rows; ++i) {
    targets.emplace_back(a(i, col));
    targets.emplace_back(b(i, col));
  }
  base::read(in, layout, targets);
}

// A layer's width, permeability or storage coefficient below 0 has no physical meaning (the
// tables would give negative transmissibilities or storage); refused with the record and columns
// of the value. The first pair of a set is the base row, replaced by zeros, so it is not checked.
void require_layers(const base::TextIn& in, long first_record, const base::Array2<double>& a,
                    const base::Array2<double>& b, std::int32_t col, std::int32_t rows, const char* a_name,
                    const char* b_name, std::int32_t material) {
  for (std::int32_t i = 2; i <= rows; ++i) {
    for (int which = 0; which < 2; ++which) {
      const double v = which == 0 ? a(i, col) : b(i, col);
      const char* name = which == 0 ? a_name : b_name;
      if (name == nullptr || !(v < 0.0)) continue;
      const long record = first_record + (i - 1) / 4;
      const int column = (i - 1) % 4 * 20 + which * 10 + 1;
      throw base::InputError("MATERIAL RECORDS (" + in.name() + ", record " + std::to_string(record) +
                            ", columns " + std::to_string(column) + "-" + std::to_string(column + 9) +
                            "): material " + std::to_string(material) + ", layer " + std::to_string(i - 1) +
                            ": " + name + " = " + base::shortest(v) + "; a value of 0 or more is expected");
    }
  }
}

// Elements whose material lies above the tables are never assembled: the free nodes they alone
// touch keep their start heads. Legal, but almost surely a slip in the element records.
void warn_materials_above(const base::Run& run) {
  const std::int32_t top = run.ctl.NGROUP != 0 ? run.ctl.NUMMAT + 1 : run.ctl.NUMMAT;
  std::int64_t count = 0;
  for (std::int32_t e = 1; e <= run.ctl.NUMEL; ++e) {
    if (run.m.MAT(e) <= top) continue;
    if (++count <= 5)
      base::warn("ELEMENT RECORDS: element " + std::to_string(e) + " has material " + std::to_string(run.m.MAT(e)) +
                 " in its element record, above the " + std::to_string(top) +
                 " material tables; it is never assembled, and free nodes that only it touches keep their "
                 "start heads");
  }
  if (count > 5) base::warn("ELEMENT RECORDS: " + std::to_string(count - 5) + " more elements with a material above the tables");
}

// Values each finite may still overflow as products and sums (a permeability of 1.7E308 times a
// width of 2): the transmissibility would reach the solver as an infinity. Refused with the
// material and the records of the layer whose level first overflows.
void require_finite_levels(const base::TextIn& in, long first_set, long second_set, const base::Array2<double>& width,
                           const base::Array2<double>& trans, std::int32_t material, std::int32_t rows) {
  for (std::int32_t i = 2; i <= rows; ++i) {
    if (std::isfinite(width(i, material)) && std::isfinite(trans(i, material))) continue;
    const long offset = (i - 1) / 4;
    const int column = (i - 1) % 4 * 20 + 1;
    const std::string what = std::isfinite(width(i, material)) ? "transmissibility" : "level";
    throw base::InputError("MATERIAL RECORDS (" + in.name() + ", record " + std::to_string(first_set + offset) +
                          ", columns " + std::to_string(column + 10) + "-" + std::to_string(column + 19) +
                          ", and record " + std::to_string(second_set + offset) + ", columns " +
                          std::to_string(column) + "-" + std::to_string(column + 9) + "): material " +
                          std::to_string(material) + ", layer " + std::to_string(i - 1) + ": the " + what +
                          " up to this layer (widths times permeabilities, summed from the base) overflows the "
                          "range of a real; smaller values, in consistent units, are expected");
  }
}

}  // namespace

void read_materials(base::Run& run) {
  static const base::Layout counts_layout("(16I5)");
  static const base::Layout table_layout("(1P,10E12.4)");
  static const base::Layout perm_heading("(/,/,' TABLE OF AQUIFER WIDTH  VERSUS PERMEABILITY ',I10,/)");
  static const base::Layout trans_heading(
      "(/,/,' TABLE OF TOTAL HEAD VERSUS COEFFICIENT OF TRANSMISSIBILITY FOR MATERIAL ',I10,/)");
  static const base::Layout stor_heading(
      "(/,/,' TABLE OF TOTAL HEAD VERSUS COEFFICIENT OF STORAGE FOR MATERIAL ',I10,/)");

  base::Model& m = run.m;
  const std::int32_t NUMMAT = run.ctl.NUMMAT;
  const std::int32_t LD = run.ctl.LD;
  base::TextIn& in = run.units.in(base::Units::INPUT);
  base::TextOut& out = run.units.out(base::Units::PRINT);
  if (NUMMAT < 0)
    throw base::InputError(
        run.ctl.RECORD2_AT + ", columns 31-40",
        "MATERIAL RECORDS: the number of materials NUMMAT = " + std::to_string(NUMMAT) + " is negative");
  if (m.TWIDTH.cols() < static_cast<std::size_t>(NUMMAT) || m.NPT.size() < static_cast<std::size_t>(NUMMAT))
    throw std::logic_error("read_materials: material tables not allocated for NUMMAT");

  // The layer-count record is read even without materials.
  std::vector<std::int32_t> layers(static_cast<std::size_t>(NUMMAT > 0 ? NUMMAT : 1), 0);
  run.at.layer_counts = in.record_number() + 1;
  {
    std::vector<In> targets;
    for (auto& n : layers) targets.emplace_back(n);
    base::read(in, counts_layout, targets);
  }
  for (std::int32_t k = 1; k <= NUMMAT; ++k) {
    const std::int32_t n = layers[static_cast<std::size_t>(k - 1)];
    // Sixteen counts of I5 to a record.
    const int column = (k - 1) % 16 * 5 + 1;
    if (n < 0 || n + 1 > LD)
      throw base::InputError(base::record_at(in.name(), run.at.layer_counts + (k - 1) / 16, column, column + 4),
                             "MATERIAL RECORDS: material " + std::to_string(k) + " has " + std::to_string(n) +
                                 " layers; expected 0 to " + std::to_string(LD - 1) +
                                 " (the table room LD = " + std::to_string(LD) + " rows, base row included)");
  }

  run.at.material.assign(1, 0);
  for (std::int32_t k = 1; k <= NUMMAT; ++k) {
    const std::int32_t rows = layers[static_cast<std::size_t>(k - 1)] + 1;
    m.NPT(k) = rows;
    // The second set's widths overwrite the first set's: only they count.
    const long first_set = in.record_number() + 1;
    run.at.material.push_back(first_set);
    read_pairs(in, m.TWIDTH, m.TTRANS, k, rows);
    // Only the permeabilities of the first set count; its widths are overwritten by the second's.
    require_layers(in, first_set, m.TWIDTH, m.TTRANS, k, rows, nullptr, "permeability", k);
    const long second_set = in.record_number() + 1;
    read_pairs(in, m.TWIDTH, m.TSTOR, k, rows);
    require_layers(in, second_set, m.TWIDTH, m.TSTOR, k, rows, "width", "storage coefficient", k);
    // Row 1 is the aquifer base, whatever was typed for it.
    m.TWIDTH(1, k) = 0.0;
    m.TTRANS(1, k) = 0.0;
    m.TSTOR(1, k) = 0.0;

    base::write(out, perm_heading, {k});
    base::write(out, table_layout, pairs(m.TWIDTH, m.TTRANS, k, 2, rows));

    // Layers to levels: transmissibility of each layer, then running sums from the base up.
    for (std::int32_t i = 1; i <= rows; ++i) m.TTRANS(i, k) = m.TWIDTH(i, k) * m.TTRANS(i, k);
    for (std::int32_t i = 2; i <= rows; ++i) {
      m.TWIDTH(i, k) = m.TWIDTH(i, k) + m.TWIDTH(i - 1, k);
      m.TTRANS(i, k) = m.TTRANS(i, k) + m.TTRANS(i - 1, k);
    }
    require_finite_levels(in, first_set, second_set, m.TWIDTH, m.TTRANS, k, rows);

    base::write(out, trans_heading, {k});
    base::write(out, table_layout, pairs(m.TWIDTH, m.TTRANS, k, 1, rows));
    base::write(out, stor_heading, {k});
    base::write(out, table_layout, pairs(m.TWIDTH, m.TSTOR, k, 1, rows));
  }

  // The group material's column is filled only when element groups exist; an element naming it
  // without groups would read an empty table. Numbers above NUMMAT + 1 are simply never assembled.
  if (run.ctl.NGROUP == 0) {
    for (std::int32_t e = 1; e <= run.ctl.NUMEL; ++e) {
      if (m.MAT(e) == NUMMAT + 1)
        throw base::InputError(base::element_field_at(run, e, 6),
                               "ELEMENT RECORDS: element " + std::to_string(e) + " has material " +
                                   std::to_string(m.MAT(e)) +
                                   ", the group material, but there are no element groups; expected 1 to " +
                                   std::to_string(NUMMAT) + " (0 or less for an inactive element)");
    }
  }
  warn_materials_above(run);
}

void read_groups(base::Run& run) {
  static const base::Layout nodes_layout("(I10,F10.0,I10)");
  static const base::Layout elements_layout("(16I10)");
  static const base::Layout material_layout("(2F10.0)");

  const std::int32_t NGROUP = run.ctl.NGROUP;
  if (NGROUP == 0) return;
  base::Model& m = run.m;
  base::Groups& g = run.g;
  const std::int32_t NMAT1 = run.ctl.NMAT1;
  const std::int32_t NUMNP = run.ctl.NUMNP;
  const std::int32_t NUMEL = run.ctl.NUMEL;
  base::TextIn& in = run.units.in(base::Units::INPUT);
  if (NGROUP > base::Groups::MAXGROUPS)
    throw base::InputError(run.at.file + ", record 3, columns 21-22",
                           "ELEMENT GROUP RECORDS: " + std::to_string(NGROUP) + " groups; at most " +
                               std::to_string(base::Groups::MAXGROUPS) + " are possible");
  if (run.ctl.LD < 3)
    throw base::InputError(
        run.ctl.RECORD2_AT + ", columns 41-45",
        "ELEMENT GROUP RECORDS: the group material needs 3 table rows, but LD = " + std::to_string(run.ctl.LD));
  if (NMAT1 < 1 || m.TWIDTH.cols() < static_cast<std::size_t>(NMAT1))
    throw std::logic_error("read_groups: no material-table column for the group material");

  for (std::int32_t i = 1; i <= NGROUP; ++i) {
    auto& N1 = g.NGRN1[static_cast<std::size_t>(i - 1)];
    auto& N2 = g.NGRN2[static_cast<std::size_t>(i - 1)];
    auto& slots = g.NGREL[static_cast<std::size_t>(i - 1)];
    double ignored = 0.0;
    base::read(in, nodes_layout, {N1, ignored, N2});
    const long nodes_record = in.record_number();
    std::vector<In> targets;
    for (auto& s : slots) targets.emplace_back(s);
    base::read(in, elements_layout, targets);
    for (int c = 0; c < 2; ++c) {
      const std::int32_t node = c == 0 ? N1 : N2;
      if (node < 1 || node > NUMNP)
        throw base::InputError(base::record_at(in.name(), nodes_record, 20 * c + 1, 20 * c + 10),
                               "ELEMENT GROUP RECORDS: group " + std::to_string(i) + " has control node " +
                                   std::to_string(node) + "; expected 1 to NUMNP = " + std::to_string(NUMNP));
    }
    for (int j = 0; j < base::Groups::SLOTS; ++j) {
      const std::int32_t e = slots[static_cast<std::size_t>(j)];
      if (e < 0 || e > NUMEL)
        throw base::InputError(base::record_at(in.name(), in.record_number(), 10 * j + 1, 10 * j + 10),
                               "ELEMENT GROUP RECORDS: group " + std::to_string(i) + " lists element " +
                                   std::to_string(e) + "; expected 1 to NUMEL = " + std::to_string(NUMEL) +
                                   " or 0 for an empty slot");
    }
  }
  base::read(in, material_layout, {g.GTRANS, g.GSTOR});
  // Like a layer's, the group material's values have no meaning below 0.
  for (int k = 0; k < 2; ++k) {
    const double v = k == 0 ? g.GTRANS : g.GSTOR;
    if (v < 0.0)
      throw base::InputError("ELEMENT GROUP RECORDS (" + in.name() + ", record " + std::to_string(in.record_number()) +
                            ", columns " + std::to_string(10 * k + 1) + "-" + std::to_string(10 * k + 10) +
                            "): the group material's " + (k == 0 ? "transmissibility" : "storage coefficient") +
                            " = " + base::shortest(v) + "; a value of 0 or more is expected");
  }

  // In slot order: an element listed twice saves the group material the second time, and so never
  // returns to its own material.
  for (std::int32_t i = 1; i <= NGROUP; ++i) {
    for (int j = 0; j < base::Groups::SLOTS; ++j) {
      const std::int32_t e = g.NGREL[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j)];
      if (e == 0) continue;
      g.MGSAV[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j)] = m.MAT(e);
      m.MAT(e) = NMAT1;
    }
  }

  // The group material: transmissibility GTRANS at level 1 falling to 0 at level 10000, storage
  // GSTOR throughout.
  m.NPT(NMAT1) = 3;
  const double width[3] = {0.0, 1.0, 10000.0};
  const double trans[3] = {0.0, g.GTRANS, 0.0};
  const double stor[3] = {0.0, g.GSTOR, g.GSTOR};
  for (int i = 1; i <= 3; ++i) {
    m.TWIDTH(i, NMAT1) = width[i - 1];
    m.TTRANS(i, NMAT1) = trans[i - 1];
    m.TSTOR(i, NMAT1) = stor[i - 1];
  }
}

}  // namespace keldron::input

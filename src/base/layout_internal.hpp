// The parsed form of a record layout and the walk over it that reading and writing share.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/layout.hpp"

namespace keldron::base {

namespace detail {

enum class Op : std::uint8_t {
  Int,      // Iw
  Fixed,    // Fw.d
  Exp,      // Ew.d
  DExp,     // Dw.d
  Text,     // Aw
  TextAll,  // A
  Skip,     // nX
  Scale,    // kP
  Slash,    // /
  Literal,  // 'text'
  Colon,    // :
  Open,     // r(
  Close,    // )
};

inline bool takes_value(Op op) { return op <= Op::TextAll; }

// One item of a layout. Data items carry their repeat count in `rep`; a group is an Open/Close pair
// whose `link` points at its partner, so a repeat jumps back without searching.
struct Item {
  Op op;
  std::int32_t rep = 1;  // data items and groups
  std::int32_t w = 0;    // field width; nX: n; kP: k; literal: length
  std::int32_t d = 0;    // decimals; literal: offset into the literal pool
  std::int32_t link = 0; // Open: index of its Close; Close: index of its Open
};

// Deepest group nesting the walk keeps on its fixed stack.
constexpr int max_depth = 16;

// Widths and decimals beyond these are surely typing errors in a layout; the bounds also keep
// every field and every formatted number inside fixed buffers.
constexpr int max_width = 4096;
constexpr int max_decimals = 99;

// One step of a layout's first pass with its groups unrolled: a data item (one value each, the
// scale factor then in force in `k`), or a Skip, Literal, Slash or Colon as in Item.
struct Step {
  Op op;
  std::int32_t w = 0;
  std::int32_t d = 0;
  std::int32_t k = 0;
};

// Longest unrolled first pass kept; longer layouts are only walked.
constexpr std::size_t max_steps = 1024;

}  // namespace detail

struct Layout::Impl {
  std::string text;
  std::vector<detail::Item> items;  // without the outer parentheses
  std::string literals;             // pool of literal texts
  std::int32_t revert = 0;          // item where a new record restarts: the last top-level group, or 0
  bool revert_has_data = false;     // whether the restart part takes any value (else a restart would loop)
  // The first pass unrolled, so that writing values that need no restart walks no groups; empty
  // when it would be longer than max_steps.
  std::vector<detail::Step> steps;
  std::size_t step_values = 0;  // data steps in `steps`
  bool unrolled = false;        // whether `steps` holds the first pass

  std::string_view literal(const detail::Item& it) const {
    return std::string_view(literals).substr(static_cast<std::size_t>(it.d),
                                             static_cast<std::size_t>(it.w));
  }
};

namespace detail {

// The descriptor as written in the layout, for messages ("E10.3").
std::string describe(const Item& it);

// Walks the layout for one read or write. The driver answers more() (values or targets left),
// takes each value item in data(), each other item in other(), and starts a new record in
// restart() when the layout ends with values left. The walk stops at the first value item (or ':')
// met with nothing left, or at the end of the layout.
template <class Driver>
void walk(const Layout::Impl& L, Driver& drv) {
  struct Frame {
    std::int32_t open;
    std::int32_t left;
  };
  Frame stack[max_depth];
  int depth = 0;
  const Item* items = L.items.data();
  const auto end = static_cast<std::int32_t>(L.items.size());
  std::int32_t pc = 0;
  for (;;) {
    if (pc == end) {
      if (!drv.more()) return;
      if (!L.revert_has_data)
        throw std::invalid_argument("layout " + L.text +
                                    ": values left but no item to take them after the restart");
      drv.restart();
      pc = L.revert;
      depth = 0;
      continue;
    }
    const Item& it = items[pc];
    switch (it.op) {
      case Op::Open:
        stack[depth++] = Frame{pc, it.rep - 1};
        ++pc;
        break;
      case Op::Close: {
        Frame& f = stack[depth - 1];
        if (f.left > 0) {
          --f.left;
          pc = f.open + 1;
        } else {
          --depth;
          ++pc;
        }
        break;
      }
      case Op::Colon:
        if (!drv.more()) return;
        ++pc;
        break;
      case Op::Int:
      case Op::Fixed:
      case Op::Exp:
      case Op::DExp:
      case Op::Text:
      case Op::TextAll:
        for (std::int32_t r = 0; r < it.rep; ++r) {
          if (!drv.more()) return;
          drv.data(it);
        }
        ++pc;
        break;
      default:
        drv.other(it);
        ++pc;
        break;
    }
  }
}

}  // namespace detail

}  // namespace keldron::base

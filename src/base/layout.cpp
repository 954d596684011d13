// Parsing of record layouts into items, once per layout.
#include <cctype>
#include <string>

#include "base/layout_internal.hpp"

namespace keldron::base {

namespace detail {

// Names an item the way a layout spells it, leaving out the repeat count: each field of 4F10.3 is
// "F10.3". Skip and Scale keep their number in `w`, giving "5X" or "-2P".
std::string describe(const Item& it) {
  // Built by appending: GCC 12 warns falsely on "literal" + std::string here.
  auto field = [&](char letter, bool decimals) {
    std::string s(1, letter);
    s.append(std::to_string(it.w));
    if (decimals) s.append(".").append(std::to_string(it.d));
    return s;
  };
  switch (it.op) {
    case Op::Int: return field('I', false);
    case Op::Fixed: return field('F', true);
    case Op::Exp: return field('E', true);
    case Op::DExp: return field('D', true);
    case Op::Text: return field('A', false);
    case Op::TextAll: return "A";
    case Op::Skip: return std::to_string(it.w).append("X");
    case Op::Scale: return std::to_string(it.w).append("P");
    case Op::Slash: return "/";
    case Op::Literal: return "literal";
    case Op::Colon: return ":";
    case Op::Open: return "(";
    case Op::Close: return ")";
  }
  return "?";
}

namespace {

// Recursive descent over a blank-free copy of the text: list reads up to a ')', item reads one
// element and calls list again for a group. The result is one flat item array in which groups are
// Open and Close entries linked by index.
class Parser {
 public:
  Parser(std::string_view text, Layout::Impl& impl) : L_(impl) {
    L_.text = std::string(text);
    // Blanks carry no meaning outside literals; dropping them first keeps the grammar simple.
    char quote = 0;
    // A doubled quote inside a literal closes and reopens it at once here, so the blanks after it
    // are still kept.
    for (char c : text) {
      if (quote != 0) {
        if (c == quote) quote = 0;
        s_.push_back(c);
      } else if (c == '\'' || c == '"') {
        quote = c;
        s_.push_back(c);
      } else if (c != ' ' && c != '\t') {
        s_.push_back(c);
      }
    }
  }

  void parse() {
    if (s_.empty() || s_[0] != '(') fail("expected '(' at the start");
    ++i_;
    bool top_group = false;
    list(0, &top_group);
    if (i_ != s_.size()) fail("text after the closing ')'");
    bool data = false;
    // Records whether the stretch from the last outermost group to the end takes any value, so
    // that this need not be searched for again.
    for (std::size_t k = static_cast<std::size_t>(L_.revert); k < L_.items.size(); ++k)
      data = data || detail::takes_value(L_.items[k].op);
    L_.revert_has_data = data;
    unroll();
  }

 private:
  // The same walk as detail::walk takes for its first pass, recorded step by step.
  void unroll() {
    std::vector<Step> out;
    std::size_t values = 0;
    // The stacks cannot overflow: item refuses a group that would bring the nesting to max_depth.
    std::int32_t stack_open[max_depth];
    std::int32_t stack_left[max_depth];
    int depth = 0;
    int scale = 0;
    const auto end = static_cast<std::int32_t>(L_.items.size());
    for (std::int32_t pc = 0; pc < end;) {
      const Item& it = L_.items[static_cast<std::size_t>(pc)];
      switch (it.op) {
        case Op::Open:
          stack_open[depth] = pc;
          // Passes left after the first one: 3(...) stores 2, and Close jumps back twice.
          stack_left[depth] = it.rep - 1;
          ++depth;
          ++pc;
          continue;
        case Op::Close:
          if (stack_left[depth - 1] > 0) {
            --stack_left[depth - 1];
            // Resumes just after the Open; landing on it would reset the count and repeat the
            // group forever.
            pc = stack_open[depth - 1] + 1;
          } else {
            --depth;
            ++pc;
          }
          continue;
        // A scale factor stays in force across fields and groups until the next P. In
        // 1P,2E13.5,0P,F8.2 both E steps carry 1 and the F step carries 0.
        case Op::Scale: scale = it.w; break;
        default:
          if (takes_value(it.op)) {
            // Giving up here leaves `unrolled` and the step list in L_ untouched, so a partial
            // expansion is never published.
            if (out.size() + static_cast<std::size_t>(it.rep) > max_steps) return;
            for (std::int32_t r = 0; r < it.rep; ++r) out.push_back(Step{it.op, it.w, it.d, scale});
            values += static_cast<std::size_t>(it.rep);
          } else {
            if (out.size() >= max_steps) return;
            out.push_back(Step{it.op, it.w, it.d, 0});
          }
          break;
      }
      ++pc;
    }
    L_.steps = std::move(out);
    L_.step_values = values;
    L_.unrolled = true;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("layout " + L_.text + ": " + what + " (at \"" +
                                s_.substr(std::min(i_, s_.size())) + "\")");
  }

  // The NUL at the end matches no digit and no item letter, so callers need no separate length
  // test.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  char upper() const { return static_cast<char>(std::toupper(static_cast<unsigned char>(peek()))); }

  // Without a digit `v` keeps its value, which is how item gets its default repeat count of 1.
  bool number(int& v) {
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
    long n = 0;
    while (std::isdigit(static_cast<unsigned char>(peek()))) {
      n = n * 10 + (s_[i_++] - '0');
      // Tested after every digit, so `n` stays far below overflow however long the digit string
      // is.
      if (n > 1000000) fail("number too large");
    }
    v = static_cast<int>(n);
    return true;
  }

  int width() {
    int w = 0;
    if (!number(w) || w == 0) fail("expected a field width above 0");
    if (w > max_width) fail("field width too large");
    return w;
  }

  // Items up to the ')' that closes the current group (or the layout).
  void list(int depth, bool* top_group) {
    for (;;) {
      const char c = peek();
      if (c == '\0') fail("missing ')'");
      if (c == ')') {
        ++i_;
        return;
      }
      // Commas are mere separators and may be missing or doubled: "1P2E13.5" reads like
      // "1P,2E13.5".
      if (c == ',') {
        ++i_;
        continue;
      }
      item(depth, top_group);
    }
  }

  void push(detail::Op op, int rep = 1, int w = 0, int d = 0) {
    detail::Item it;
    it.op = op;
    it.rep = rep;
    it.w = w;
    it.d = d;
    L_.items.push_back(it);
  }

  void item(int depth, bool* top_group) {
    using detail::Op;
    int sign = 1;
    if (peek() == '-' || peek() == '+') {
      sign = peek() == '-' ? -1 : 1;
      ++i_;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) fail("expected a scale factor");
    }
    int r = 1;
    const bool has_r = number(r);
    const char c = upper();
    if (sign < 0 && c != 'P') fail("a sign is allowed only before P");
    // Zero has a meaning only before P, where 0P cancels a scale factor. X is let through to get
    // its own message below.
    if (has_r && r == 0 && c != 'P' && c != 'X') fail("repeat count 0");
    switch (c) {
      case 'I': {
        ++i_;
        push(Op::Int, r, width());
        if (peek() == '.') fail("Iw.m is not supported");
        return;
      }
      case 'F':
      case 'E':
      case 'D': {
        ++i_;
        const int w = width();
        if (peek() != '.') fail("expected '.' and the decimals");
        ++i_;
        int d = 0;
        if (!number(d)) fail("expected the decimals");
        if (d > max_decimals) fail("too many decimals");
        if (upper() == 'E') fail("an exponent width is not supported");
        push(c == 'F' ? Op::Fixed : c == 'E' ? Op::Exp : Op::DExp, r, w, d);
        return;
      }
      case 'A': {
        ++i_;
        if (std::isdigit(static_cast<unsigned char>(peek())))
          push(Op::Text, r, width());
        else
          push(Op::TextAll, r);
        return;
      }
      case 'X':
        ++i_;
        if (has_r && r == 0) fail("0X");
        // The count becomes the width of a single item, so 5X is one skip of five columns, whereas
        // 4I5 is one item with repeat 4.
        push(Op::Skip, 1, r);
        return;
      case 'P':
        ++i_;
        if (!has_r) fail("expected the scale factor before P");
        if (r > max_decimals) fail("scale factor too large");
        push(Op::Scale, 1, sign * r);
        return;
      case '/':
        ++i_;
        for (int k = 0; k < r; ++k) push(Op::Slash);
        return;
      case ':':
        if (has_r) fail("a repeat count before ':'");
        ++i_;
        push(Op::Colon);
        return;
      case '\'':
      case '"': {
        if (has_r) fail("a repeat count before a literal");
        literal(c);
        return;
      }
      case '(': {
        ++i_;
        if (depth + 1 >= detail::max_depth) fail("groups nested too deeply");
        // Kept as an index because the nested list call appends to the vector and may move its
        // elements.
        const auto open = static_cast<std::int32_t>(L_.items.size());
        push(Op::Open, r);
        // Every outermost group overwrites this, so the last one remains. In (I5,2(F8.2),3(A4))
        // the items are I5 at 0, the first group at 1 to 3 and the second at 4 to 6, so `revert`
        // is 4.
        if (depth == 0) {
          L_.revert = open;
          *top_group = true;
        }
        list(depth + 1, top_group);
        const auto close = static_cast<std::int32_t>(L_.items.size());
        push(Op::Close);
        L_.items[static_cast<std::size_t>(open)].link = close;
        L_.items[static_cast<std::size_t>(close)].link = open;
        return;
      }
      default:
        fail(std::string("unknown item '") + peek() + "'");
    }
  }

  // Literal texts share one string, and the item stores its length in `w` and its offset in `d`.
  // With three characters already there, 'it''s' adds "it's" and gives w = 4, d = 3.
  void literal(char quote) {
    ++i_;
    const auto start = L_.literals.size();
    for (;;) {
      if (i_ >= s_.size()) fail("literal without its closing quote");
      const char c = s_[i_++];
      if (c == quote) {
        if (peek() == quote) {  // a doubled quote stands for one
          L_.literals.push_back(quote);
          ++i_;
          continue;
        }
        break;
      }
      L_.literals.push_back(c);
    }
    detail::Item it;
    it.op = detail::Op::Literal;
    it.w = static_cast<std::int32_t>(L_.literals.size() - start);
    it.d = static_cast<std::int32_t>(start);
    L_.items.push_back(it);
  }

  Layout::Impl& L_;
  std::string s_;
  std::size_t i_ = 0;
};

}  // namespace
}  // namespace detail

// A malformed layout throws std::invalid_argument from here, so a constructed Layout has been
// parsed completely.
Layout::Layout(std::string_view text) : impl_(std::make_unique<Impl>()) {
  detail::Parser(text, *impl_).parse();
}

// Defined here rather than in the class because unique_ptr needs the complete Impl to delete it.
Layout::~Layout() = default;
Layout::Layout(Layout&&) noexcept = default;
Layout& Layout::operator=(Layout&&) noexcept = default;

// The text as given, blanks included. A moved-from Layout has no Impl and must not be asked.
const std::string& Layout::text() const { return impl_->text; }

}  // namespace keldron::base

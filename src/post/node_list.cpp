/*
 * Reads the node and output arguments of the command line, throwing UsageError on text it can't
 * accept. parse_node_list() walks the list item by item and tries a number, then a range, then a
 * name looked up through named_nodes(). parse_output_number() takes one number or the word last.
 */
#include "post/node_list.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "post/groups.hpp"
#include "post/sink.hpp"

namespace keldron::post {

namespace fs = std::filesystem;

namespace {

// Refuses signs and empty text, so "-5" and "5-" are no ranges and go on to be looked up as names.
bool digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::int32_t> parse_node_list(const std::string& option, const std::string& list, const fs::path& dir) {
  std::vector<std::int32_t> nodes;
  const bool named = fs::exists(dir / GROUPS_FILE) || fs::exists(dir / WELLS_FILE);
  auto not_a_list = [&] {
    return UsageError(option + ": \"" + list + "\" is not a list of node numbers (e.g. 12,40 or 1-5,9)" +
                      (named ? "" : "; names of groups need groups.csv or wells.csv beside the result file"));
  };
  auto number = [&](std::string_view t) {
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Digits alone do not make a node number: 0 is refused, and so is 3000000000, which overflows
    // 32 bits.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 1) throw not_a_list();
    return v;
  };
  std::string_view rest = list;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t dash = item.find('-');
    if (digits(item)) {
      // Numbers and ranges are tried before names, so a group called "12" or "1-5" can't be
      // reached here, while "P-1" can.
      nodes.push_back(number(item));
    } else if (dash != std::string_view::npos && digits(item.substr(0, dash)) && digits(item.substr(dash + 1))) {
      const std::int32_t a = number(item.substr(0, dash)), b = number(item.substr(dash + 1));
      if (b < a) throw UsageError(option + ": range " + std::string(item) + " runs backwards");
      // Stops a mistyped range from filling memory. 1-10000001 still passes, as its difference is
      // exactly the limit.
      if (b - a > 10000000) throw UsageError(option + ": range " + std::string(item) + " is too long");
      for (std::int32_t n = a; n <= b; ++n) nodes.push_back(n);
    } else {
      // A trailing or doubled comma leaves an empty item, which is refused here even when the
      // folder has groups.
      if (!named || item.empty()) throw not_a_list();
      const auto group = named_nodes(dir, std::string(item));
      if (!group) {
        std::string known;
        for (const std::string& n : group_names(dir)) known += (known.empty() ? "" : ", ") + n;
        throw UsageError(option + ": no group or well \"" + std::string(item) + "\" in " +
                         (dir / GROUPS_FILE).string() + " or " + (dir / WELLS_FILE).string() +
                         (known.empty() ? std::string(" (they name none)") : " (there are: " + known + ")"));
      }
      nodes.insert(nodes.end(), group->begin(), group->end());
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
  // Since "0" is refused, a returned 0 can come from "last" alone.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 1)
    throw UsageError(option + ": \"" + text + "\" is not an output number (1, 2, ... or last)");
  return v;
}

}  // namespace keldron::post

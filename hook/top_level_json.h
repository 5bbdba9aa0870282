// A validating single-pass scan of one JSON text that keeps only what an
// event records: the top-level keys and the top-level string values. Nested
// values are checked but never copied, which keeps a 20 KB tool input cheap;
// the agent waits on the hook at every tool call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::hook {

struct TopLevel {
  bool is_object = false;
  // In input order, keys may repeat; the value is set only for strings.
  std::vector<std::pair<std::string, std::optional<std::string>>> members;
  // The members whose value is an array: (index in `members`, number of
  // elements), in input order.
  std::vector<std::pair<size_t, size_t>> arrays;
};

// False when `in` is not exactly one valid JSON value (RFC 8259, UTF-8,
// surrogate pairs checked, surrounding whitespace allowed, a leading BOM
// accepted). Deep nesting is handled without recursion.
bool scan_top_level(std::string_view in, TopLevel* out);

}  // namespace kelto::hook

// How deep the JSON readers (parse_strict and parse_ordered of json.h) let
// values nest. Whatever takes a tree after a read walks it by recursion
// (nlohmann's copy and writer, ours, the record readers), one stack frame a
// level: a text from outside (an agent's answer, a file the user may edit)
// nested some 80,000 levels deep overflowed the stack and ended the
// program. So the readers refuse nesting past a bound as they read, before
// the tree grows deeper; no later step needs a bound of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "shared/json.h"
#include "shared/result.h"

namespace kelto::json {

// The bound of parse_strict and parse_ordered. No record of ours nor any
// agent's file comes near it, and simdjson, which reads some of the same
// files first, stops at the same depth.
inline constexpr size_t kMaxDepth = 1024;

// How a refusal for depth begins: "nesting deeper than {} levels at line {}
// column {}" (both counted from 1, at the bracket one level too deep).
inline constexpr std::string_view kTooDeep = "nesting deeper than ";
bool is_too_deep(std::string_view error);

// parse_strict and parse_ordered with a bound of the caller's: arrays and
// objects nested more than `max_depth` levels ("[]" is one) fail the read.
Result<Json> parse_strict(std::string_view text, size_t max_depth);
Result<Json> parse_ordered(std::string_view text, size_t max_depth);

}  // namespace kelto::json

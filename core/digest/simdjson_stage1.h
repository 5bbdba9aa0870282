// The one place that reaches into simdjson's internal interface: stage 1 of
// the DOM parser on its own, which gives a document's structural indexes
// without building it. The skim of long transcript lines (jsonl_skim.h)
// reads those indexes to leave out what the readers never read.
//
// Checked with simdjson 3.0.1 (Debian's libsimdjson-dev 3.0.1-1), whose
// dom::parser holds `implementation`, an internal::dom_parser_implementation
// whose stage1(bytes, length, stage1_mode::regular) fills
// `structural_indexes` with `n_structural_indexes` offsets. Another version
// may change that: tests/digest/simdjson_stage1_test.cpp then fails, rather
// than the reader quietly parsing every long line whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <simdjson.h>

namespace kelto::jsonl {

// The structural indexes of `length` bytes at `bytes` (simdjson's padding
// readable after them) as stage 1 of `parser` finds them; none when stage 1
// refuses the bytes (broken UTF-8, a string that does not close...) or the
// parser has no room for them. Valid until the parser's next use.
std::optional<std::span<const uint32_t>> stage1_structurals(simdjson::dom::parser& parser, const uint8_t* bytes,
                                                           size_t length);

}  // namespace kelto::jsonl

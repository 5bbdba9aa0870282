// Whether the escapes of a JSON string are ones simdjson's DOM parser
// takes, checked at the widest the processor has: the check of every
// string the skim leaves out of a long transcript line (jsonl_index.h).
#pragma once

namespace kelto::jsonl {

// Whether the escapes between `begin` and `end` (a string's contents,
// without its quotes) are all ones the DOM parser accepts and none is a \u
// escape of a surrogate. A backslash as the last byte escapes nothing
// inside (it would escape the closing quote); the digits of a \u escape
// cut by `end` are read from the bytes after it. 64 bytes after `end` must
// be readable.
bool plain_escapes(const char* begin, const char* end);

// The widths plain_escapes works at; it takes the widest the processor
// has. For the tests and the benchmark, which compare them: the second
// form runs at `width`, which must be one the processor has.
enum class EscapeWidth { avx512, avx2, sse2, scalar };
bool has_escape_width(EscapeWidth width);
bool plain_escapes(const char* begin, const char* end, EscapeWidth width);

}  // namespace kelto::jsonl

// Where the tokens of a long transcript line stand, for the skim
// (jsonl_skim.h), found in one pass that also checks every string as the
// DOM parser would.
//
// simdjson's own first pass reads every byte of a line, and the skim then
// read each string it left out again to check its escapes. Claude Code
// writes a tool's output twice on one line; here a long string that
// repeats one already checked on the line byte for byte is only compared
// with it (the same bytes after the same opening quote close at the same
// place and are as valid), and any other string is walked once for its end,
// its control characters, its escapes and its UTF-8 together.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelto::jsonl {

// Fills `structurals` with the offsets of the line's tokens as simdjson's
// stage 1 gives them for a line it accepts: every `{ } [ ] : ,`, the opening
// quote of every string and the first character of every number or
// literal. Answers false, and the line is left to the DOM parser, when a
// string does not close or holds a control character, broken UTF-8, an
// escape the parser refuses or a \u escape of a surrogate (the parser pairs
// those by rules of its own), or when anything outside the strings is not
// JSON's own (bytes past ASCII, a value run into the next without a comma).
// The grammar itself is the skim's to check. At least 64 bytes after the
// line must be readable.
bool index_line(std::string_view line, std::vector<uint32_t>& structurals);

// How strings are walked: 64 bytes at a time with the widest instructions
// the processor has, with SSE2 only (every x86-64), or a byte at a time.
// For tests, which check that every way gives the same.
enum class StringScan { widest, sse2, bytes };
extern std::atomic<StringScan> string_scan;

}  // namespace kelto::jsonl

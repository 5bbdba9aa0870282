// UTF-8 and Unicode-whitespace routines. "Characters" are Unicode scalar
// values; ordering is plain byte order, never locale collation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::text {

bool is_valid_utf8(std::string_view s);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view s);

// A text that need not be UTF-8 (a folder's name) as valid UTF-8 that gives
// its bytes back: every byte outside a valid sequence, and every '%', is
// written as '%' and two upper-case hex digits; the rest stays as it is.
std::string escape_invalid_utf8(std::string_view s);
// The bytes back; none when a '%' is not followed by two hex digits.
std::optional<std::string> unescape_invalid_utf8(std::string_view s);

// Unicode White_Space property.
bool is_whitespace(char32_t c);

// Decodes one scalar value at s[i]; on an invalid sequence answers U+FFFD and
// a length of 1. `len` gets the bytes consumed.
char32_t decode_at(std::string_view s, size_t i, size_t* len);

void append_utf8(std::string& out, char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Every whitespace run becomes one space; leading and trailing runs vanish.
std::string collapse_whitespace(std::string_view s);

size_t char_count(std::string_view s);

// The first `n` characters of s (all of s when shorter).
std::string_view first_chars(std::string_view s, size_t n);
// The last `n` characters of s (all of s when shorter).
std::string_view last_chars(std::string_view s, size_t n);

// Cuts s to `limit` characters followed by "…" when it is longer.
std::string clip_chars(std::string_view s, size_t limit);

// collapse_whitespace, then clip_chars.
std::string clip_text(std::string_view s, size_t limit);

// The first `n` characters of collapse_whitespace(s), and in `more` whether
// the collapsed text goes on; stops reading s there.
std::string collapsed_head(std::string_view s, size_t n, bool* more);
// The last `n` characters of collapse_whitespace(s); reads s from its end.
std::string collapsed_tail(std::string_view s, size_t n);

// Unicode lower-casing for the scripts that matter to us (ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic); other characters are kept.
std::string to_lower(std::string_view s);
std::string ascii_lower(std::string_view s);

// Walks the lines of a text. Lines end at a line feed; a carriage return
// just before it is not part of the line; a last line without a line feed
// still counts.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The next line that is not blank, with its surrounding white space removed;
// none when the lines run out. Reads folder lists such as `excluded`.
std::optional<std::string_view> next_nonempty_line(LineCursor& lines);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Strict decimal integers: optional sign ('+' only for unsigned), at least
// one ASCII digit, nothing else, no overflow.
std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<uint32_t> parse_u32(std::string_view s);
std::optional<int64_t> parse_i64(std::string_view s);

}  // namespace kelto::text

/*
 * Validates one JSON text in a single pass and keeps only the top-level object's keys, its string
 * values and its array sizes. A Scanner walks the bytes with an explicit stack of open containers
 * and a three-state loop: expecting a value, a key, or what follows a value. Only keys and string
 * values of the top-level object are decoded; everything else is checked and skipped. `run` fills
 * a local TopLevel and moves it into `out` only on success, so `out` is left untouched on failure.
 */
#include "top_level_json.h"

#include "shared/json_escape.h"
#include "shared/text.h"

namespace kelto::hook {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view in)
      : p_(reinterpret_cast<const unsigned char*>(in.data())), end_(p_ + in.size()), in_(in) {}

  bool run(TopLevel* out);

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool string(std::string* out);
  bool number();
  bool literal(std::string_view word);

  const unsigned char* p_;
  const unsigned char* end_;
  std::string_view in_;
};

// At the opening quote. Decodes into `out` when it is not null.
bool Scanner::string(std::string* out) {
  ++p_;
  for (;;) {
    const unsigned char* run = p_;
    while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
    if (out && p_ > run) out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
    if (p_ >= end_) return false;
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      // decode_at reports the byte length of the character at this offset, and those bytes are
      // copied unchanged.
      size_t at = static_cast<size_t>(p_ - reinterpret_cast<const unsigned char*>(in_.data()));
      size_t len;
      text::decode_at(in_, at, &len);
      if (len < 2) return false;  // a valid non-ASCII character is never one byte
      if (out) out->append(in_.substr(at, len));
      p_ += len;
      continue;
    }
    // A backslash escape.
    const auto* base = reinterpret_cast<const unsigned char*>(in_.data());
    // `at` starts just past the backslash, and decode_escape advances it past the escape; `p_` is
    // rebuilt from that offset.
    size_t at = static_cast<size_t>(p_ - base) + 1;
    if (!json::decode_escape(in_, at, out)) return false;
    p_ = base + at;
  }
}

bool Scanner::number() {
  auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (p_ < end_ && *p_ == '-') ++p_;
  if (!digit()) return false;
  // A leading zero ends the integer part. In "01" the scan stops after the "0", and the "1" then
  // fails in the after-value state.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (digit()) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    // A fraction needs at least one digit, so "1." fails; the exponent below has the same rule, so
    // "1e" fails too.
    if (!digit()) return false;
    while (digit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit()) return false;
    while (digit()) ++p_;
  }
  return true;
}

bool Scanner::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size()) return false;
  if (std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool Scanner::run(TopLevel* out) {
  // Skips a UTF-8 byte order mark.
  if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
  // '{' or '[' per open container: an explicit stack, so no input can
  // exhaust the call stack.
  std::string stack;
  TopLevel top;
  auto at_top_member = [&] { return stack.size() == 1 && stack[0] == '{'; };

  enum { kValue, kKey, kAfter } state = kValue;
  for (;;) {
    ws();
    if (state == kKey) {
      if (p_ >= end_ || *p_ != '"') return false;
      bool record = at_top_member();
      std::string key;
      if (!string(record ? &key : nullptr)) return false;
      // The key is recorded with no value yet. Its value is filled in only when it turns out to be
      // a string, and repeated keys stay as separate entries.
      if (record) top.members.emplace_back(std::move(key), std::nullopt);
      ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      state = kValue;
      continue;
    }
    if (state == kValue) {
      if (p_ >= end_) return false;
      unsigned char c = *p_;
      // Counts each value that begins directly inside an array held by a top-level member. For
      // {"a":[1,[2,3]]} the count is 2, because 2 and 3 sit one level deeper.
      if (stack.size() == 2 && stack[0] == '{' && stack[1] == '[') ++top.arrays.back().second;
      if (c == '{' || c == '[') {
        if (stack.empty() && c == '{') top.is_object = true;
        // The array belongs to the key just recorded, the last one in `members`.
        if (c == '[' && at_top_member()) top.arrays.emplace_back(top.members.size() - 1, 0);
        ++p_;
        ws();
        // An empty container closes here without being pushed. Because of this, "[1,]" reaches
        // number() at the ']' and fails.
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          state = kAfter;
          continue;
        }
        stack.push_back(static_cast<char>(c));
        state = c == '{' ? kKey : kValue;
        continue;
      }
      bool ok;
      if (c == '"') {
        if (at_top_member()) {
          std::string v;
          ok = string(&v);
          if (ok) top.members.back().second = std::move(v);
        } else {
          ok = string(nullptr);
        }
      } else if (c == 't') {
        ok = literal("true");
      } else if (c == 'f') {
        ok = literal("false");
      } else if (c == 'n') {
        ok = literal("null");
      } else {
        ok = number();
      }
      if (!ok) return false;
      state = kAfter;
      continue;
    }
    // After a value.
    if (stack.empty()) {
      // Whitespace has already been skipped, so any byte left after the top value is rejected.
      if (p_ != end_) return false;
      *out = std::move(top);
      return true;
    }
    if (p_ >= end_) return false;
    char open = stack.back();
    if (*p_ == ',') {
      ++p_;
      // Inside an object a comma must be followed by a key, so {"a":1,} fails.
      state = open == '{' ? kKey : kValue;
      continue;
    }
    if ((open == '{' && *p_ == '}') || (open == '[' && *p_ == ']')) {
      ++p_;
      stack.pop_back();
      continue;
    }
    return false;
  }
}

}  // namespace

bool scan_top_level(std::string_view in, TopLevel* out) {
  Scanner s(in);
  return s.run(out);
}

}  // namespace kelto::hook

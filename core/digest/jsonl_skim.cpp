#include "digest/jsonl_skim.h"

#include <cstring>
#include <vector>

namespace kelto::jsonl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// JSON's whitespace, and what may end a number or a literal for certain.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool ends_atom(char c) { return c == ',' || c == '}' || c == ']' || is_space(c); }

// Nesting deeper than this is left to the parser (whose limit is 1024).
constexpr uint32_t kMaxDepth = 128;

// A member kept under its object's flag: its text from the key on.
struct Held {
  size_t from, end;
};

class Skim {
 public:
  Skim(std::string_view line, std::span<const uint32_t> structurals, std::string& out, std::vector<Held>& held)
      : s_(line.data()), len_(line.size()), idx_(structurals.data()), n_(static_cast<uint32_t>(structurals.size())),
        out_(out), held_(held) {
    held_.clear();
  }

  bool whole_line(const Shape& shape) {
    out_.clear();
    if (n_ == 0 || s_[idx_[0]] != '{') return false;
    return value(shape) && i_ == n_;
  }

 private:
  // The character of the current structural, or NUL past the last.
  char token() const { return i_ < n_ ? s_[idx_[i_]] : '\0'; }

  // The string whose quote is the current structural: its closing quote
  // is the last quote before the next structural (only whitespace may
  // come between them, or index_line would have refused the line, which
  // has checked the string itself).
  bool string(size_t& close) {
    const size_t open = idx_[i_];
    size_t q = i_ + 1 < n_ ? idx_[i_ + 1] : len_;
    while (q > open + 1 && is_space(s_[q - 1])) --q;
    if (q < open + 2 || s_[q - 1] != '"') return false;
    close = q - 1;
    ++i_;
    return true;
  }

  // A number of a form whose value is certainly within what the parser
  // takes: at most 18 integer digits (any 64-bit integer), and a fraction
  // and exponent that keep a double far from overflow and underflow.
  bool number(size_t p, size_t& end) const {
    if (s_[p] == '-') ++p;
    if (s_[p] == '0') {
      ++p;
    } else if (s_[p] >= '1' && s_[p] <= '9') {
      const size_t from = p;
      while (is_digit(s_[p])) ++p;
      if (p - from > 18) return false;
    } else {
      return false;
    }
    if (s_[p] == '.') {
      const size_t from = ++p;
      while (is_digit(s_[p])) ++p;
      if (p == from || p - from > 30) return false;
    }
    if (s_[p] == 'e' || s_[p] == 'E') {
      ++p;
      if (s_[p] == '+' || s_[p] == '-') ++p;
      const size_t from = p;
      int e = 0;
      while (is_digit(s_[p]) && p - from < 4) e = e * 10 + (s_[p++] - '0');
      if (p == from || is_digit(s_[p]) || e > 250) return false;
    }
    if (!ends_atom(s_[p])) return false;
    end = p;
    return true;
  }

  bool literal(size_t p, std::string_view word, size_t& end) const {
    if (std::memcmp(s_ + p, word.data(), word.size()) != 0 || !ends_atom(s_[p + word.size()])) return false;
    end = p + word.size();
    return true;
  }

  // A string, number or literal at the current structural.
  bool scalar(size_t& end) {
    const size_t p = idx_[i_];
    bool ok;
    switch (s_[p]) {
      case '"': {
        size_t close;
        if (!string(close)) return false;
        end = close + 1;
        return true;
      }
      case 't':
        ok = literal(p, "true", end);
        break;
      case 'f':
        ok = literal(p, "false", end);
        break;
      case 'n':
        ok = literal(p, "null", end);
        break;
      default:
        ok = number(p, end);
        break;
    }
    if (ok) ++i_;
    return ok;
  }

  // An object's key and its colon; a key with an escape is left to the
  // parser (it compares keys unescaped).
  bool key(std::string_view& name, size_t& from) {
    if (token() != '"') return false;
    from = idx_[i_];
    size_t close;
    if (!string(close)) return false;
    name = std::string_view(s_ + from + 1, close - from - 1);
    if (name.find('\\') != std::string_view::npos) return false;
    if (token() != ':') return false;
    ++i_;
    return true;
  }

  // Checks the value at the current structural and moves past it; `end`
  // is where its text ends.
  bool skip(size_t& end) {
    char open[kMaxDepth];
    uint32_t depth = 0;
    std::string_view name;
    size_t from;
    for (;;) {
      if (i_ >= n_) return false;
      const char c = s_[idx_[i_]];
      if (c == '{' || c == '[') {
        if (depth_ + depth >= kMaxDepth) return false;
        ++i_;
        const char close = c == '{' ? '}' : ']';
        if (token() == close) {
          end = idx_[i_++] + 1;
        } else {
          open[depth++] = c;
          if (c == '{' && !key(name, from)) return false;
          continue;
        }
      } else if (!scalar(end)) {
        return false;
      }
      // After a value: a comma, or the end of one or more containers.
      for (;;) {
        if (depth == 0) return true;
        const char t = token();
        if (t == ',') {
          ++i_;
          if (open[depth - 1] == '{' && !key(name, from)) return false;
          break;
        }
        if (t != (open[depth - 1] == '{' ? '}' : ']')) return false;
        end = idx_[i_++] + 1;
        --depth;
      }
    }
  }

  bool value(const Shape& shape) {
    const char c = token();
    if (shape.kind == Shape::Kind::object && c == '{') return object(shape);
    if (shape.kind == Shape::Kind::array && c == '[') return array(shape);
    if (i_ >= n_) return false;
    const size_t from = idx_[i_];
    size_t end;
    if (!skip(end)) return false;
    out_.append(s_ + from, end - from);
    return true;
  }

  bool object(const Shape& shape) {
    if (++depth_ >= kMaxDepth) return false;
    ++i_;
    out_.push_back('{');
    bool first = true;
    bool flag = false;
    const size_t held_from = held_.size();
    if (token() == '}') {
      ++i_;
    } else {
      for (;;) {
        std::string_view name;
        size_t key_from;
        if (!key(name, key_from)) return false;
        const Member* m = nullptr;
        if (shape.may_hold(name.size()))
          for (const Member& x : shape.members)
            if (x.key == name) {
              m = &x;
              break;
            }
        if (i_ >= n_) return false;
        const size_t value_from = idx_[i_];
        if (!shape.flag.empty() && name == shape.flag && s_[value_from] == 't') flag = true;
        if (!m || m->if_flag) {
          size_t end;
          if (!skip(end)) return false;
          if (m) held_.push_back({key_from, end});
        } else {
          if (!first) out_.push_back(',');
          first = false;
          out_.append(s_ + key_from, value_from - key_from);
          if (!value(*m->shape)) return false;
        }
        const char t = token();
        if (t == ',') {
          ++i_;
          continue;
        }
        if (t != '}') return false;
        ++i_;
        break;
      }
    }
    if (flag) {
      for (size_t k = held_from; k < held_.size(); ++k) {
        if (!first) out_.push_back(',');
        first = false;
        out_.append(s_ + held_[k].from, held_[k].end - held_[k].from);
      }
    }
    held_.resize(held_from);
    out_.push_back('}');
    --depth_;
    return true;
  }

  bool array(const Shape& shape) {
    if (++depth_ >= kMaxDepth) return false;
    ++i_;
    out_.push_back('[');
    if (token() == ']') {
      ++i_;
    } else {
      for (bool first = true;; first = false) {
        if (!first) out_.push_back(',');
        if (!value(shape.elements ? *shape.elements : kWhole)) return false;
        const char t = token();
        if (t == ',') {
          ++i_;
          continue;
        }
        if (t != ']') return false;
        ++i_;
        break;
      }
    }
    out_.push_back(']');
    --depth_;
    return true;
  }

  const char* s_;
  size_t len_;
  const uint32_t* idx_;
  uint32_t n_;
  uint32_t i_ = 0;
  uint32_t depth_ = 0;
  std::string& out_;
  std::vector<Held>& held_;
};

}  // namespace

bool keep_members(std::string_view line, std::span<const uint32_t> structurals, const Shape& shape, std::string& out) {
  // Kept from line to line, as the output is.
  thread_local std::vector<Held> held;
  return Skim(line, structurals, out, held).whole_line(shape);
}

}  // namespace kelto::jsonl

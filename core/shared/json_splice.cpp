#include "shared/json_splice.h"

#include "shared/json_escape.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "shared/json_depth.h"
#include "shared/text.h"

namespace kelto::json {

namespace {

// One value of the old text by its bytes. For a container, its members or
// elements in the order of the text, repeated keys included.
struct Node {
  size_t begin = 0, end = 0;
  char kind = 0;  // '{', '[' or 0 for a scalar
  struct Item {
    size_t start = 0;  // the key of a member, the value of an element
    std::string key;   // decoded
    Node* value = nullptr;
  };
  std::vector<Item> items;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A scanner that accepts exactly the JSON grammar (no comments, no
// trailing commas) and remembers where each value lies. The text was read
// as JSON already; anything it does not take makes the whole splice give
// way to the pretty form.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  Node* root() {
    if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
    skip_ws();
    Node* n = value(0);
    if (!n) return nullptr;
    skip_ws();
    return p_ == t_.size() ? n : nullptr;
  }

 private:
  void skip_ws() {
    while (p_ < t_.size() && is_ws(t_[p_])) ++p_;
  }
  bool eat(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  bool digits() {
    size_t s = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    return p_ > s;
  }
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (p_ < t_.size()) {
      const char c = t_[p_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (!decode_escape(t_, p_, out)) return false;
    }
    return false;
  }

  bool number() {
    eat('-');
    if (eat('0')) {
    } else if (p_ < t_.size() && t_[p_] >= '1' && t_[p_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  Node* value(size_t depth) {
    if (depth > kMaxDepth || p_ >= t_.size()) return nullptr;
    nodes_.emplace_back();
    Node* n = &nodes_.back();
    n->begin = p_;
    const char c = t_[p_];
    if (c == '{' || c == '[') {
      n->kind = c;
      ++p_;
      skip_ws();
      const char close = c == '{' ? '}' : ']';
      if (!eat(close)) {
        for (;;) {
          Node::Item item;
          item.start = p_;
          if (c == '{') {
            if (!string(&item.key)) return nullptr;
            skip_ws();
            if (!eat(':')) return nullptr;
            skip_ws();
          }
          item.value = value(depth + 1);
          if (!item.value) return nullptr;
          n->items.push_back(std::move(item));
          skip_ws();
          if (eat(close)) break;
          if (!eat(',')) return nullptr;
          skip_ws();
        }
      }
    } else if (c == '"') {
      if (!string(nullptr)) return nullptr;
    } else if (c == 't') {
      if (!word("true")) return nullptr;
    } else if (c == 'f') {
      if (!word("false")) return nullptr;
    } else if (c == 'n') {
      if (!word("null")) return nullptr;
    } else if (!number()) {
      return nullptr;
    }
    n->end = p_;
    return n;
  }

  std::string_view t_;
  size_t p_ = 0;
  std::deque<Node> nodes_;  // stable addresses
};

// The same value written the same way: a whole number never taken for one
// with a fraction (1 and 1.0 are spelled apart). An object's members are
// compared by key, whatever their order: the order is no part of what a
// member means (`jq -S` sorts them), and taking it for one would make an
// entry whose keys the user sorted look changed everywhere.
bool same(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number() && a.is_number_float() != b.is_number_float()) return false;
  if (a.type() != b.type() && !(a.is_number() && b.is_number())) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(); x != a.end(); ++x) {
      auto y = b.find(x.key());
      if (y == b.end() || !same(x.value(), *y)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::string scalar_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Thrown inside the splice only: a change the file's text cannot take
// exactly, or a repeated key the change would have to touch.
struct CannotSplice {};
struct Refused {
  std::string member;
};

class Splicer {
 public:
  Splicer(std::string_view text, const Node& root) : t_(text), root_(&root) { learn_style(root); }

  std::string value(const Node& n, const Json& was, const Json& now, const std::string& where) {
    if (same(was, now)) return std::string(t_.substr(n.begin, n.end - n.begin));
    if (n.kind == '{' && was.is_object() && now.is_object()) return object(n, was, now, where);
    if (n.kind == '[' && was.is_array() && now.is_array()) return array(n, was, now, where);
    return render(now, line_indent(n.begin));
  }

 private:
  // One member or element of the new text: bytes of the old one (its index
  // in the old container), or one written anew (no index).
  struct Piece {
    std::string text;
    std::optional<size_t> old;
  };

  std::string object(const Node& n, const Json& was, const Json& now, const std::string& where) {
    std::vector<Piece> out;
    std::unordered_map<std::string_view, size_t> times;
    for (const auto& item : n.items) ++times[item.key];
    for (size_t i = 0; i < n.items.size(); ++i) {
      const auto& item = n.items[i];
      auto w = was.find(item.key);
      if (w == was.end()) throw CannotSplice{};
      const bool repeated = times[item.key] > 1;
      auto k = now.find(item.key);
      const std::string member = where.empty() ? item.key : where + "." + item.key;
      if (repeated) {
        if (k == now.end() || !same(*w, *k)) throw Refused{member};
        out.push_back({std::string(t_.substr(item.start, item.value->end - item.start)), i});
        continue;
      }
      if (k == now.end()) continue;
      std::string text(t_.substr(item.start, item.value->begin - item.start));
      text += value(*item.value, *w, *k, member);
      out.push_back({std::move(text), i});
    }
    // Kept members in the order of the text, new ones after them.
    const std::string indent = new_item_indent(n);
    for (auto it = now.begin(); it != now.end(); ++it) {
      if (was.contains(it.key())) continue;
      out.push_back({scalar_text(Json(it.key())) + kv_ + render(it.value(), indent), std::nullopt});
    }
    return assemble(n, out);
  }

  std::string array(const Node& n, const Json& was, const Json& now, const std::string& where) {
    const size_t a = was.size(), b = now.size();
    if (n.items.size() != a) throw CannotSplice{};
    // Pairs of an old and a new element that are the same: the common
    // ends, then the longest common run of what lies between.
    std::vector<std::pair<size_t, size_t>> match;
    size_t head = 0;
    while (head < a && head < b && same(was[head], now[head])) ++head;
    size_t tail = 0;
    while (tail < a - head && tail < b - head && same(was[a - 1 - tail], now[b - 1 - tail])) ++tail;
    for (size_t i = 0; i < head; ++i) match.push_back({i, i});
    const size_t ma = a - head - tail, mb = b - head - tail;
    if (ma > 0 && mb > 0 && ma * mb <= 250000) {
      std::vector<std::vector<uint32_t>> len(ma + 1, std::vector<uint32_t>(mb + 1, 0));
      for (size_t i = ma; i-- > 0;)
        for (size_t j = mb; j-- > 0;)
          len[i][j] = same(was[head + i], now[head + j]) ? len[i + 1][j + 1] + 1
                                                         : std::max(len[i + 1][j], len[i][j + 1]);
      for (size_t i = 0, j = 0; i < ma && j < mb;) {
        if (same(was[head + i], now[head + j])) {
          match.push_back({head + i, head + j});
          ++i, ++j;
        } else if (len[i + 1][j] >= len[i][j + 1]) {
          ++i;
        } else {
          ++j;
        }
      }
    }
    for (size_t k = 0; k < tail; ++k) match.push_back({a - tail + k, b - tail + k});
    match.push_back({a, b});

    std::vector<Piece> out;
    const std::string indent = new_item_indent(n);
    size_t i = 0, j = 0;
    for (const auto& [mi, mj] : match) {
      // Between two matches: the old and new elements there, paired in
      // order, are the same element changed; the rest went or came.
      for (; i < mi && j < mj; ++i, ++j)
        out.push_back({value(*n.items[i].value, was[i], now[j], fmt::format("{}[{}]", where, j)), i});
      for (; j < mj; ++j) out.push_back({render(now[j], indent), std::nullopt});
      if (mi < a) {
        const Node& kept = *n.items[mi].value;
        out.push_back({std::string(t_.substr(kept.begin, kept.end - kept.begin)), mi});
      }
      i = mi + 1;
      j = mj + 1;
    }
    return assemble(n, out);
  }

  // The container's text around its pieces: the old separators where the
  // neighbours are old, the file's own separator before a new one.
  std::string assemble(const Node& n, const std::vector<Piece>& out) {
    const char close = n.kind == '{' ? '}' : ']';
    // What stood between the brackets of an empty container, and what
    // stood after the last item: kept, so that `{ }` stays so and a
    // member added to the file's `{\n}` and taken out again gives back
    // `{\n}`. Inside the file a container emptied from the pretty layout
    // is `[]` again: what a member added to `"Stop": []` leaves.
    if (out.empty() && n.items.empty()) return std::string(t_.substr(n.begin, n.end - n.begin));
    if (out.empty()) {
      const size_t last_end = n.items.back().value->end;
      const std::string_view after = t_.substr(last_end, n.end - 1 - last_end);
      if (&n != root_ && after == nl_ + line_indent(n.begin)) return std::string(1, n.kind) + close;
      return std::string(1, n.kind) + std::string(after) + close;
    }
    if (n.items.empty()) {
      // Written anew: the layout of the pretty form at this depth.
      std::string s(1, n.kind);
      const std::string base = line_indent(n.begin);
      for (size_t k = 0; k < out.size(); ++k) {
        if (k) s += ",";
        s += unit_.empty() ? (k ? compact_sep_ : "") : nl_ + base + unit_;
        s += out[k].text;
      }
      const std::string_view inside = t_.substr(n.begin + 1, n.end - n.begin - 2);
      if (!unit_.empty()) s += inside.find('\n') != std::string_view::npos ? std::string(inside) : nl_ + base;
      s += close;
      return s;
    }
    const auto& items = n.items;
    std::string s(t_.substr(n.begin, items[0].start - n.begin));
    std::optional<size_t> prev;
    for (size_t k = 0; k < out.size(); ++k) {
      const auto& p = out[k];
      if (k) {
        if (p.old && *p.old > 0 && prev && *prev < *p.old)
          s += t_.substr(items[*p.old - 1].value->end, items[*p.old].start - items[*p.old - 1].value->end);
        else
          s += "," + new_item_gap(n);
      }
      s += p.text;
      if (p.old) prev = p.old;
    }
    const size_t last_end = items.back().value->end;
    s += t_.substr(last_end, n.end - last_end);
    return s;
  }

  // The white space before a new member or element: what the container
  // has after its last comma, or before its first item when that begins a
  // line.
  std::string new_item_gap(const Node& n) const {
    const auto& items = n.items;
    std::string_view gap;
    if (items.size() >= 2) {
      gap = t_.substr(items[items.size() - 2].value->end,
                      items.back().start - items[items.size() - 2].value->end);
      gap.remove_prefix(gap.find(',') + 1);
    } else {
      gap = t_.substr(n.begin + 1, items[0].start - n.begin - 1);
      // A lone item on the bracket's line: the file's space after a comma.
      if (gap.find('\n') == std::string_view::npos) return unit_.empty() ? compact_sep_ : " ";
    }
    return std::string(gap);
  }

  std::string new_item_indent(const Node& n) const {
    if (n.items.empty()) return line_indent(n.begin) + unit_;
    const std::string gap = new_item_gap(n);
    const size_t nl = gap.rfind('\n');
    if (nl != std::string::npos) return gap.substr(nl + 1);
    return line_indent(n.items.back().start);
  }

  // The white space that begins the line holding `at`.
  std::string line_indent(size_t at) const {
    size_t start = at;
    while (start > 0 && t_[start - 1] != '\n') --start;
    if (start == 0 && t_.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
    size_t e = start;
    while (e < at && (t_[e] == ' ' || t_[e] == '\t')) ++e;
    return std::string(t_.substr(start, e - start));
  }

  // A value written anew, its lines indented from `base` as the file does.
  std::string render(const Json& v, const std::string& base) const {
    if (!v.is_object() && !v.is_array()) return scalar_text(v);
    const bool obj = v.is_object();
    if (v.empty()) return obj ? "{}" : "[]";
    const std::string inner = base + unit_;
    std::string s(1, obj ? '{' : '[');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) s += ",";
      s += unit_.empty() ? (first ? "" : compact_sep_) : nl_ + inner;
      first = false;
      if (obj) s += scalar_text(Json(it.key())) + kv_;
      s += render(it.value(), inner);
    }
    if (!unit_.empty()) s += nl_ + base;
    s += obj ? '}' : ']';
    return s;
  }

  // The file's line end, indentation step, key separator and, for a file
  // on one line, the space after its commas.
  void learn_style(const Node& root) {
    const size_t lf = t_.find('\n');
    if (lf != std::string_view::npos && lf > 0 && t_[lf - 1] == '\r') nl_ = "\r\n";
    find_kv(root);
    const bool one_line = t_.substr(root.begin, root.end - root.begin).find('\n') == std::string_view::npos;
    if (one_line && !root.items.empty()) {
      unit_.clear();
      // With no comma to learn from, a space after one as after the colon.
      compact_sep_ = root.items.size() >= 2 ? new_item_gap(root) : kv_.back() == ' ' ? " " : "";
    } else if (!root.items.empty()) {
      const std::string first = new_item_indent_first(root);
      const std::string base = line_indent(root.begin);
      if (first.size() > base.size() && first.compare(0, base.size(), base) == 0) unit_ = first.substr(base.size());
    }
  }

  std::string new_item_indent_first(const Node& root) const {
    std::string_view gap = t_.substr(root.begin + 1, root.items[0].start - root.begin - 1);
    const size_t nl = gap.rfind('\n');
    return nl == std::string_view::npos ? std::string() : std::string(gap.substr(nl + 1));
  }

  bool find_kv(const Node& n) {
    if (n.kind == '{' && !n.items.empty()) {
      const auto& item = n.items[0];
      // The key's end: the separator is white space and one colon.
      const std::string_view between = t_.substr(item.start, item.value->begin - item.start);
      size_t colon = between.rfind(':');
      size_t key_end = colon;
      while (key_end > 0 && is_ws(between[key_end - 1])) --key_end;
      kv_ = std::string(between.substr(key_end));
      if (kv_.find('\n') != std::string::npos) kv_ = ": ";
      return true;
    }
    for (const auto& item : n.items)
      if (find_kv(*item.value)) return true;
    return false;
  }

  std::string_view t_;
  const Node* root_;
  std::string nl_ = "\n";
  std::string unit_ = "  ";
  std::string kv_ = ": ";
  std::string compact_sep_;
};

std::string pretty(std::string_view old_text, const Json& value, LastLineFeed last) {
  std::string out = dump_pretty(value);
  if (last == LastLineFeed::always || old_text.empty() || old_text.back() == '\n') out.push_back('\n');
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> splice_into(std::string_view old_text, const Json& value, LastLineFeed last,
                                std::string_view file_name) {
  // Nothing of anyone's to keep: the pretty form.
  if (trimmed(old_text).empty()) return pretty(old_text, value, last);
  // Where the change cannot be made exactly, nothing is written: a whole
  // file in the pretty form would re-spell the user's numbers
  // (123456789012345678901234567890, 1E5) and collapse repeated keys.
  auto cannot = [&] {
    return err(fmt::format(
        "{}: 사용자가 적은 값을 한 글자도 바꾸지 않고는 kelto의 항목을 고칠 수 없어 손대지 않았습니다. 파일이 "
        "올바른 JSON인지 확인한 뒤 다시 해 주세요.",
        file_name));
  };
  auto was = parse_ordered(old_text);
  if (!was) return cannot();
  Scanner scanner(old_text);
  const Node* root = scanner.root();
  if (!root) return cannot();
  std::string out;
  try {
    Splicer s(old_text, *root);
    out = std::string(old_text.substr(0, root->begin));
    out += s.value(*root, *was, value, "");
    out += old_text.substr(root->end);
  } catch (const CannotSplice&) {
    return cannot();
  } catch (const Refused& r) {
    return err(fmt::format(
        "{}: \"{}\" 항목이 한 객체 안에 두 번 이상 적혀 있어, 어느 쪽을 바꿔야 할지 알 수 없으므로 손대지 "
        "않았습니다. 하나만 남기고 지운 뒤 다시 해 주세요.",
        file_name, r.member));
  }
  // What is written must read back as the value asked for, nothing else.
  auto back = parse_ordered(out);
  if (!back || !same(*back, value)) return cannot();
  return out;
}

}  // namespace kelto::json

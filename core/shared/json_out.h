// Two sinks for the record writers, with one interface: TreeOut builds an
// ordered_json value, TextOut writes the bytes dump_compact would give for
// that value straight into a string. A writer templated on the sink thus
// has one member order for both, and a large record (a day report) is
// saved without building a tree first. TextOut(out, 2) writes the bytes
// dump_pretty gives instead (two spaces a level, "key": value).
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json.h"

namespace kelto::json {

class TextOut {
 public:
  explicit TextOut(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    separate();
    put_string(k);
    out_.push_back(':');
    if (indent_) out_.push_back(' ');
    first_ = true;  // the member's value takes no comma
    after_key_ = true;  // nor a line of its own
  }

  void value(std::string_view s) {
    separate();
    put_string(s);
  }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(const char* s) { value(std::string_view(s)); }
  void value(std::nullptr_t) { raw("null"); }
  // A value already in its compact JSON form.
  void json_text(std::string_view json) { raw(json); }
  void value(bool b) { raw(b ? "true" : "false"); }
  void value(double d);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void value(T n) {
    separate();
    put_integer(n);
  }
  template <class V>
  void member(std::string_view k, V&& v) {
    key(k);
    value(std::forward<V>(v));
  }

 private:
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
    if (indent_) {
      if (!after_key_ && depth_) new_line();
      after_key_ = false;
    }
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    first_ = true;
    ++depth_;
  }
  void close(char c) {
    --depth_;
    if (indent_ && !first_) new_line();  // an empty container stays "{}"
    out_.push_back(c);
    first_ = false;
  }
  void new_line() {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * static_cast<size_t>(indent_), ' ');
  }
  void raw(std::string_view s) {
    separate();
    out_.append(s);
  }
  void put_string(std::string_view s);
  void put_integer(long long n);
  void put_integer(unsigned long long n);
  template <std::integral T>
  void put_integer(T n) {
    if constexpr (std::is_signed_v<T>)
      put_integer(static_cast<long long>(n));
    else
      put_integer(static_cast<unsigned long long>(n));
  }

  std::string& out_;
  int indent_ = 0;  // spaces a level; none: the compact form
  int depth_ = 0;
  bool first_ = true;
  bool after_key_ = false;
};

class TreeOut {
 public:
  void begin_object() { open(Json::object()); }
  void end_object() { close(); }
  void begin_array() { open(Json::array()); }
  void end_array() { close(); }
  void key(std::string_view k) { key_.assign(k); }

  template <class T>
  void value(T&& v) {
    put(Json(std::forward<T>(v)));
  }
  void value(std::string_view s) { put(Json(std::string(s))); }
  template <class V>
  void member(std::string_view k, V&& v) {
    key(k);
    value(std::forward<V>(v));
  }

  // The value written (null when nothing was).
  Json take() { return std::move(root_); }

 private:
  struct Open {
    Json value;
    std::string key;  // its member name in the enclosing object
    // An object's members until it closes: an ordered object is a vector
    // of pairs with a const key, which grows by copying every member, so
    // the object is made only when its size is known.
    std::vector<std::pair<std::string, Json>> members;
  };
  void open(Json v) { stack_.push_back({std::move(v), std::move(key_)}); }
  void close();
  void put(Json v);

  std::vector<Open> stack_;
  std::string key_;
  Json root_;
};

// Helpers for writers over either sink.

// The value, or null when there is none.
template <class Out, class T>
void put_opt(Out& o, const std::optional<T>& v) {
  if (v)
    o.value(*v);
  else
    o.value(nullptr);
}

// A list of texts (any container of strings, in its own order).
template <class Out, class List>
void put_texts(Out& o, const List& list) {
  o.begin_array();
  for (const auto& s : list) o.value(s);
  o.end_array();
}

}  // namespace kelto::json

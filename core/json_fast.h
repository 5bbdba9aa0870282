// simdjson's DOM as a value type for the strict record readers
// (shared/json_record.h): large record files of our own (the day reports)
// are read several times faster than through nlohmann, with the same rules.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace kelto::json {

class SimdView {
 public:
  SimdView(simdjson::dom::element e) : e_(e) {}  // NOLINT: a view of the value

  bool is_null() const { return e_.is_null(); }
  bool is_object() const { return e_.is_object(); }
  bool is_array() const { return e_.is_array(); }
  std::optional<bool> boolean() const {
    bool b;
    if (e_.get_bool().get(b)) return std::nullopt;
    return b;
  }
  std::optional<std::string_view> string() const {
    std::string_view s;
    if (e_.get_string().get(s)) return std::nullopt;
    return s;
  }
  std::optional<uint64_t> u64() const {
    // A fraction is never a count, even 1.0.
    if (e_.type() == simdjson::dom::element_type::DOUBLE) return std::nullopt;
    uint64_t n;
    if (e_.get_uint64().get(n)) return std::nullopt;
    return n;
  }
  std::optional<double> number() const {
    double d;
    if (e_.get_double().get(d)) return std::nullopt;
    return d;
  }
  std::optional<SimdView> member(std::string_view key) const {
    simdjson::dom::object o;
    if (e_.get_object().get(o)) return std::nullopt;
    simdjson::dom::element m;
    if (o.at_key(key).get(m)) return std::nullopt;
    return SimdView(m);
  }
  // Where the last lookup in one object ended. Records are written with
  // their members in declared order and read in that order, so a lookup
  // that starts there is mostly one step, where one from the start walks
  // past every member before it.
  struct Cursor {
    simdjson::dom::object::iterator next;
    bool set = false;
  };
  // member(key), searching from the cursor round to it. Only for objects
  // whose keys are known not to repeat (has_repeated_key): the member found
  // is then the only one of its key.
  std::optional<SimdView> member(std::string_view key, Cursor& cursor) const {
    simdjson::dom::object o;
    if (e_.get_object().get(o)) return std::nullopt;
    const auto begin = o.begin(), end = o.end();
    const auto from = cursor.set ? cursor.next : begin;
    auto found = [&](simdjson::dom::object::iterator it) {
      SimdView v(it.value());
      cursor.next = ++it;
      cursor.set = true;
      return v;
    };
    for (auto it = from; it != end; ++it)
      if (it.key_equals(key)) return found(it);
    for (auto it = begin; it != from; ++it)
      if (it.key_equals(key)) return found(it);
    return std::nullopt;
  }
  template <class F>
  void elements(F&& f) const {
    simdjson::dom::array a;
    if (e_.get_array().get(a)) return;
    for (simdjson::dom::element x : a) f(SimdView(x));
  }
  template <class F>
  void members(F&& f) const {
    simdjson::dom::object o;
    if (e_.get_object().get(o)) return;
    for (auto field : o) f(field.key, SimdView(field.value));
  }

 private:
  simdjson::dom::element e_;
};

// Whether any object within `e` holds a key twice. simdjson keeps repeated
// keys where our strict formats refuse them, so a parse through simdjson is
// only as strict as the other reader after this check.
inline bool has_repeated_key(simdjson::dom::element e, std::vector<std::string_view>& scratch) {
  simdjson::dom::object o;
  if (!e.get_object().get(o)) {
    size_t base = scratch.size();
    for (auto field : o) scratch.push_back(field.key);
    size_t n = scratch.size() - base;
    bool repeated = false;
    if (n <= 12) {
      for (size_t i = base; i < scratch.size() && !repeated; ++i)
        for (size_t j = i + 1; j < scratch.size(); ++j)
          if (scratch[i] == scratch[j]) {
            repeated = true;
            break;
          }
    } else {
      auto first = scratch.begin() + static_cast<std::ptrdiff_t>(base);
      std::sort(first, scratch.end());
      repeated = std::adjacent_find(first, scratch.end()) != scratch.end();
    }
    scratch.resize(base);
    if (repeated) return true;
    for (auto field : o)
      if (has_repeated_key(field.value, scratch)) return true;
    return false;
  }
  simdjson::dom::array a;
  if (!e.get_array().get(a)) {
    for (simdjson::dom::element x : a)
      if (has_repeated_key(x, scratch)) return true;
  }
  return false;
}

}  // namespace kelto::json

// Strict readers of the system's own JSON records, written once over any
// JSON value type: a record file is read through simdjson when speed
// matters and through nlohmann everywhere else, and both must accept and
// refuse exactly the same texts with the same messages.
//
// A value type V offers: is_null, is_object, is_array, boolean() ->
// optional<bool>, string() -> optional<string_view>, u64() ->
// optional<uint64_t>, number() -> optional<double>, member(key) ->
// optional<V>, and elements(f(V)) / members(f(string_view, V)) in order;
// and optionally a type Cursor with member(key, Cursor&), the same lookup
// made cheaper by starting where the last one in the object ended.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json.h"
#include "shared/result.h"

namespace kelto::json {

// Thrown inside record readers only; the public readers turn it into an
// error value.
struct RecordFailure {
  std::string message;
};

// Where a value sits in the record read at the top: a chain of stack
// objects, turned into text ("projects[0].sessions[2].cwd") only when a
// read fails, so a good read allocates nothing for it.
struct Where {
  const Where* parent = nullptr;
  std::string_view key;  // the member name, when `index` is npos
  size_t index = std::string_view::npos;

  std::string text() const {
    std::string out = parent ? parent->text() : std::string();
    if (index != std::string_view::npos) {
      out += '[';
      out += std::to_string(index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out.append(key);
    }
    return out;
  }
};

[[noreturn]] inline void fail_at(const Where* w, std::string_view what) {
  if (!w) throw RecordFailure{std::string(what)};
  throw RecordFailure{"member `" + w->text() + "` " + std::string(what)};
}

// nlohmann's ordered value as a record reader's value type.
class JsonView {
 public:
  JsonView(const Json& v) : v_(&v) {}  // NOLINT: a view of the value

  bool is_null() const { return v_->is_null(); }
  bool is_object() const { return v_->is_object(); }
  bool is_array() const { return v_->is_array(); }
  std::optional<bool> boolean() const {
    if (!v_->is_boolean()) return std::nullopt;
    return v_->get<bool>();
  }
  std::optional<std::string_view> string() const {
    if (const std::string* s = as_string(*v_)) return std::string_view(*s);
    return std::nullopt;
  }
  std::optional<uint64_t> u64() const { return as_u64(*v_); }
  std::optional<double> number() const { return as_number(*v_); }
  std::optional<JsonView> member(std::string_view key) const {
    if (const Json* m = json::member(*v_, key)) return JsonView(*m);
    return std::nullopt;
  }
  template <class F>
  void elements(F&& f) const {
    for (const Json& e : *v_) f(JsonView(e));
  }
  template <class F>
  void members(F&& f) const {
    for (auto it = v_->begin(); it != v_->end(); ++it) f(std::string_view(it.key()), JsonView(it.value()));
  }

 private:
  const Json* v_;
};

// One object being read. A required member that is absent, a value of the
// wrong type (a negative number or a fraction in a count) or a null where
// the member is not optional fails the read, naming the member.
template <class V>
class RecordIn {
 public:
  RecordIn(const V& v, const Where* where) : v_(v), where_(where) {
    if (!v_.is_object()) {
      if (!where_) throw RecordFailure{"expected an object"};
      fail_at(where_, "must be an object");
    }
  }

  const Where* where() const { return where_; }

  // The member, or none when absent; fails when absent and required.
  std::optional<V> get(std::string_view key, bool required) const {
    std::optional<V> m;
    if constexpr (kHasCursor)
      m = v_.member(key, cursor_);
    else
      m = v_.member(key);
    if (!m && required) {
      Where w{where_, key};
      fail_at(&w, "is missing");
    }
    return m;
  }

  uint64_t count(std::string_view key, bool required) const {
    auto m = get(key, required);
    if (!m) return 0;
    Where w{where_, key};
    return count_value(*m, &w);
  }

  std::optional<uint64_t> opt_count(std::string_view key) const {
    auto m = get(key, false);
    if (!m || m->is_null()) return std::nullopt;
    Where w{where_, key};
    return count_value(*m, &w);
  }

  uint32_t small_count(std::string_view key, bool required) const {
    auto m = get(key, required);
    if (!m) return 0;
    Where w{where_, key};
    return small_count_value(*m, &w);
  }

  double amount(std::string_view key, bool required) const {
    auto m = get(key, required);
    if (!m) return 0;
    Where w{where_, key};
    return amount_value(*m, &w);
  }

  std::optional<double> opt_amount(std::string_view key) const {
    auto m = get(key, false);
    if (!m || m->is_null()) return std::nullopt;
    Where w{where_, key};
    return amount_value(*m, &w);
  }

  std::string text(std::string_view key, bool required) const {
    auto m = get(key, required);
    if (!m) return std::string();
    auto s = m->string();
    if (!s) {
      Where w{where_, key};
      fail_at(&w, "must be a string");
    }
    return std::string(*s);
  }

  std::optional<std::string> opt_text(std::string_view key) const {
    auto m = get(key, false);
    if (!m || m->is_null()) return std::nullopt;
    auto s = m->string();
    if (!s) {
      Where w{where_, key};
      fail_at(&w, "must be a string or null");
    }
    return std::string(*s);
  }

  bool boolean(std::string_view key) const {
    auto m = get(key, false);
    if (!m) return false;
    auto b = m->boolean();
    if (!b) {
      Where w{where_, key};
      fail_at(&w, "must be true or false");
    }
    return *b;
  }

  std::optional<bool> opt_boolean(std::string_view key) const {
    auto m = get(key, false);
    if (!m || m->is_null()) return std::nullopt;
    auto b = m->boolean();
    if (!b) {
      Where w{where_, key};
      fail_at(&w, "must be true, false or null");
    }
    return *b;
  }

  // A member that is a record of its own: `read(value, where)`; none when
  // absent (and not required), or when null and `nullable`.
  template <class F>
  auto record(std::string_view key, bool required, bool nullable, F&& read) const
      -> std::optional<decltype(read(std::declval<const V&>(), static_cast<const Where*>(nullptr)))> {
    auto m = get(key, required);
    if (!m) return std::nullopt;
    Where w{where_, key};
    if (m->is_null()) {
      if (nullable) return std::nullopt;
      fail_at(&w, "must be an object");
    }
    return read(*m, &w);
  }

  // Calls `each(element, where)` for every element of an array member.
  template <class F>
  void array(std::string_view key, bool required, F&& each) const {
    auto m = get(key, required);
    if (!m) return;
    Where w{where_, key};
    if (!m->is_array()) fail_at(&w, "must be an array");
    size_t i = 0;
    m->elements([&](const V& e) {
      Where at{&w, {}, i++};
      each(e, static_cast<const Where*>(&at));
    });
  }

  std::vector<std::string> text_list(std::string_view key, bool required) const {
    std::vector<std::string> out;
    array(key, required, [&](const V& e, const Where* at) {
      auto s = e.string();
      if (!s) fail_at(at, "must be a string");
      out.emplace_back(*s);
    });
    return out;
  }

  // An object member read as a map; `read_value(value, where)` reads each
  // value. A name given twice keeps its first value (the strict parser has
  // refused such a text before any reader runs).
  template <class T, class F>
  std::map<std::string, T> map(std::string_view key, F&& read_value) const {
    std::map<std::string, T> out;
    auto m = get(key, false);
    if (!m) return out;
    Where w{where_, key};
    if (!m->is_object()) fail_at(&w, "must be an object");
    m->members([&](std::string_view name, const V& value) {
      Where at{&w, name};
      out.emplace(std::string(name), read_value(value, static_cast<const Where*>(&at)));
    });
    return out;
  }

  static uint64_t count_value(const V& v, const Where* w) {
    auto n = v.u64();
    if (!n) fail_at(w, "must be a non-negative integer");
    return *n;
  }

  static uint32_t small_count_value(const V& v, const Where* w) {
    auto n = v.u64();
    if (!n || *n > 0xFFFFFFFFull) fail_at(w, "must be a non-negative integer below 4294967296");
    return static_cast<uint32_t>(*n);
  }

  static double amount_value(const V& v, const Where* w) {
    auto n = v.number();
    if (!n || !std::isfinite(*n)) fail_at(w, "must be a number");
    return *n;
  }

 private:
  // A value type may offer member(key, cursor), a lookup that goes on from
  // where the last one in the same object ended.
  template <class T>
  struct CursorOf {
    struct type {};
  };
  template <class T>
    requires requires { typename T::Cursor; }
  struct CursorOf<T> {
    using type = typename T::Cursor;
  };
  static constexpr bool kHasCursor = requires { typename V::Cursor; };

  V v_;
  const Where* where_;
  mutable typename CursorOf<V>::type cursor_{};
};

// Runs a record reader on a value at the top of a record, turning its
// failure into an error value.
template <class T, class V, class F>
Result<T> read_record(const V& v, F&& read) {
  try {
    return read(v, static_cast<const Where*>(nullptr));
  } catch (const RecordFailure& f) {
    return err(f.message);
  }
}

}  // namespace kelto::json

// A stored record as one table of its members, which both its reader and its
// writer walk, so a key is named once and read in the order it is written.
//
// A record type R gets a specialisation of Members<R> with a static
// `list()` answering a tuple of member(key, &R::field, kind) in stored order.
// read_members<R>(value, where) reads it strictly over any value type of
// shared/json_record.h (a member of the wrong type fails the read, naming
// it; unknown keys are skipped, a repeated key was refused by the parser
// before); write_members(out, record) writes it to either sink of
// shared/json_out.h. A new member of a record is one line of its table.
//
// The kinds say how a value is stored:
//   Count, SmallCount, Amount, Text, Flag  a value (required or defaulted);
//   Nullable                              an optional written as null;
//   IfPresent                             an optional left out when absent;
//   Texts, Numbers                        a list of texts, counts or amounts;
//   Object, List, Map                     records: one, a list, by name;
//   Choice                                one of a few names.
// A record with a member of its own kind (several keys, a custom check)
// gives a kind type with read(in, key, field) and write(out, key, field).
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/json_out.h"
#include "shared/json_record.h"

namespace kelto::json {

template <class R>
struct Members;  // static auto list(): std::tuple of Member

template <class R, class T, class Kind>
struct Member {
  std::string_view key;
  T R::*field;
  Kind kind;
};

template <class R, class T, class Kind>
constexpr Member<R, T, Kind> member(std::string_view key, T R::*field, Kind kind) {
  return {key, field, kind};
}

template <class R, class V>
R read_members(const V& v, const Where* w);

template <class Out, class R>
void write_members(Out& o, const R& r);

namespace member_kind {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A record of its own table, or a plain value.
template <class T>
concept Record = requires { Members<T>::list(); };

// One plain value or record from a value `v` at `at` (the elements of a
// list or map).
template <class T, class V>
T element(const V& v, const Where* at) {
  if constexpr (std::same_as<T, double>) {
    return RecordIn<V>::amount_value(v, at);
  } else if constexpr (std::same_as<T, uint32_t>) {
    return RecordIn<V>::small_count_value(v, at);
  } else if constexpr (std::same_as<T, uint64_t>) {
    return RecordIn<V>::count_value(v, at);
  } else {
    static_assert(Record<T>, "an element is a number or a record");
    return read_members<T>(v, at);
  }
}

template <class Out, class T>
void put_element(Out& o, const T& x) {
  if constexpr (Record<T>)
    write_members(o, x);
  else
    o.value(x);
}

}  // namespace member_kind

// A non-negative integer; absent reads as 0.
struct Count {
  bool required = false;
  template <class V, class T>
  void read(const RecordIn<V>& in, std::string_view key, T& out) const {
    out = static_cast<T>(in.count(key, required));
  }
  template <class Out, class T>
  void write(Out& o, std::string_view key, const T& v) const {
    o.member(key, v);
  }
};

// A non-negative integer below 2^32; absent reads as 0.
struct SmallCount {
  bool required = false;
  template <class V>
  void read(const RecordIn<V>& in, std::string_view key, uint32_t& out) const {
    out = in.small_count(key, required);
  }
  template <class Out>
  void write(Out& o, std::string_view key, uint32_t v) const {
    o.member(key, v);
  }
};

// A finite number; absent reads as 0.
struct Amount {
  bool required = false;
  template <class V>
  void read(const RecordIn<V>& in, std::string_view key, double& out) const {
    out = in.amount(key, required);
  }
  template <class Out>
  void write(Out& o, std::string_view key, double v) const {
    o.member(key, v);
  }
};

// A string; absent reads as empty.
struct Text {
  bool required = false;
  template <class V>
  void read(const RecordIn<V>& in, std::string_view key, std::string& out) const {
    out = in.text(key, required);
  }
  template <class Out>
  void write(Out& o, std::string_view key, const std::string& v) const {
    o.member(key, v);
  }
};

// true or false; absent reads as false.
struct Flag {
  template <class V>
  void read(const RecordIn<V>& in, std::string_view key, bool& out) const {
    out = in.boolean(key);
  }
  template <class Out>
  void write(Out& o, std::string_view key, bool v) const {
    o.member(key, v);
  }
};

// An optional value read from null or absence alike. Nullable writes null
// for none (`finite`: a number that is not finite too); IfPresent leaves
// the key out.
struct Nullable {
  bool finite = false;
  bool omit = false;

  template <class V, class T>
  void read(const RecordIn<V>& in, std::string_view key, std::optional<T>& out) const {
    if constexpr (std::same_as<T, std::string>)
      out = in.opt_text(key);
    else if constexpr (std::same_as<T, bool>)
      out = in.opt_boolean(key);
    else if constexpr (std::same_as<T, double>)
      out = in.opt_amount(key);
    else if constexpr (std::same_as<T, uint64_t>)
      out = in.opt_count(key);
    else
      static_assert(sizeof(T) == 0, "an optional text, flag or number (a record is an Object)");
  }
  template <class Out, class T>
  void write(Out& o, std::string_view key, const std::optional<T>& v) const {
    bool none = !v;
    if constexpr (std::same_as<T, double>) none = none || (finite && !std::isfinite(*v));
    if (none && omit) return;
    o.key(key);
    if (none)
      o.value(nullptr);
    else
      o.value(*v);
  }
};
inline constexpr Nullable IfPresent{.omit = true};

// A list of strings, kept in a vector or a set.
struct Texts {
  bool required = false;
  template <class V, class List>
  void read(const RecordIn<V>& in, std::string_view key, List& out) const {
    if constexpr (std::same_as<List, std::vector<std::string>>) {
      out = in.text_list(key, required);
    } else {
      for (auto& s : in.text_list(key, required)) out.insert(std::move(s));
    }
  }
  template <class Out, class List>
  void write(Out& o, std::string_view key, const List& v) const {
    o.key(key);
    put_texts(o, v);
  }
};

// A list of numbers (amounts or small counts) or of records. `omit_empty`:
// an empty list leaves the key out.
struct List {
  bool required = false;
  bool omit_empty = false;
  template <class V, class T>
  void read(const RecordIn<V>& in, std::string_view key, std::vector<T>& out) const {
    in.array(key, required, [&](const V& e, const Where* at) { out.push_back(member_kind::element<T>(e, at)); });
  }
  template <class Out, class T>
  void write(Out& o, std::string_view key, const std::vector<T>& v) const {
    if (omit_empty && v.empty()) return;
    o.key(key);
    o.begin_array();
    for (const T& x : v) member_kind::put_element(o, x);
    o.end_array();
  }
};

// One record, or an optional one. Absent (when not required) reads as none
// or a default record; null is none where `nullable`, else it fails. None
// is written as null.
struct Object {
  bool required = false;
  bool nullable = false;
  template <class V, class T>
  void read(const RecordIn<V>& in, std::string_view key, T& out) const {
    if constexpr (member_kind::IsOptional<T>::value) {
      out = in.record(key, required, nullable, read_members<typename T::value_type, V>);
    } else {
      out = in.record(key, required, nullable, read_members<T, V>).value_or(T{});
    }
  }
  template <class Out, class T>
  void write(Out& o, std::string_view key, const T& v) const {
    o.key(key);
    if constexpr (member_kind::IsOptional<T>::value) {
      if (v)
        write_members(o, *v);
      else
        o.value(nullptr);
    } else {
      write_members(o, v);
    }
  }
};

// One of a few names, each standing for a value of E; anything else fails
// the read, naming what it may be.
template <class E, size_t N>
struct Choice {
  std::array<std::pair<std::string_view, E>, N> names;

  template <class V>
  void read(const RecordIn<V>& in, std::string_view key, E& out) const {
    std::string s = in.text(key, true);
    for (const auto& [name, value] : names) {
      if (s == name) {
        out = value;
        return;
      }
    }
    std::string may;
    for (size_t i = 0; i < N; ++i) {
      if (i) may += i + 1 == N ? " or " : ", ";
      may += '"';
      may += names[i].first;
      may += '"';
    }
    Where at{in.where(), key};
    fail_at(&at, "must be " + may + ", not \"" + s + "\"");
  }
  template <class Out>
  void write(Out& o, std::string_view key, E v) const {
    std::string_view name = names[0].first;
    for (const auto& [n, value] : names)
      if (value == v) name = n;
    o.member(key, name);
  }
};

// Records or counts by name, in the map's (byte) order. `omit_empty`: an
// empty map leaves the key out.
struct Map {
  bool required = false;
  bool omit_empty = false;
  template <class V, class T>
  void read(const RecordIn<V>& in, std::string_view key, std::map<std::string, T>& out) const {
    if (required) in.get(key, true);
    out = in.template map<T>(key, member_kind::element<T, V>);
  }
  template <class Out, class T>
  void write(Out& o, std::string_view key, const std::map<std::string, T>& v) const {
    if (omit_empty && v.empty()) return;
    o.key(key);
    o.begin_object();
    for (const auto& [name, x] : v) {
      o.key(name);
      member_kind::put_element(o, x);
    }
    o.end_object();
  }
};

template <class R, class V>
R read_members(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  R r;
  std::apply([&](const auto&... m) { (m.kind.read(in, m.key, r.*(m.field)), ...); }, Members<R>::list());
  return r;
}

template <class Out, class R>
void write_members(Out& o, const R& r) {
  o.begin_object();
  std::apply([&](const auto&... m) { (m.kind.write(o, m.key, r.*(m.field)), ...); }, Members<R>::list());
  o.end_object();
}

// The record read from a JSON value, or why it does not read.
template <class R>
Result<R> record_of(const Json& v) {
  return read_record<R>(JsonView(v), read_members<R, JsonView>);
}

// The record as a JSON value, members in their stored order.
template <class R>
Json tree_of(const R& r) {
  TreeOut o;
  write_members(o, r);
  return o.take();
}

}  // namespace kelto::json

// JSON for the system's own records (strict) and for other programs' files
// (ordered, key order kept).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/result.h"

namespace kelto::json {

using Json = nlohmann::ordered_json;

// Parses one JSON value, keeping key order. Fails on a key given twice in
// one object, invalid syntax, invalid UTF-8 or trailing non-whitespace.
// Both readers take time linear in the text, whatever its shape (an object
// of a million members, a repeated key, deep nesting).
Result<Json> parse_strict(std::string_view text);

// Parses one JSON value, keeping key order; a key given twice keeps its last
// value. For other programs' files, which are never ours to judge. The error
// is the reader's description of the fault followed by " at line {} column {}"
// (both counted from 1), so a user can find the fault in their file.
Result<Json> parse_ordered(std::string_view text);

// parse_ordered through nlohmann's parser callback: what `keep` refuses is
// left out as it is read (never inserted), so a reader that wants a few
// members of a huge object pays for the scan only. The text is checked in
// full as above, whatever is left out. The kept objects are built by
// nlohmann, at a cost that grows with the square of their kept members: for
// a `keep` that keeps a known few.
Result<Json> parse_ordered(std::string_view text, const Json::parser_callback_t& keep);

// A reader's error as parse_ordered words it: nlohmann's "[json.exception.
// parse_error.101] parse error at line 1, column 2: <what>" becomes "<what>
// at line 1 column 2"; any other text comes back as it is.
std::string plain_parse_error(const std::string& error);

// Compact (no white space between tokens) and two-space indented writers.
// Invalid UTF-8 inside strings is replaced with U+FFFD; they never throw.
std::string dump_compact(const Json& v);
std::string dump_pretty(const Json& v);

// An empty object with room for `members` members. An ordered object is a
// vector of pairs whose key is const, so it grows by copying every member,
// nested trees and all: a writer that puts a big member before small ones
// would copy the big one again at each growth.
Json object_with_room(size_t members);

// Strictly typed member access for our own records. Integers must be JSON
// integers (1.0 is not) within the target's range.
std::optional<uint64_t> as_u64(const Json& v);
std::optional<uint32_t> as_u32(const Json& v);
std::optional<int64_t> as_i64(const Json& v);
std::optional<double> as_number(const Json& v);  // any JSON number
const std::string* as_string(const Json& v);

// An optional member's value for writing: the value, or null when absent.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The member `key` of an object, or nullptr when absent (or `obj` is not an
// object). Never inserts.
const Json* member(const Json& obj, std::string_view key);

// Readers of one member of our own records. Each answers false when the
// member is there but unusable and leaves `out` alone when it is absent, so
// a record's defaults stand for missing members. The `opt` forms also take
// null, which empties `out`.
bool read_text(const Json& obj, std::string_view key, std::string& out);
bool read_bool(const Json& obj, std::string_view key, bool& out);
bool read_opt_text(const Json& obj, std::string_view key, std::optional<std::string>& out);
bool read_opt_number(const Json& obj, std::string_view key, std::optional<double>& out);
bool read_opt_u64(const Json& obj, std::string_view key, std::optional<uint64_t>& out);

// The general `opt` form: `read` turns a present, non-null value into an
// optional T (nothing: unusable).
template <class T, class F>
bool read_opt(const Json& obj, std::string_view key, std::optional<T>& out, F read) {
  const Json* v = member(obj, key);
  if (!v) return true;
  if (v->is_null()) {
    out.reset();
    return true;
  }
  auto got = read(*v);
  if (!got) return false;
  out = std::move(*got);
  return true;
}

}  // namespace kelto::json

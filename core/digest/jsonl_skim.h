// Skimming a long transcript line: the members a reader reads, without
// parsing what it never reads (a tool's output can run to megabytes, and
// Claude Code writes it twice on one line).
//
// A line the DOM parser refuses is absent to the readers, so skipping may
// never let a broken line through: the skim keeps a line only when it is
// certainly one the DOM parser accepts. index_line (jsonl_index.h) has
// already checked every string (its UTF-8, its control characters, its
// escapes, that it closes) and that nothing but JSON's own stands between
// them; the skim checks the rest over every value, read or not (the
// grammar, each number, each literal, the nesting). Anything it cannot be
// sure of (a \u escape of a surrogate, a number near the edge of what a
// double or a 64-bit integer holds, an escaped key, deep nesting) is left
// to the DOM parser, which reads that line whole as before.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kelto::jsonl {

struct Shape;

// A member a reader reads, and how much of its value.
struct Member {
  std::string_view key;
  const Shape* shape;
  // Kept only when the object has a member named its shape's `flag` whose
  // value is true (a tool result's output is read only when it failed).
  bool if_flag = false;
};

// How much of a value a reader reads. A value of another kind than the
// shape's (an array where an object was read, a string...) is kept whole.
struct Shape {
  enum class Kind { whole, object, array };
  Kind kind = Kind::whole;
  std::span<const Member> members;  // object: the members read; others are left out
  std::string_view flag;            // object: see Member::if_flag
  const Shape* elements = nullptr;  // array: the shape of every element
  // A bit for each length of the members' keys (up to 63): most keys of a
  // line are left out, and their length alone tells so.
  uint64_t key_lengths = lengths_of(members);

  static constexpr uint64_t lengths_of(std::span<const Member> members) {
    uint64_t bits = 0;
    for (const Member& m : members) bits |= m.key.size() < 64 ? uint64_t{1} << m.key.size() : 0;
    return bits;
  }
  // Whether a key of `size` bytes may be one of the members'.
  constexpr bool may_hold(size_t size) const { return size >= 64 || (key_lengths >> size & 1); }
};

inline constexpr Shape kWhole{};

// Writes to `out` the line `line` with only what `shape` reads, when the
// line is certainly one simdjson's DOM parser accepts as an object; answers
// false (and leaves `out` undefined) otherwise. `structurals` are the line's
// structural indexes from index_line, which has accepted the line.
//
// Every member kept is written as its bytes stood; members of one object
// keep their order, except those kept under a flag, which come last. The
// readers take the last of a repeated key and never depend on the order of
// different keys, so they read the written line as they read the whole one.
bool keep_members(std::string_view line, std::span<const uint32_t> structurals, const Shape& shape, std::string& out);

}  // namespace kelto::jsonl

// mirror.json's bytes: read by the strict record reader, written by the
// JSON writer in its two-space form. The bytes are stored and compared
// (a save that would repeat them is skipped, a damaged file is kept
// aside), so they stay exactly as they always were.
#include <simdjson.h>

#include <map>
#include <string>
#include <vector>

#include "json_fast.h"
#include "notes/writer.h"
#include "shared/json_out.h"
#include "shared/json_record.h"

namespace kelto {

namespace {

using Notes = std::map<std::string, std::string>;
using Folders = std::map<std::string, Notes>;
using json::fail_at;
using json::Where;

// note path (or period) -> text.
template <class V>
Notes read_notes(const V& v, const Where* w) {
  if (!v.is_object()) fail_at(w, "must be an object");
  Notes out;
  v.members([&](std::string_view name, const V& value) {
    Where at{w, name};
    auto s = value.string();
    if (!s) fail_at(&at, "must be a string");
    out.emplace(name, *s);
  });
  return out;
}

// folder key -> (note path -> text), as `roots`, `beside` and `intent`
// hold them.
template <class V>
Folders read_folders(const V& v, const Where* w) {
  if (!v.is_object()) fail_at(w, "must be an object");
  Folders out;
  v.members([&](std::string_view name, const V& value) {
    Where at{w, name};
    out.emplace(name, read_notes(value, &at));
  });
  return out;
}

template <class V>
MirrorState read_state(const V& v, const Where* w) {
  json::RecordIn<V> in(v, w);
  MirrorState s;
  // Other members are not ours to judge.
  s.files = in.record("files", false, false, read_notes<V>).value_or(Notes{});
  s.roots = in.record("roots", false, false, read_folders<V>).value_or(Folders{});
  s.beside = in.record("beside", false, false, read_folders<V>).value_or(Folders{});
  s.intent = in.record("intent", false, false, read_folders<V>).value_or(Folders{});
  s.last = in.record("last", false, false, read_notes<V>).value_or(Notes{});
  s.failed = in.record("failed", false, false, read_notes<V>).value_or(Notes{});
  s.last_error = in.opt_text("last_error");
  s.last_saved = in.opt_count("last_saved");
  return s;
}

void put_notes(json::TextOut& o, const Notes& notes) {
  o.begin_object();
  for (const auto& [k, v] : notes) o.member(k, v);
  o.end_object();
}

void put_folders(json::TextOut& o, const Folders& folders) {
  o.begin_object();
  for (const auto& [folder, notes] : folders) {
    o.key(folder);
    put_notes(o, notes);
  }
  o.end_object();
}

}  // namespace

Result<MirrorState> parse_mirror_state(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (auto e = parser.parse(padded).get(root); e) return err(simdjson::error_message(e));
  // A key given twice makes the record unreadable, as in every strict
  // reader of our own files.
  std::vector<std::string_view> keys;
  if (json::has_repeated_key(root, keys)) return err("a key is given twice");
  return json::read_record<MirrorState>(json::SimdView(root), read_state<json::SimdView>);
}

std::string serialize_mirror_state(const MirrorState& s) {
  std::string out;
  json::TextOut o(out, 2);
  o.begin_object();
  if (!s.files.empty()) {
    o.key("files");
    put_notes(o, s.files);
  }
  o.key("roots");
  put_folders(o, s.roots);
  // Only when a note ever went beside a file of the user's: a state without
  // one keeps the bytes it always had.
  if (!s.beside.empty()) {
    o.key("beside");
    put_folders(o, s.beside);
  }
  // Only while a write is under way, or was cut short.
  if (!s.intent.empty()) {
    o.key("intent");
    put_folders(o, s.intent);
  }
  o.key("last");
  put_notes(o, s.last);
  // Only while a note is not written: a state without one keeps its bytes.
  if (!s.failed.empty()) {
    o.key("failed");
    put_notes(o, s.failed);
  }
  o.key("last_error");
  json::put_opt(o, s.last_error);
  o.key("last_saved");
  json::put_opt(o, s.last_saved);
  o.end_object();
  return out;
}

}  // namespace kelto

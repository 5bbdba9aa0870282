// Readers of the stored digest records over any JSON value type (see
// shared/json_record.h). The day reports embed a day digest, so their
// readers call these with the value type they parse with.
#pragma once

#include "digest/digest.h"
#include "shared/json_record.h"
#include "shared/text.h"

namespace kelto::digest_read {

using json::RecordIn;
using json::Where;

// All five token counts are read as not required.
template <class V>
Tokens tokens_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  Tokens t;
  t.input = in.count("input", false);
  t.output = in.count("output", false);
  t.cache_read = in.count("cache_read", false);
  t.cache_write_5m = in.count("cache_write_5m", false);
  t.cache_write_1h = in.count("cache_write_1h", false);
  return t;
}

template <class V>
Tokens tokens_member(const RecordIn<V>& in, bool required) {
  // An absent tokens member yields an empty Tokens{} rather than no value.
  return in.record("tokens", required, false, tokens_from<V>).value_or(Tokens{});
}

template <class V>
ModelUsage model_usage_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  ModelUsage m;
  // A model's entry needs its tokens; its cost may be missing.
  m.tokens = tokens_member(in, true);
  m.cost = in.opt_amount("cost");
  return m;
}

template <class V>
Usage usage_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  Usage u;
  u.tokens = tokens_member(in, true);
  // At the Usage level both tokens and cost are required. The by_hour entries are read as amounts,
  // unlike the small counts in Metrics::by_hour.
  u.cost = in.amount("cost", true);
  u.unpriced = in.count("unpriced", false);
  u.by_model = in.template map<ModelUsage>("by_model", model_usage_from<V>);
  in.array("by_hour", false,
           [&](const V& e, const Where* at) { u.by_hour.push_back(RecordIn<V>::amount_value(e, at)); });
  return u;
}

template <class V>
Commit commit_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  Commit c;
  c.repo = in.opt_text("repo");
  c.hash = in.text("hash", true);
  // hash, t, subject and both line counts are required; repo, mine and author may be absent.
  c.t = in.count("t", true);
  c.subject = in.text("subject", true);
  c.insertions = in.count("insertions", true);
  c.deletions = in.count("deletions", true);
  c.mine = in.opt_boolean("mine");
  c.author = in.opt_text("author");
  return c;
}

template <class V>
Metrics metrics_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  Metrics m;
  m.sessions = in.count("sessions", true);
  m.prompts = in.count("prompts", true);
  m.active_minutes = in.count("active_minutes", true);
  m.tool_calls = in.count("tool_calls", true);
  m.tool_errors = in.count("tool_errors", true);
  m.denials = in.count("denials", true);
  m.files_touched = in.count("files_touched", true);
  m.commits = in.count("commits", true);
  // my_commits is optional here, although commits is required.
  m.my_commits = in.opt_count("my_commits");
  m.insertions = in.count("insertions", true);
  m.deletions = in.count("deletions", true);
  // Each hourly slot is read with small_count_value, matching the uint32_t slots that
  // build_metrics fills.
  in.array("by_hour", true,
           [&](const V& e, const Where* at) { m.by_hour.push_back(RecordIn<V>::small_count_value(e, at)); });
  m.usage = in.record("usage", false, true, usage_from<V>);
  return m;
}

template <class V>
Metrics metrics_member(const RecordIn<V>& in) {
  // The member is read as required, and the result is dereferenced without a check.
  return *in.record("metrics", true, false, metrics_from<V>);
}

template <class V>
Turn turn_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  Turn t;
  t.id = in.text("id", false);
  t.start = in.count("start", true);
  t.end = in.count("end", true);
  t.active_ms = in.count("active_ms", false);
  // Of a turn, only start, end and prompt are required; the remaining counts, lists and usage may
  // be absent.
  t.prompt = in.text("prompt", true);
  t.reply = in.opt_text("reply");
  t.tool_calls = in.count("tool_calls", false);
  t.tool_errors = in.count("tool_errors", false);
  t.denials = in.count("denials", false);
  t.interrupted = in.boolean("interrupted");
  t.errors = in.text_list("errors", false);
  t.files = in.text_list("files", false);
  t.root = in.opt_text("root");
  t.tokens = tokens_member(in, false);
  t.cost = in.amount("cost", false);
  t.unpriced = in.count("unpriced", false);
  t.model = in.opt_text("model");
  t.model_tokens = in.template map<Tokens>("model_tokens", tokens_from<V>);
  return t;
}

template <class V>
SessionDigest session_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  SessionDigest s;
  s.agent = in.text("agent", true);
  s.session = in.text("session", true);
  s.title = in.opt_text("title");
  s.cwd = in.text("cwd", true);
  s.branch = in.opt_text("branch");
  s.first_at = in.count("first_at", true);
  s.last_at = in.count("last_at", true);
  // All of a session's text lists are required, while its turns and usage are not.
  s.prompts = in.text_list("prompts", true);
  s.replies = in.text_list("replies", true);
  s.recaps = in.text_list("recaps", true);
  s.commands = in.text_list("commands", true);
  // Files go into a set, so duplicate paths in the stored list collapse to one.
  for (auto& f : in.text_list("files", true)) s.files.insert(std::move(f));
  s.tool_calls = in.count("tool_calls", true);
  s.tool_errors = in.count("tool_errors", true);
  s.denials = in.count("denials", true);
  in.array("turns", false, [&](const V& e, const Where* at) { s.turns.push_back(turn_from(e, at)); });
  // s.usage is assigned only when the member is present; otherwise it keeps its default.
  if (auto u = in.record("usage", false, false, usage_from<V>)) s.usage = std::move(*u);
  return s;
}

// A folder's bytes from their escaped text (text::escape_invalid_utf8).
template <class V>
std::string path_bytes(std::string_view escaped, const RecordIn<V>& in, std::string_view key) {
  // An empty result means a '%' without two hex digits. The failure is reported at a Where naming
  // `key` under this record's place.
  auto bytes = text::unescape_invalid_utf8(escaped);
  if (!bytes) {
    Where at{in.where(), key};
    json::fail_at(&at, "holds a '%' without two hex digits");
  }
  return std::move(*bytes);
}

template <class V>
ProjectDigest project_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  ProjectDigest p;
  p.name = in.text("name", true);
  p.root = in.text("root", true);
  // When root_bytes is present, its unescaped bytes replace the text root.
  if (auto bytes = in.opt_text("root_bytes")) p.root = path_bytes(*bytes, in, "root_bytes");
  p.related_roots = in.text_list("related_roots", false);
  if (in.get("related_roots_bytes", false)) {
    std::vector<std::string> bytes = in.text_list("related_roots_bytes", false);
    // The two lists must pair up one to one. For example, two related roots with one bytes entry
    // fail before any root is replaced.
    if (bytes.size() != p.related_roots.size()) {
      Where at{in.where(), "related_roots_bytes"};
      json::fail_at(&at, "must hold one entry per related root");
    }
    // Entry i of the bytes list replaces related root i.
    for (size_t i = 0; i < bytes.size(); ++i) p.related_roots[i] = path_bytes(bytes[i], in, "related_roots_bytes");
  }
  // Sessions and commits are required arrays and keep their stored order.
  in.array("sessions", true, [&](const V& e, const Where* at) { p.sessions.push_back(session_from(e, at)); });
  in.array("commits", true, [&](const V& e, const Where* at) { p.commits.push_back(commit_from(e, at)); });
  p.metrics = metrics_member(in);
  return p;
}

template <class V>
DayDigest day_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  DayDigest d;
  d.date = in.text("date", true);
  d.start = in.count("start", true);
  d.end = in.count("end", true);
  in.array("projects", true, [&](const V& e, const Where* at) { d.projects.push_back(project_from(e, at)); });
  // date, start, end, projects and metrics are required; the usage maps, usage_counting and
  // unlisted_usage may be absent.
  d.metrics = metrics_member(in);
  d.scratch_usage = in.template map<Usage>("scratch_usage", usage_from<V>);
  d.agent_usage = in.template map<Usage>("agent_usage", usage_from<V>);
  d.project_usage = in.template map<Usage>("project_usage", usage_from<V>);
  d.usage_counting = in.small_count("usage_counting", false);
  in.array("unlisted_usage", false, [&](const V& e, const Where* at) {
    RecordIn<V> u(e, at);
    // The entry is emplaced before its fields are read, so its fields are filled in place. Its
    // usage record is required and dereferenced.
    UnlistedUse& kept = d.unlisted_usage.emplace_back();
    kept.agent = u.text("agent", true);
    kept.session = u.text("session", true);
    kept.scratch = u.boolean("scratch");
    kept.project = u.text("project", false);
    kept.in_listed_project = u.boolean("in_listed_project");
    kept.usage = *u.record("usage", true, false, usage_from<V>);
  });
  return d;
}

}  // namespace kelto::digest_read

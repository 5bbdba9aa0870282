// Stored form of the digest records. The web UI and the report files read
// exactly this JSON, so key order and the absent/null rules are a format.

#include <algorithm>
#include <cmath>
#include <limits>

#include "digest/digest.h"
#include "digest/digest_read.h"
#include "shared/json_out.h"
#include "shared/text.h"

namespace kelto {

void add_amount(double& total, double amount) {
  double r = total + amount;
  if (!std::isfinite(r)) r = r < 0 ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
  total = r;
}

uint64_t Tokens::total() const {
  uint64_t n = saturating_add(input, output);
  n = saturating_add(n, cache_read);
  n = saturating_add(n, cache_write_5m);
  return saturating_add(n, cache_write_1h);
}

void Tokens::add(const Tokens& o) {
  input = saturating_add(input, o.input);
  output = saturating_add(output, o.output);
  cache_read = saturating_add(cache_read, o.cache_read);
  cache_write_5m = saturating_add(cache_write_5m, o.cache_write_5m);
  cache_write_1h = saturating_add(cache_write_1h, o.cache_write_1h);
}

using json::Json;

Result<Tokens> read_tokens(const Json& v) {
  return json::read_record<Tokens>(json::JsonView(v), digest_read::tokens_from<json::JsonView>);
}
Result<ModelUsage> read_model_usage(const Json& v) {
  return json::read_record<ModelUsage>(json::JsonView(v), digest_read::model_usage_from<json::JsonView>);
}
Result<Usage> read_usage(const Json& v) {
  return json::read_record<Usage>(json::JsonView(v), digest_read::usage_from<json::JsonView>);
}
Result<Commit> read_commit(const Json& v) {
  return json::read_record<Commit>(json::JsonView(v), digest_read::commit_from<json::JsonView>);
}
Result<Metrics> read_metrics(const Json& v) {
  return json::read_record<Metrics>(json::JsonView(v), digest_read::metrics_from<json::JsonView>);
}
Result<Turn> read_turn(const Json& v) {
  return json::read_record<Turn>(json::JsonView(v), digest_read::turn_from<json::JsonView>);
}
Result<SessionDigest> read_session_digest(const Json& v) {
  return json::read_record<SessionDigest>(json::JsonView(v), digest_read::session_from<json::JsonView>);
}
Result<ProjectDigest> read_project_digest(const Json& v) {
  return json::read_record<ProjectDigest>(json::JsonView(v), digest_read::project_from<json::JsonView>);
}
Result<DayDigest> read_day_digest(const Json& v) {
  return json::read_record<DayDigest>(json::JsonView(v), digest_read::day_from<json::JsonView>);
}

// ---------------------------------------------------------------------------
// Writers, over either sink of shared/json_out.h: the tree the app answers
// with and the bytes the report files hold come from the same code.

namespace {

template <class Out>
void put_tokens(Out& o, const Tokens& t) {
  o.begin_object();
  o.member("input", t.input);
  o.member("output", t.output);
  o.member("cache_read", t.cache_read);
  o.member("cache_write_5m", t.cache_write_5m);
  o.member("cache_write_1h", t.cache_write_1h);
  o.end_object();
}

template <class Out>
void put_model_usage(Out& o, const ModelUsage& m) {
  o.begin_object();
  o.key("tokens");
  put_tokens(o, m.tokens);
  o.key("cost");
  json::put_opt(o, m.cost);
  o.end_object();
}

template <class Out>
void put_usage(Out& o, const Usage& u) {
  o.begin_object();
  o.key("tokens");
  put_tokens(o, u.tokens);
  o.member("cost", u.cost);
  o.member("unpriced", u.unpriced);
  o.key("by_model");
  o.begin_object();
  for (const auto& [name, m] : u.by_model) {
    o.key(name);
    put_model_usage(o, m);
  }
  o.end_object();
  o.key("by_hour");
  o.begin_array();
  for (double h : u.by_hour) o.value(h);
  o.end_array();
  o.end_object();
}

template <class Out>
void put_usage_map(Out& o, const std::map<std::string, Usage>& m) {
  o.begin_object();
  for (const auto& [k, u] : m) {
    o.key(k);
    put_usage(o, u);
  }
  o.end_object();
}

template <class Out>
void put_commit(Out& o, const Commit& c) {
  o.begin_object();
  if (c.repo) o.member("repo", *c.repo);
  o.member("hash", c.hash);
  o.member("t", c.t);
  o.member("subject", c.subject);
  o.member("insertions", c.insertions);
  o.member("deletions", c.deletions);
  if (c.mine) o.member("mine", *c.mine);
  if (c.author) o.member("author", *c.author);
  o.end_object();
}

template <class Out>
void put_metrics(Out& o, const Metrics& m) {
  o.begin_object();
  o.member("sessions", m.sessions);
  o.member("prompts", m.prompts);
  o.member("active_minutes", m.active_minutes);
  o.member("tool_calls", m.tool_calls);
  o.member("tool_errors", m.tool_errors);
  o.member("denials", m.denials);
  o.member("files_touched", m.files_touched);
  o.member("commits", m.commits);
  o.key("my_commits");
  json::put_opt(o, m.my_commits);
  o.member("insertions", m.insertions);
  o.member("deletions", m.deletions);
  o.key("by_hour");
  o.begin_array();
  for (uint32_t h : m.by_hour) o.value(h);
  o.end_array();
  o.key("usage");
  if (m.usage)
    put_usage(o, *m.usage);
  else
    o.value(nullptr);
  o.end_object();
}

template <class Out>
void put_turn(Out& o, const Turn& t) {
  o.begin_object();
  o.member("id", t.id);
  o.member("start", t.start);
  o.member("end", t.end);
  o.member("active_ms", t.active_ms);
  o.member("prompt", t.prompt);
  o.key("reply");
  json::put_opt(o, t.reply);
  o.member("tool_calls", t.tool_calls);
  o.member("tool_errors", t.tool_errors);
  o.member("denials", t.denials);
  o.member("interrupted", t.interrupted);
  o.key("errors");
  json::put_texts(o, t.errors);
  o.key("files");
  json::put_texts(o, t.files);
  o.key("root");
  json::put_opt(o, t.root);
  o.key("tokens");
  put_tokens(o, t.tokens);
  o.member("cost", t.cost);
  o.member("unpriced", t.unpriced);
  o.key("model");
  json::put_opt(o, t.model);
  if (!t.model_tokens.empty()) {
    o.key("model_tokens");
    o.begin_object();
    for (const auto& [name, k] : t.model_tokens) {
      o.key(name);
      put_tokens(o, k);
    }
    o.end_object();
  }
  o.end_object();
}

template <class Out>
void put_session(Out& o, const SessionDigest& s) {
  o.begin_object();
  o.member("agent", s.agent);
  o.member("session", s.session);
  o.key("title");
  json::put_opt(o, s.title);
  o.member("cwd", s.cwd);
  o.key("branch");
  json::put_opt(o, s.branch);
  o.member("first_at", s.first_at);
  o.member("last_at", s.last_at);
  o.key("prompts");
  json::put_texts(o, s.prompts);
  o.key("replies");
  json::put_texts(o, s.replies);
  o.key("recaps");
  json::put_texts(o, s.recaps);
  o.key("commands");
  json::put_texts(o, s.commands);
  o.key("files");
  json::put_texts(o, s.files);  // std::set: ascending bytes
  o.member("tool_calls", s.tool_calls);
  o.member("tool_errors", s.tool_errors);
  o.member("denials", s.denials);
  o.key("turns");
  o.begin_array();
  for (const auto& t : s.turns) put_turn(o, t);
  o.end_array();
  o.key("usage");
  put_usage(o, s.usage);
  o.end_object();
}

template <class Out>
void put_project(Out& o, const ProjectDigest& p) {
  o.begin_object();
  o.member("name", p.name);
  o.member("root", p.root);
  // A folder whose name is not UTF-8 is shown with its bad bytes replaced;
  // its bytes go beside it, so that git can be asked about it again.
  if (!text::is_valid_utf8(p.root)) o.member("root_bytes", text::escape_invalid_utf8(p.root));
  o.key("related_roots");
  json::put_texts(o, p.related_roots);
  if (!std::all_of(p.related_roots.begin(), p.related_roots.end(), text::is_valid_utf8)) {
    o.key("related_roots_bytes");
    o.begin_array();
    for (const std::string& r : p.related_roots) o.value(text::escape_invalid_utf8(r));
    o.end_array();
  }
  o.key("sessions");
  o.begin_array();
  for (const auto& s : p.sessions) put_session(o, s);
  o.end_array();
  o.key("commits");
  o.begin_array();
  for (const auto& c : p.commits) put_commit(o, c);
  o.end_array();
  o.key("metrics");
  put_metrics(o, p.metrics);
  o.end_object();
}

template <class Out>
void put_day(Out& o, const DayDigest& d) {
  o.begin_object();
  o.member("date", d.date);
  o.member("start", d.start);
  o.member("end", d.end);
  o.key("projects");
  o.begin_array();
  for (const auto& p : d.projects) put_project(o, p);
  o.end_array();
  o.key("metrics");
  put_metrics(o, d.metrics);
  if (!d.scratch_usage.empty()) {
    o.key("scratch_usage");
    put_usage_map(o, d.scratch_usage);
  }
  if (!d.agent_usage.empty()) {
    o.key("agent_usage");
    put_usage_map(o, d.agent_usage);
  }
  if (!d.project_usage.empty()) {
    o.key("project_usage");
    put_usage_map(o, d.project_usage);
  }
  o.member("usage_counting", d.usage_counting);
  if (!d.unlisted_usage.empty()) {
    o.key("unlisted_usage");
    o.begin_array();
    for (const UnlistedUse& u : d.unlisted_usage) {
      o.begin_object();
      o.member("agent", u.agent);
      o.member("session", u.session);
      o.member("scratch", u.scratch);
      o.member("project", u.project);
      o.member("in_listed_project", u.in_listed_project);
      o.key("usage");
      put_usage(o, u.usage);
      o.end_object();
    }
    o.end_array();
  }
  o.end_object();
}

template <class T, class F>
Json tree_of(const T& record, F put) {
  json::TreeOut o;
  put(o, record);
  return o.take();
}

}  // namespace

Json write_tokens(const Tokens& t) { return tree_of(t, put_tokens<json::TreeOut>); }
Json write_model_usage(const ModelUsage& m) { return tree_of(m, put_model_usage<json::TreeOut>); }
Json write_usage(const Usage& u) { return tree_of(u, put_usage<json::TreeOut>); }
Json write_commit(const Commit& c) { return tree_of(c, put_commit<json::TreeOut>); }
Json write_metrics(const Metrics& m) { return tree_of(m, put_metrics<json::TreeOut>); }
Json write_turn(const Turn& t) { return tree_of(t, put_turn<json::TreeOut>); }
Json write_session_digest(const SessionDigest& s) { return tree_of(s, put_session<json::TreeOut>); }
Json write_project_digest(const ProjectDigest& p) { return tree_of(p, put_project<json::TreeOut>); }
Json write_day_digest(const DayDigest& d) { return tree_of(d, put_day<json::TreeOut>); }
void write_day_digest(json::TextOut& out, const DayDigest& d) { put_day(out, d); }
void write_day_digest(json::TreeOut& out, const DayDigest& d) { put_day(out, d); }

}  // namespace kelto

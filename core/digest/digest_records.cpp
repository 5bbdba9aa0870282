// Stored form of the digest records. The web UI and the report files read
// exactly this JSON, so key order and the absent/null rules are a format.

#include <cmath>
#include <limits>

#include "digest/digest.h"
#include "digest/digest_read.h"
#include "shared/json_out.h"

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
void put_opt_text(Out& o, const std::optional<std::string>& s) {
  if (s)
    o.value(*s);
  else
    o.value(nullptr);
}

template <class Out, class List>
void put_texts(Out& o, const List& list) {
  o.begin_array();
  for (const auto& s : list) o.value(s);
  o.end_array();
}

template <class Out>
void put_tokens(Out& o, const Tokens& t) {
  o.begin_object();
  o.key("input");
  o.value(t.input);
  o.key("output");
  o.value(t.output);
  o.key("cache_read");
  o.value(t.cache_read);
  o.key("cache_write_5m");
  o.value(t.cache_write_5m);
  o.key("cache_write_1h");
  o.value(t.cache_write_1h);
  o.end_object();
}

template <class Out>
void put_model_usage(Out& o, const ModelUsage& m) {
  o.begin_object();
  o.key("tokens");
  put_tokens(o, m.tokens);
  o.key("cost");
  if (m.cost)
    o.value(*m.cost);
  else
    o.value(nullptr);
  o.end_object();
}

template <class Out>
void put_usage(Out& o, const Usage& u) {
  o.begin_object();
  o.key("tokens");
  put_tokens(o, u.tokens);
  o.key("cost");
  o.value(u.cost);
  o.key("unpriced");
  o.value(u.unpriced);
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
  if (c.repo) {
    o.key("repo");
    o.value(*c.repo);
  }
  o.key("hash");
  o.value(c.hash);
  o.key("t");
  o.value(c.t);
  o.key("subject");
  o.value(c.subject);
  o.key("insertions");
  o.value(c.insertions);
  o.key("deletions");
  o.value(c.deletions);
  if (c.mine) {
    o.key("mine");
    o.value(*c.mine);
  }
  if (c.author) {
    o.key("author");
    o.value(*c.author);
  }
  o.end_object();
}

template <class Out>
void put_metrics(Out& o, const Metrics& m) {
  o.begin_object();
  o.key("sessions");
  o.value(m.sessions);
  o.key("prompts");
  o.value(m.prompts);
  o.key("active_minutes");
  o.value(m.active_minutes);
  o.key("tool_calls");
  o.value(m.tool_calls);
  o.key("tool_errors");
  o.value(m.tool_errors);
  o.key("denials");
  o.value(m.denials);
  o.key("files_touched");
  o.value(m.files_touched);
  o.key("commits");
  o.value(m.commits);
  o.key("my_commits");
  if (m.my_commits)
    o.value(*m.my_commits);
  else
    o.value(nullptr);
  o.key("insertions");
  o.value(m.insertions);
  o.key("deletions");
  o.value(m.deletions);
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
  o.key("id");
  o.value(t.id);
  o.key("start");
  o.value(t.start);
  o.key("end");
  o.value(t.end);
  o.key("active_ms");
  o.value(t.active_ms);
  o.key("prompt");
  o.value(t.prompt);
  o.key("reply");
  put_opt_text(o, t.reply);
  o.key("tool_calls");
  o.value(t.tool_calls);
  o.key("tool_errors");
  o.value(t.tool_errors);
  o.key("denials");
  o.value(t.denials);
  o.key("interrupted");
  o.value(t.interrupted);
  o.key("errors");
  put_texts(o, t.errors);
  o.key("files");
  put_texts(o, t.files);
  o.key("root");
  put_opt_text(o, t.root);
  o.key("tokens");
  put_tokens(o, t.tokens);
  o.key("cost");
  o.value(t.cost);
  o.key("unpriced");
  o.value(t.unpriced);
  o.key("model");
  put_opt_text(o, t.model);
  o.end_object();
}

template <class Out>
void put_session(Out& o, const SessionDigest& s) {
  o.begin_object();
  o.key("agent");
  o.value(s.agent);
  o.key("session");
  o.value(s.session);
  o.key("title");
  put_opt_text(o, s.title);
  o.key("cwd");
  o.value(s.cwd);
  o.key("branch");
  put_opt_text(o, s.branch);
  o.key("first_at");
  o.value(s.first_at);
  o.key("last_at");
  o.value(s.last_at);
  o.key("prompts");
  put_texts(o, s.prompts);
  o.key("replies");
  put_texts(o, s.replies);
  o.key("recaps");
  put_texts(o, s.recaps);
  o.key("commands");
  put_texts(o, s.commands);
  o.key("files");
  put_texts(o, s.files);  // std::set: ascending bytes
  o.key("tool_calls");
  o.value(s.tool_calls);
  o.key("tool_errors");
  o.value(s.tool_errors);
  o.key("denials");
  o.value(s.denials);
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
  o.key("name");
  o.value(p.name);
  o.key("root");
  o.value(p.root);
  o.key("related_roots");
  put_texts(o, p.related_roots);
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
  o.key("date");
  o.value(d.date);
  o.key("start");
  o.value(d.start);
  o.key("end");
  o.value(d.end);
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
  o.key("usage_counting");
  o.value(d.usage_counting);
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

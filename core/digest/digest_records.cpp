// Stored form of the digest records. The web UI and the report files read
// exactly this JSON, so key order and the absent/null rules are a format.

#include <cmath>
#include <limits>

#include "digest/digest.h"
#include "digest/digest_read.h"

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

namespace {

using json::Json;

// ---------------------------------------------------------------------------
// Writers.

Json opt_text_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json text_list_json(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

Json usage_map_json(const std::map<std::string, Usage>& m) {
  Json o = Json::object();
  for (const auto& [k, u] : m) o[k] = write_usage(u);
  return o;
}

}  // namespace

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

Json write_tokens(const Tokens& t) {
  Json o = Json::object();
  o["input"] = t.input;
  o["output"] = t.output;
  o["cache_read"] = t.cache_read;
  o["cache_write_5m"] = t.cache_write_5m;
  o["cache_write_1h"] = t.cache_write_1h;
  return o;
}

void write_tokens_field(Json& obj, const Tokens& t) { obj["tokens"] = write_tokens(t); }

Json write_model_usage(const ModelUsage& m) {
  Json o = Json::object();
  write_tokens_field(o, m.tokens);
  o["cost"] = m.cost ? Json(*m.cost) : Json(nullptr);
  return o;
}

Json write_usage(const Usage& u) {
  Json o = Json::object();
  write_tokens_field(o, u.tokens);
  o["cost"] = u.cost;
  o["unpriced"] = u.unpriced;
  Json models = Json::object();
  for (const auto& [name, m] : u.by_model) models[name] = write_model_usage(m);
  o["by_model"] = std::move(models);
  Json hours = Json::array();
  for (double h : u.by_hour) hours.push_back(h);
  o["by_hour"] = std::move(hours);
  return o;
}

Json write_commit(const Commit& c) {
  Json o = Json::object();
  if (c.repo) o["repo"] = *c.repo;
  o["hash"] = c.hash;
  o["t"] = c.t;
  o["subject"] = c.subject;
  o["insertions"] = c.insertions;
  o["deletions"] = c.deletions;
  if (c.mine) o["mine"] = *c.mine;
  if (c.author) o["author"] = *c.author;
  return o;
}

Json write_metrics(const Metrics& m) {
  Json o = Json::object();
  o["sessions"] = m.sessions;
  o["prompts"] = m.prompts;
  o["active_minutes"] = m.active_minutes;
  o["tool_calls"] = m.tool_calls;
  o["tool_errors"] = m.tool_errors;
  o["denials"] = m.denials;
  o["files_touched"] = m.files_touched;
  o["commits"] = m.commits;
  o["my_commits"] = m.my_commits ? Json(*m.my_commits) : Json(nullptr);
  o["insertions"] = m.insertions;
  o["deletions"] = m.deletions;
  Json hours = Json::array();
  for (uint32_t h : m.by_hour) hours.push_back(h);
  o["by_hour"] = std::move(hours);
  o["usage"] = m.usage ? write_usage(*m.usage) : Json(nullptr);
  return o;
}

void write_metrics_field(Json& obj, const Metrics& m) { obj["metrics"] = write_metrics(m); }

Json write_turn(const Turn& t) {
  Json o = Json::object();
  o["id"] = t.id;
  o["start"] = t.start;
  o["end"] = t.end;
  o["active_ms"] = t.active_ms;
  o["prompt"] = t.prompt;
  o["reply"] = opt_text_json(t.reply);
  o["tool_calls"] = t.tool_calls;
  o["tool_errors"] = t.tool_errors;
  o["denials"] = t.denials;
  o["interrupted"] = t.interrupted;
  o["errors"] = text_list_json(t.errors);
  o["files"] = text_list_json(t.files);
  o["root"] = opt_text_json(t.root);
  write_tokens_field(o, t.tokens);
  o["cost"] = t.cost;
  o["unpriced"] = t.unpriced;
  o["model"] = opt_text_json(t.model);
  return o;
}

Json write_session_digest(const SessionDigest& s) {
  Json o = Json::object();
  o["agent"] = s.agent;
  o["session"] = s.session;
  o["title"] = opt_text_json(s.title);
  o["cwd"] = s.cwd;
  o["branch"] = opt_text_json(s.branch);
  o["first_at"] = s.first_at;
  o["last_at"] = s.last_at;
  o["prompts"] = text_list_json(s.prompts);
  o["replies"] = text_list_json(s.replies);
  o["recaps"] = text_list_json(s.recaps);
  o["commands"] = text_list_json(s.commands);
  Json files = Json::array();
  for (const auto& f : s.files) files.push_back(f);  // std::set: ascending bytes
  o["files"] = std::move(files);
  o["tool_calls"] = s.tool_calls;
  o["tool_errors"] = s.tool_errors;
  o["denials"] = s.denials;
  Json turns = Json::array();
  for (const auto& t : s.turns) turns.push_back(write_turn(t));
  o["turns"] = std::move(turns);
  o["usage"] = write_usage(s.usage);
  return o;
}

Json write_project_digest(const ProjectDigest& p) {
  Json o = Json::object();
  o["name"] = p.name;
  o["root"] = p.root;
  o["related_roots"] = text_list_json(p.related_roots);
  Json sessions = Json::array();
  for (const auto& s : p.sessions) sessions.push_back(write_session_digest(s));
  o["sessions"] = std::move(sessions);
  Json commits = Json::array();
  for (const auto& c : p.commits) commits.push_back(write_commit(c));
  o["commits"] = std::move(commits);
  write_metrics_field(o, p.metrics);
  return o;
}

Json write_day_digest(const DayDigest& d) {
  Json o = Json::object();
  o["date"] = d.date;
  o["start"] = d.start;
  o["end"] = d.end;
  Json projects = Json::array();
  for (const auto& p : d.projects) projects.push_back(write_project_digest(p));
  o["projects"] = std::move(projects);
  write_metrics_field(o, d.metrics);
  if (!d.scratch_usage.empty()) o["scratch_usage"] = usage_map_json(d.scratch_usage);
  if (!d.agent_usage.empty()) o["agent_usage"] = usage_map_json(d.agent_usage);
  if (!d.project_usage.empty()) o["project_usage"] = usage_map_json(d.project_usage);
  o["usage_counting"] = d.usage_counting;
  return o;
}

}  // namespace kelto

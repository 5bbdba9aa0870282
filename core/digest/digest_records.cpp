// Stored form of the digest records. The web UI and the report files read
// exactly this JSON, so key order and the absent/null rules are a format.

#include <cmath>
#include <limits>

#include "digest/digest.h"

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

// Thrown inside the readers only; every public reader turns it into an error
// value.
struct ReadFailure {
  std::string message;
};

std::string join_path(const std::string& base, std::string_view key) {
  if (base.empty()) return std::string(key);
  std::string p = base;
  p.push_back('.');
  p.append(key);
  return p;
}

std::string index_path(const std::string& base, size_t i) { return base + "[" + std::to_string(i) + "]"; }

[[noreturn]] void fail(const std::string& path, std::string_view what) {
  throw ReadFailure{"member `" + path + "` " + std::string(what)};
}

// One object being read; `path` names it within the record read at the top.
class In {
 public:
  In(const Json& v, std::string path) : v_(v), path_(std::move(path)) {
    if (!v_.is_object()) {
      if (path_.empty()) throw ReadFailure{"expected an object"};
      fail(path_, "must be an object");
    }
  }

  const std::string& path() const { return path_; }
  std::string at(std::string_view key) const { return join_path(path_, key); }

  // The member, or nullptr when absent; fails when absent and required.
  const Json* get(std::string_view key, bool required) const {
    const Json* m = json::member(v_, key);
    if (!m && required) fail(at(key), "is missing");
    return m;
  }

  uint64_t count(std::string_view key, bool required) const {
    const Json* m = get(key, required);
    return m ? count_value(*m, at(key)) : 0;
  }

  std::optional<uint64_t> opt_count(std::string_view key) const {
    const Json* m = get(key, false);
    if (!m || m->is_null()) return std::nullopt;
    return count_value(*m, at(key));
  }

  uint32_t small_count(std::string_view key, bool required) const {
    const Json* m = get(key, required);
    return m ? small_count_value(*m, at(key)) : 0;
  }

  double amount(std::string_view key, bool required) const {
    const Json* m = get(key, required);
    return m ? amount_value(*m, at(key)) : 0;
  }

  std::optional<double> opt_amount(std::string_view key) const {
    const Json* m = get(key, false);
    if (!m || m->is_null()) return std::nullopt;
    return amount_value(*m, at(key));
  }

  std::string text(std::string_view key, bool required) const {
    const Json* m = get(key, required);
    if (!m) return std::string();
    const std::string* s = json::as_string(*m);
    if (!s) fail(at(key), "must be a string");
    return *s;
  }

  std::optional<std::string> opt_text(std::string_view key) const {
    const Json* m = get(key, false);
    if (!m || m->is_null()) return std::nullopt;
    const std::string* s = json::as_string(*m);
    if (!s) fail(at(key), "must be a string or null");
    return *s;
  }

  bool boolean(std::string_view key) const {
    const Json* m = get(key, false);
    if (!m) return false;
    if (!m->is_boolean()) fail(at(key), "must be true or false");
    return m->get<bool>();
  }

  std::optional<bool> opt_boolean(std::string_view key) const {
    const Json* m = get(key, false);
    if (!m || m->is_null()) return std::nullopt;
    if (!m->is_boolean()) fail(at(key), "must be true, false or null");
    return m->get<bool>();
  }

  // Calls `each(element, path)` for every element of an array member.
  template <class F>
  void array(std::string_view key, bool required, F&& each) const {
    const Json* m = get(key, required);
    if (!m) return;
    std::string p = at(key);
    if (!m->is_array()) fail(p, "must be an array");
    for (size_t i = 0; i < m->size(); ++i) each((*m)[i], index_path(p, i));
  }

  std::vector<std::string> text_list(std::string_view key, bool required) const {
    std::vector<std::string> out;
    array(key, required, [&](const Json& e, const std::string& p) {
      const std::string* s = json::as_string(e);
      if (!s) fail(p, "must be a string");
      out.push_back(*s);
    });
    return out;
  }

  template <class T, class F>
  std::map<std::string, T> map(std::string_view key, F&& read_value) const {
    std::map<std::string, T> out;
    const Json* m = get(key, false);
    if (!m) return out;
    std::string p = at(key);
    if (!m->is_object()) fail(p, "must be an object");
    for (auto it = m->begin(); it != m->end(); ++it) out.emplace(it.key(), read_value(it.value(), join_path(p, it.key())));
    return out;
  }

  static uint64_t count_value(const Json& v, const std::string& path) {
    auto n = json::as_u64(v);
    if (!n) fail(path, "must be a non-negative integer");
    return *n;
  }

  static uint32_t small_count_value(const Json& v, const std::string& path) {
    auto n = json::as_u32(v);
    if (!n) fail(path, "must be a non-negative integer below 4294967296");
    return *n;
  }

  static double amount_value(const Json& v, const std::string& path) {
    auto n = json::as_number(v);
    if (!n || !std::isfinite(*n)) fail(path, "must be a number");
    return *n;
  }

 private:
  const Json& v_;
  std::string path_;
};

Tokens tokens_from(const Json& v, const std::string& path) {
  In in(v, path);
  Tokens t;
  t.input = in.count("input", false);
  t.output = in.count("output", false);
  t.cache_read = in.count("cache_read", false);
  t.cache_write_5m = in.count("cache_write_5m", false);
  t.cache_write_1h = in.count("cache_write_1h", false);
  return t;
}

Tokens tokens_member(const In& in, bool required) {
  const Json* m = in.get("tokens", required);
  return m ? tokens_from(*m, in.at("tokens")) : Tokens{};
}

ModelUsage model_usage_from(const Json& v, const std::string& path) {
  In in(v, path);
  ModelUsage m;
  m.tokens = tokens_member(in, true);
  m.cost = in.opt_amount("cost");
  return m;
}

Usage usage_from(const Json& v, const std::string& path) {
  In in(v, path);
  Usage u;
  u.tokens = tokens_member(in, true);
  u.cost = in.amount("cost", true);
  u.unpriced = in.count("unpriced", false);
  u.by_model = in.map<ModelUsage>("by_model", model_usage_from);
  in.array("by_hour", false, [&](const Json& e, const std::string& p) { u.by_hour.push_back(In::amount_value(e, p)); });
  return u;
}

Commit commit_from(const Json& v, const std::string& path) {
  In in(v, path);
  Commit c;
  c.repo = in.opt_text("repo");
  c.hash = in.text("hash", true);
  c.t = in.count("t", true);
  c.subject = in.text("subject", true);
  c.insertions = in.count("insertions", true);
  c.deletions = in.count("deletions", true);
  c.mine = in.opt_boolean("mine");
  c.author = in.opt_text("author");
  return c;
}

Metrics metrics_from(const Json& v, const std::string& path) {
  In in(v, path);
  Metrics m;
  m.sessions = in.count("sessions", true);
  m.prompts = in.count("prompts", true);
  m.active_minutes = in.count("active_minutes", true);
  m.tool_calls = in.count("tool_calls", true);
  m.tool_errors = in.count("tool_errors", true);
  m.denials = in.count("denials", true);
  m.files_touched = in.count("files_touched", true);
  m.commits = in.count("commits", true);
  m.my_commits = in.opt_count("my_commits");
  m.insertions = in.count("insertions", true);
  m.deletions = in.count("deletions", true);
  in.array("by_hour", true,
           [&](const Json& e, const std::string& p) { m.by_hour.push_back(In::small_count_value(e, p)); });
  if (const Json* u = in.get("usage", false); u && !u->is_null()) m.usage = usage_from(*u, in.at("usage"));
  return m;
}

Metrics metrics_member(const In& in) { return metrics_from(*in.get("metrics", true), in.at("metrics")); }

Turn turn_from(const Json& v, const std::string& path) {
  In in(v, path);
  Turn t;
  t.id = in.text("id", false);
  t.start = in.count("start", true);
  t.end = in.count("end", true);
  t.active_ms = in.count("active_ms", false);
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
  return t;
}

SessionDigest session_from(const Json& v, const std::string& path) {
  In in(v, path);
  SessionDigest s;
  s.agent = in.text("agent", true);
  s.session = in.text("session", true);
  s.title = in.opt_text("title");
  s.cwd = in.text("cwd", true);
  s.branch = in.opt_text("branch");
  s.first_at = in.count("first_at", true);
  s.last_at = in.count("last_at", true);
  s.prompts = in.text_list("prompts", true);
  s.replies = in.text_list("replies", true);
  s.recaps = in.text_list("recaps", true);
  s.commands = in.text_list("commands", true);
  for (auto& f : in.text_list("files", true)) s.files.insert(std::move(f));
  s.tool_calls = in.count("tool_calls", true);
  s.tool_errors = in.count("tool_errors", true);
  s.denials = in.count("denials", true);
  in.array("turns", false, [&](const Json& e, const std::string& p) { s.turns.push_back(turn_from(e, p)); });
  if (const Json* u = in.get("usage", false)) s.usage = usage_from(*u, in.at("usage"));
  return s;
}

ProjectDigest project_from(const Json& v, const std::string& path) {
  In in(v, path);
  ProjectDigest p;
  p.name = in.text("name", true);
  p.root = in.text("root", true);
  p.related_roots = in.text_list("related_roots", false);
  in.array("sessions", true,
           [&](const Json& e, const std::string& at) { p.sessions.push_back(session_from(e, at)); });
  in.array("commits", true, [&](const Json& e, const std::string& at) { p.commits.push_back(commit_from(e, at)); });
  p.metrics = metrics_member(in);
  return p;
}

DayDigest day_from(const Json& v, const std::string& path) {
  In in(v, path);
  DayDigest d;
  d.date = in.text("date", true);
  d.start = in.count("start", true);
  d.end = in.count("end", true);
  in.array("projects", true,
           [&](const Json& e, const std::string& at) { d.projects.push_back(project_from(e, at)); });
  d.metrics = metrics_member(in);
  d.scratch_usage = in.map<Usage>("scratch_usage", usage_from);
  d.agent_usage = in.map<Usage>("agent_usage", usage_from);
  d.project_usage = in.map<Usage>("project_usage", usage_from);
  d.usage_counting = in.small_count("usage_counting", false);
  return d;
}

template <class T>
Result<T> guarded(T (*read)(const Json&, const std::string&), const Json& v) {
  try {
    return read(v, std::string());
  } catch (const ReadFailure& f) {
    return err(f.message);
  }
}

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

Result<Tokens> read_tokens(const Json& v) { return guarded(tokens_from, v); }
Result<ModelUsage> read_model_usage(const Json& v) { return guarded(model_usage_from, v); }
Result<Usage> read_usage(const Json& v) { return guarded(usage_from, v); }
Result<Commit> read_commit(const Json& v) { return guarded(commit_from, v); }
Result<Metrics> read_metrics(const Json& v) { return guarded(metrics_from, v); }
Result<Turn> read_turn(const Json& v) { return guarded(turn_from, v); }
Result<SessionDigest> read_session_digest(const Json& v) { return guarded(session_from, v); }
Result<ProjectDigest> read_project_digest(const Json& v) { return guarded(project_from, v); }
Result<DayDigest> read_day_digest(const Json& v) { return guarded(day_from, v); }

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

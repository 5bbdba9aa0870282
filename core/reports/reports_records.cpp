// Stored form of the report records. The web UI reads exactly this JSON and
// the report files hold it, so key order and the null rules are a format.

#include <cmath>

#include "digest/digest_read.h"
#include "json_fast.h"
#include "reports/reports.h"
#include "shared/json_record.h"

namespace kelto {

namespace {

using json::Json;
using json::JsonView;
using json::RecordIn;
using json::Where;

// ---------------------------------------------------------------------------
// Readers, over any JSON value type.

template <class V>
std::optional<Agent> provider_member(const RecordIn<V>& in) {
  auto m = in.get("provider", false);
  if (!m || m->is_null()) return std::nullopt;
  auto s = m->string();
  if (s && *s == "claude") return Agent::claude;
  if (s && *s == "codex") return Agent::codex;
  Where w{in.where(), "provider"};
  if (!s) json::fail_at(&w, "must be \"claude\", \"codex\" or null");
  json::fail_at(&w, "must be \"claude\" or \"codex\", not \"" + std::string(*s) + "\"");
}

template <class V>
ProjectSummary project_summary_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  ProjectSummary p;
  p.name = in.text("name", true);
  p.summary = in.text("summary", true);
  p.done = in.text_list("done", false);
  p.in_progress = in.text_list("in_progress", false);
  p.next = in.text_list("next", false);
  return p;
}

template <class V>
TimeBlock time_block_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  TimeBlock t;
  t.label = in.text("label", true);
  t.project = in.text("project", false);
  t.turns = in.text_list("turns", false);
  t.note = in.text("note", false);
  t.minutes = in.count("minutes", false);
  return t;
}

template <class V>
Blocker blocker_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  Blocker b;
  b.title = in.text("title", true);
  b.project = in.text("project", false);
  b.turns = in.text_list("turns", false);
  b.signal = in.text("signal", false);
  b.cause = in.text("cause", false);
  b.resolved = in.boolean("resolved");
  b.fix = in.text("fix", false);
  b.kind = in.text("kind", false);
  b.minutes = in.count("minutes", false);
  return b;
}

template <class V>
Visual visual_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  Visual x;
  x.title = in.text("title", true);
  x.mermaid = in.text("mermaid", true);
  x.caption = in.text("caption", false);
  return x;
}

template <class V>
OpenUpdate open_update_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  OpenUpdate u;
  u.id = in.text("id", true);
  u.status = in.text("status", true);
  return u;
}

template <class V>
Analysis analysis_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  Analysis a;
  a.observations = in.text_list("observations", false);
  a.suggestions = in.text_list("suggestions", false);
  return a;
}

// Reads the list member `key` with `read` for each element.
template <class T, class V, class F>
std::vector<T> list_of(const RecordIn<V>& in, std::string_view key, F&& read) {
  std::vector<T> out;
  in.array(key, false, [&](const V& e, const Where* at) { out.push_back(read(e, at)); });
  return out;
}

template <class V>
Summary summary_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  Summary s;
  s.headline = in.text("headline", true);
  s.projects = list_of<ProjectSummary>(in, "projects", project_summary_from<V>);
  s.time = list_of<TimeBlock>(in, "time", time_block_from<V>);
  s.blockers = list_of<Blocker>(in, "blockers", blocker_from<V>);
  s.visuals = list_of<Visual>(in, "visuals", visual_from<V>);
  s.open_updates = list_of<OpenUpdate>(in, "open_updates", open_update_from<V>);
  s.analysis = in.record("analysis", false, false, analysis_from<V>).value_or(Analysis{});
  return s;
}

template <class V>
Report report_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  Report r;
  r.date = in.text("date", true);
  r.generated_at = in.count("generated_at", true);
  r.model = in.opt_text("model");
  r.provider = provider_member(in);
  r.digest = *in.record("digest", true, false, digest_read::day_from<V>);
  r.summary = in.record("summary", false, true, summary_from<V>);
  r.summary_error = in.opt_text("summary_error");
  r.usual_minutes = in.opt_count("usual_minutes");
  r.usage_checked = in.boolean("usage_checked");
  r.turn_files_read = in.opt_boolean("turn_files_read");
  return r;
}

template <class V>
WeekProject week_project_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  WeekProject p;
  p.name = in.text("name", true);
  p.summary = in.text("summary", true);
  p.shipped = in.text_list("shipped", false);
  p.ongoing = in.text_list("ongoing", false);
  p.next = in.text_list("next", false);
  return p;
}

// A week summary has no open updates: such a key is skipped like any other
// unknown one.
template <class V>
WeekSummary week_summary_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  WeekSummary s;
  s.headline = in.text("headline", true);
  s.projects = list_of<WeekProject>(in, "projects", week_project_from<V>);
  s.time = list_of<TimeBlock>(in, "time", time_block_from<V>);
  s.blockers = list_of<Blocker>(in, "blockers", blocker_from<V>);
  s.visuals = list_of<Visual>(in, "visuals", visual_from<V>);
  s.analysis = in.record("analysis", false, false, analysis_from<V>).value_or(Analysis{});
  return s;
}

template <class V>
DayLine day_line_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  DayLine d;
  d.date = in.text("date", true);
  d.minutes = in.count("minutes", true);
  d.commits = in.count("commits", true);
  d.my_commits = in.opt_count("my_commits");
  d.cost = in.opt_amount("cost");
  d.tokens = in.opt_count("tokens");
  d.headline = in.opt_text("headline");
  in.get("projects", true);
  d.projects = in.template map<uint64_t>("projects", RecordIn<V>::count_value);
  return d;
}

// The members that week and month reports share, after their period key.
template <class R, class V>
void period_rest(const RecordIn<V>& in, R& r) {
  r.generated_at = in.count("generated_at", true);
  r.model = in.opt_text("model");
  r.provider = provider_member(in);
  in.get("days", true);
  r.days = list_of<DayLine>(in, "days", day_line_from<V>);
  r.summary = in.record("summary", false, true, week_summary_from<V>);
  r.summary_error = in.opt_text("summary_error");
}

template <class V>
WeekReport week_report_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  WeekReport r;
  r.week_start = in.text("week_start", true);
  period_rest(in, r);
  return r;
}

template <class V>
MonthReport month_report_from(const V& v, const Where* w) {
  RecordIn<V> in(v, w);
  MonthReport r;
  r.month = in.text("month", true);
  period_rest(in, r);
  return r;
}

template <class T, class F>
Result<T> from_value(const Json& v, F&& read) {
  return json::read_record<T>(JsonView(v), read);
}

template <class T, class F>
Result<T> from_text(std::string_view text, F&& read) {
  auto v = json::parse_strict(text);
  if (!v) return Error{v.error()};
  return from_value<T>(*v, read);
}

// ---------------------------------------------------------------------------
// Writers.

Json opt_text_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json provider_json(const std::optional<Agent>& a) { return a ? Json(std::string(agent_name(*a))) : Json(nullptr); }

Json text_list_json(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

template <class T, class F>
Json list_json(const std::vector<T>& list, F&& write) {
  Json a = Json::array();
  for (const auto& x : list) a.push_back(write(x));
  return a;
}

template <class R>
void write_period_rest(Json& o, const R& r) {
  o["generated_at"] = r.generated_at;
  o["model"] = opt_text_json(r.model);
  o["provider"] = provider_json(r.provider);
  o["days"] = list_json(r.days, write_day_line);
  o["summary"] = r.summary ? write_week_summary(*r.summary) : Json(nullptr);
  o["summary_error"] = opt_text_json(r.summary_error);
}

}  // namespace

// Day reports are large and the store reads them all: simdjson first. A
// text it refuses, or one with a repeated key, goes to the nlohmann reader,
// whose answer and message count; both run the same record readers.
Result<Report> parse_report_padded(const char* data, size_t size, bool padded) {
  thread_local simdjson::dom::parser parser;
  thread_local std::vector<std::string_view> keys;
  simdjson::dom::element root;
  if (!parser.parse(data, size, !padded).get(root) && !json::has_repeated_key(root, keys))
    return json::read_record<Report>(json::SimdView(root), report_from<json::SimdView>);
  return from_text<Report>(std::string_view(data, size), report_from<JsonView>);
}

Result<Report> parse_report(std::string_view text) { return parse_report_padded(text.data(), text.size(), false); }

Result<WeekReport> parse_week_report(std::string_view text) {
  return from_text<WeekReport>(text, week_report_from<JsonView>);
}
Result<MonthReport> parse_month_report(std::string_view text) {
  return from_text<MonthReport>(text, month_report_from<JsonView>);
}

std::string serialize_report(const Report& r) { return json::dump_compact(write_report(r)); }
std::string serialize_week_report(const WeekReport& r) { return json::dump_compact(write_week_report(r)); }
std::string serialize_month_report(const MonthReport& r) { return json::dump_compact(write_month_report(r)); }

Result<Summary> summary_from_value(const Json& v) { return from_value<Summary>(v, summary_from<JsonView>); }
Result<WeekSummary> week_summary_from_value(const Json& v) {
  return from_value<WeekSummary>(v, week_summary_from<JsonView>);
}
Result<ProjectSummary> project_summary_from_value(const Json& v) {
  return from_value<ProjectSummary>(v, project_summary_from<JsonView>);
}
Result<TimeBlock> time_block_from_value(const Json& v) { return from_value<TimeBlock>(v, time_block_from<JsonView>); }
Result<Blocker> blocker_from_value(const Json& v) { return from_value<Blocker>(v, blocker_from<JsonView>); }
Result<Visual> visual_from_value(const Json& v) { return from_value<Visual>(v, visual_from<JsonView>); }
Result<OpenUpdate> open_update_from_value(const Json& v) {
  return from_value<OpenUpdate>(v, open_update_from<JsonView>);
}
Result<Analysis> analysis_from_value(const Json& v) { return from_value<Analysis>(v, analysis_from<JsonView>); }
Result<WeekProject> week_project_from_value(const Json& v) {
  return from_value<WeekProject>(v, week_project_from<JsonView>);
}
Result<DayLine> day_line_from_value(const Json& v) { return from_value<DayLine>(v, day_line_from<JsonView>); }

Json write_project_summary(const ProjectSummary& p) {
  Json o = Json::object();
  o["name"] = p.name;
  o["summary"] = p.summary;
  o["done"] = text_list_json(p.done);
  o["in_progress"] = text_list_json(p.in_progress);
  o["next"] = text_list_json(p.next);
  return o;
}

Json write_time_block(const TimeBlock& t) {
  Json o = Json::object();
  o["label"] = t.label;
  o["project"] = t.project;
  o["turns"] = text_list_json(t.turns);
  o["note"] = t.note;
  o["minutes"] = t.minutes;
  return o;
}

Json write_blocker(const Blocker& b) {
  Json o = Json::object();
  o["title"] = b.title;
  o["project"] = b.project;
  o["turns"] = text_list_json(b.turns);
  o["signal"] = b.signal;
  o["cause"] = b.cause;
  o["resolved"] = b.resolved;
  o["fix"] = b.fix;
  o["kind"] = b.kind;
  o["minutes"] = b.minutes;
  return o;
}

Json write_visual(const Visual& v) {
  Json o = Json::object();
  o["title"] = v.title;
  o["mermaid"] = v.mermaid;
  o["caption"] = v.caption;
  return o;
}

Json write_open_update(const OpenUpdate& u) {
  Json o = Json::object();
  o["id"] = u.id;
  o["status"] = u.status;
  return o;
}

Json write_analysis(const Analysis& a) {
  Json o = Json::object();
  o["observations"] = text_list_json(a.observations);
  o["suggestions"] = text_list_json(a.suggestions);
  return o;
}

Json write_summary(const Summary& s) {
  Json o = Json::object();
  o["headline"] = s.headline;
  o["projects"] = list_json(s.projects, write_project_summary);
  o["time"] = list_json(s.time, write_time_block);
  o["blockers"] = list_json(s.blockers, write_blocker);
  o["visuals"] = list_json(s.visuals, write_visual);
  o["open_updates"] = list_json(s.open_updates, write_open_update);
  o["analysis"] = write_analysis(s.analysis);
  return o;
}

Json write_report(const Report& r) {
  Json o = Json::object();
  o["date"] = r.date;
  o["generated_at"] = r.generated_at;
  o["model"] = opt_text_json(r.model);
  o["provider"] = provider_json(r.provider);
  o["digest"] = write_day_digest(r.digest);
  o["summary"] = r.summary ? write_summary(*r.summary) : Json(nullptr);
  o["summary_error"] = opt_text_json(r.summary_error);
  o["usual_minutes"] = json::or_null(r.usual_minutes);
  o["usage_checked"] = r.usage_checked;
  o["turn_files_read"] = json::or_null(r.turn_files_read);
  return o;
}

Json write_week_project(const WeekProject& p) {
  Json o = Json::object();
  o["name"] = p.name;
  o["summary"] = p.summary;
  o["shipped"] = text_list_json(p.shipped);
  o["ongoing"] = text_list_json(p.ongoing);
  o["next"] = text_list_json(p.next);
  return o;
}

Json write_week_summary(const WeekSummary& s) {
  Json o = Json::object();
  o["headline"] = s.headline;
  o["projects"] = list_json(s.projects, write_week_project);
  o["time"] = list_json(s.time, write_time_block);
  o["blockers"] = list_json(s.blockers, write_blocker);
  o["visuals"] = list_json(s.visuals, write_visual);
  o["analysis"] = write_analysis(s.analysis);
  return o;
}

Json write_day_line(const DayLine& d) {
  Json o = Json::object();
  o["date"] = d.date;
  o["minutes"] = d.minutes;
  o["commits"] = d.commits;
  o["my_commits"] = json::or_null(d.my_commits);
  o["cost"] = d.cost && std::isfinite(*d.cost) ? Json(*d.cost) : Json(nullptr);
  o["tokens"] = json::or_null(d.tokens);
  o["headline"] = opt_text_json(d.headline);
  Json projects = Json::object();
  for (const auto& [name, minutes] : d.projects) projects[name] = minutes;  // std::map: byte order
  o["projects"] = std::move(projects);
  return o;
}

Json write_week_report(const WeekReport& r) {
  Json o = Json::object();
  o["week_start"] = r.week_start;
  write_period_rest(o, r);
  return o;
}

Json write_month_report(const MonthReport& r) {
  Json o = Json::object();
  o["month"] = r.month;
  write_period_rest(o, r);
  return o;
}

}  // namespace kelto

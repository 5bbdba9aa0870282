// Stored form of the report records. The web UI reads exactly this JSON and
// the report files hold it, so key order and the null rules are a format.

#include <cmath>

#include "digest/digest_read.h"
#include "json_fast.h"
#include "reports/reports.h"
#include "shared/json_out.h"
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

// ---------------------------------------------------------------------------
// Writers, over either sink of shared/json_out.h (see digest_records.cpp).

namespace {

template <class Out, class T, class F>
void put_list(Out& o, const std::vector<T>& list, F put) {
  o.begin_array();
  for (const auto& x : list) put(o, x);
  o.end_array();
}

template <class Out>
void put_provider(Out& o, const std::optional<Agent>& a) {
  if (a)
    o.value(agent_name(*a));
  else
    o.value(nullptr);
}

template <class Out>
void put_project_summary(Out& o, const ProjectSummary& p) {
  o.begin_object();
  o.member("name", p.name);
  o.member("summary", p.summary);
  o.key("done");
  json::put_texts(o, p.done);
  o.key("in_progress");
  json::put_texts(o, p.in_progress);
  o.key("next");
  json::put_texts(o, p.next);
  o.end_object();
}

template <class Out>
void put_time_block(Out& o, const TimeBlock& t) {
  o.begin_object();
  o.member("label", t.label);
  o.member("project", t.project);
  o.key("turns");
  json::put_texts(o, t.turns);
  o.member("note", t.note);
  o.member("minutes", t.minutes);
  o.end_object();
}

template <class Out>
void put_blocker(Out& o, const Blocker& b) {
  o.begin_object();
  o.member("title", b.title);
  o.member("project", b.project);
  o.key("turns");
  json::put_texts(o, b.turns);
  o.member("signal", b.signal);
  o.member("cause", b.cause);
  o.member("resolved", b.resolved);
  o.member("fix", b.fix);
  o.member("kind", b.kind);
  o.member("minutes", b.minutes);
  o.end_object();
}

template <class Out>
void put_visual(Out& o, const Visual& v) {
  o.begin_object();
  o.member("title", v.title);
  o.member("mermaid", v.mermaid);
  o.member("caption", v.caption);
  o.end_object();
}

template <class Out>
void put_open_update(Out& o, const OpenUpdate& u) {
  o.begin_object();
  o.member("id", u.id);
  o.member("status", u.status);
  o.end_object();
}

template <class Out>
void put_analysis(Out& o, const Analysis& a) {
  o.begin_object();
  o.key("observations");
  json::put_texts(o, a.observations);
  o.key("suggestions");
  json::put_texts(o, a.suggestions);
  o.end_object();
}

template <class Out>
void put_summary(Out& o, const Summary& s) {
  o.begin_object();
  o.member("headline", s.headline);
  o.key("projects");
  put_list(o, s.projects, put_project_summary<Out>);
  o.key("time");
  put_list(o, s.time, put_time_block<Out>);
  o.key("blockers");
  put_list(o, s.blockers, put_blocker<Out>);
  o.key("visuals");
  put_list(o, s.visuals, put_visual<Out>);
  o.key("open_updates");
  put_list(o, s.open_updates, put_open_update<Out>);
  o.key("analysis");
  put_analysis(o, s.analysis);
  o.end_object();
}

template <class Out>
void put_report(Out& o, const Report& r) {
  o.begin_object();
  o.member("date", r.date);
  o.member("generated_at", r.generated_at);
  o.key("model");
  json::put_opt(o, r.model);
  o.key("provider");
  put_provider(o, r.provider);
  o.key("digest");
  write_day_digest(o, r.digest);
  o.key("summary");
  if (r.summary)
    put_summary(o, *r.summary);
  else
    o.value(nullptr);
  o.key("summary_error");
  json::put_opt(o, r.summary_error);
  o.key("usual_minutes");
  json::put_opt(o, r.usual_minutes);
  o.member("usage_checked", r.usage_checked);
  o.key("turn_files_read");
  json::put_opt(o, r.turn_files_read);
  o.end_object();
}

template <class Out>
void put_week_project(Out& o, const WeekProject& p) {
  o.begin_object();
  o.member("name", p.name);
  o.member("summary", p.summary);
  o.key("shipped");
  json::put_texts(o, p.shipped);
  o.key("ongoing");
  json::put_texts(o, p.ongoing);
  o.key("next");
  json::put_texts(o, p.next);
  o.end_object();
}

template <class Out>
void put_week_summary(Out& o, const WeekSummary& s) {
  o.begin_object();
  o.member("headline", s.headline);
  o.key("projects");
  put_list(o, s.projects, put_week_project<Out>);
  o.key("time");
  put_list(o, s.time, put_time_block<Out>);
  o.key("blockers");
  put_list(o, s.blockers, put_blocker<Out>);
  o.key("visuals");
  put_list(o, s.visuals, put_visual<Out>);
  o.key("analysis");
  put_analysis(o, s.analysis);
  o.end_object();
}

template <class Out>
void put_day_line(Out& o, const DayLine& d) {
  o.begin_object();
  o.member("date", d.date);
  o.member("minutes", d.minutes);
  o.member("commits", d.commits);
  o.key("my_commits");
  json::put_opt(o, d.my_commits);
  o.key("cost");
  if (d.cost && std::isfinite(*d.cost))
    o.value(*d.cost);
  else
    o.value(nullptr);
  o.key("tokens");
  json::put_opt(o, d.tokens);
  o.key("headline");
  json::put_opt(o, d.headline);
  o.key("projects");
  o.begin_object();
  for (const auto& [name, minutes] : d.projects) {  // std::map: byte order
    o.member(name, minutes);
  }
  o.end_object();
  o.end_object();
}

template <class Out, class R>
void put_period_rest(Out& o, const R& r) {
  o.member("generated_at", r.generated_at);
  o.key("model");
  json::put_opt(o, r.model);
  o.key("provider");
  put_provider(o, r.provider);
  o.key("days");
  put_list(o, r.days, put_day_line<Out>);
  o.key("summary");
  if (r.summary)
    put_week_summary(o, *r.summary);
  else
    o.value(nullptr);
  o.key("summary_error");
  json::put_opt(o, r.summary_error);
}

template <class Out>
void put_week_report(Out& o, const WeekReport& r) {
  o.begin_object();
  o.member("week_start", r.week_start);
  put_period_rest(o, r);
  o.end_object();
}

template <class Out>
void put_month_report(Out& o, const MonthReport& r) {
  o.begin_object();
  o.member("month", r.month);
  put_period_rest(o, r);
  o.end_object();
}

template <class T, class F>
Json tree_of(const T& record, F put) {
  json::TreeOut o;
  put(o, record);
  return o.take();
}

// A day report runs to a megabyte or more, and the days of one job are
// alike: the text starts with room for a little more than this thread's
// last one, so it is not copied into ever larger blocks (each of them
// fresh memory to fault in) as it grows.
template <class T, class F>
std::string text_of(const T& record, F put) {
  thread_local size_t last_size = 0;
  std::string bytes;
  bytes.reserve(std::min<size_t>(last_size + last_size / 8, size_t{32} << 20));
  json::TextOut o(bytes);
  put(o, record);
  last_size = bytes.size();
  return bytes;
}

}  // namespace

std::string serialize_report(const Report& r) { return text_of(r, put_report<json::TextOut>); }
std::string serialize_week_report(const WeekReport& r) { return text_of(r, put_week_report<json::TextOut>); }
std::string serialize_month_report(const MonthReport& r) { return text_of(r, put_month_report<json::TextOut>); }

Json write_project_summary(const ProjectSummary& p) { return tree_of(p, put_project_summary<json::TreeOut>); }
Json write_time_block(const TimeBlock& t) { return tree_of(t, put_time_block<json::TreeOut>); }
Json write_blocker(const Blocker& b) { return tree_of(b, put_blocker<json::TreeOut>); }
Json write_visual(const Visual& v) { return tree_of(v, put_visual<json::TreeOut>); }
Json write_open_update(const OpenUpdate& u) { return tree_of(u, put_open_update<json::TreeOut>); }
Json write_analysis(const Analysis& a) { return tree_of(a, put_analysis<json::TreeOut>); }
Json write_summary(const Summary& s) { return tree_of(s, put_summary<json::TreeOut>); }
Json write_report(const Report& r) { return tree_of(r, put_report<json::TreeOut>); }
Json write_week_project(const WeekProject& p) { return tree_of(p, put_week_project<json::TreeOut>); }
Json write_week_summary(const WeekSummary& s) { return tree_of(s, put_week_summary<json::TreeOut>); }
Json write_day_line(const DayLine& d) { return tree_of(d, put_day_line<json::TreeOut>); }
Json write_week_report(const WeekReport& r) { return tree_of(r, put_week_report<json::TreeOut>); }
Json write_month_report(const MonthReport& r) { return tree_of(r, put_month_report<json::TreeOut>); }

}  // namespace kelto

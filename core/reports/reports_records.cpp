// Stored form of the report records, one table of members per record, which
// its reader and its writer both walk (see shared/json_members.h). The web
// UI reads exactly this JSON and the report files hold it, so the order of
// the members and their null rules are a format.

#include <tuple>

#include "digest/digest_members.h"
#include "json_fast.h"
#include "reports/reports.h"

namespace kelto::json {

// The agent that wrote a summary: "claude", "codex" or null.
struct Provider {
  template <class V>
  void read(const RecordIn<V>& in, std::string_view key, std::optional<Agent>& out) const {
    out.reset();
    auto m = in.get(key, false);
    if (!m || m->is_null()) return;
    auto s = m->string();
    if (s && *s == "claude") {
      out = Agent::claude;
      return;
    }
    if (s && *s == "codex") {
      out = Agent::codex;
      return;
    }
    Where w{in.where(), key};
    if (!s) fail_at(&w, "must be \"claude\", \"codex\" or null");
    fail_at(&w, "must be \"claude\" or \"codex\", not \"" + std::string(*s) + "\"");
  }
  template <class Out>
  void write(Out& o, std::string_view key, const std::optional<Agent>& a) const {
    o.key(key);
    if (a)
      o.value(agent_name(*a));
    else
      o.value(nullptr);
  }
};

template <>
struct Members<ProjectSummary> {
  using P = ProjectSummary;
  static constexpr auto list() {
    return std::tuple{
        member("name", &P::name, Text{.required = true}),
        member("summary", &P::summary, Text{.required = true}),
        member("done", &P::done, Texts{}),
        member("in_progress", &P::in_progress, Texts{}),
        member("next", &P::next, Texts{}),
    };
  }
};

template <>
struct Members<TimeBlock> {
  using T = TimeBlock;
  static constexpr auto list() {
    return std::tuple{
        member("label", &T::label, Text{.required = true}),
        member("project", &T::project, Text{}),
        member("turns", &T::turns, Texts{}),
        member("note", &T::note, Text{}),
        member("minutes", &T::minutes, Count{}),
    };
  }
};

template <>
struct Members<Blocker> {
  using B = Blocker;
  static constexpr auto list() {
    return std::tuple{
        member("title", &B::title, Text{.required = true}),
        member("project", &B::project, Text{}),
        member("turns", &B::turns, Texts{}),
        member("signal", &B::signal, Text{}),
        member("cause", &B::cause, Text{}),
        member("resolved", &B::resolved, Flag{}),
        member("fix", &B::fix, Text{}),
        member("kind", &B::kind, Text{}),
        member("minutes", &B::minutes, Count{}),
    };
  }
};

template <>
struct Members<Visual> {
  static constexpr auto list() {
    return std::tuple{
        member("title", &Visual::title, Text{.required = true}),
        member("mermaid", &Visual::mermaid, Text{.required = true}),
        member("caption", &Visual::caption, Text{}),
    };
  }
};

template <>
struct Members<OpenUpdate> {
  static constexpr auto list() {
    return std::tuple{
        member("id", &OpenUpdate::id, Text{.required = true}),
        member("status", &OpenUpdate::status, Text{.required = true}),
    };
  }
};

template <>
struct Members<Analysis> {
  static constexpr auto list() {
    return std::tuple{
        member("observations", &Analysis::observations, Texts{}),
        member("suggestions", &Analysis::suggestions, Texts{}),
    };
  }
};

// What day, week and month summaries share, ahead of their own members.
template <class S>
constexpr auto summary_members() {
  return std::tuple{
      member("headline", &S::headline, Text{.required = true}),
      member("projects", &S::projects, List{}),
      member("time", &S::time, List{}),
      member("blockers", &S::blockers, List{}),
      member("visuals", &S::visuals, List{}),
  };
}

template <>
struct Members<Summary> {
  static constexpr auto list() {
    return std::tuple_cat(summary_members<Summary>(),
                          std::tuple{
                              member("open_updates", &Summary::open_updates, List{}),
                              member("analysis", &Summary::analysis, Object{}),
                          });
  }
};

template <>
struct Members<Report> {
  using R = Report;
  static constexpr auto list() {
    return std::tuple{
        member("date", &R::date, Text{.required = true}),
        member("generated_at", &R::generated_at, Count{.required = true}),
        member("model", &R::model, Nullable{}),
        member("provider", &R::provider, Provider{}),
        member("digest", &R::digest, Object{.required = true}),
        member("summary", &R::summary, Object{.nullable = true}),
        member("summary_error", &R::summary_error, Nullable{}),
        member("usual_minutes", &R::usual_minutes, Nullable{}),
        member("usage_checked", &R::usage_checked, Flag{}),
        member("turn_files_read", &R::turn_files_read, Nullable{}),
    };
  }
};

template <>
struct Members<WeekProject> {
  using P = WeekProject;
  static constexpr auto list() {
    return std::tuple{
        member("name", &P::name, Text{.required = true}),
        member("summary", &P::summary, Text{.required = true}),
        member("shipped", &P::shipped, Texts{}),
        member("ongoing", &P::ongoing, Texts{}),
        member("next", &P::next, Texts{}),
    };
  }
};

// A week summary has no open updates: such a key is skipped like any other
// unknown one.
template <>
struct Members<WeekSummary> {
  static constexpr auto list() {
    return std::tuple_cat(summary_members<WeekSummary>(),
                          std::tuple{member("analysis", &WeekSummary::analysis, Object{})});
  }
};

template <>
struct Members<DayLine> {
  using D = DayLine;
  static constexpr auto list() {
    return std::tuple{
        member("date", &D::date, Text{.required = true}),
        member("minutes", &D::minutes, Count{.required = true}),
        member("commits", &D::commits, Count{.required = true}),
        member("my_commits", &D::my_commits, Nullable{}),
        member("cost", &D::cost, Nullable{.finite = true}),
        member("tokens", &D::tokens, Nullable{}),
        member("headline", &D::headline, Nullable{}),
        member("projects", &D::projects, Map{.required = true}),  // std::map: byte order
    };
  }
};

// The members that week and month reports share, after their period key.
template <class R>
constexpr auto period_members() {
  return std::tuple{
      member("generated_at", &R::generated_at, Count{.required = true}),
      member("model", &R::model, Nullable{}),
      member("provider", &R::provider, Provider{}),
      member("days", &R::days, List{.required = true}),
      member("summary", &R::summary, Object{.nullable = true}),
      member("summary_error", &R::summary_error, Nullable{}),
  };
}

template <>
struct Members<WeekReport> {
  static constexpr auto list() {
    return std::tuple_cat(std::tuple{member("week_start", &WeekReport::week_start, Text{.required = true})},
                          period_members<WeekReport>());
  }
};

template <>
struct Members<MonthReport> {
  static constexpr auto list() {
    return std::tuple_cat(std::tuple{member("month", &MonthReport::month, Text{.required = true})},
                          period_members<MonthReport>());
  }
};

}  // namespace kelto::json

namespace kelto {

namespace {

using json::Json;
using json::read_members;

template <class T>
Result<T> from_text(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return Error{v.error()};
  return json::record_of<T>(*v);
}

// A day report runs to a megabyte or more, and the days of one job are
// alike: the text starts with room for a little more than this thread's
// last one, so it is not copied into ever larger blocks (each of them
// fresh memory to fault in) as it grows.
template <class T>
std::string text_of(const T& record) {
  thread_local size_t last_size = 0;
  std::string bytes;
  bytes.reserve(std::min<size_t>(last_size + last_size / 8, size_t{32} << 20));
  json::TextOut o(bytes);
  json::write_members(o, record);
  last_size = bytes.size();
  return bytes;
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
    return json::read_record<Report>(json::SimdView(root), read_members<Report, json::SimdView>);
  return from_text<Report>(std::string_view(data, size));
}

Result<Report> parse_report(std::string_view text) { return parse_report_padded(text.data(), text.size(), false); }

Result<WeekReport> parse_week_report(std::string_view text) { return from_text<WeekReport>(text); }
Result<MonthReport> parse_month_report(std::string_view text) { return from_text<MonthReport>(text); }

Result<Summary> summary_from_value(const Json& v) { return json::record_of<Summary>(v); }
Result<WeekSummary> week_summary_from_value(const Json& v) { return json::record_of<WeekSummary>(v); }
Result<TimeBlock> time_block_from_value(const Json& v) { return json::record_of<TimeBlock>(v); }
Result<Visual> visual_from_value(const Json& v) { return json::record_of<Visual>(v); }
Result<OpenUpdate> open_update_from_value(const Json& v) { return json::record_of<OpenUpdate>(v); }
Result<DayLine> day_line_from_value(const Json& v) { return json::record_of<DayLine>(v); }

std::string serialize_report(const Report& r) { return text_of(r); }
std::string serialize_week_report(const WeekReport& r) { return text_of(r); }
std::string serialize_month_report(const MonthReport& r) { return text_of(r); }

Json write_visual(const Visual& v) { return json::tree_of(v); }
Json write_summary(const Summary& s) { return json::tree_of(s); }
Json write_report(const Report& r) { return json::tree_of(r); }
Json write_week_summary(const WeekSummary& s) { return json::tree_of(s); }
Json write_day_line(const DayLine& d) { return json::tree_of(d); }
Json write_week_report(const WeekReport& r) { return json::tree_of(r); }

}  // namespace kelto

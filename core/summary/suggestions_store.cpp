// `suggestions.json`: its records, reading, writing, the lock that keeps its
// writers apart, and the status change the user makes.

#include <fmt/format.h>

#include "safe_write.h"
#include "shared/json_members.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "summary/suggestions.h"

namespace kelto::json {

// Both members must be present when a Count is read, so a record missing "items" or "days" fails.
template <>
struct Members<kelto::Count> {
  static constexpr auto list() {
    return std::tuple{
        member("items", &kelto::Count::items, Count{.required = true}),
        member("days", &kelto::Count::days, Count{.required = true}),
    };
  }
};

template <>
struct Members<Suggestion> {
  using S = Suggestion;
  using Status = SuggestionStatus;
  // The status is read from one of three names, each mapped to its enum value; applied_on is a
  // nullable member, and baseline may be an object or null.
  static constexpr auto list() {
    return std::tuple{
        member("id", &S::id, Text{.required = true}),
        member("created", &S::created, Text{.required = true}),
        member("scope", &S::scope, Text{.required = true}),
        member("title", &S::title, Text{.required = true}),
        member("why", &S::why, Text{.required = true}),
        member("action", &S::action, Text{.required = true}),
        member("text", &S::text, Text{.required = true}),
        member("target", &S::target, Text{.required = true}),
        member("evidence", &S::evidence, Texts{.required = true}),
        member("status", &S::status,
               Choice<Status, 3>{{{{"new", Status::new_}, {"applied", Status::applied}, {"dismissed", Status::dismissed}}}}),
        member("applied_on", &S::applied_on, Nullable{}),
        member("baseline", &S::baseline, Object{.nullable = true}),
    };
  }
};

}  // namespace kelto::json

namespace kelto {

namespace {

using json::Json;
using json::JsonView;
using json::Where;

// Reads the top-level array element by element. Each element gets a Where that holds its index, so
// a failure names where it happened; for example, a bad third element is reported at index 2.
std::vector<Suggestion> suggestions_from(const JsonView& v, const Where* w) {
  if (!v.is_array()) {
    // With no Where to report at, the failure is thrown as a RecordFailure instead of going
    // through fail_at.
    if (!w) throw json::RecordFailure{"expected an array"};
    json::fail_at(w, "must be an array");
  }
  std::vector<Suggestion> out;
  size_t i = 0;
  v.elements([&](const JsonView& e) {
    Where at{w, {}, i++};
    out.push_back(json::read_members<Suggestion>(e, &at));
  });
  return out;
}

// One process-wide mutex: there is one suggestions file per data folder,
// and a thread never holds two of these locks.
std::mutex& suggestions_mutex() {
  // A function-local static is built once, on first use, and that first build is thread-safe.
  static std::mutex m;
  return m;
}

}  // namespace

std::string_view suggestion_status_name(SuggestionStatus s) {
  switch (s) {
    case SuggestionStatus::new_: return "new";
    case SuggestionStatus::applied: return "applied";
    case SuggestionStatus::dismissed: return "dismissed";
  }
  // Reached only for a value outside the three listed cases; it then falls back to "new".
  return "new";
}

std::optional<SuggestionStatus> parse_suggestion_status(std::string_view s) {
  if (s == "new") return SuggestionStatus::new_;
  if (s == "applied") return SuggestionStatus::applied;
  if (s == "dismissed") return SuggestionStatus::dismissed;
  return std::nullopt;
}

fs::path suggestions_path() { return data_dir() / "suggestions.json"; }

Result<std::vector<Suggestion>> read_suggestions(const fs::path& path) {
  std::error_code ec;
  // A missing file means no suggestions yet and gives an empty list. If the existence check itself
  // fails, the code goes on to read_file, which reports the error.
  if (!fs::exists(path, ec) && !ec) return std::vector<Suggestion>{};
  auto bytes = files::read_file(path);
  if (!bytes) return Error{bytes.error()};
  auto fail = [&](const std::string& why) {
    // Parse and record failures are wrapped with the file's path; a read failure is passed on as
    // it is.
    return Error{fmt::format("제안 파일을 읽지 못했습니다 ({}): {}", path.string(), why)};
  };
  auto v = json::parse_strict(*bytes);
  if (!v) return fail(v.error());
  auto list = json::read_record<std::vector<Suggestion>>(JsonView(*v), suggestions_from);
  if (!list) return fail(list.error());
  return list;
}

json::Json write_suggestion(const Suggestion& s) { return json::tree_of(s); }

Result<std::string> serialize_suggestions(const std::vector<Suggestion>& list) {
  Json out = Json::array();
  for (const Suggestion& s : list) out.push_back(write_suggestion(s));
  return json::dump_pretty(out);
}

Result<SuggestionsLock> lock_suggestions(const fs::path& path) {
  // The in-process mutex is taken before the file lock. If creating the folder or the lock file
  // fails, returning releases the mutex.
  std::unique_lock<std::mutex> in_process(suggestions_mutex());
  if (auto made = files::create_dirs(path.parent_path()); !made) return Error{made.error()};
  fs::path lock_path = path;
  // The lock file sits beside the data, for example suggestions.json → suggestions.lock.
  lock_path.replace_extension("lock");
  auto on_file = files::lock_exclusive(lock_path);
  if (!on_file) return Error{on_file.error()};
  return SuggestionsLock(std::move(in_process), std::move(*on_file));
}

Status set_suggestion_status(const fs::path& path, std::string_view id, std::string_view status,
                             std::string_view today) {
  auto parsed = parse_suggestion_status(status);
  // The status is checked before locking, so an unknown status never takes the lock.
  if (!parsed) return Error{fmt::format("unknown status {}", status)};
  // The lock is held from the read to the write, so two changes made at once cannot overwrite each
  // other.
  auto lock = lock_suggestions(path);
  if (!lock) return Error{lock.error()};
  auto list = read_suggestions(path);
  if (!list) return Error{list.error()};
  auto it = std::find_if(list->begin(), list->end(), [&](const Suggestion& s) { return s.id == id; });
  // An id that is no longer in the file is reported as already changed, asking the caller to
  // reload.
  if (it == list->end()) return Error{"이미 바뀐 제안입니다. 다시 불러와 주세요."};
  it->status = *parsed;
  // Only "applied" records a date. Moving back to "new" or to "dismissed" clears applied_on, so a
  // later effect is never measured from a stale date.
  if (*parsed == SuggestionStatus::applied) {
    it->applied_on = std::string(today);
  } else {
    it->applied_on.reset();
  }
  auto bytes = serialize_suggestions(*list);
  if (!bytes) return Error{bytes.error()};
  // The atomic write happens while the lock is still held; the lock is released when the function
  // returns.
  return write_atomic(path, *bytes);
}

std::string suggestion_target_label(std::string_view target) {
  // Only the first colon splits. "command:git push" becomes the rest plus the failure suffix,
  // "kind:x" takes blocker_kind_label("x"), and any other head, or no colon, returns the target
  // unchanged.
  size_t colon = target.find(':');
  if (colon != std::string_view::npos) {
    std::string_view head = target.substr(0, colon), rest = target.substr(colon + 1);
    if (head == "command") return fmt::format("{} 실패", rest);
    if (head == "kind") return std::string(blocker_kind_label(rest));
  }
  return std::string(target);
}

json::Json write_suggestion_view(const Suggestion& s, const std::optional<Effect>& effect) {
  Json o = write_suggestion(s);
  o["target_label"] = suggestion_target_label(s.target);
  // A suggestion with no effect gets an explicit null rather than a missing member.
  o["effect"] = effect ? write_effect(*effect) : Json(nullptr);
  return o;
}

Result<json::Json> suggestion_views(const fs::path& path, std::string_view today, int64_t offset_seconds) {
  auto list = read_suggestions(path);
  if (!list) return Error{list.error()};
  const bool any_applied = std::any_of(list->begin(), list->end(),
                                       [](const Suggestion& s) { return s.status == SuggestionStatus::applied; });
  std::vector<ReportRef> stored;
  // The day reports are loaded only when some suggestion is applied; otherwise the list of reports
  // stays empty.
  if (any_applied) stored = list_day_reports();
  const std::vector<const Report*> reports = report_pointers(stored);
  Json out = Json::array();
  for (const Suggestion& s : *list) {
    std::optional<Effect> effect;
    // An applied suggestion with no applied_on gets no effect measured and shows a null effect.
    if (s.status == SuggestionStatus::applied && s.applied_on)
      effect = measure_effect(reports, s.scope, s.target, *s.applied_on, today, offset_seconds);
    out.push_back(write_suggestion_view(s, effect));
  }
  return out;
}

}  // namespace kelto

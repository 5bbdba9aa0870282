// The health of every project over the last 30 days, target counts and the
// measured effect of an applied suggestion.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "digest/digest.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"
#include "summary/health.h"

namespace kelto {

namespace {

// Milliseconds in one day (24 × 60 × 60 × 1000), the divisor that turns day-start differences into
// whole days.
constexpr uint64_t kDayMs = 86400000;
// Window length printed in comparison titles; it matches the 30 dates from today-29 through today
// that build_project_health reads.
constexpr uint64_t kComparedDays = 30;

// 128-bit products such as blocked_ms × 1000 cannot overflow, so shares are computed exactly even
// when the millisecond totals are near their maximum.
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// A report that does not state the attribute counts as not having read the requests' files.
bool files_read(const Report& r) { return r.turn_files_read.value_or(false); }

// Reports dated from..to, both inclusive, in the order given.
std::vector<const Report*> reports_between(std::span<const Report* const> reports, std::string_view from,
                                           std::string_view to) {
  std::vector<const Report*> out;
  for (const Report* r : reports)
    if (from <= r->date && r->date <= to) out.push_back(r);
  return out;
}

// The start instant of the local day `date` under the offset, or nullopt when parse_local_day
// cannot place it.
std::optional<uint64_t> shifted_start(std::string_view date, int64_t offset_seconds) {
  auto w = parse_local_day(date, offset_seconds);
  if (!w) return std::nullopt;
  return w->start;
}

// Clamps the instant into the uint64 range before formatting, so a negative value gives the date
// of instant 0 and a too-large one the date of UINT64_MAX.
std::string local_date_of(i128 t, int64_t offset_seconds) {
  if (t < 0) t = 0;
  if (t > static_cast<i128>(UINT64_MAX)) t = UINT64_MAX;
  return local_date(static_cast<uint64_t>(t), offset_seconds);
}

// The date `n` days after `date` on the calendar, so a day on which the
// clock moves still counts one; the first local date when the result would
// lie before the epoch, `date` itself when it does not place.
std::string calendar_shift(std::string_view date, int64_t n, int64_t offset_seconds) {
  if (!shifted_start(date, offset_seconds)) return std::string(date);
  auto d = add_days(date, n);
  // The shifted date must also place under the offset; otherwise the result falls back to one end
  // of the range.
  if (d && parse_local_day(*d, offset_seconds)) return *d;
  // A backward shift clamps to instant 0 and a forward shift to the largest representable instant.
  return local_date_of(n < 0 ? 0 : static_cast<i128>(UINT64_MAX), offset_seconds);
}

// One row per blocker kind, ordered by blocked minutes and then by blocker count, both descending;
// stable_sort keeps the iteration order of s.kinds for full ties.
std::vector<KindHealth> kind_health(const ProjectStats& s) {
  std::vector<KindHealth> out;
  for (const auto& [kind, k] : s.kinds) {
    out.push_back(KindHealth{kind, std::string(blocker_kind_label(kind)), k.blockers, ms_to_minutes(k.blocked_ms),
                             k.unresolved_that_day, k.days.size(), k.evidence});
  }
  std::stable_sort(out.begin(), out.end(), [](const KindHealth& a, const KindHealth& b) {
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    return a.blockers > b.blockers;
  });
  return out;
}

// Only commands that failed on at least two distinct dates are kept: five failures on one date are
// left out, while one failure on each of two dates is kept.
std::vector<RepeatedError> repeated_errors(const ProjectStats& s) {
  std::vector<RepeatedError> out;
  for (const auto& [key, c] : s.commands)
    if (c.days.size() >= 2) out.push_back(RepeatedError{key, c.days.size(), c.failures, c.evidence});
  std::stable_sort(out.begin(), out.end(), [](const RepeatedError& a, const RepeatedError& b) {
    if (a.days != b.days) return a.days > b.days;
    return a.failures > b.failures;
  });
  return out;
}

// Checks are emitted in a fixed order: repeated kinds, repeated command errors, blocked share,
// then old issues. With prev null every `before` stays nullopt and no title gets a comparison
// suffix.
std::vector<Check> checks_of(const ProjectStats& s, const ProjectStats* prev, const std::vector<OpenIssue>& issues) {
  std::vector<Check> out;
  for (const auto& [kind, k] : s.kinds) {
    // Unclassified blockers never become checks, and a kind needs three distinct dates. A kind
    // absent from prev leaves `before` nullopt rather than 0.
    if (kind == kKindUnclassified || k.days.size() < 3) continue;
    const uint64_t d = k.days.size();
    std::optional<uint64_t> before;
    if (prev) {
      auto it = prev->kinds.find(kind);
      if (it != prev->kinds.end()) before = it->second.days.size();
    }
    std::string title = fmt::format("{}: {}일 막힘, {}분", blocker_kind_label(kind), d, ms_to_minutes(k.blocked_ms));
    out.push_back(Check{"repeat_kind", append_previous(title, before, "일", kComparedDays), d, before, k.evidence});
  }
  for (const auto& [key, c] : s.commands) {
    // Same two-day threshold as repeated_errors, so each listed repeated error also yields a
    // check.
    if (c.days.size() < 2) continue;
    const uint64_t d = c.days.size();
    std::optional<uint64_t> before;
    if (prev) {
      auto it = prev->commands.find(key);
      if (it != prev->commands.end()) before = it->second.days.size();
    }
    std::string title = fmt::format("{} {}일 실패", key, d);
    out.push_back(Check{"repeat_error", append_previous(title, before, "일", kComparedDays), d, before, c.evidence});
  }
  // More than a fifth of at least 120 minutes (after rounding), on the
  // uncapped blocked time.
  if (s.active_ms >= 7170000 && u128(s.blocked_ms) * 100 > u128(s.active_ms) * 20) {
    const u128 active = s.active_ms;
    // Per-mille rounded half up: blocked 2500000 and active 10000000 give (2500000000 + 5000000) /
    // 10000000 = 250, shown as 25.0%.
    const uint64_t p = static_cast<uint64_t>((u128(s.blocked_ms) * 1000 + active / 2) / active);
    std::string title = fmt::format("작업 시간의 {}.{}%가 막힘에 걸린 요청", p / 10, p % 10);
    std::optional<uint64_t> before;
    if (prev && prev->active_ms > 0) {
      const u128 pa = prev->active_ms;
      // The previous share is a whole percent, rounded half up; a previous window with no active
      // time leaves `before` unset, which avoids a division by zero.
      before = static_cast<uint64_t>((u128(prev->blocked_ms) * 100 + pa / 2) / pa);
    }
    std::vector<Evidence> evidence;
    // Evidence from every kind is merged, and the stable sort by date keeps each date's items in
    // kind order.
    for (const auto& [kind, k] : s.kinds) evidence.insert(evidence.end(), k.evidence.begin(), k.evidence.end());
    std::stable_sort(evidence.begin(), evidence.end(),
                     [](const Evidence& a, const Evidence& b) { return a.date < b.date; });
    // `now` uses the same whole-percent rounding as `before`, so the two values compare directly
    // even though the title shows tenths.
    const uint64_t now = static_cast<uint64_t>((u128(s.blocked_ms) * 100 + active / 2) / active);
    out.push_back(Check{"blocked_share", append_previous(title, before, "%", kComparedDays), now, before,
                        std::move(evidence)});
  }
  for (const OpenIssue& i : issues) {
    // Issues open fewer than 8 days produce no check; these checks never carry a previous value.
    if (i.days_open < 8) continue;
    out.push_back(Check{"old_issue", fmt::format("{}: 풀렸다는 기록이 없음 ({}부터, {}일)", i.text, i.since, i.days_open),
                        i.days_open, std::nullopt, {Evidence{i.since, {}, i.text}}});
  }
  return out;
}

// Every element of a command key is a piece of the error text it came from
// ("-p" too: "--package" holds it), so a text missing one cannot give that
// key; this spares most of the key computations.
bool may_give_key(std::string_view error, const std::vector<std::string_view>& key_words) {
  // An empty word list passes every error on to command_key.
  return std::all_of(key_words.begin(), key_words.end(),
                     [&](std::string_view w) { return error.find(w) != std::string_view::npos; });
}

// The roots a blocker counts under, as collect_project_stats groups it.
void blocker_roots(const Report& r, const Blocker& b, const std::unordered_map<std::string_view, std::string_view>& index,
                   std::vector<std::string_view>& roots) {
  // The buffer is reused across calls, so it is cleared first; the linear search below keeps each
  // root once, in first-seen order.
  roots.clear();
  for (const std::string& id : b.turns) {
    auto it = index.find(id);
    if (it != index.end() && std::find(roots.begin(), roots.end(), it->second) == roots.end())
      roots.push_back(it->second);
  }
  // When no cited request is indexed, the blocker's project name picks the root, and failing that
  // the empty root. count_target only counts these roots, so their order does not matter.
  if (!roots.empty()) return;
  for (const ProjectDigest& p : r.digest.projects) {
    if (p.name == b.project) {
      roots.push_back(p.root);
      return;
    }
  }
  roots.push_back(std::string_view());
}

}  // namespace

// Returns 0 when either date cannot be placed or b comes before a; equal dates also give 0.
uint64_t days_between(std::string_view a, std::string_view b, int64_t offset_seconds) {
  auto sa = shifted_start(a, offset_seconds), sb = shifted_start(b, offset_seconds);
  if (!sa || !sb || *sb < *sa) return 0;
  // Counted on the calendar: a day on which the clock moves is one day too.
  auto ca = parse_local_day(a, 0), cb = parse_local_day(b, 0);
  if (ca && cb) return cb->start >= ca->start ? (cb->start - ca->start) / kDayMs : 0;
  // Used only when the offset-0 parse fails; the division truncates, so a 23-hour span gives 0.
  return (*sb - *sa) / kDayMs;
}

std::string shift_date(std::string_view date, uint64_t n, int64_t offset_seconds) {
  // n is capped at INT32_MAX so that negating it always fits in int64_t; n = 0 returns the date
  // itself.
  return calendar_shift(date, -static_cast<int64_t>(std::min<uint64_t>(n, INT32_MAX)), offset_seconds);
}

std::string append_previous(std::string_view title, std::optional<uint64_t> previous, std::string_view unit,
                            uint64_t days) {
  // Without a previous value the title is returned unchanged; with previous 4, unit "일" and 30
  // days, the title gets " (이전 30일 4일)" appended.
  if (!previous) return std::string(title);
  return fmt::format("{} (이전 {}일 {}{})", title, days, *previous, unit);
}

std::vector<ProjectHealth> build_project_health(std::span<const Report* const> reports,
                                                std::span<const IssueEntry> open_items, std::string_view today,
                                                int64_t offset_seconds) {
  // Current window: today-29 through today. Previous window: today-59 up to, but not including,
  // today-29. Both cover 30 dates.
  const std::string cur_start = shift_date(today, 29, offset_seconds);
  const std::string prev_start = shift_date(today, 59, offset_seconds);
  std::vector<const Report*> cur_reports = reports_between(reports, cur_start, today);
  std::vector<const Report*> prev_reports;
  for (const Report* r : reports)
    if (prev_start <= r->date && r->date < cur_start) prev_reports.push_back(r);

  // Windows read with and without the requests' files attribute time
  // differently; such a previous window would compare nothing like with like.
  const bool prev_partial = std::any_of(prev_reports.begin(), prev_reports.end(), [](auto* r) { return !files_read(*r); });
  const bool cur_full = std::any_of(cur_reports.begin(), cur_reports.end(), [](auto* r) { return files_read(*r); });
  ProjectStatsMap cur = collect_project_stats(cur_reports);
  ProjectStatsMap prev;
  // When that mismatch exists, prev stays empty, so no project gets a `before` value or a previous
  // window.
  if (!(prev_partial && cur_full)) prev = collect_project_stats(prev_reports);

  // The earliest `since` over all items, including those not flagged as open issues; every project
  // gets the same value, and it is nullopt when there are no items.
  std::optional<std::string> tracked_since;
  for (const IssueEntry& i : open_items)
    if (!tracked_since || i.since < *tracked_since) tracked_since = std::string(i.since);

  std::map<std::string_view, std::string_view> root_of_name;
  // Current reports are read after previous ones, so for a name that appears in both, the current
  // window's root wins; within a list, later reports win.
  for (const auto* list : {&prev_reports, &cur_reports})
    for (const Report* r : *list)
      for (const ProjectDigest& p : r->digest.projects) root_of_name[p.name] = p.root;

  std::map<std::string, std::vector<OpenIssue>, std::less<>> issues;
  for (const IssueEntry& i : open_items) {
    if (!i.open_issue) continue;
    auto it = root_of_name.find(i.project);
    std::string_view root = it == root_of_name.end() ? std::string_view() : it->second;
    auto c = cur.find(root);
    // An issue whose project had no activity in the current window still gets an empty entry, so
    // the project appears; an unresolved project name maps to the empty root and the
    // unknown-project label.
    if (c == cur.end()) {
      c = cur.emplace(std::string(root), ProjectStats{}).first;
      c->second.name = root.empty() ? std::string("프로젝트 모름") : std::string(last_path_component(root));
    }
    issues[std::string(root)].push_back(OpenIssue{std::string(i.id), std::string(i.text), std::string(i.since),
                                                  days_between(i.since, today, offset_seconds)});
  }

  std::vector<ProjectHealth> out;
  out.reserve(cur.size());
  for (const auto& [root, s] : cur) {
    ProjectHealth h;
    h.root = root;
    h.name = s.name;
    h.days = s.days.size();
    h.active_minutes = ms_to_minutes(s.active_ms);
    // Capped at active minutes, unlike the blocked-share check, which uses the uncapped time.
    h.blocked_minutes = std::min(h.active_minutes, ms_to_minutes(s.blocked_ms));
    h.kinds = kind_health(s);
    h.repeated_errors = repeated_errors(s);
    h.interrupted = s.interrupted;
    h.denials = s.denials;
    if (auto it = issues.find(root); it != issues.end()) {
      h.open_issues = std::move(it->second);
      // Oldest first, and this runs before checks_of, so old_issue checks follow the same order.
      std::stable_sort(h.open_issues.begin(), h.open_issues.end(),
                       [](const OpenIssue& a, const OpenIssue& b) { return a.since < b.since; });
    }
    const ProjectStats* p = nullptr;
    if (auto it = prev.find(root); it != prev.end()) p = &it->second;
    h.checks = checks_of(s, p, h.open_issues);
    if (p) h.previous = PreviousWindow{ms_to_minutes(p->active_ms), ms_to_minutes(p->blocked_ms), p->blockers};
    h.session_attributed_days = s.session_attributed_days.size();
    h.issues_tracked_since = tracked_since;
    out.push_back(std::move(h));
  }
  // Projects with more checks come first, then those with more active minutes.
  std::stable_sort(out.begin(), out.end(), [](const ProjectHealth& a, const ProjectHealth& b) {
    if (a.checks.size() != b.checks.size()) return a.checks.size() > b.checks.size();
    return a.active_minutes > b.active_minutes;
  });
  return out;
}

// The same figures as collect_project_stats gives for one target, without
// the statistics of everything else.
Count count_target(std::span<const Report* const> reports, std::string_view scope, std::string_view target,
                   std::string_view from, std::string_view to) {
  // Only "kind:" and "command:" targets are counted; any other target gives an empty Count.
  const bool is_kind = text::starts_with(target, "kind:");
  const bool is_command = text::starts_with(target, "command:");
  if (!is_kind && !is_command) return Count{};
  // Scope "common" counts every root; any other scope counts only requests or blockers whose root
  // equals it.
  const bool common = scope == "common";
  const std::string kind = is_kind ? normalize_blocker_kind(target.substr(5)) : std::string();
  const std::string_view key = is_command ? target.substr(8) : std::string_view();
  std::vector<std::string_view> key_words;
  // Splits the key on single spaces and skips empty pieces; `at <= key.size()` lets the last piece
  // be read. "cargo test -p x" gives cargo, test, -p, x.
  for (size_t at = 0; is_command && at <= key.size();) {
    size_t space = key.find(' ', at);
    if (space == std::string_view::npos) space = key.size();
    if (space > at) key_words.push_back(key.substr(at, space - at));
    at = space + 1;
  }

  Count c;
  std::set<std::string_view> days;
  std::unordered_map<std::string_view, std::string_view> index;
  std::vector<std::string_view> roots;
  for (const Report* r : reports) {
    if (!(from <= r->date && r->date <= to)) continue;
    if (is_command) {
      for (const ProjectDigest& p : r->digest.projects)
        for (const SessionDigest& s : p.sessions)
          for (const Turn& t : s.turns) {
            std::string_view root = t.root ? std::string_view(*t.root) : std::string_view(p.root);
            if (!common && root != scope) continue;
            // Each error whose key matches counts as one item, so two matching errors in one
            // request count twice.
            for (const std::string& error : t.errors) {
              if (!may_give_key(error, key_words)) continue;
              auto k = command_key(error);
              if (!k || *k != key) continue;
              c.items = saturating_add(c.items, 1);
              days.insert(r->date);
            }
          }
      continue;
    }
    if (!r->summary) continue;
    index.clear();
    // The request index is built at most once per report, and only when a blocker of the wanted
    // kind is present; try_emplace keeps an id's first root, as ReportCollector does.
    bool indexed = false;
    for (const Blocker& b : r->summary->blockers) {
      if (normalize_blocker_kind(b.kind) != kind) continue;
      if (!indexed) {
        for (const ProjectDigest& p : r->digest.projects)
          for (const SessionDigest& s : p.sessions)
            for (const Turn& t : s.turns) index.try_emplace(t.id, t.root ? std::string_view(*t.root) : std::string_view(p.root));
        indexed = true;
      }
      blocker_roots(*r, b, index, roots);
      // In the common scope a blocker counts once per distinct root, just as walk_blocker adds it
      // to each root group. A single scope counts 0 or 1, because the roots are distinct.
      const uint64_t n = common ? roots.size() : static_cast<uint64_t>(std::count(roots.begin(), roots.end(), scope));
      if (n == 0) continue;
      c.items = saturating_add(c.items, n);
      days.insert(r->date);
    }
  }
  // Counts distinct report dates that had at least one match.
  c.days = days.size();
  return c;
}

std::string_view effect_state_name(EffectState s) {
  switch (s) {
    case EffectState::early: return "early";
    case EffectState::no_records: return "no_records";
    case EffectState::uncomparable: return "uncomparable";
    case EffectState::measured: return "measured";
  }
  // Reached only for a value outside the enumerators.
  return "early";
}

Effect measure_effect(std::span<const Report* const> reports, std::string_view scope, std::string_view target,
                      std::string_view applied_on, std::string_view today, int64_t offset_seconds) {
  // e is the number of days elapsed and m caps it at 29. After window: applied_on..applied_on+m.
  // Before window: the m+1 days ending the day before applied_on. Ten days elapsed gives two
  // 11-day windows.
  const uint64_t e = days_between(applied_on, today, offset_seconds);
  const uint64_t m = std::min<uint64_t>(e, 29);
  std::string after_end(applied_on);
  // If applied_on cannot be placed, the after window is that one date.
  if (shifted_start(applied_on, offset_seconds))
    after_end = calendar_shift(applied_on, static_cast<int64_t>(m), offset_seconds);
  const std::string before_from = shift_date(applied_on, m + 1, offset_seconds);
  const std::string before_to = shift_date(applied_on, 1, offset_seconds);

  Effect out;
  out.days = m + 1;
  // Both counts are filled before the state is chosen, so even an early result carries numbers.
  out.before = count_target(reports, scope, target, before_from, before_to);
  out.after = count_target(reports, scope, target, applied_on, after_end);
  // Fewer than 6 elapsed days is too early to judge.
  if (e < 6) {
    out.state = EffectState::early;
    return out;
  }
  std::vector<const Report*> before = reports_between(reports, before_from, before_to);
  std::vector<const Report*> after = reports_between(reports, applied_on, after_end);
  // "No records" means no reports at all in the after window, not just no matches.
  if (after.empty()) {
    out.state = EffectState::no_records;
    return out;
  }
  auto any = [](const std::vector<const Report*>& list, bool read) {
    return std::any_of(list.begin(), list.end(), [&](const Report* r) { return files_read(*r) == read; });
  };
  // Uncomparable when one window has a report that read files and the other has one that did not,
  // in either direction.
  const bool mixed = (any(before, false) && any(after, true)) || (any(after, false) && any(before, true));
  out.state = mixed ? EffectState::uncomparable : EffectState::measured;
  return out;
}

}  // namespace kelto

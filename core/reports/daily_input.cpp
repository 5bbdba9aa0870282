// The text the daily summary's agent reads about the day.

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "reports/daily.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace kelto {

// A note is added only when the commit has an author and is marked as not the user's; every other
// commit gets an empty string, so its line ends at its figures.
std::string others_commit_note(const Commit& c) {
  return c.author && c.mine == false ? fmt::format(" (다른 사람: {})", *c.author) : std::string();
}

namespace {

// Longest a request's prompt may be when the request is written on one line; `text::clip_text`
// cuts it to this.
constexpr size_t kShortPromptClip = 90;

// "HH:MM" of a moment in the local zone.
std::string local_clock(uint64_t ms, int64_t offset_seconds) {
  // The offset comes from `offset_at` for that moment. The double modulo keeps a negative time of
  // day in range: s = -60 gives -60 % 86400 = -60, then +86400 and %86400 give 86340, shown as
  // "23:59".
  int64_t s = static_cast<int64_t>(ms / 1000) + offset_at(ms, offset_seconds);
  int64_t in_day = ((s % 86400) + 86400) % 86400;
  return fmt::format("{:02}:{:02}", in_day / 3600, in_day % 3600 / 60);
}

void write_project_head(std::string& out, const ProjectDigest& p) {
  const Metrics& m = p.metrics;
  out += fmt::format("\n## 프로젝트: {} ({})\n", p.name, p.root);
  // Lines of someone else's commits are not the user's work: the user's
  // own stand beside the whole when the two differ.
  const LineCounts own = own_line_counts(p.commits);
  // The user's own line counts are written only when they differ from the project's whole
  // insertions and deletions; otherwise nothing is added after the totals.
  std::string own_lines = own == LineCounts{m.insertions, m.deletions}
                              ? std::string()
                              : fmt::format(", 내 커밋 +{} -{}", own.insertions, own.deletions);
  // When `my_commits` is absent, every commit is counted as the user's.
  out += fmt::format("수치: 세션 {}, 요청 {}, 작업 {}분, 도구 {}회, 도구 오류 {}, 거절한 권한 {}, 고친 파일 {}, 커밋 {}(내 커밋 {}) (+{} -{}{})\n",
                     m.sessions, m.prompts, m.active_minutes, m.tool_calls, m.tool_errors, m.denials, m.files_touched,
                     m.commits, m.my_commits.value_or(m.commits), m.insertions, m.deletions, own_lines);
}

void write_commit(std::string& out, const Commit& c) {
  std::string repo = c.repo ? fmt::format(" [{}]", *c.repo) : std::string();
  out += fmt::format("커밋{} {}: {} (+{} -{}){}\n", repo, c.hash, c.subject, c.insertions, c.deletions,
                     others_commit_note(c));
}

// Each request starts with its id, local start time and rounded minutes, and the tool, error and
// denial counts appear only when above zero. A short request ends on that same line with its
// clipped prompt. A full one breaks the line, then gives the whole prompt, each error and the
// final reply on indented lines.
void write_request(std::string& out, const Turn& t, bool full, int64_t offset_seconds) {
  out += fmt::format("- [{}] {} · {}분", t.id, local_clock(t.start, offset_seconds), whole_minutes(t.active_ms));
  if (t.tool_calls > 0) out += fmt::format(" · 도구 {}", t.tool_calls);
  if (t.tool_errors > 0) out += fmt::format(" · 오류 {}", t.tool_errors);
  if (t.denials > 0) out += fmt::format(" · 거절 {}", t.denials);
  if (t.interrupted) out += " · 사람이 중단함";
  if (!full) {
    out += fmt::format(" · 요청: {}\n", text::clip_text(t.prompt, kShortPromptClip));
    return;
  }
  out += fmt::format("\n  요청: {}\n", t.prompt);
  for (const std::string& e : t.errors) out += fmt::format("  실패: {}\n", e);
  if (t.reply) out += fmt::format("  끝난 답: {}\n", *t.reply);
}

void write_session(std::string& out, const SessionDigest& s, const std::string& root, int64_t offset_seconds) {
  // A session without a title is shown as "제목 없음", and one without a branch as "-".
  out += fmt::format("\n### 세션 [{}] {} (브랜치 {})\n", s.agent, session_title(s).value_or("제목 없음"),
                     s.branch ? *s.branch : "-");
  for (const std::string& r : s.recaps) out += fmt::format("- 요약: {}\n", r);
  if (!s.files.empty()) {
    // Files under the project root are shown relative to it, so root "/a/b" turns "/a/b/src/x.cc"
    // into "src/x.cc"; other paths are shown whole.
    std::string prefix = root + "/";
    out += "- 고친 파일: ";
    bool first = true;
    for (const std::string& f : s.files) {
      if (!first) out += ", ";
      first = false;
      std::string_view shown = f;
      if (text::starts_with(shown, prefix)) shown.remove_prefix(prefix.size());
      out += shown;
    }
    out += '\n';
  }
  // `full_requests` returns one flag per turn, so index i matches `s.turns[i]`.
  std::vector<bool> full = full_requests(s.turns);
  for (size_t i = 0; i < s.turns.size(); ++i) write_request(out, s.turns[i], full[i], offset_seconds);
}

}  // namespace

// Indices are sorted by active time, longest first, and the stable sort keeps input order on ties.
// Of the first 15, those of at least 180000 ms are written in full; with 20 turns of 200000 ms
// each, the earliest 15 are. A turn with a tool error, a denial or an interruption is then written
// in full even beyond that cap.
std::vector<bool> full_requests(const std::vector<Turn>& turns) {
  std::vector<bool> full(turns.size(), false);
  std::vector<size_t> order(turns.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return turns[a].active_ms > turns[b].active_ms; });
  for (size_t k = 0; k < order.size() && k < kFullRequestsPerSession; ++k)
    if (turns[order[k]].active_ms >= kFullRequestMinMs) full[order[k]] = true;
  for (size_t i = 0; i < turns.size(); ++i) {
    const Turn& t = turns[i];
    if (t.tool_errors > 0 || t.denials > 0 || t.interrupted) full[i] = true;
  }
  return full;
}

std::string build_day_input(const DayDigest& day, const std::optional<Usual>& usual,
                            const std::vector<OpenItem>& open_items, int64_t offset_seconds) {
  std::string out;
  if (usual) {
    // A project's average is its minutes over its days, with 0 when days is 0 so nothing divides
    // by zero; projects follow the map's byte order.
    out += fmt::format("평소(최근 기록된 {}일): 하루 평균 {}분", usual->days, usual->average_minutes);
    for (const auto& [name, p] : usual->projects)
      out += fmt::format(", {}은 일한 날 평균 {}분({}일)", name, p.days ? p.minutes / p.days : 0, p.days);
    out += '\n';
  }
  out += fmt::format("날짜: {}\n", day.date);

  for (const ProjectDigest& p : day.projects) {
    write_project_head(out, p);
    for (const Commit& c : p.commits) write_commit(out, c);
    for (const SessionDigest& s : p.sessions) write_session(out, s, p.root, offset_seconds);
  }

  // Only items open on the day whose project appears in the day are written. The heading goes in
  // once, before the first such item, and not at all when none qualifies.
  bool carried_any = false;
  for (const OpenItem& o : open_items) {
    if (!is_open_on(o, day.date)) continue;
    bool of_the_day = std::any_of(day.projects.begin(), day.projects.end(),
                                  [&](const ProjectDigest& p) { return p.name == o.project; });
    if (!of_the_day) continue;
    if (!carried_any) out += "\n## 열린 일 (이전 날에서 이어짐)\n";
    carried_any = true;
    out += fmt::format("- [{}] {} · {} · {}부터: {}\n", o.id, o.project, open_kind_label(o.kind), o.since, o.text);
  }
  return out;
}

}  // namespace kelto

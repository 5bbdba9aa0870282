// Metrics: what a set of sessions and commits adds up to.

#include <algorithm>

#include "digest/digest.h"
#include "digest/session_counts.h"
#include "digest/usage.h"
#include "digest/work_time.h"
#include "shared/text.h"

namespace kelto {

// Parallel sessions are merged into one timeline before gaps are summed. For example, session A
// has moments {0, 10000} and session B has {2000, 8000}. Measured apart they give 10000 + 6000 =
// 16000 ms. Merged and sorted, they are 0, 2000, 8000, 10000, whose gaps are 2000 + 6000 + 2000 =
// 10000 ms, provided each gap is within kWorkGapMs.
Metrics build_metrics(std::span<const SessionDigest* const> sessions, std::span<const Commit* const> commits,
                      int64_t offset_seconds) {
  Metrics m;
  // One slot per local hour of the day, indexed by local_hour below; usage starts empty so that
  // add_usage sums into it.
  m.by_hour.assign(24, 0);
  m.usage = Usage{};

  set_session_counts(m, sessions);
  // The moments are counted first so that the reserve leaves every insert below free of
  // reallocation.
  size_t moment_count = 0;
  for (const SessionDigest* s : sessions) moment_count += s->activity.size();
  std::vector<uint64_t> moments;
  moments.reserve(moment_count);
  for (const SessionDigest* s : sessions) {
    moments.insert(moments.end(), s->activity.begin(), s->activity.end());
    add_usage(*m.usage, s->usage);
  }

  // Parallel sessions share one timeline, so time in which two were busy
  // counts once.
  std::sort(moments.begin(), moments.end());
  uint64_t active_ms = 0;
  // Starting at 1 means zero or one moment yields 0 active ms. A gap longer than kWorkGapMs is
  // idle time and is dropped whole, not cut down to the limit.
  for (size_t i = 1; i < moments.size(); ++i) {
    uint64_t gap = moments[i] - moments[i - 1];
    if (gap <= kWorkGapMs) active_ms += gap;
  }
  m.active_minutes = work_minutes(active_ms);
  for (uint64_t t : moments) {
    uint32_t& slot = m.by_hour[local_hour(t, offset_seconds)];
    // A full slot stays at UINT32_MAX instead of wrapping to 0.
    if (slot != UINT32_MAX) ++slot;
  }

  set_commit_figures(m, commits);
  return m;
}

// Turns carrying kContinuedPrompt are placeholders that current_turn opens for activity before any
// request, so they are not prompts. File paths go into a set, so a file touched by several
// sessions counts once.
void set_session_counts(Metrics& m, std::span<const SessionDigest* const> sessions) {
  m.sessions = sessions.size();
  m.prompts = m.tool_calls = m.tool_errors = m.denials = 0;
  std::set<std::string_view> files;
  for (const SessionDigest* s : sessions) {
    for (const Turn& t : s->turns)
      if (t.prompt != kContinuedPrompt) ++m.prompts;
    m.tool_calls = saturating_add(m.tool_calls, s->tool_calls);
    m.tool_errors = saturating_add(m.tool_errors, s->tool_errors);
    m.denials = saturating_add(m.denials, s->denials);
    files.insert(s->files.begin(), s->files.end());
  }
  m.files_touched = files.size();
}

// Only a commit explicitly marked false is left out of my_commits; one with mine unset counts,
// just as own_line_counts counts its lines.
void set_commit_figures(Metrics& m, std::span<const Commit* const> commits) {
  uint64_t mine = 0;
  m.insertions = 0;
  m.deletions = 0;
  for (const Commit* c : commits) {
    if (c->mine != false) ++mine;
    m.insertions = saturating_add(m.insertions, c->insertions);
    m.deletions = saturating_add(m.deletions, c->deletions);
  }
  // commits counts every commit given, so my_commits is never larger.
  m.commits = commits.size();
  m.my_commits = mine;
}

LineCounts own_line_counts(std::span<const Commit> commits) {
  LineCounts own;
  for (const Commit& c : commits) {
    if (c.mine == false) continue;
    own.insertions = saturating_add(own.insertions, c.insertions);
    own.deletions = saturating_add(own.deletions, c.deletions);
  }
  return own;
}

// A day's own lines are each project's own_line_counts, added with saturating_add so that the
// totals cap instead of wrapping.
LineCounts own_line_counts(const DayDigest& day) {
  LineCounts own;
  for (const ProjectDigest& p : day.projects) {
    LineCounts part = own_line_counts(p.commits);
    own.insertions = saturating_add(own.insertions, part.insertions);
    own.deletions = saturating_add(own.deletions, part.deletions);
  }
  return own;
}

// The title is, in order: the stored title if not empty, then the first non-empty kept prompt,
// then the first real, non-empty turn prompt, each clipped to kTitleClip; with none of these there
// is no title.
std::optional<std::string> session_title(const SessionDigest& s) {
  if (s.title && !s.title->empty()) return s.title;
  // A session stored before every session was named: its first request of
  // the day.
  for (const std::string& p : s.prompts)
    if (!p.empty()) return text::clip_text(p, kTitleClip);
  for (const Turn& t : s.turns)
    if (t.prompt != kContinuedPrompt && !t.prompt.empty()) return text::clip_text(t.prompt, kTitleClip);
  return std::nullopt;
}

// The pointer vectors are local and point into `sessions` and `commits`, so they are valid only
// for this call to the pointer overload.
Metrics build_metrics(std::span<const SessionDigest> sessions, std::span<const Commit> commits, int64_t offset_seconds) {
  std::vector<const SessionDigest*> s;
  s.reserve(sessions.size());
  for (const SessionDigest& x : sessions) s.push_back(&x);
  std::vector<const Commit*> c;
  c.reserve(commits.size());
  for (const Commit& x : commits) c.push_back(&x);
  return build_metrics(std::span<const SessionDigest* const>(s), std::span<const Commit* const>(c), offset_seconds);
}

}  // namespace kelto

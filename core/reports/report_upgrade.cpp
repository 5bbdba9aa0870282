// Stored day reports brought up to the current rules, once per file: an
// ordered list of steps, each due by what the stored report holds.

#include "reports/report_upgrade.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "reports/reprice.h"
#include "reports/request_index.h"
#include "reports/stored_day.h"
#include "reports/usage_recount.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

namespace {

void backfill_from(Report& r, FreshDay& fresh) {
  const RequestIndex* index = fresh.index();
  if (!index) {
    r.turn_files_read = false;
    return;
  }
  uint64_t matched = 0;
  for (ProjectDigest& p : r.digest.projects)
    for (SessionDigest& s : p.sessions)
      for (Turn& t : s.turns) {
        const Turn* f = index->request(s.session, t.start);
        if (!f) continue;
        t.files = f->files;
        t.root = f->root;
        ++matched;
      }
  r.turn_files_read = matched > 0;
}

// One step of the upgrade: whether the stored report needs it, and what it
// does, given the day built again (on first use). `apply` answers whether
// the report changed.
struct UpgradeStep {
  std::string_view name;
  bool (*due)(const Report&);
  bool (*apply)(Report&, FreshDay&);
};

// In the order they run: the recount before the request files, both before
// the prices, which price what the recount gave.
constexpr UpgradeStep kUpgradeSteps[] = {
    // Files from before commits were told apart by author.
    {"commits",
     [](const Report& r) { return !r.digest.metrics.my_commits; },
     [](Report& r, FreshDay&) {
       refresh_report_commits(r);
       return true;
     }},
    // Use counted by an older rule, counted again once: tried once
    // (usage_checked) where the day had no use, and the rule's version
    // saved with it once the recount was made.
    {"usage recount",
     [](const Report& r) {
       return r.digest.usage_counting < kUsageCountingRule && (r.digest.metrics.usage || !r.usage_checked);
     },
     [](Report& r, FreshDay& fresh) {
       r.usage_checked = true;
       const DayDigest* day = fresh.digest();
       if (!day) return true;
       // A day whose only use was a subagent's running on past midnight has
       // no project but has usage.
       if (!(day->projects.empty() && day->scratch_usage.empty() && day->agent_usage.empty()))
         recount_day_usage(r.digest, *day, *fresh.index());
       r.digest.usage_counting = kUsageCountingRule;
       return true;
     }},
    // A file of the current rule that never had its use checked nor has any
    // is written back as it is each time, as such files always were.
    {"usage never checked",
     [](const Report& r) { return !r.digest.metrics.usage && !r.usage_checked; },
     [](Report&, FreshDay&) { return true; }},
    // Files from before requests carried their files and root.
    {"request files",
     [](const Report& r) { return !r.turn_files_read.has_value(); },
     [](Report& r, FreshDay& fresh) {
       backfill_from(r, fresh);
       return true;
     }},
    // Costs from an older price table (or hours it had to empty).
    {"prices",
     [](const Report& r) { return reprice_due(r.digest); },
     [](Report& r, FreshDay& fresh) { return reprice_day(r.digest, fresh.offset_seconds(), &fresh); }},
};

}  // namespace

void refresh_report_commits(Report& r) {
  DayDigest& d = r.digest;
  for (ProjectDigest& p : d.projects) p.commits = reread_commits(p, d.start, d.end);
  set_day_commit_figures(d);
}

void backfill_turn_usage(Report& r, int64_t offset_seconds, const DayDigestBuilder& build) {
  if (r.turn_files_read) return;
  FreshDay fresh(r.date, offset_seconds, build);
  backfill_from(r, fresh);
}

void carry_summary_ids(Summary& summary, const DayDigest& from, const DayDigest& to) {
  const RequestIndex now(to);
  std::map<std::string_view, std::optional<std::string>> moved;
  for (const ProjectDigest& p : from.projects)
    for (const SessionDigest& s : p.sessions)
      for (const Turn& t : s.turns) {
        const Turn* same = now.request(s.session, t.start);
        moved.emplace(t.id, same ? std::optional<std::string>(same->id) : std::nullopt);
      }
  auto carry = [&](std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    for (const std::string& id : ids) {
      auto it = moved.find(id);
      // An id the stored digest does not hold (a file without its requests)
      // cannot be followed: it stays as it was written.
      if (it == moved.end())
        kept.push_back(id);
      else if (it->second)
        kept.push_back(*it->second);
    }
    ids = std::move(kept);
  };
  for (TimeBlock& b : summary.time) carry(b.turns);
  for (Blocker& b : summary.blockers) carry(b.turns);
}

namespace {

// When the marks of the day's requests no longer wait on a session's
// silence: the latest moment a work break after the last write of a session
// whose last request has no answer yet ends; 0 when none waits.
uint64_t marks_settle_at(const DayDigest& d) {
  uint64_t settle = 0;
  for (const ProjectDigest& p : d.projects)
    for (const SessionDigest& s : p.sessions) {
      if (s.agent != "claude" || s.turns.empty()) continue;
      const Turn& t = s.turns.back();
      if (t.interrupted || t.reply || t.tool_calls || !t.errors.empty()) continue;
      settle = std::max(settle, std::max({t.start, t.end, s.last_at}) + kWorkGapMs);
    }
  return settle;
}

}  // namespace

RecordsRebuild records_rebuild_reason(const Report& r, uint64_t now, int64_t zone) {
  // Reports without a window (older files, hand-made ones) give no day end
  // to compare with.
  const uint64_t start = r.digest.start, end = r.digest.end;
  if (end != 0 && now >= end && r.generated_at < end) return RecordsRebuild::made_before_day_ended;
  if (end > start) {
    auto w = parse_local_day(r.date, zone);
    if (w && (w->start != start || w->end != end)) return RecordsRebuild::other_window;
  }
  if (const uint64_t settle = marks_settle_at(r.digest); r.generated_at != 0 && r.generated_at < settle && now >= settle)
    return RecordsRebuild::wait_ended;
  return RecordsRebuild::none;
}

bool upgrade_stored_report(Report& r, int64_t offset_seconds, const DayDigestBuilder& build) {
  FreshDay fresh(r.date, offset_seconds, build);
  bool changed = false;
  for (const UpgradeStep& step : kUpgradeSteps)
    if (step.due(r)) changed = step.apply(r, fresh) || changed;
  return changed;
}

}  // namespace kelto

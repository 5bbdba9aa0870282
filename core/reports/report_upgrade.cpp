// Stored day reports brought up to the current rules, once per file: an
// ordered list of steps, each due by what the stored report holds.

#include "reports/report_upgrade.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "digest/git.h"
#include "reports/reprice.h"
#include "reports/request_index.h"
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

// Abbreviated hashes grow with the repository: one commit's two
// abbreviations are prefixes of each other.
bool same_commit(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  return n >= 4 && a.compare(0, n, b, 0, n) == 0;
}

// A stored project's commits read again. Each repository gives git's
// commits where git reads it now, marked the user's or not; a stored commit
// git does not give (the repository moved or deleted since, a branch
// deleted, history rewritten) stays as it was stored: the day's work was
// done whatever the repository holds today.
std::vector<Commit> reread_commits(const ProjectDigest& p, uint64_t start, uint64_t end) {
  std::vector<Commit> out;
  std::vector<bool> reread(p.commits.size(), false);
  auto take = [&](const std::optional<std::string>& repo, std::optional<std::vector<Commit>> read) {
    if (!read) return;
    for (Commit& c : *read) {
      c.repo = repo;
      for (size_t i = 0; i < p.commits.size(); ++i)
        if (!reread[i] && same_commit(p.commits[i].hash, c.hash) &&
            text::lossy_utf8(p.commits[i].repo.value_or("")) == text::lossy_utf8(repo.value_or("")))
          reread[i] = true;
      out.push_back(std::move(c));
    }
  };
  struct stat st;
  if (::stat(p.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    take(std::nullopt, read_git_commits_if_readable(p.root, start, end));
  for (const std::string& related : p.related_roots)
    take(std::string(last_path_component(related)), read_git_commits_if_readable(related, start, end));
  for (size_t i = 0; i < p.commits.size(); ++i)
    if (!reread[i]) out.push_back(p.commits[i]);
  std::stable_sort(out.begin(), out.end(), [](const Commit& a, const Commit& b) { return a.t < b.t; });
  return out;
}

}  // namespace

void refresh_report_commits(Report& r) {
  DayDigest& d = r.digest;
  std::vector<const Commit*> all;
  for (ProjectDigest& p : d.projects) {
    p.commits = reread_commits(p, d.start, d.end);
    std::vector<const Commit*> own;
    for (const Commit& c : p.commits) own.push_back(&c);
    set_commit_figures(p.metrics, own);
    all.insert(all.end(), own.begin(), own.end());
  }
  set_commit_figures(d.metrics, all);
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

RecordsRebuild records_rebuild_reason(const Report& r, uint64_t now, int64_t zone) {
  // Reports without a window (older files, hand-made ones) give no day end
  // to compare with.
  const uint64_t start = r.digest.start, end = r.digest.end;
  if (end != 0 && now >= end && r.generated_at < end) return RecordsRebuild::made_before_day_ended;
  if (end > start) {
    auto w = parse_local_day(r.date, zone);
    if (w && (w->start != start || w->end != end)) return RecordsRebuild::other_window;
  }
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

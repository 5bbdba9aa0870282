// A stored day's commits against git's answer now.

#include "reports/stored_day.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "digest/git.h"
#include "digest/session_counts.h"
#include "reports/request_index.h"
#include "reports/usage_recount.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace kelto {

namespace {

// Abbreviated hashes grow with the repository: one commit's two
// abbreviations are prefixes of each other.
bool same_hash(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  return n >= 4 && a.compare(0, n, b, 0, n) == 0;
}

bool same_repo(const Commit& a, const Commit& b) {
  return text::lossy_utf8(a.repo.value_or("")) == text::lossy_utf8(b.repo.value_or(""));
}

// What a rewrite that keeps a commit's dates keeps of it. A stored commit
// from before commits were told apart by author names no author.
bool same_author_date_subject(const Commit& stored, const Commit& read) {
  return stored.t == read.t && stored.subject == read.subject && (!stored.mine || stored.author == read.author);
}

// The repository folder a commit of `p` was read from.
std::optional<std::string> folder_of(const ProjectDigest& p, const std::optional<std::string>& repo) {
  if (!repo) return p.root;
  for (const std::string& related : p.related_roots)
    if (text::lossy_utf8(last_path_component(related)) == text::lossy_utf8(*repo)) return related;
  return std::nullopt;
}

// Patches and messages asked of git once each.
class Patches {
 public:
  explicit Patches(const ProjectDigest& p) : p_(p) {}

  const std::optional<std::string>& of(const Commit& c) {
    auto key = std::make_pair(c.repo.value_or(""), c.hash);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    std::optional<std::string> patch;
    if (auto folder = folder_of(p_, c.repo); folder && is_folder(*folder))
      patch = commit_change(*folder, c.hash);
    return cache_.emplace(std::move(key), std::move(patch)).first->second;
  }

  // The change of `first` to `last` (of one repository, `first` the earlier)
  // taken together: from the first one's parent to the last one.
  std::optional<std::string> together(const Commit& first, const Commit& last) {
    auto key = std::make_pair(first.repo.value_or(""), first.hash + ".." + last.hash);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    std::optional<std::string> patch;
    if (auto folder = folder_of(p_, first.repo); folder && is_folder(*folder))
      patch = commits_change(*folder, first.hash, last.hash);
    return cache_.emplace(std::move(key), std::move(patch)).first->second;
  }

  // The whole message of a commit git gives; empty when it cannot.
  const std::string& message(const Commit& c) {
    auto key = std::make_pair(c.repo.value_or(""), c.hash);
    auto it = messages_.find(key);
    if (it != messages_.end()) return it->second;
    std::string text;
    if (auto folder = folder_of(p_, c.repo); folder && is_folder(*folder))
      text = run_git_bytes(*folder, {"show", "-s", "--format=%B", c.hash}).value_or("");
    return messages_.emplace(std::move(key), std::move(text)).first->second;
  }

 private:
  static bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  const ProjectDigest& p_;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> cache_;
  std::map<std::pair<std::string, std::string>, std::string> messages_;
};

// How many commits in a row, on either side, a fold is looked for among:
// each run is one diff asked of git.
constexpr size_t kFoldRun = 16;

// Whether the message of `read`, a commit git gives, says it holds the
// work of `stored`, a commit git no longer gives, where their patches
// cannot tell (its objects pruned): the list of commits `merge --squash`
// writes ("commit <hash>"), the messages `rebase -i` joins for a squash, or
// the subject `commit --fixup` / `--squash` gives a commit that
// `rebase --autosquash` folds into the one it names.
bool message_holds(const Commit& stored, const Commit& read, const std::string& message) {
  if (stored.hash.size() >= 4 && message.find("commit " + stored.hash) != std::string::npos) return true;
  for (std::string_view prefix : {"fixup! ", "squash! ", "amend! "}) {
    std::string_view named = stored.subject;
    if (!text::starts_with(named, prefix)) continue;
    // fixup! of a fixup! names the same commit.
    while (true) {
      bool more = false;
      for (std::string_view again : {"fixup! ", "squash! ", "amend! "})
        if (text::starts_with(named, again)) {
          named.remove_prefix(again.size());
          more = true;
        }
      if (!more) break;
    }
    if (named == read.subject) return true;
  }
  // A squash keeps the first commit's date: the others came after it.
  if (stored.t < read.t || stored.subject.empty()) return false;
  text::LineCursor lines(message);
  bool first = true;
  while (auto line = lines.next()) {
    if (!first && *line == stored.subject) return true;
    first = false;
  }
  return false;
}

}  // namespace

std::vector<Commit> keep_or_take_commits(const ProjectDigest& p, const std::vector<Commit>& stored,
                                         std::vector<Commit> read) {
  // For each stored commit, whether git gives it again, in any form; for
  // each of git's, whether it stands for a stored one, and whether under
  // the stored one's own hash.
  std::vector<bool> given(stored.size(), false), standing(read.size(), false), as_stored(read.size(), false);
  std::vector<int> stands_for(read.size(), -1);
  auto pair_by = [&](auto&& same) {
    for (size_t i = 0; i < stored.size(); ++i) {
      if (given[i]) continue;
      for (size_t j = 0; j < read.size(); ++j)
        if (!standing[j] && same_repo(stored[i], read[j]) && same(stored[i], read[j])) {
          given[i] = standing[j] = true;
          stands_for[j] = static_cast<int>(i);
          break;
        }
    }
  };
  pair_by([](const Commit& s, const Commit& r) { return same_hash(s.hash, r.hash); });
  for (size_t j = 0; j < read.size(); ++j) as_stored[j] = standing[j];
  pair_by(same_author_date_subject);

  auto left = [](const std::vector<bool>& v) { return std::find(v.begin(), v.end(), false) != v.end(); };
  // Only history rewritten leaves a stored commit without its hash in git
  // and a commit of git's under a new one.
  if (left(given) && left(as_stored)) {
    Patches patches(p);
    pair_by([&](const Commit& s, const Commit& r) {
      const auto& a = patches.of(s);
      const auto& b = patches.of(r);
      return a && b && !a->empty() && *a == *b;
    });
    // Folds, repository by repository: one commit of git's whose change is
    // that of several stored ones in a row (a squash, however its first
    // commit was matched: a `rebase -i` squash keeps its date and subject),
    // or several of git's in a row whose change is one stored commit's (a
    // split). git's commits stand for the stored ones: they are what the
    // repository holds of that work now, each line once.
    std::map<std::string, std::pair<std::vector<size_t>, std::vector<size_t>>> by_repo;
    for (size_t i = 0; i < stored.size(); ++i)
      if (!given[i]) by_repo[text::lossy_utf8(stored[i].repo.value_or(""))].first.push_back(i);
    for (size_t i = 0; i < stored.size(); ++i)
      if (given[i] && std::find(stands_for.begin(), stands_for.end(), static_cast<int>(i)) != stands_for.end()) {
        // A stored commit git gives under another hash may begin a squash.
        size_t j = std::find(stands_for.begin(), stands_for.end(), static_cast<int>(i)) - stands_for.begin();
        if (!as_stored[j]) by_repo[text::lossy_utf8(stored[i].repo.value_or(""))].first.push_back(i);
      }
    for (size_t j = 0; j < read.size(); ++j)
      if (!as_stored[j]) by_repo[text::lossy_utf8(read[j].repo.value_or(""))].second.push_back(j);
    // In the order they were made: by time, and within one second as git
    // lists them, newest first.
    auto by_time = [](const std::vector<Commit>& of) {
      return [&of](size_t a, size_t b) { return of[a].t != of[b].t ? of[a].t < of[b].t : a > b; };
    };
    for (auto& [repo, sides] : by_repo) {
      auto& [olds, news] = sides;
      std::sort(olds.begin(), olds.end(), by_time(stored));
      std::sort(news.begin(), news.end(), by_time(read));
      if (olds.empty() || news.empty()) continue;
      // Squashes: a run of stored commits, the first given by this one of
      // git's or by none, the rest by none.
      for (size_t j : news) {
        const auto& patch = patches.of(read[j]);
        if (!patch || patch->empty()) continue;
        for (size_t a = 0; a < olds.size(); ++a) {
          const size_t first = olds[a];
          if (given[first] ? stands_for[j] != static_cast<int>(first) : standing[j]) continue;
          if (!patches.of(stored[first])) continue;
          bool found = false;
          for (size_t b = a + 1; b < olds.size() && b - a < kFoldRun && !given[olds[b]]; ++b) {
            const auto& run = patches.together(stored[first], stored[olds[b]]);
            if (!run) break;
            if (*run != *patch) continue;
            for (size_t k = a; k <= b; ++k) given[olds[k]] = true;
            standing[j] = true;
            found = true;
            break;
          }
          if (found) break;
        }
      }
      // Splits: a run of git's commits standing for nothing yet.
      for (size_t i : olds) {
        if (given[i]) continue;
        const auto& theirs = patches.of(stored[i]);
        if (!theirs || theirs->empty()) continue;
        bool found = false;
        for (size_t a = 0; a < news.size() && !found; ++a) {
          if (standing[news[a]]) continue;
          for (size_t b = a + 1; b < news.size() && b - a < kFoldRun && !standing[news[b]]; ++b) {
            const auto& run = patches.together(read[news[a]], read[news[b]]);
            if (!run) break;
            if (*run != *theirs) continue;
            for (size_t k = a; k <= b; ++k) standing[news[k]] = true;
            given[i] = true;
            found = true;
            break;
          }
        }
      }
      // Where the patches cannot tell (the stored commits' objects pruned),
      // what git's messages say.
      for (size_t i : olds) {
        if (given[i] || patches.of(stored[i])) continue;
        for (size_t j : news)
          if (message_holds(stored[i], read[j], patches.message(read[j]))) {
            given[i] = standing[j] = true;
            break;
          }
      }
      // And where nothing tells, no line twice: the lines git's rewritten
      // and new commits hold beyond the stored ones they stand for take in
      // the stored commits git can no longer show, earliest first (a fixup
      // whose commit is pruned grew the commit it went into by its lines).
      uint64_t ins = 0, del = 0, held_ins = 0, held_del = 0;
      for (size_t j : news) {
        ins = saturating_add(ins, read[j].insertions);
        del = saturating_add(del, read[j].deletions);
      }
      for (size_t i : olds)
        if (given[i]) {
          held_ins = saturating_add(held_ins, stored[i].insertions);
          held_del = saturating_add(held_del, stored[i].deletions);
        }
      ins = ins > held_ins ? ins - held_ins : 0;
      del = del > held_del ? del - held_del : 0;
      for (size_t i : olds) {
        if (given[i] || patches.of(stored[i])) continue;
        if (stored[i].insertions > ins || stored[i].deletions > del) continue;
        if (stored[i].insertions == 0 && stored[i].deletions == 0 && ins == 0 && del == 0) continue;
        ins -= stored[i].insertions;
        del -= stored[i].deletions;
        given[i] = true;
      }
    }
  }

  std::vector<Commit> out = std::move(read);
  for (size_t i = 0; i < stored.size(); ++i)
    if (!given[i]) out.push_back(stored[i]);
  std::stable_sort(out.begin(), out.end(), [](const Commit& a, const Commit& b) { return a.t < b.t; });
  return out;
}

std::vector<Commit> reread_commits(const ProjectDigest& p, uint64_t start, uint64_t end) {
  std::vector<Commit> read;
  auto take = [&](const std::optional<std::string>& repo, std::optional<std::vector<Commit>> got) {
    if (!got) return;
    for (Commit& c : *got) {
      c.repo = repo;
      read.push_back(std::move(c));
    }
  };
  struct stat st;
  if (::stat(p.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    take(std::nullopt, read_git_commits_if_readable(p.root, start, end));
  for (const std::string& related : p.related_roots)
    take(std::string(last_path_component(related)), read_git_commits_if_readable(related, start, end));
  return keep_or_take_commits(p, p.commits, std::move(read));
}

void set_day_commit_figures(DayDigest& d) {
  std::vector<const Commit*> all;
  for (ProjectDigest& p : d.projects) {
    std::vector<const Commit*> own;
    for (const Commit& c : p.commits) own.push_back(&c);
    set_commit_figures(p.metrics, own);
    all.insert(all.end(), own.begin(), own.end());
  }
  set_commit_figures(d.metrics, all);
}

namespace {

// A session as the day stores it: without the moments its digest was built
// from.
SessionDigest as_stored(SessionDigest s) {
  s.activity.clear();
  s.activity.shrink_to_fit();
  for (Turn& t : s.turns) t.activity.clear();
  return s;
}

// The counts of `m` that are sums over `sessions`; its work time and hours
// no less than `fresh`'s (the day's one timeline cannot be drawn again from
// stored sessions, which keep no moments).
void count_sessions(Metrics& m, const std::vector<const SessionDigest*>& sessions, const Metrics* fresh) {
  set_session_counts(m, sessions);
  if (!fresh) return;
  m.active_minutes = std::max(m.active_minutes, fresh->active_minutes);
  if (m.by_hour.size() != fresh->by_hour.size()) {
    if (m.by_hour.empty()) m.by_hour = fresh->by_hour;
    return;
  }
  for (size_t h = 0; h < m.by_hour.size(); ++h) m.by_hour[h] = std::max(m.by_hour[h], fresh->by_hour[h]);
}

// The sessions of a stored day made again from its records (some of its
// files gone), after their use was recounted: a session that took its
// recount takes its requests with it (the recount's session, holding every
// stored request), and a session new on disk is listed with its requests in
// its project instead of spending tokens unlisted. The counts of the
// projects they changed and of the day follow, and the day's requests are
// numbered again by their start. False when no session changed.
bool take_sessions_on_disk(DayDigest& day, const DayDigest& stored, const DayDigest& fresh) {
  std::set<std::pair<std::string_view, std::string_view>> known;
  for (const ProjectDigest& p : stored.projects)
    for (const SessionDigest& s : p.sessions) known.emplace(s.agent, s.session);
  for (const UnlistedUse& u : stored.unlisted_usage) known.emplace(u.agent, u.session);
  std::set<std::string> changed;
  for (const ProjectDigest& fp : fresh.projects)
    for (const SessionDigest& fs : fp.sessions) {
      auto in_day = std::find_if(day.projects.begin(), day.projects.end(),
                                 [&](const ProjectDigest& p) { return p.name == fp.name; });
      if (!known.count({fs.agent, fs.session})) {
        // The recount kept its use as a session the day lists nowhere.
        std::erase_if(day.unlisted_usage, [&](const UnlistedUse& u) {
          return u.agent == fs.agent && u.session == fs.session && u.usage == fs.usage;
        });
        if (in_day == day.projects.end()) {
          ProjectDigest p = fp;
          p.sessions.clear();
          day.projects.push_back(std::move(p));
          in_day = day.projects.end() - 1;
        }
        in_day->sessions.push_back(as_stored(fs));
        changed.insert(fp.name);
        continue;
      }
      if (in_day == day.projects.end()) continue;
      auto s = std::find_if(in_day->sessions.begin(), in_day->sessions.end(), [&](const SessionDigest& x) {
        return x.agent == fs.agent && x.session == fs.session;
      });
      // Kept its stored use (a file of it gone): its stored requests stay.
      if (s == in_day->sessions.end() || s->usage != fs.usage) continue;
      const bool holds_every_request = std::all_of(s->turns.begin(), s->turns.end(), [&](const Turn& t) {
        return std::any_of(fs.turns.begin(), fs.turns.end(), [&](const Turn& f) { return f.start == t.start; });
      });
      if (!holds_every_request || s->turns.size() == fs.turns.size()) continue;
      *s = as_stored(fs);
      changed.insert(fp.name);
    }
  if (changed.empty()) return false;

  auto namesake = [](const DayDigest& d, const std::string& name) -> const ProjectDigest* {
    for (const ProjectDigest& p : d.projects)
      if (p.name == name) return &p;
    return nullptr;
  };
  std::vector<const SessionDigest*> all;
  for (ProjectDigest& p : day.projects) {
    std::vector<const SessionDigest*> own;
    for (const SessionDigest& s : p.sessions) own.push_back(&s);
    all.insert(all.end(), own.begin(), own.end());
    if (!changed.count(p.name)) continue;
    const ProjectDigest* f = namesake(fresh, p.name);
    count_sessions(p.metrics, own, f ? &f->metrics : nullptr);
  }
  count_sessions(day.metrics, all, &fresh.metrics);

  std::vector<std::pair<uint64_t, Turn*>> starts;
  for (ProjectDigest& p : day.projects)
    for (SessionDigest& s : p.sessions)
      for (Turn& t : s.turns) starts.emplace_back(t.start, &t);
  std::stable_sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < starts.size(); ++i) starts[i].second->id = "t" + std::to_string(i + 1);
  return true;
}

}  // namespace

std::optional<DayDigest> remade_day(const DayDigest& stored, DayDigest fresh, const std::vector<std::string>& excluded) {
  auto namesake = [](const DayDigest& d, const std::string& name) -> const ProjectDigest* {
    for (const ProjectDigest& p : d.projects)
      if (p.name == name) return &p;
    return nullptr;
  };
  if (!lost_sessions(stored, fresh, excluded)) {
    for (ProjectDigest& p : fresh.projects)
      if (const ProjectDigest* was = namesake(stored, p.name))
        p.commits = keep_or_take_commits(p, was->commits, std::move(p.commits));
    set_day_commit_figures(fresh);
    return fresh;
  }
  if (stored.start != fresh.start || stored.end != fresh.end) return std::nullopt;
  DayDigest day = stored;
  // A day whose use was never counted, with nothing on disk to count now,
  // stays unknown: a count of no files is no zero.
  const bool nothing_to_count =
      !stored.metrics.usage && (!fresh.metrics.usage || fresh.metrics.usage->tokens.total() == 0);
  bool sessions_taken = false;
  if (!nothing_to_count) {
    recount_day_usage(day, fresh, RequestIndex(fresh));
    day.usage_counting = kUsageCountingRule;
    sessions_taken = take_sessions_on_disk(day, stored, fresh);
  }
  for (ProjectDigest& p : day.projects) {
    const ProjectDigest* now = namesake(fresh, p.name);
    p.commits = keep_or_take_commits(p, p.commits, now ? now->commits : std::vector<Commit>{});
  }
  set_day_commit_figures(day);
  // Every session and commit as stored: the sums made again from them
  // would differ only by the order their costs were added in.
  auto same_parts = [](const DayDigest& a, const DayDigest& b) {
    if (a.usage_counting != b.usage_counting || a.unlisted_usage != b.unlisted_usage ||
        a.projects.size() != b.projects.size())
      return false;
    for (size_t i = 0; i < a.projects.size(); ++i)
      if (a.projects[i].sessions != b.projects[i].sessions || a.projects[i].commits != b.projects[i].commits)
        return false;
    return true;
  };
  if (!sessions_taken && same_parts(day, stored)) return std::nullopt;
  return day;
}

}  // namespace kelto

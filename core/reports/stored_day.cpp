// A stored day's commits against git's answer now.

#include "reports/stored_day.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "digest/git.h"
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

// A diff as git writes it, without what tells where it was made (the blob
// names, the line numbers of its hunks): two commits of the same change on
// different bases give the same text. None when git cannot show it (the
// repository gone, the commit's objects pruned).
std::optional<std::string> patch_text(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin() + 1, {"--no-color", "--no-ext-diff", "--no-renames"});
  auto out = run_git_bytes(folder, argv);
  if (!out) return std::nullopt;
  std::string kept;
  text::LineCursor lines(*out);
  while (auto next = lines.next()) {
    std::string_view line = *next;
    if (text::starts_with(line, "index ")) continue;
    if (text::starts_with(line, "@@")) line = "@@";
    kept.append(line);
    kept.push_back('\n');
  }
  return kept;
}

// Patches asked of git once each.
class Patches {
 public:
  explicit Patches(const ProjectDigest& p) : p_(p) {}

  const std::optional<std::string>& of(const Commit& c) {
    auto key = std::make_pair(c.repo.value_or(""), c.hash);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    std::optional<std::string> patch;
    if (auto folder = folder_of(p_, c.repo); folder && is_folder(*folder))
      patch = patch_text(*folder, {"show", "--format=", "--patch", c.hash});
    return cache_.emplace(std::move(key), std::move(patch)).first->second;
  }

  // The change of `commits` (in time order, of one repository) taken
  // together: from the first one's parent to the last one.
  std::optional<std::string> together(const std::vector<const Commit*>& commits) {
    auto folder = folder_of(p_, commits.front()->repo);
    if (!folder || !is_folder(*folder)) return std::nullopt;
    return patch_text(*folder, {"diff", commits.front()->hash + "^", commits.back()->hash});
  }

 private:
  static bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  const ProjectDigest& p_;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> cache_;
};

}  // namespace

std::vector<Commit> keep_or_take_commits(const ProjectDigest& p, const std::vector<Commit>& stored,
                                         std::vector<Commit> read) {
  // For each stored commit, whether git gives it again; for each of git's,
  // whether it stands for a stored one.
  std::vector<bool> given(stored.size(), false), standing(read.size(), false);
  auto pair_by = [&](auto&& same) {
    for (size_t i = 0; i < stored.size(); ++i) {
      if (given[i]) continue;
      for (size_t j = 0; j < read.size(); ++j)
        if (!standing[j] && same_repo(stored[i], read[j]) && same(stored[i], read[j])) {
          given[i] = standing[j] = true;
          break;
        }
    }
  };
  pair_by([](const Commit& s, const Commit& r) { return same_hash(s.hash, r.hash); });
  pair_by(same_author_date_subject);

  auto left = [](const std::vector<bool>& v) { return std::find(v.begin(), v.end(), false) != v.end(); };
  std::vector<bool> squashed(read.size(), false);
  if (left(given) && left(standing)) {
    Patches patches(p);
    pair_by([&](const Commit& s, const Commit& r) {
      const auto& a = patches.of(s);
      const auto& b = patches.of(r);
      return a && b && !a->empty() && *a == *b;
    });
    // The stored commits still without a match, repository by repository,
    // against one of git's that is their change in one (a squash merge).
    std::map<std::string, std::vector<const Commit*>> unmatched;
    for (size_t i = 0; i < stored.size(); ++i)
      if (!given[i]) unmatched[text::lossy_utf8(stored[i].repo.value_or(""))].push_back(&stored[i]);
    for (auto& [repo, commits] : unmatched) {
      if (commits.size() < 2) continue;
      std::stable_sort(commits.begin(), commits.end(), [](const Commit* a, const Commit* b) { return a->t < b->t; });
      std::optional<std::string> together;
      bool asked = false;
      for (size_t j = 0; j < read.size(); ++j) {
        if (standing[j] || text::lossy_utf8(read[j].repo.value_or("")) != repo) continue;
        if (!asked) {
          together = patches.together(commits);
          asked = true;
        }
        if (!together || together->empty()) break;
        if (const auto& b = patches.of(read[j]); b && *b == *together) {
          squashed[j] = true;
          break;
        }
      }
    }
  }

  std::vector<Commit> out;
  for (size_t j = 0; j < read.size(); ++j)
    if (!squashed[j]) out.push_back(std::move(read[j]));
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
  if (!nothing_to_count) {
    recount_day_usage(day, fresh, RequestIndex(fresh));
    day.usage_counting = kUsageCountingRule;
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
  if (same_parts(day, stored)) return std::nullopt;
  return day;
}

}  // namespace kelto

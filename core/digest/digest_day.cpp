// One local day of both agents' work as a day digest: sessions grouped by
// repository into projects, with their commits, turn ids and roots, work
// time and token use.

#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "digest/digest.h"
#include "digest/git.h"
#include "shared/paths.h"
#include "digest/usage.h"

namespace kelto {

namespace {

// Drops the entries whose token total is zero.
void drop_empty(std::map<std::string, Usage>& usage) {
  std::erase_if(usage, [](const auto& e) { return e.second.tokens.total() == 0; });
}

// What one digest learns about folders on disk, asked once per folder text.
class Folders {
 public:
  RepoRoots roots;

  // The folder of an edited file, when it is an absolute path to a folder.
  // A relative path would be looked up in kelto's own working folder.
  std::optional<std::string> parent_folder(std::string_view file) {
    size_t slash = file.rfind('/');
    if (slash == std::string_view::npos || file.empty() || file.front() != '/') return std::nullopt;
    std::string parent(file.substr(0, slash == 0 ? 1 : slash));
    if (!is_folder(parent)) return std::nullopt;
    return parent;
  }

  bool is_folder(const std::string& path) {
    auto it = is_folder_.find(path);
    if (it != is_folder_.end()) return it->second;
    struct stat st;
    bool dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return is_folder_.emplace(path, dir).first->second;
  }

 private:
  std::unordered_map<std::string, bool> is_folder_;
};

// Other repositories whose files the project's sessions edited.
std::vector<std::string> related_roots(const std::string& root, const std::vector<SessionDigest>& sessions,
                                       const std::set<std::string>& project_roots, Folders& folders) {
  std::set<std::string> related;
  for (const SessionDigest& s : sessions) {
    for (const std::string& file : s.files) {
      std::optional<std::string> parent = folders.parent_folder(file);
      if (!parent || is_under(*parent, root)) continue;
      const std::string& r = folders.roots.root_of(*parent);
      if (r == root || project_roots.count(r) || !folders.roots.has_git_entry(r)) continue;
      related.insert(r);
    }
  }
  return {related.begin(), related.end()};
}

// The repository most of a turn's files lie in, the project's own root
// winning a tie.
std::optional<std::string> turn_root(const Turn& turn, const std::string& project_root, Folders& folders) {
  std::map<std::string, uint64_t> counts;
  for (const std::string& file : turn.files) {
    std::optional<std::string> parent = folders.parent_folder(file);
    if (!parent || is_scratch_path(*parent)) continue;
    const std::string& r = folders.roots.root_of(*parent);
    if (folders.roots.has_git_entry(r)) ++counts[r];
  }
  if (counts.empty()) return std::nullopt;
  uint64_t most = 0;
  for (const auto& [r, n] : counts) most = std::max(most, n);
  auto own = counts.find(project_root);
  if (own != counts.end() && own->second == most) return project_root;
  for (const auto& [r, n] : counts)
    if (n == most) return r;
  return std::nullopt;
}

// A turn's place in the day: project, session within it, turn within that.
struct TurnPos {
  uint32_t project, session, turn;
  auto operator<=>(const TurnPos&) const = default;
};

}  // namespace

std::optional<DayDigest> compute_day_digest(std::string_view date, int64_t offset_seconds, const DigestSources& sources) {
  std::optional<DayWindow> window = parse_local_day(date, offset_seconds);
  if (!window) return std::nullopt;

  DayDigest day;
  day.date = std::string(date);
  day.start = window->start;
  day.end = window->end;
  day.usage_counting = 1;

  // Every session of the day, Claude Code's first.
  std::vector<SessionDigest> sessions;
  {
    MessageIdSet seen_message_ids;
    for (const fs::path& path : list_claude_transcripts(sources.claude_dirs, window->start)) {
      if (auto s = read_claude_session(path, *window, offset_seconds, seen_message_ids, sources.excluded_dirs))
        sessions.push_back(std::move(*s));
    }
    for (const fs::path& path : list_codex_session_files(*window, offset_seconds)) {
      if (auto s = read_codex_session(path, *window, offset_seconds)) sessions.push_back(std::move(*s));
    }
  }
  std::erase_if(sessions, [&](const SessionDigest& s) { return is_under_any(s.cwd, sources.excluded_dirs); });

  for (const SessionDigest& s : sessions) add_usage(day.agent_usage[s.agent], s.usage);
  drop_empty(day.agent_usage);
  // Work in a temporary folder belongs to no project; only its use counts.
  std::erase_if(sessions, [&](const SessionDigest& s) {
    if (!is_scratch_path(s.cwd)) return false;
    add_usage(day.scratch_usage[s.agent], s.usage);
    return true;
  });
  drop_empty(day.scratch_usage);

  for (SessionDigest& s : sessions) {
    if (s.activity.empty()) continue;
    auto [lo, hi] = std::minmax_element(s.activity.begin(), s.activity.end());
    s.first_at = *lo;
    s.last_at = *hi;
  }

  // Projects by repository root, in root order.
  Folders folders;
  std::map<std::string, std::vector<SessionDigest>> by_root;
  for (SessionDigest& s : sessions) by_root[folders.roots.root_of(s.cwd)].push_back(std::move(s));
  sessions.clear();
  std::set<std::string> project_roots;
  for (const auto& [root, list] : by_root) project_roots.insert(root);

  for (auto& [root, list] : by_root) {
    ProjectDigest p;
    p.root = root;
    p.name = std::string(last_path_component(root));
    p.sessions = std::move(list);
    std::stable_sort(p.sessions.begin(), p.sessions.end(),
                     [](const SessionDigest& a, const SessionDigest& b) { return a.first_at < b.first_at; });
    p.related_roots = related_roots(root, p.sessions, project_roots, folders);
    p.commits = read_project_commits(root, p.related_roots, window->start, window->end);
    p.metrics = build_metrics(p.sessions, p.commits, offset_seconds);
    day.projects.push_back(std::move(p));
  }
  by_root.clear();
  std::stable_sort(day.projects.begin(), day.projects.end(), [](const ProjectDigest& a, const ProjectDigest& b) {
    return a.metrics.active_minutes > b.metrics.active_minutes;
  });

  // Turn roots, ids and work time, across the whole day.
  std::vector<std::pair<uint64_t, TurnPos>> starts;
  std::vector<std::pair<uint64_t, TurnPos>> moments;
  for (uint32_t pi = 0; pi < day.projects.size(); ++pi) {
    ProjectDigest& p = day.projects[pi];
    for (uint32_t si = 0; si < p.sessions.size(); ++si) {
      std::vector<Turn>& turns = p.sessions[si].turns;
      for (uint32_t ti = 0; ti < turns.size(); ++ti) {
        Turn& t = turns[ti];
        t.root = turn_root(t, p.root, folders);
        starts.push_back({t.start, {pi, si, ti}});
        for (uint64_t m : t.activity) moments.push_back({m, {pi, si, ti}});
      }
    }
  }
  auto turn_at = [&](const TurnPos& at) -> Turn& {
    return day.projects[at.project].sessions[at.session].turns[at.turn];
  };
  std::sort(starts.begin(), starts.end());
  for (size_t i = 0; i < starts.size(); ++i) turn_at(starts[i].second).id = fmt::format("t{}", i + 1);
  // One timeline for all sessions: time in which two sessions were busy at
  // once counts once, for the turn whose moment came first.
  std::sort(moments.begin(), moments.end());
  for (size_t i = 1; i < moments.size(); ++i) {
    uint64_t gap = moments[i].first - moments[i - 1].first;
    if (gap <= kWorkGapMs) {
      Turn& t = turn_at(moments[i - 1].second);
      t.active_ms = saturating_add(t.active_ms, gap);
    }
  }

  std::vector<const SessionDigest*> all_sessions;
  std::vector<const Commit*> all_commits;
  for (const ProjectDigest& p : day.projects) {
    for (const SessionDigest& s : p.sessions) all_sessions.push_back(&s);
    for (const Commit& c : p.commits) all_commits.push_back(&c);
  }
  day.metrics = build_metrics(all_sessions, all_commits, offset_seconds);
  for (const auto& [agent, u] : day.scratch_usage) add_usage(*day.metrics.usage, u);

  for (const ProjectDigest& p : day.projects) {
    if (p.metrics.usage && p.metrics.usage->tokens.total() != 0) add_usage(day.project_usage[p.name], *p.metrics.usage);
  }

  // The moments of activity were only needed to build the digest.
  for (ProjectDigest& p : day.projects) {
    for (SessionDigest& s : p.sessions) {
      s.activity = {};
      for (Turn& t : s.turns) t.activity = {};
    }
  }
  return day;
}

}  // namespace kelto

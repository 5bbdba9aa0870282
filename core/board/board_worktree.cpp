// Rows grouped by git work tree, groups and rows ordered by what needs the
// user most.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <system_error>

#include "board/board.h"
#include "digest/git.h"

namespace kelto {

int attention_rank(bool needs_ack, SessionState state) {
  switch (state) {
    case SessionState::permission: return 0;
    case SessionState::question: return 1;
    case SessionState::failed: return 2;
    case SessionState::turn_done: return needs_ack ? 3 : 5;
    case SessionState::running: return 4;
    case SessionState::ended: return needs_ack ? 3 : 6;
  }
  return 6;
}

std::optional<std::string> run_board_git(const std::string& folder, std::string_view a, std::string_view b,
                                         std::chrono::milliseconds timeout) {
  return run_git(folder, {std::string(a), std::string(b)}, timeout);
}

namespace {

// Runs jobs 0..n-1 on a few threads: each job starts a git process, and
// starting processes one after another would add their latencies up.
void run_parallel(size_t n, const std::function<void(size_t)>& job) {
  if (n == 0) return;
  size_t workers = std::min<size_t>(n, 16);
  if (workers == 1) {
    for (size_t i = 0; i < n; ++i) job(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) job(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  try {
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to spare: the ones started and this one do all the work.
  }
  work();
  for (auto& t : threads) t.join();
}

size_t count_nonempty_lines(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) ++n;
    i = j + 1;
  }
  return n;
}

struct Rank {
  int rank;
  uint64_t last;
};

}  // namespace

std::vector<WorktreeGroup> group_worktrees(std::vector<BoardEntry> rows, bool git) {
  // Work-tree root of every distinct working folder, git asked once each.
  std::map<std::string, std::string, std::less<>> roots;
  if (git) {
    std::vector<std::string> folders;
    for (const auto& r : rows)
      if (r.rec.cwd && !r.rec.cwd->empty() && !roots.count(*r.rec.cwd)) {
        roots.emplace(*r.rec.cwd, *r.rec.cwd);
        folders.push_back(*r.rec.cwd);
      }
    std::vector<std::optional<std::string>> found(folders.size());
    run_parallel(folders.size(), [&](size_t i) { found[i] = run_board_git(folders[i], "rev-parse", "--show-toplevel"); });
    for (size_t i = 0; i < folders.size(); ++i)
      if (found[i]) roots[folders[i]] = std::move(*found[i]);
  }

  std::map<std::string, std::vector<BoardEntry>> by_key;
  for (auto& r : rows) {
    std::string key = r.rec.cwd ? *r.rec.cwd : std::string();
    if (git && !key.empty()) key = roots.find(key)->second;
    by_key[key].push_back(std::move(r));
  }

  std::vector<WorktreeGroup> groups;
  groups.reserve(by_key.size());
  for (auto& [key, entries] : by_key) {
    std::stable_sort(entries.begin(), entries.end(), [](const BoardEntry& x, const BoardEntry& y) {
      int rx = attention_rank(x.rec.needs_ack, x.rec.state), ry = attention_rank(y.rec.needs_ack, y.rec.state);
      if (rx != ry) return rx < ry;
      return x.rec.last_event_at > y.rec.last_event_at;
    });
    WorktreeGroup g;
    g.root = key;
    g.entries = std::move(entries);
    groups.push_back(std::move(g));
  }

  if (git) {
    std::vector<size_t> asked;
    for (size_t i = 0; i < groups.size(); ++i) {
      std::error_code ec;
      if (!groups[i].root.empty() && fs::is_directory(groups[i].root, ec)) asked.push_back(i);
    }
    run_parallel(asked.size() * 2, [&](size_t j) {
      WorktreeGroup& g = groups[asked[j / 2]];
      if (j % 2 == 0) {
        auto branch = run_board_git(g.root, "branch", "--show-current");
        if (branch && !branch->empty()) g.branch = std::move(*branch);
      } else {
        if (auto status = run_board_git(g.root, "status", "--porcelain=v2")) g.dirty = count_nonempty_lines(*status);
      }
    });
  }

  // Rows are sorted, so each group's first row is its best.
  auto rank_of = [](const WorktreeGroup& g) {
    const SessionRecord& best = g.entries.front().rec;
    return Rank{attention_rank(best.needs_ack, best.state), best.last_event_at};
  };
  std::stable_sort(groups.begin(), groups.end(), [&](const WorktreeGroup& x, const WorktreeGroup& y) {
    Rank a = rank_of(x), b = rank_of(y);
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.last > b.last;
  });
  return groups;
}

}  // namespace kelto

// Rows grouped by git work tree, groups and rows ordered by what needs the
// user most.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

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

// The board is polled every few seconds, and every poll would ask git again
// where each folder's work tree is and which branch it is on: a process
// each, although the answers only change when the `.git` entry or HEAD
// does. So those answers are kept, each with a stamp of what git's search
// for the repository reads on the way (the folder, every `.git` it looks
// for, the found one's HEAD, config and commondir: identity, size and
// times); an answer is used again only while its stamp is unchanged, so a
// checkout, `git init` or a moved folder shows on the next poll.
struct GitLook {
  bool no_repository = false;  // git's search finds none: every question fails
  std::string stamp;
};

void add_stat(std::string& out, const std::string& path) {
  out += path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    out += "\n-\n";
    return;
  }
  out += fmt::format("\n{}:{}:{}:{}:{}.{}:{}.{}\n", st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The folder's look as git would search it; none when it cannot be told
// without git (the environment picks the repository, a folder git may not
// enter, a possible bare repository on the way).
std::optional<GitLook> git_look(const std::string& folder, const std::vector<std::string>& ceilings) {
  for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_DISCOVERY_ACROSS_FILESYSTEM"})
    if (std::getenv(v)) return std::nullopt;
  struct stat st;
  if (folder.empty() || folder.front() != '/' || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(folder.c_str(), X_OK) != 0)
    return std::nullopt;
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string dir(real);
  std::free(real);
  GitLook look;
  add_stat(look.stamp, folder);
  look.stamp += dir;
  look.stamp += '\n';
  const dev_t device = st.st_dev;
  auto join = [](const std::string& d, const char* name) { return d == "/" ? std::string("/") + name : d + "/" + name; };
  while (true) {
    const std::string dot_git = join(dir, ".git");
    struct stat g;
    if (::stat(dot_git.c_str(), &g) == 0) {
      add_stat(look.stamp, dot_git);
      std::string git_dir = dot_git;
      if (S_ISREG(g.st_mode)) {
        // A linked work tree: "gitdir: <folder>", relative to this one.
        std::ifstream in(dot_git, std::ios::binary);
        std::string text(4096, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        look.stamp += text;
        look.stamp += '\n';
        if (text.rfind("gitdir: ", 0) != 0) return std::nullopt;
        std::string target = text.substr(8);
        while (!target.empty() && (target.back() == '\n' || target.back() == '\r' || target.back() == ' '))
          target.pop_back();
        if (target.empty()) return std::nullopt;
        git_dir = target.front() == '/' ? target : dir + "/" + target;
      } else if (!S_ISDIR(g.st_mode)) {
        return std::nullopt;
      }
      for (const char* name : {"HEAD", "config", "commondir"}) add_stat(look.stamp, join(git_dir, name));
      return look;
    }
    // A folder holding HEAD may itself be a bare repository.
    if (::stat(join(dir, "HEAD").c_str(), &g) == 0) return std::nullopt;
    if (dir == "/") break;
    size_t slash = dir.rfind('/');
    std::string parent = slash == 0 ? std::string("/") : dir.substr(0, slash);
    if (std::find(ceilings.begin(), ceilings.end(), parent) != ceilings.end()) break;
    struct stat p;
    if (::stat(parent.c_str(), &p) != 0 || p.st_dev != device) break;
    dir = std::move(parent);
  }
  look.no_repository = true;
  return look;
}

struct GitMemo {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<std::string, std::string>, KeyedHash> answers;  // question -> stamp, answer
};

GitMemo& git_memo() {
  static GitMemo* m = new GitMemo();  // never destroyed: builds may run while the process exits
  return *m;
}

// A question to git in one folder, answered from what is kept when it can
// be: `known` when no git needs to run now.
struct GitAsk {
  bool known = false;
  std::optional<std::string> answer;
  std::optional<GitLook> look;
};

// The kept answer of run_board_git, while the folder's look is the one it
// was asked under; a question in a folder outside any repository fails
// without git.
GitAsk kept_board_git(const std::string& folder, std::string_view a, std::string_view b,
                      const std::vector<std::string>& ceilings) {
  GitAsk ask;
  ask.look = git_look(folder, ceilings);
  if (ask.look && ask.look->no_repository) {
    ask.known = true;
    return ask;
  }
  if (!ask.look) return ask;
  std::string question = fmt::format("{} {}\n{}", a, b, folder);
  GitMemo& memo = git_memo();
  std::lock_guard lock(memo.mu);
  auto it = memo.answers.find(question);
  if (it != memo.answers.end() && it->second.first == ask.look->stamp) {
    ask.known = true;
    ask.answer = it->second.second;
  }
  return ask;
}

// Asks git now, and keeps the answer by the look taken before it ran: a
// change while it runs makes the next poll ask again. Failures are not kept
// (git may have run out of time).
std::optional<std::string> ask_board_git(const std::string& folder, std::string_view a, std::string_view b,
                                         const std::optional<GitLook>& look) {
  std::optional<std::string> answer = run_board_git(folder, a, b);
  if (answer && look) {
    GitMemo& memo = git_memo();
    std::lock_guard lock(memo.mu);
    if (memo.answers.size() >= 4096) memo.answers.clear();
    memo.answers[fmt::format("{} {}\n{}", a, b, folder)] = {look->stamp, *answer};
  }
  return answer;
}

// The count of changed entries depends on every file of the work tree, so
// no stamp tells it. Asking git on every poll would make each poll wait for
// a process per work tree; instead the poll shows the count git gave last
// and asks again behind it, at most one git per work tree at a time: a
// change in the work tree shows a poll or two later. The kept count is
// shown only while the work tree's look is the one it was asked under (its
// folder, its `.git`, HEAD and config), so a count never outlives the
// repository it was counted in; a work tree seen for the first time, or
// whose look changed, waits for git.
struct DirtyAnswer {
  std::string stamp;
  std::optional<uint64_t> count;
  bool refreshing = false;
};

struct DirtyMemo {
  std::mutex mu;
  std::condition_variable idle;
  size_t refreshing = 0;
  std::unordered_map<std::string, DirtyAnswer, KeyedHash> answers;  // work-tree root -> last answer
};

DirtyMemo& dirty_memo() {
  static DirtyMemo* m = new DirtyMemo();  // never destroyed: refreshes may outlive every build
  return *m;
}

std::optional<uint64_t> ask_dirty(const std::string& root) {
  if (auto status = run_board_git(root, "status", "--porcelain=v2")) return count_nonempty_lines(*status);
  return std::nullopt;
}

void refresh_dirty(const std::string& root, const std::string& stamp) {
  std::optional<uint64_t> count = ask_dirty(root);
  DirtyMemo& memo = dirty_memo();
  std::lock_guard lock(memo.mu);
  auto it = memo.answers.find(root);
  if (it != memo.answers.end() && it->second.refreshing) {
    it->second.refreshing = false;
    // An answer waited for meanwhile under a newer look stays.
    if (it->second.stamp == stamp) it->second.count = count;
  }
  if (--memo.refreshing == 0) memo.idle.notify_all();
}

struct DirtyAsk {
  bool known = false;
  std::optional<uint64_t> count;
  std::optional<GitLook> look;
};

// The count shown without waiting for git, with a new one asked behind it.
DirtyAsk kept_dirty(const std::string& root, const std::vector<std::string>& ceilings) {
  DirtyAsk ask;
  ask.look = git_look(root, ceilings);
  if (ask.look && ask.look->no_repository) {
    ask.known = true;
    return ask;
  }
  if (!ask.look) return ask;
  DirtyMemo& memo = dirty_memo();
  std::lock_guard lock(memo.mu);
  auto it = memo.answers.find(root);
  if (it == memo.answers.end() || it->second.stamp != ask.look->stamp) return ask;
  ask.known = true;
  ask.count = it->second.count;
  if (!it->second.refreshing) {
    try {
      std::thread(refresh_dirty, root, ask.look->stamp).detach();
      it->second.refreshing = true;
      ++memo.refreshing;
    } catch (const std::system_error&) {
      // No thread to spare: this poll waits for git.
      ask.known = false;
    }
  }
  return ask;
}

// The count git gives now, kept by the look taken before it ran.
std::optional<uint64_t> dirty_now(const std::string& root, const std::optional<GitLook>& look) {
  std::optional<uint64_t> count = ask_dirty(root);
  if (!look) return count;
  DirtyMemo& memo = dirty_memo();
  std::lock_guard lock(memo.mu);
  if (memo.answers.size() >= 4096) {
    // Forget the answers no refresh is writing to.
    std::erase_if(memo.answers, [](const auto& kv) { return !kv.second.refreshing; });
  }
  DirtyAnswer& kept = memo.answers[root];
  kept.stamp = look->stamp;
  kept.count = count;
  return count;
}

}  // namespace

void wait_board_git_refreshes() {
  DirtyMemo& memo = dirty_memo();
  std::unique_lock lock(memo.mu);
  memo.idle.wait(lock, [&] { return memo.refreshing == 0; });
}

std::vector<WorktreeGroup> group_worktrees(std::vector<BoardEntry> rows, bool git) {
  // Work-tree root of every distinct working folder, git asked once each.
  std::map<std::string, std::string, std::less<>> roots;
  const std::vector<std::string> ceilings = git ? git_ceiling_dirs() : std::vector<std::string>();
  if (git) {
    std::vector<std::string> folders;
    for (const auto& r : rows)
      if (r.rec.cwd && !r.rec.cwd->empty() && !roots.count(*r.rec.cwd)) {
        roots.emplace(*r.rec.cwd, *r.rec.cwd);
        folders.push_back(*r.rec.cwd);
      }
    // Threads are started only for what git must answer now.
    std::vector<GitAsk> found(folders.size());
    std::vector<size_t> unknown;
    for (size_t i = 0; i < folders.size(); ++i) {
      found[i] = kept_board_git(folders[i], "rev-parse", "--show-toplevel", ceilings);
      if (!found[i].known) unknown.push_back(i);
    }
    run_parallel(unknown.size(), [&](size_t j) {
      GitAsk& f = found[unknown[j]];
      f.answer = ask_board_git(folders[unknown[j]], "rev-parse", "--show-toplevel", f.look);
    });
    for (size_t i = 0; i < folders.size(); ++i)
      if (found[i].answer) roots[folders[i]] = std::move(*found[i].answer);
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
    std::vector<GitAsk> branches(asked.size());
    std::vector<DirtyAsk> dirties(asked.size());
    std::vector<size_t> unknown;  // 2 * i: the branch of asked[i], 2 * i + 1: its count
    for (size_t i = 0; i < asked.size(); ++i) {
      const std::string& root = groups[asked[i]].root;
      branches[i] = kept_board_git(root, "branch", "--show-current", ceilings);
      if (!branches[i].known) unknown.push_back(2 * i);
      dirties[i] = kept_dirty(root, ceilings);
      if (!dirties[i].known) unknown.push_back(2 * i + 1);
    }
    run_parallel(unknown.size(), [&](size_t j) {
      size_t i = unknown[j] / 2;
      const std::string& root = groups[asked[i]].root;
      if (unknown[j] % 2 == 0)
        branches[i].answer = ask_board_git(root, "branch", "--show-current", branches[i].look);
      else
        dirties[i].count = dirty_now(root, dirties[i].look);
    });
    for (size_t i = 0; i < asked.size(); ++i) {
      WorktreeGroup& g = groups[asked[i]];
      if (branches[i].answer && !branches[i].answer->empty()) g.branch = std::move(*branches[i].answer);
      g.dirty = dirties[i].count;
    }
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

// One local day of both agents' work as a day digest: sessions grouped by
// repository into projects, with their commits, turn ids and roots, work
// time and token use.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <fmt/format.h>

#include "digest/digest.h"
#include "digest/digest_batch.h"
#include "digest/git.h"
#include "shared/paths.h"
#include "digest/usage.h"
#include "parallel.h"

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
  std::unordered_map<std::string, bool, KeyedHash> is_folder_;  // folders named by transcripts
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

// The batches alive now; a digest uses the first that holds its window.
std::mutex g_batches_mutex;
std::vector<std::shared_ptr<TranscriptBatch::State>> g_batches;

}  // namespace

struct TranscriptBatch::State {
  std::vector<DayWindow> windows;
  // The transcripts read_ahead listed (from the earliest window on), and
  // the folders it listed; the digests of the batch choose their files
  // from it instead of listing and looking at every file again each.
  std::vector<fs::path> listed_dirs;
  std::optional<std::vector<ListedTranscript>> listed;

  const std::vector<ListedTranscript>* listing(const std::vector<fs::path>& claude_dirs) const {
    return listed && claude_dirs == listed_dirs ? &*listed : nullptr;
  }

  struct File {
    std::once_flag once;
    std::optional<std::vector<ClaudeFileRead>> reads;
    // Set once `reads` is there: from then on a take needs no wait.
    std::atomic<bool> done{false};
    // One flag a window: every day of a report takes its part of the same
    // file at about the same moment, so no lock is shared between them.
    std::unique_ptr<std::atomic<bool>[]> taken;
  };
  // Looked up for files outside the listing, written only when a file is
  // first asked for: readers share the lock.
  std::shared_mutex m;
  std::map<std::tuple<std::string, uint64_t, int64_t>, std::shared_ptr<File>> files;
  // The file of each entry of `listed` that read_ahead reads (null for
  // those it does not).
  std::vector<std::shared_ptr<File>> listed_files;

  std::optional<size_t> index_of(const DayWindow& w) const {
    for (size_t i = 0; i < windows.size(); ++i)
      if (windows[i] == w) return i;
    return std::nullopt;
  }

  std::shared_ptr<File> slot(const fs::path& path, uint64_t size, int64_t mtime_ns) {
    std::tuple<std::string, uint64_t, int64_t> key{path.native(), size, mtime_ns};
    {
      std::shared_lock l(m);
      if (auto it = files.find(key); it != files.end()) return it->second;
    }
    std::lock_guard l(m);
    auto& f = files[std::move(key)];
    if (!f) f = std::make_shared<File>();
    return f;
  }

  // The file read for every window, once.
  // `subagents`: see read_claude_file_windows.
  void read_into(File& f, const fs::path& path, bool subagents) {
    if (f.done.load(std::memory_order_acquire)) return;
    std::call_once(f.once, [&] {
      f.reads = read_claude_file_windows(path, windows, subagents);
      f.taken = std::make_unique<std::atomic<bool>[]>(windows.size());
      f.done.store(true, std::memory_order_release);
    });
  }

  // Window `k`'s part of a file read; none when the file does not read.
  // A part taken before (the same day digested twice) is read again.
  std::optional<ClaudeFileRead> take_part(File& f, const fs::path& path, bool subagents, size_t k) {
    if (!f.reads) return std::nullopt;
    if (!f.taken[k].exchange(true, std::memory_order_acq_rel)) return std::move((*f.reads)[k]);
    auto again = read_claude_file_windows(path, std::span<const DayWindow>(&windows[k], 1), subagents);
    if (!again) return std::nullopt;
    return std::move(again->front());
  }

  // The read of `path` for window `k`; none when the file does not read.
  std::optional<ClaudeFileRead> take(const fs::path& path, uint64_t size, int64_t mtime_ns, bool subagents, size_t k) {
    std::shared_ptr<File> f = slot(path, size, mtime_ns);
    read_into(*f, path, subagents);
    return take_part(*f, path, subagents, k);
  }

  // Window `k`'s part of the file at `j` in the listing when read_ahead has
  // read it: no look-up, no lock, no wait. Outer none when it was not read.
  std::optional<std::optional<ClaudeFileRead>> take_listed(size_t j, size_t k) {
    File* f = j < listed_files.size() ? listed_files[j].get() : nullptr;
    if (!f || !f->done.load(std::memory_order_acquire)) return std::nullopt;
    const ListedTranscript& t = (*listed)[j];
    return take_part(*f, t.path, t.session_folder, k);
  }
};

TranscriptBatch::TranscriptBatch(std::vector<DayWindow> windows) : state_(std::make_shared<State>()) {
  state_->windows = std::move(windows);
  std::lock_guard l(g_batches_mutex);
  g_batches.push_back(state_);
}

void TranscriptBatch::read_ahead(const std::vector<fs::path>& claude_dirs) {
  if (state_->windows.empty()) return;
  uint64_t earliest = state_->windows.front().start, latest = earliest;
  for (const DayWindow& w : state_->windows) {
    earliest = std::min(earliest, w.start);
    latest = std::max(latest, w.start);
  }
  state_->listed_dirs = claude_dirs;
  state_->listed = list_claude_transcripts_stamped(claude_dirs, earliest, latest);
  const std::vector<ListedTranscript>& listed = *state_->listed;
  state_->listed_files.assign(listed.size(), nullptr);
  std::vector<size_t> found;
  for (size_t j = 0; j < listed.size(); ++j) {
    if (!listed[j].stamped) continue;
    state_->listed_files[j] = state_->slot(listed[j].path, listed[j].size, listed[j].mtime_ns);
    found.push_back(j);
  }
  // The biggest first, so that no long file is left to run alone at the end.
  std::stable_sort(found.begin(), found.end(), [&](size_t a, size_t b) { return listed[a].size > listed[b].size; });
  parallel::for_each_index(found.size(), [&](size_t i) {
    const ListedTranscript& f = listed[found[i]];
    state_->read_into(*state_->listed_files[found[i]], f.path, f.session_folder);
  });
}

TranscriptBatch::~TranscriptBatch() {
  std::lock_guard l(g_batches_mutex);
  std::erase(g_batches, state_);
}

namespace {

// The batch that holds `window`, and the window's place in it.
std::pair<std::shared_ptr<TranscriptBatch::State>, size_t> batch_for(const DayWindow& window) {
  std::lock_guard l(g_batches_mutex);
  for (const auto& b : g_batches)
    if (auto k = b->index_of(window)) return {b, *k};
  return {nullptr, 0};
}

}  // namespace

namespace {

// The transcripts a day reads and what one look at each found.
struct DayFiles {
  std::vector<fs::path> claude, codex;
  // Claude Code files as the batch listed them (when it did).
  std::vector<const ListedTranscript*> claude_listed;
  // Of every file, Claude Code's first: size and modification time (ns;
  // -1 when not known).
  std::vector<uint64_t> sizes;
  std::vector<int64_t> mtimes;
};

// Inside a batch the files are those its listing found changed since the
// window began, as they were then: the report that made the batch reads
// one state of the folder for all its days.
DayFiles list_day_files(const DayWindow& window, const DigestSources& sources,
                        const std::vector<ListedTranscript>* listed) {
  DayFiles f;
  if (listed) {
    for (const ListedTranscript& t : *listed) {
      if (t.entry_mtime_ms < window.start) continue;
      f.claude.push_back(t.path);
      f.claude_listed.push_back(&t);
    }
  } else {
    f.claude = list_claude_transcripts(sources.claude_dirs, window.start);
  }
  f.codex = list_codex_session_files(window);
  const size_t n = f.claude.size() + f.codex.size();
  f.sizes.assign(n, 0);
  f.mtimes.assign(n, -1);
  for (size_t i = 0; i < n; ++i) {
    if (listed && i < f.claude.size()) {
      if (f.claude_listed[i]->stamped) {
        f.sizes[i] = f.claude_listed[i]->size;
        f.mtimes[i] = f.claude_listed[i]->mtime_ns;
      }
      continue;
    }
    const fs::path& p = i < f.claude.size() ? f.claude[i] : f.codex[i - f.claude.size()];
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      f.sizes[i] = static_cast<uint64_t>(st.st_size);
      f.mtimes[i] = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
  }
  return f;
}

// Codex writes a thread it runs for a session (a review) in a file of its
// own under the session's id: its work and use are that session's, in the
// request that started it.
void fold_thread(SessionDigest& into, SessionDigest&& part) {
  add_usage(into.usage, part.usage);
  into.tool_calls = saturating_add(into.tool_calls, part.tool_calls);
  into.tool_errors = saturating_add(into.tool_errors, part.tool_errors);
  into.denials = saturating_add(into.denials, part.denials);
  into.activity.insert(into.activity.end(), part.activity.begin(), part.activity.end());
  into.files.insert(part.files.begin(), part.files.end());
  for (const std::string& p : part.prompts) push_limited(into.prompts, p, kPromptsKept);
  if (!into.title) into.title = std::move(part.title);
  for (Turn& t : part.turns) {
    Turn* open = nullptr;
    for (auto it = into.turns.rbegin(); it != into.turns.rend(); ++it)
      if (it->start <= t.start) {
        open = &*it;
        break;
      }
    if (!open || t.prompt != kContinuedPrompt) {
      into.turns.push_back(std::move(t));
      continue;
    }
    if (t.tokens.total() != 0 && t.model) {
      // Each model's tokens, as a request served by two models keeps them.
      if (open->tokens.total() != 0 && open->model && *open->model != *t.model && open->model_tokens.empty())
        open->model_tokens.emplace(*open->model, open->tokens);
      if (!open->model_tokens.empty()) open->model_tokens[*t.model].add(t.tokens);
      open->model = t.model;
    }
    open->tokens.add(t.tokens);
    add_amount(open->cost, t.cost);
    open->unpriced = saturating_add(open->unpriced, t.unpriced);
    open->tool_calls = saturating_add(open->tool_calls, t.tool_calls);
    open->tool_errors = saturating_add(open->tool_errors, t.tool_errors);
    open->denials = saturating_add(open->denials, t.denials);
    for (std::string& e : t.errors)
      if (open->errors.size() < kTurnErrorsKept) open->errors.push_back(std::move(e));
    for (std::string& file : t.files)
      if (std::find(open->files.begin(), open->files.end(), file) == open->files.end())
        open->files.push_back(std::move(file));
    open->activity.insert(open->activity.end(), t.activity.begin(), t.activity.end());
    open->end = std::max(open->end, t.end);
  }
  std::stable_sort(into.turns.begin(), into.turns.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
}

// Every session of the day, Claude Code's first. The files are read in
// parallel, one file per job, and put together in reading order, so the
// digest is the same whatever order the reads end in.
std::vector<SessionDigest> read_day_sessions(const DayWindow& window, int64_t offset_seconds,
                                             const DigestSources& sources) {
  auto [batch, batch_index] = batch_for(window);
  const std::vector<ListedTranscript>* listed = batch ? batch->listing(sources.claude_dirs) : nullptr;
  const DayFiles files = list_day_files(window, sources, listed);
  const size_t n_claude = files.claude.size();
  std::vector<std::optional<ClaudeFileRead>> claude(n_claude);
  std::vector<std::optional<SessionDigest>> codex(files.codex.size());
  // The biggest files start first, so that no long file is left to run
  // alone at the end.
  std::vector<std::pair<uint64_t, size_t>> order(files.sizes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = {files.sizes[i], i};
  // A batch's read is checked against the excluded folders here, as
  // read_claude_file checks its own.
  auto unless_excluded = [&](std::optional<ClaudeFileRead> read) -> std::optional<ClaudeFileRead> {
    if (!read || is_under_any(read->session.cwd, sources.excluded_dirs)) return std::nullopt;
    return read;
  };
  auto read_claude = [&](size_t i) -> std::optional<ClaudeFileRead> {
    if (!batch || files.mtimes[i] < 0) return read_claude_file(files.claude[i], window, sources.excluded_dirs);
    const bool subagents = !listed || files.claude_listed[i]->session_folder;
    return unless_excluded(batch->take(files.claude[i], files.sizes[i], files.mtimes[i], subagents, batch_index));
  };
  // Files the batch read already only hand over their part: taken here,
  // they spare the pool a job each (thirty days of four hundred files
  // made the workers queue for the pool's lock more than they worked).
  if (listed) {
    std::erase_if(order, [&](const std::pair<uint64_t, size_t>& o) {
      const size_t i = o.second;
      if (i >= n_claude) return false;
      auto read = batch->take_listed(static_cast<size_t>(files.claude_listed[i] - listed->data()), batch_index);
      if (!read) return false;
      claude[i] = unless_excluded(std::move(*read));
      return true;
    });
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  parallel::for_each_index(order.size(), [&](size_t k) {
    const size_t i = order[k].second;
    if (i < n_claude)
      claude[i] = read_claude(i);
    else
      codex[i - n_claude] = read_codex_session(files.codex[i - n_claude], window, offset_seconds);
  });

  // A message that several transcripts write as their own counts in the
  // first one; one a fork copied, with the session that made it.
  std::vector<SessionDigest> sessions;
  sessions.reserve(claude.size() + codex.size());
  MessageIdSet seen_message_ids;
  for (bool copies : {false, true})
    for (auto& read : claude)
      if (read) book_claude_messages(*read, window, offset_seconds, seen_message_ids, copies);
  for (auto& read : claude) {
    if (!read) continue;
    if (auto s = finish_claude_session(std::move(*read))) sessions.push_back(std::move(*s));
  }
  std::map<std::string, size_t> codex_at;
  for (auto& s : codex) {
    if (!s) continue;
    if (auto it = codex_at.find(s->session); it != codex_at.end()) {
      fold_thread(sessions[it->second], std::move(*s));
      continue;
    }
    codex_at.emplace(s->session, sessions.size());
    sessions.push_back(std::move(*s));
  }
  std::erase_if(sessions, [&](const SessionDigest& s) { return is_under_any(s.cwd, sources.excluded_dirs); });
  return sessions;
}

// Work in a temporary folder belongs to no project; only its use counts.
void set_aside_scratch_work(DayDigest& day, std::vector<SessionDigest>& sessions) {
  std::erase_if(sessions, [&](const SessionDigest& s) {
    if (!is_scratch_path(s.cwd)) return false;
    add_usage(day.scratch_usage[s.agent], s.usage);
    if (s.usage.tokens.total() != 0) {
      UnlistedUse& kept = day.unlisted_usage.emplace_back();
      kept.agent = s.agent;
      kept.session = s.session;
      kept.scratch = true;
      kept.usage = s.usage;
    }
    return true;
  });
  drop_empty(day.scratch_usage);
}

// Sessions that only spent tokens this day (a subagent ran on past the
// session's last request, past midnight): their use counts in the day's,
// their project's and their agent's usage, but they worked on nothing
// that day and are listed nowhere.
std::vector<SessionDigest> take_usage_only(std::vector<SessionDigest>& sessions) {
  std::vector<SessionDigest> usage_only;
  for (SessionDigest& s : sessions)
    if (s.activity.empty()) usage_only.push_back(std::move(s));
  std::erase_if(sessions, [](const SessionDigest& s) { return s.activity.empty(); });
  for (SessionDigest& s : sessions) {
    auto [lo, hi] = std::minmax_element(s.activity.begin(), s.activity.end());
    s.first_at = *lo;
    s.last_at = *hi;
  }
  return usage_only;
}

// Projects by repository root, in root order.
void group_projects(DayDigest& day, std::vector<SessionDigest>& sessions, const std::vector<SessionDigest>& usage_only,
                    Folders& folders) {
  {
    std::vector<std::string> cwds;
    for (const SessionDigest& s : sessions) cwds.push_back(s.cwd);
    for (const SessionDigest& s : usage_only)
      if (!s.cwd.empty()) cwds.push_back(s.cwd);
    folders.roots.prefetch(cwds);
  }
  // Grouped and ordered by their places in the list, each session then
  // moved once into its project (sorting the records themselves moved each
  // of a day's 400 sessions about ten times, through cold caches).
  std::map<std::string, std::vector<size_t>> by_root;
  for (size_t i = 0; i < sessions.size(); ++i) by_root[folders.roots.root_of(sessions[i].cwd)].push_back(i);
  std::set<std::string> project_roots;
  for (const auto& [root, list] : by_root) project_roots.insert(root);

  for (auto& [root, list] : by_root) {
    ProjectDigest p;
    p.root = root;
    p.name = std::string(last_path_component(root));
    std::stable_sort(list.begin(), list.end(),
                     [&](size_t a, size_t b) { return sessions[a].first_at < sessions[b].first_at; });
    p.sessions.reserve(list.size());
    for (size_t i : list) p.sessions.push_back(std::move(sessions[i]));
    p.related_roots = related_roots(root, p.sessions, project_roots, folders);
    day.projects.push_back(std::move(p));
  }
  sessions.clear();
}

// Each project's commits and figures; git runs one process at a time, so
// the projects ask it in turn.
void read_project_commits_and_metrics(DayDigest& day, const DayWindow& window, int64_t offset_seconds,
                                      Folders& folders) {
  for (ProjectDigest& p : day.projects) {
    p.commits = read_project_commits(p.root, p.related_roots, window.start, window.end, &folders.roots);
    p.metrics = build_metrics(p.sessions, p.commits, offset_seconds);
  }
  std::stable_sort(day.projects.begin(), day.projects.end(), [](const ProjectDigest& a, const ProjectDigest& b) {
    return a.metrics.active_minutes > b.metrics.active_minutes;
  });
}

// Turn roots, ids and work time, across the whole day.
void place_turns(DayDigest& day, Folders& folders) {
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
}

// The day's figures over its projects, and the use of the sessions it
// lists nowhere: a session that only spent tokens goes to the project of
// its root when the day has one, else to a usage entry of that root's
// name alone.
void sum_day(DayDigest& day, const std::vector<SessionDigest>& usage_only, int64_t offset_seconds,
             Folders& folders) {
  std::vector<const SessionDigest*> all_sessions;
  std::vector<const Commit*> all_commits;
  for (const ProjectDigest& p : day.projects) {
    for (const SessionDigest& s : p.sessions) all_sessions.push_back(&s);
    for (const Commit& c : p.commits) all_commits.push_back(&c);
  }
  day.metrics = build_metrics(all_sessions, all_commits, offset_seconds);
  for (const auto& [agent, u] : day.scratch_usage) add_usage(*day.metrics.usage, u);

  std::map<std::string, Usage> usage_only_roots;
  for (const SessionDigest& s : usage_only) {
    add_usage(*day.metrics.usage, s.usage);
    UnlistedUse kept;
    kept.agent = s.agent;
    kept.session = s.session;
    kept.usage = s.usage;
    auto keep = [&] {
      if (kept.usage.tokens.total() != 0) day.unlisted_usage.push_back(std::move(kept));
    };
    // A session known only from subagent lines that name no folder
    // belongs to no project.
    if (s.cwd.empty()) {
      keep();
      continue;
    }
    const std::string& root = folders.roots.root_of(s.cwd);
    kept.project = std::string(last_path_component(root));
    auto p = std::find_if(day.projects.begin(), day.projects.end(),
                          [&](const ProjectDigest& x) { return x.root == root; });
    kept.in_listed_project = p != day.projects.end();
    keep();
    if (p != day.projects.end())
      add_usage(*p->metrics.usage, s.usage);
    else
      add_usage(usage_only_roots[root], s.usage);
  }
  for (const ProjectDigest& p : day.projects) {
    if (p.metrics.usage && p.metrics.usage->tokens.total() != 0) add_usage(day.project_usage[p.name], *p.metrics.usage);
  }
  for (const auto& [root, u] : usage_only_roots)
    if (u.tokens.total() != 0) add_usage(day.project_usage[std::string(last_path_component(root))], u);
}

// The moments of activity were only needed to build the digest.
void drop_activity(DayDigest& day) {
  for (ProjectDigest& p : day.projects) {
    for (SessionDigest& s : p.sessions) {
      s.activity = {};
      for (Turn& t : s.turns) t.activity = {};
    }
  }
}

}  // namespace

std::optional<DayDigest> compute_day_digest(std::string_view date, int64_t offset_seconds, const DigestSources& sources) {
  std::optional<DayWindow> window = parse_local_day(date, offset_seconds);
  if (!window) return std::nullopt;

  DayDigest day;
  day.date = std::string(date);
  day.start = window->start;
  day.end = window->end;
  day.usage_counting = kUsageCountingRule;

  std::vector<SessionDigest> sessions = read_day_sessions(*window, offset_seconds, sources);
  for (const SessionDigest& s : sessions) add_usage(day.agent_usage[s.agent], s.usage);
  drop_empty(day.agent_usage);
  set_aside_scratch_work(day, sessions);
  std::vector<SessionDigest> usage_only = take_usage_only(sessions);
  Folders folders;
  group_projects(day, sessions, usage_only, folders);
  read_project_commits_and_metrics(day, *window, offset_seconds, folders);
  place_turns(day, folders);
  sum_day(day, usage_only, offset_seconds, folders);
  drop_activity(day);
  return day;
}

}  // namespace kelto

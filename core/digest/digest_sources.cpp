// Which transcript files a day digest opens. Files are chosen by their
// modification time before any is opened, so a day reads only what changed
// since it began, however many old transcripts the agents keep.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "digest/digest.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace kelto {

namespace {

__extension__ typedef __int128 i128;

void sort_paths(std::vector<fs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return path_less(a, b); });
}

// The entries of `dir`; nothing when it cannot be listed.
std::vector<fs::path> list_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

bool is_jsonl(const fs::path& p) { return p.extension() == ".jsonl"; }

std::optional<uint64_t> mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  uint64_t ms;
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.st_mtim.tv_sec), 1000u, &ms)) return std::nullopt;
  return ms + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

// The `.jsonl` files of `dir` changed at or after `start`.
void add_recent_jsonl(const fs::path& dir, uint64_t start, std::vector<fs::path>& out) {
  for (auto& e : list_entries(dir)) {
    if (!is_jsonl(e)) continue;
    auto t = entry_mtime_ms(e);
    if (t && *t >= start) out.push_back(std::move(e));
  }
}

// What one look at a session's subagent folder found: its files' latest
// modification time (ms, the entry's own, as for a transcript) and in ns,
// and their bytes. None when the folder cannot be listed or holds no file
// whose time can be read.
struct SubagentFiles {
  uint64_t latest_ms = 0;
  int64_t latest_ns = -1;
  uint64_t bytes = 0;
};

std::optional<SubagentFiles> look_at_subagents(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::optional<SubagentFiles> out;
  const int fd = ::dirfd(d);
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    auto t = mtime_ms_of(st);
    if (!t) continue;
    if (!out) out.emplace();
    out->latest_ms = std::max(out->latest_ms, *t);
    out->latest_ns = std::max(out->latest_ns, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    out->bytes = saturating_add(out->bytes, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)));
  }
  ::closedir(d);
  return out;
}

// The sessions of one project folder that may hold activity at or after
// `start`, each with what one look at it found (an lstat of a plain file;
// a link is looked at once more, through it). A session counts by the
// latest of its own file's time and its subagents' files' times: Claude
// Code leaves each file's time at its last line, and a subagent may write
// on for hours after its session's last line, or outlive the session's
// file. Subagent folders are looked into only for sessions whose own file
// is older than `until` (no window that begins later needs them), and for
// session folders without a file of their own.
void add_recent_sessions(const fs::path& dir, uint64_t start, uint64_t until, std::vector<ListedTranscript>& out) {
  std::vector<fs::path> entries = list_entries(dir);
  // The names are the folder's own, from outside: keyed (see FolderNames).
  FolderNames names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.insert(e.filename().native());
  for (auto& e : entries) {
    if (!is_jsonl(e)) {
      // A session folder whose transcript is gone: its subagents' use
      // still counts, under the session's name.
      std::string own = e.filename().native() + ".jsonl";
      if (names.count(own)) continue;
      auto sub = look_at_subagents(e / "subagents");
      if (!sub || sub->latest_ms < start) continue;
      ListedTranscript f;
      f.path = dir / own;
      f.entry_mtime_ms = sub->latest_ms;
      f.stamped = true;
      f.size = sub->bytes;
      f.mtime_ns = sub->latest_ns;
      f.session_folder = true;
      out.push_back(std::move(f));
      continue;
    }
    struct stat st;
    if (::lstat(e.c_str(), &st) != 0) continue;
    auto t = mtime_ms_of(st);
    if (!t) continue;
    ListedTranscript f;
    f.entry_mtime_ms = *t;
    f.session_folder = names.count(e.stem().native()) != 0;
    if (f.session_folder && *t < until) {
      fs::path sessions = e;
      sessions.replace_extension();
      if (auto sub = look_at_subagents(sessions / "subagents")) f.entry_mtime_ms = std::max(*t, sub->latest_ms);
    }
    if (f.entry_mtime_ms < start) continue;
    f.stamped = !S_ISLNK(st.st_mode) || ::stat(e.c_str(), &st) == 0;
    if (f.stamped) {
      f.size = static_cast<uint64_t>(st.st_size);
      f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    f.path = std::move(e);
    out.push_back(std::move(f));
  }
}

}  // namespace

std::optional<uint64_t> entry_mtime_ms(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return mtime_ms_of(st);
}

std::vector<fs::path> list_claude_transcripts(const std::vector<fs::path>& claude_dirs, uint64_t start) {
  std::vector<fs::path> out;
  for (ListedTranscript& f : list_claude_transcripts_stamped(claude_dirs, start)) out.push_back(std::move(f.path));
  return out;
}

std::vector<ListedTranscript> list_claude_transcripts_stamped(const std::vector<fs::path>& claude_dirs, uint64_t start,
                                                              std::optional<uint64_t> until) {
  std::vector<ListedTranscript> out;
  for (const auto& dir : claude_dirs) {
    std::vector<ListedTranscript> kept;
    for (const auto& project : list_entries(dir / "projects"))
      add_recent_sessions(project, start, until.value_or(start), kept);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ListedTranscript& a, const ListedTranscript& b) { return path_less(a.path, b.path); });
    out.insert(out.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  }
  return out;
}

std::string codex_day_path(uint64_t end, int64_t offset_seconds) {
  // The last instant of the window, in local time.
  std::string day = local_date(end == 0 ? 0 : end - 1, offset_seconds);
  std::replace(day.begin(), day.end(), '-', '/');
  return day;
}

std::vector<fs::path> list_subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : list_entries(dir)) {
    std::error_code ec;
    if (fs::is_directory(e, ec)) out.push_back(std::move(e));
  }
  sort_paths(out);
  return out;
}

std::vector<fs::path> list_codex_session_files(const std::vector<fs::path>& codex_homes, const DayWindow& window) {
  // Codex names a day folder by the date in its own zone, which need not be
  // kelto's (Codex in a container on UTC, kelto in Los Angeles): a session
  // of the window may lie in a folder as late as the date its last instant
  // has in the farthest zone east. The lines' own times choose what counts.
  const std::string day = codex_day_path(window.end, kFarthestZoneEast);
  std::vector<fs::path> out;
  for (const auto& home : codex_homes) {
    std::vector<fs::path> folders{home / "archived_sessions"};
    const fs::path sessions = home / "sessions";
    const std::string prefix = sessions.native() + "/";
    for (const auto& year : list_subdirs(sessions)) {
      for (const auto& month : list_subdirs(year)) {
        for (const auto& d : list_subdirs(month)) {
          // Later days cannot hold the window's activity; earlier ones can
          // (a session running past midnight, or one Codex filed under the
          // date of a zone further west), and the time test keeps them
          // cheap.
          std::string_view rel = d.native();
          rel = text::starts_with(rel, prefix) ? rel.substr(prefix.size()) : std::string_view();
          if (rel <= day) folders.push_back(d);
        }
      }
    }
    for (const auto& f : folders) add_recent_jsonl(f, window.start, out);
  }
  sort_paths(out);
  out.erase(std::unique(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return path_equal(a, b); }),
            out.end());
  return out;
}

std::vector<fs::path> list_codex_session_files(const DayWindow& window) {
  return list_codex_session_files(codex_homes(), window);
}

// The same rule as kelto-hook's, which drops the events of these folders,
// and the board's, so a folder's events, its digest and its live sessions
// never disagree.
bool is_under_any(std::string_view path, const std::vector<std::string>& folders) {
  for (std::string_view f : folders)
    if (is_under(path, f)) return true;
  return false;
}

bool is_scratch_path(std::string_view path) {
  for (std::string_view root : {"/tmp/", "/private/tmp/", "/var/folders/", "/private/var/folders/"}) {
    if (text::starts_with(path, root) || path == root.substr(0, root.size() - 1)) return true;
  }
  return false;
}

}  // namespace kelto

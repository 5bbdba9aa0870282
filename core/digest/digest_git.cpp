// Repository roots and commits for the digest, read from git.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <tuple>
#include <cstdlib>
#include <unordered_set>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "digest/git.h"

#include "shared/files.h"
#include "shared/paths.h"
#include "shared/process.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

namespace {

constexpr uint64_t kDayMs = 86400000;

bool is_absolute(std::string_view folder) { return !folder.empty() && folder.front() == '/'; }

// The digest's git processes run one at a time, across all digests of the
// process. Started side by side they each cost several times the CPU
// (measured: six together took three times the CPU of the same six one
// after another, and ended no sooner), since most of a git run is its
// start and its page mappings, which concurrent processes make dearer.
std::mutex g_git_turn;

std::optional<std::string> run_digest_git(const std::string& folder, const std::vector<std::string>& args) {
  std::lock_guard turn(g_git_turn);
  return run_git(folder, args);
}

// The same for an answer that is a path: its bytes as git wrote them, since
// a folder's name need not be UTF-8 and a decoded one names no folder.
std::optional<std::string> run_digest_git_path(const std::string& folder, const std::vector<std::string>& args) {
  std::lock_guard turn(g_git_turn);
  return run_git_bytes(folder, args);
}

// The two questions of find_repo_root; none when git cannot tell. `ran`,
// when given, is set when a git process started and succeeded.
std::optional<std::string> git_repo_root(const std::string& folder, bool* ran = nullptr) {
  if (auto common = run_digest_git_path(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"})) {
    if (ran) *ran = true;
    // Only a trailing "/.git" names the repository folder: the text may hold
    // "/.git" earlier, as in ~/.gitlab/project/.git.
    if (common->size() > 4 && text::ends_with(*common, "/.git")) {
      std::string root = common->substr(0, common->size() - 5);
      return root.empty() ? std::string("/") : root;
    }
  }
  auto top = run_digest_git_path(folder, {"rev-parse", "--show-toplevel"});
  if (top && ran) *ran = true;
  if (top && !top->empty()) return top;
  return std::nullopt;
}

// A small regular file (not a link) read whole; none otherwise.
std::optional<std::string> read_small_file(const std::string& path, off_t limit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) return std::nullopt;
  auto bytes = files::read_file(path);
  if (!bytes || static_cast<off_t>(bytes->size()) > limit) return std::nullopt;
  return std::move(*bytes);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A HEAD that git takes as a repository's: a reference into refs/ or an
// object name.
bool is_valid_head(std::string_view head) {
  head = head.substr(0, 255);
  if (text::starts_with(head, "ref:")) {
    std::string_view ref = head.substr(4);
    while (!ref.empty() && is_space(ref.front())) ref.remove_prefix(1);
    if (text::starts_with(ref, "refs/")) return true;
  }
  return head.size() >= 40 && std::all_of(head.begin(), head.begin() + 40, is_hex);
}

// Whether a repository's config file is one that git reads without error
// and that leaves the repository where it stands: plain lines only (no
// quotes, escapes or continuations, whose reading is git's own), format
// version 0 or 1, and nothing that moves the working tree, adds format
// extensions or pulls in other files. Anything else is left to git.
bool is_plain_repo_config(std::string_view config) {
  if (config.find('\0') != std::string_view::npos || config.find('\r') != std::string_view::npos ||
      text::starts_with(config, "\xEF\xBB\xBF"))
    return false;
  const std::string lower = text::ascii_lower(config);
  for (std::string_view word : {"extensions", "worktree", "include"})
    if (lower.find(word) != std::string::npos) return false;
  bool in_section = false;
  text::LineCursor lines(lower);
  while (auto next = lines.next()) {
    std::string_view line = text::trim(*next);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // [section] or [section "subsection"], without escapes.
      size_t close = line.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view rest = text::trim(line.substr(close + 1));
      if (!rest.empty() && rest.front() != '#' && rest.front() != ';') return false;
      std::string_view head = line.substr(1, close - 1);
      size_t quote = head.find('"');
      std::string_view name = head.substr(0, quote);
      if (quote != std::string_view::npos) {
        std::string_view sub = head.substr(quote + 1);
        if (name.empty() || !is_space(name.back()) || sub.empty() || sub.back() != '"' ||
            sub.substr(0, sub.size() - 1).find_first_of("\"\\") != std::string_view::npos)
          return false;
        name = text::trim(name);
      }
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return is_alpha(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
          }))
        return false;
      in_section = true;
      continue;
    }
    if (!in_section || !is_alpha(line.front())) return false;
    size_t end = 0;
    while (end < line.size() && (is_alpha(line[end]) || (line[end] >= '0' && line[end] <= '9') || line[end] == '-'))
      ++end;
    std::string_view key = line.substr(0, end);
    std::string_view rest = text::trim(line.substr(end));
    // A key alone is a true boolean.
    if (rest.empty()) {
      if (key == "repositoryformatversion" || key == "bare") return false;
      continue;
    }
    if (rest.front() != '=') return false;
    std::string_view value = text::trim(rest.substr(1));
    if (value.find_first_of("\"\\") != std::string_view::npos) return false;
    size_t comment = value.find_first_of("#;");
    value = text::trim(value.substr(0, comment == std::string_view::npos ? value.size() : comment));
    if (key == "repositoryformatversion" && value != "0" && value != "1") return false;
    // A bare repository's folder is its own; git's reading of that is
    // git's.
    if (key == "bare" && value != "false") return false;
  }
  return true;
}

// A configured value as it is used: trimmed, and an empty one is none.
std::optional<std::string> used_value(std::string_view v) {
  std::string_view t = text::trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// user.email and user.name from one git process. Like `git config <key>`,
// the last value of a key given several times counts. The whole list is
// asked, not the two keys, so that git's answer tells whether it ran even
// when neither is set. Entries come as "key\nvalue\0". None when git
// cannot start or fails.
std::optional<GitIdentity> user_identity(const std::string& repo) {
  std::optional<std::string> out = run_digest_git(repo, {"config", "-z", "--list"});
  if (!out) return std::nullopt;
  GitIdentity id;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t nl = entry.find('\n');
    std::string_view key = entry.substr(0, nl);
    std::string_view value = nl == std::string_view::npos ? std::string_view() : entry.substr(nl + 1);
    if (key == "user.email") id.email = used_value(value);
    if (key == "user.name") id.name = used_value(value);
  }
  return id;
}

// The first white-space separated word of a statistics piece as a count.
uint64_t leading_count(std::string_view piece) {
  piece = text::trim_start(piece);
  size_t n = 0;
  while (n < piece.size()) {
    size_t len = 0;
    if (text::is_whitespace(text::decode_at(piece, n, &len))) break;
    n += len;
  }
  return text::parse_u64(piece.substr(0, n)).value_or(0);
}

// When the work of each rewritten commit among `listed` (abbreviated
// hashes) was done, where git still tells: an amend (its reflog entry names
// the commit it replaced, whose author date `--reset-author` dropped) and a
// squash merge committed with git's message (it lists the squashed
// commits). Seconds, for the commits whose origin is earlier than their
// own author date only.
std::map<std::string, uint64_t, std::less<>> origin_seconds(const std::string& repo, const std::vector<Commit>& listed) {
  std::map<std::string, uint64_t, std::less<>> origin;
  if (listed.empty()) return origin;
  // Each ref's entries, newest first: an amend's entry is followed by the
  // one of the commit it replaced.
  struct Entry {
    std::string hash;
    uint64_t at = 0;
    bool amend = false;
  };
  std::map<std::string, std::map<uint64_t, Entry>> refs;
  if (auto out = run_digest_git(repo, {"reflog", "show", "--all", "--format=%h%x09%at%x09%gD%x09%gs"})) {
    text::LineCursor lines(*out);
    while (auto next = lines.next()) {
      std::string_view line = *next;
      std::string_view f[4];
      for (int i = 0; i < 4; ++i) {
        size_t tab = i < 3 ? line.find('\t') : std::string_view::npos;
        f[i] = line.substr(0, tab);
        line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
      }
      size_t at = f[2].rfind("@{");
      if (at == std::string_view::npos || f[2].empty() || f[2].back() != '}') continue;
      auto index = text::parse_u64(f[2].substr(at + 2, f[2].size() - at - 3));
      if (!index) continue;
      refs[std::string(f[2].substr(0, at))][*index] =
          Entry{std::string(f[0]), text::parse_u64(f[1]).value_or(0), text::starts_with(f[3], "commit (amend)")};
    }
  }
  std::map<std::string, std::pair<std::string, uint64_t>, std::less<>> replaced;  // new -> old, its author date
  for (const auto& [ref, entries] : refs)
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      auto older = std::next(it);
      if (!it->second.amend || older == entries.end() || older->first != it->first + 1) continue;
      replaced.emplace(it->second.hash, std::make_pair(older->second.hash, older->second.at));
    }
  for (const Commit& c : listed) {
    uint64_t earliest = c.t / 1000;
    std::string_view hash = c.hash;
    // A commit amended again and again: the first one's date. Bounded, as
    // a reflog is outside input.
    for (int step = 0; step < 64; ++step) {
      auto it = replaced.find(hash);
      if (it == replaced.end() || it->second.first == hash) break;
      earliest = std::min(earliest, it->second.second);
      hash = it->second.first;
    }
    if (c.subject == "Squashed commit of the following:") {
      std::vector<std::string> show{"show", "-s", "--format=%at"};
      if (auto message = run_digest_git(repo, {"show", "-s", "--format=%B", c.hash})) {
        text::LineCursor lines(*message);
        while (auto next = lines.next())
          if (text::starts_with(*next, "commit ") && next->size() > 7) show.emplace_back(next->substr(7));
      }
      if (show.size() > 3)
        if (auto dates = run_digest_git(repo, show)) {
          text::LineCursor lines(*dates);
          while (auto next = lines.next())
            if (auto at = text::parse_u64(text::trim(*next)); at && *at > 0) earliest = std::min(earliest, *at);
        }
    }
    if (earliest < c.t / 1000) origin.emplace(c.hash, earliest);
  }
  return origin;
}

// A diff as git writes it, without what tells where it was made (the blob
// names, the line numbers of its hunks): two commits of the same change on
// different bases give the same text.
std::optional<std::string> same_change_text(std::optional<std::string> out) {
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

// Copies of one commit that git gives twice (a cherry-pick onto another
// branch keeps its author, date and subject): the same change is the same
// work, counted once.
void drop_copies(const std::string& repo, std::vector<Commit>& commits) {
  std::map<std::tuple<uint64_t, std::string, std::optional<std::string>>, std::vector<size_t>> alike;
  for (size_t i = 0; i < commits.size(); ++i)
    alike[{commits[i].t, commits[i].subject, commits[i].author}].push_back(i);
  std::vector<bool> copy(commits.size(), false);
  for (const auto& entry : alike) {
    const std::vector<size_t>& group = entry.second;
    if (group.size() < 2) continue;
    std::vector<std::optional<std::string>> changes;
    for (size_t i : group) changes.push_back(commit_change(repo, commits[i].hash));
    for (size_t a = 0; a < group.size(); ++a)
      for (size_t b = a + 1; b < group.size(); ++b)
        if (!copy[group[a]] && changes[a] && !changes[a]->empty() && changes[a] == changes[b]) copy[group[b]] = true;
  }
  size_t i = 0;
  std::erase_if(commits, [&](const Commit&) { return copy[i++]; });
}

}  // namespace

std::vector<std::string> git_ceiling_dirs() {
  std::vector<std::string> out;
  const char* raw = std::getenv("GIT_CEILING_DIRECTORIES");
  if (!raw) return out;
  std::string_view list(raw);
  bool resolve = true;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t colon = list.find(':', pos);
    if (colon == std::string_view::npos) colon = list.size();
    std::string entry(list.substr(pos, colon - pos));
    pos = colon + 1;
    if (entry.empty()) {
      resolve = false;
      continue;
    }
    if (entry.front() != '/') continue;
    if (resolve) {
      if (char* real = ::realpath(entry.c_str(), nullptr)) {
        entry = real;
        std::free(real);
      }
    }
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::string> run_git_bytes(const std::string& folder, const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout) {
  if (!is_absolute(folder)) return std::nullopt;
  std::vector<std::string> argv{"git", "-C", folder};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options opts;
  // A local git answers in milliseconds; the limit only keeps a hung file
  // system or a stuck git from holding its caller for good.
  opts.timeout = timeout;
  // Statistics lines are read by their English words; a translated git
  // would write them in the user's language.
  opts.env = {{"LC_ALL", "C"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  opts.unset_env = {"LANGUAGE"};
  process::Output out = process::run(argv, opts);
  if (!out.success()) return std::nullopt;
  out.out.resize(text::trim_end(out.out).size());
  return std::move(out.out);
}

std::optional<std::string> run_git(const std::string& folder, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout) {
  auto out = run_git_bytes(folder, args, timeout);
  if (!out) return std::nullopt;
  return std::string(text::trim_end(text::lossy_utf8(*out)));
}

std::optional<std::string> read_plain_repo_root(const std::string& anchor) {
  if (!is_absolute(anchor)) return std::nullopt;
  // These make git look elsewhere than the folder's own `.git`, or judge
  // its owner otherwise.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                           "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_TEST_ASSUME_DIFFERENT_OWNER"})
    if (std::getenv(name)) return std::nullopt;
  // git refuses a repository that someone else owns unless the user's
  // configuration says it is safe: that is git's to read.
  const uid_t me = ::geteuid();
  if (me == 0 && std::getenv("SUDO_UID")) return std::nullopt;
  auto mine = [me](const std::string& path, bool folder) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
           st.st_uid == me;
  };
  auto real_path = [](const std::string& path) -> std::optional<std::string> {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
  };
  if (!mine(anchor, true)) return std::nullopt;
  const std::string dot_git = anchor == "/" ? std::string("/.git") : anchor + "/.git";
  // The git folder: `.git` itself, or the one a `.git` file names (a
  // linked worktree's, "gitdir: <path>", relative to the file's folder).
  std::string git_dir;
  if (mine(dot_git, true)) {
    git_dir = dot_git;
  } else if (mine(dot_git, false)) {
    auto text = read_small_file(dot_git, 1 << 20);
    if (!text || !text::starts_with(*text, "gitdir: ")) return std::nullopt;
    std::string_view named(*text);
    while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.remove_suffix(1);
    if (named.size() < 9 || named.find('\0') != std::string_view::npos) return std::nullopt;
    named.remove_prefix(8);
    auto real = real_path(named.front() == '/' ? std::string(named) : dot_git.substr(0, dot_git.size() - 4) + std::string(named));
    if (!real || !mine(*real, true)) return std::nullopt;
    git_dir = std::move(*real);
  } else {
    return std::nullopt;
  }
  // Where the objects, refs and config are: the git folder, or the one its
  // `commondir` names.
  std::string common = git_dir;
  struct stat st;
  if (::lstat((git_dir + "/commondir").c_str(), &st) == 0) {
    auto text = read_small_file(git_dir + "/commondir", 4096);
    if (!text) return std::nullopt;
    std::string_view named(*text);
    while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.remove_suffix(1);
    if (named.empty() || named.find('\0') != std::string_view::npos) return std::nullopt;
    auto real = real_path(named.front() == '/' ? std::string(named) : git_dir + "/" + std::string(named));
    if (!real || !mine(*real, true)) return std::nullopt;
    common = std::move(*real);
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  // What git checks before it takes a folder as a repository; when it does
  // not, its search goes on upwards.
  if (::access((common + "/objects").c_str(), X_OK) != 0 || ::access((common + "/refs").c_str(), X_OK) != 0)
    return std::nullopt;
  auto head = read_small_file(git_dir + "/HEAD", 4096);
  if (!head || !is_valid_head(*head)) return std::nullopt;
  auto config = read_small_file(common + "/config", 1 << 20);
  if (!config || !is_plain_repo_config(*config)) return std::nullopt;
  // git names the repository by its shared git folder; only one called
  // `.git` names the folder around it, as git_repo_root reads it.
  if (common.size() <= 5 || !text::ends_with(common, "/.git")) return std::nullopt;
  return common.substr(0, common.size() - 5);
}

std::string find_repo_root(const std::string& folder) { return git_repo_root(folder).value_or(folder); }

std::optional<std::string> commit_change(const std::string& folder, const std::string& hash) {
  return same_change_text(
      run_git_bytes(folder, {"show", "--no-color", "--no-ext-diff", "--no-renames", "--format=", "--patch", hash}));
}

std::optional<std::string> commits_change(const std::string& folder, const std::string& first, const std::string& last) {
  return same_change_text(
      run_git_bytes(folder, {"diff", "--no-color", "--no-ext-diff", "--no-renames", first + "^", last}));
}

std::vector<Commit> parse_git_log(std::string_view output, const std::optional<std::string>& user_email,
                                  const std::optional<std::string>& user_name) {
  std::vector<Commit> commits;
  bool anyone_is_me = !user_email && !user_name;
  text::LineCursor lines(output);
  while (auto next = lines.next()) {
    std::string_view line = *next;
    if (text::starts_with(line, "@@")) {
      std::string_view rest = line.substr(2);
      std::string_view fields[5];
      for (int i = 0; i < 5; ++i) {
        size_t tab = i < 4 ? rest.find('\t') : std::string_view::npos;
        fields[i] = rest.substr(0, tab);
        if (tab == std::string_view::npos) {
          rest = {};
          break;
        }
        rest = rest.substr(tab + 1);
      }
      Commit c;
      c.hash = std::string(fields[0]);
      uint64_t seconds = text::parse_u64(fields[1]).value_or(0);
      if (__builtin_mul_overflow(seconds, uint64_t{1000}, &c.t)) c.t = 0;
      std::string email = text::to_lower(text::trim(fields[2]));
      std::string name(text::trim(fields[3]));
      c.subject = std::string(fields[4]);
      bool mine = anyone_is_me || (user_email && *user_email == email) || (user_name && *user_name == name);
      c.mine = mine;
      if (!mine) c.author = std::move(name);
      commits.push_back(std::move(c));
      continue;
    }
    if (commits.empty()) continue;
    Commit& c = commits.back();
    size_t start = 0;
    while (start <= line.size()) {
      size_t comma = line.find(',', start);
      if (comma == std::string_view::npos) comma = line.size();
      std::string_view piece = line.substr(start, comma - start);
      if (piece.find("insertion") != std::string_view::npos)
        c.insertions = leading_count(piece);
      else if (piece.find("deletion") != std::string_view::npos)
        c.deletions = leading_count(piece);
      start = comma + 1;
    }
  }
  return commits;
}

std::vector<Commit> read_git_commits(const std::string& repo, uint64_t start_ms, uint64_t end_ms,
                                     const GitIdentity* known) {
  return read_git_commits_if_readable(repo, start_ms, end_ms, known).value_or(std::vector<Commit>{});
}

std::optional<std::vector<Commit>> read_git_commits_if_readable(const std::string& repo, uint64_t start_ms,
                                                                uint64_t end_ms, const GitIdentity* known) {
  if (!is_absolute(repo)) return std::nullopt;
  if (end_ms <= start_ms) return std::vector<Commit>{};
  // A commit's day is its author date, which a rebase, a cherry-pick or an
  // amend keeps while its committer date becomes the day of the rewrite;
  // git's --since and --until choose by the committer date. So git is asked
  // for every commit committed since the window opened (its walk stops at
  // older ones) and the window is applied to the author date here, by whole
  // seconds as git would: a commit at midnight counts on one day only.
  // Every branch and tag, but not the stash: its "WIP on" and "index on"
  // commits are git's bookkeeping, not the user's commits; nor the
  // originals filter-branch keeps of the commits it rewrote, which are the
  // same commits again. (--exclude applies to the --all after it.) The
  // author as .mailmap names them (%aN, %aE): one person under the names
  // and addresses they committed with over the years.
  const std::string since = fmt::format("--since=@{}", start_ms / 1000);
  const uint64_t first = start_ms / 1000, last = (end_ms - 1) / 1000;
  const std::vector<std::string> walk{"log", "--exclude=refs/stash", "--exclude=refs/original/*", "--all",
                                      "--no-merges", since};
  const std::string format = "--pretty=format:@@%h\t%at\t%aE\t%aN\t%s";
  auto in_window = [&](uint64_t seconds) { return seconds >= first && seconds <= last; };
  // A rewritten commit is the commit it was made from: it counts on the day
  // that one's work was done (origin_seconds), not on the day of the rewrite.
  auto day_of = [](const std::map<std::string, uint64_t, std::less<>>& origin, const Commit& c) {
    auto it = origin.find(c.hash);
    return it == origin.end() ? c.t / 1000 : it->second;
  };
  std::optional<std::string> log;
  std::map<std::string, uint64_t, std::less<>> origin;
  const bool long_past = end_ms + kDayMs < now_ms();
  // A window long past: what was committed since may be years of work, whose
  // line counts are asked only for the commits of the window.
  if (long_past) {
    std::vector<std::string> list = walk;
    list.push_back("--pretty=format:@@%h\t%at\t\t\t%s");
    std::optional<std::string> listed = run_digest_git(repo, list);
    if (!listed) return std::nullopt;
    std::vector<Commit> all = parse_git_log(*listed, std::nullopt, std::nullopt);
    origin = origin_seconds(repo, all);
    std::vector<std::string> show{"log", "--no-walk=unsorted", "--no-merges", format, "--shortstat"};
    for (const Commit& c : all)
      if (in_window(day_of(origin, c))) show.push_back(c.hash);
    if (show.size() == 5) return std::vector<Commit>{};
    log = run_digest_git(repo, show);
  } else {
    std::vector<std::string> args = walk;
    args.push_back(format);
    args.push_back("--shortstat");
    log = run_digest_git(repo, args);
  }
  if (!log) return std::nullopt;
  GitIdentity id = known ? *known : user_identity(repo).value_or(GitIdentity{});
  if (id.email) id.email = text::to_lower(*id.email);
  std::vector<Commit> commits = parse_git_log(*log, id.email, id.name);
  if (!long_past) origin = origin_seconds(repo, commits);
  for (Commit& c : commits) c.t = day_of(origin, c) * 1000;
  std::erase_if(commits, [&](const Commit& c) { return !in_window(c.t / 1000); });
  drop_copies(repo, commits);
  return commits;
}

std::vector<Commit> read_project_commits(const std::string& root, const std::vector<std::string>& related_roots,
                                         uint64_t start_ms, uint64_t end_ms, const RepoRoots* roots) {
  auto known = [&](const std::string& repo) { return roots ? roots->identity_of(repo) : nullptr; };
  // The project's own repository, then the related ones in this order.
  std::vector<Commit> commits;
  struct stat st;
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) commits = read_git_commits(root, start_ms, end_ms, known(root));
  for (const std::string& related : related_roots) {
    for (Commit& c : read_git_commits(related, start_ms, end_ms, known(related))) {
      c.repo = std::string(last_path_component(related));
      commits.push_back(std::move(c));
    }
  }
  std::stable_sort(commits.begin(), commits.end(), [](const Commit& a, const Commit& b) { return a.t < b.t; });
  return commits;
}

std::optional<std::string> RepoRoots::anchor_of(const std::string& folder) {
  // git -C fails for anything that is not an absolute path to a folder it
  // may enter; then there is none.
  struct stat st;
  if (!is_absolute(folder) || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(folder.c_str(), X_OK) != 0)
    return std::nullopt;
  // git searches from the real folder (symbolic links resolved) upwards
  // for the first folder holding `.git`, and stops at a file system
  // boundary and below a ceiling folder.
  if (!ceilings_) ceilings_ = git_ceiling_dirs();
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string dir(real);
  std::free(real);
  dev_t device = st.st_dev;
  while (true) {
    struct stat g;
    if (::stat((dir == "/" ? std::string("/.git") : dir + "/.git").c_str(), &g) == 0) return dir;
    if (dir == "/") return std::nullopt;
    size_t slash = dir.rfind('/');
    std::string parent = slash == 0 ? std::string("/") : dir.substr(0, slash);
    if (std::find(ceilings_->begin(), ceilings_->end(), parent) != ceilings_->end()) return std::nullopt;
    struct stat p;
    if (::stat(parent.c_str(), &p) != 0 || p.st_dev != device) return std::nullopt;
    dir = std::move(parent);
  }
}

void RepoRoots::prefetch(const std::vector<std::string>& folders) {
  std::vector<std::string> anchors;
  std::unordered_set<std::string_view, KeyedHash> looked;
  for (const std::string& f : folders) {
    if (by_folder_.count(f) || !looked.insert(f).second) continue;
    auto anchor = anchor_of(f);
    if (anchor && !by_anchor_.count(*anchor) && std::find(anchors.begin(), anchors.end(), *anchor) == anchors.end())
      anchors.push_back(std::move(*anchor));
  }
  for (std::string& anchor : anchors) {
    std::optional<std::string> root = ask_root(anchor);
    by_anchor_.emplace(std::move(anchor), std::move(root));
  }
}

const std::string& RepoRoots::root_of(const std::string& folder) {
  auto known = by_folder_.find(folder);
  if (known != by_folder_.end()) return known->second;
  std::optional<std::string> anchor = anchor_of(folder);
  std::string root = folder;
  if (anchor) {
    auto it = by_anchor_.find(*anchor);
    if (it == by_anchor_.end()) it = by_anchor_.emplace(*anchor, ask_root(*anchor)).first;
    if (it->second) root = *it->second;
  }
  return by_folder_.emplace(folder, std::move(root)).first->second;
}

std::optional<std::string> RepoRoots::ask_root(const std::string& anchor) {
  // Read from the git folder only once git has answered in this digest:
  // without a git that runs, every folder is its own root. The first
  // repository read so asks git for the user's identity there, which its
  // commits need anyway, and that answer shows git runs.
  if (auto root = read_plain_repo_root(anchor)) {
    if (git_ran_) return root;
    if (auto id = user_identity(*root)) {
      git_ran_ = true;
      identities_.emplace(*root, std::move(*id));
      return root;
    }
  }
  return git_repo_root(anchor, &git_ran_);
}

const GitIdentity* RepoRoots::identity_of(const std::string& root) const {
  auto it = identities_.find(root);
  return it == identities_.end() ? nullptr : &it->second;
}

bool RepoRoots::has_git_entry(const std::string& root) {
  auto it = git_entry_.find(root);
  if (it != git_entry_.end()) return it->second;
  struct stat st;
  bool has = !root.empty() && ::stat((root + "/.git").c_str(), &st) == 0;
  return git_entry_.emplace(root, has).first->second;
}

}  // namespace kelto

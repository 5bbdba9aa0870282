#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <type_traits>

#include "../bench/colliding_ids.h"
#include "digest/digest.h"
#include "hook_mode.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "support.h"

using namespace kelto;

namespace {

namespace fs = std::filesystem;

using test::set_mtime_ms;

fs::path touch(const fs::path& p, uint64_t t) {
  test::write_file(p, "{}\n");
  set_mtime_ms(p, t);
  return p;
}

std::vector<std::string> names(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(base).native());
  return out;
}

// 2025-03-10 at +9 hours starts at 2025-03-09T15:00:00Z.
constexpr int64_t kPlus9 = 9 * 3600;
const DayWindow kDay = *parse_local_day("2025-03-10", kPlus9);

}  // namespace

TEST(DigestSources, DayWindowAndCodexDayFolder) {
  EXPECT_EQ(kDay.start, *parse_rfc3339_ms("2025-03-09T15:00:00Z"));
  EXPECT_EQ(kDay.end - kDay.start, 86400000u);
  EXPECT_EQ(codex_day_path(kDay.end, kPlus9), "2025/03/10");
  auto utc = *parse_local_day("2025-03-10", 0);
  EXPECT_EQ(codex_day_path(utc.end, 0), "2025/03/10");
  auto west = *parse_local_day("2025-03-10", -8 * 3600);
  EXPECT_EQ(codex_day_path(west.end, -8 * 3600), "2025/03/10");
  EXPECT_EQ(codex_day_path(0, 0), "1970/01/01");
  EXPECT_EQ(codex_day_path(1000, -3600), "1970/01/01");  // a negative instant counts as 0
}

TEST(DigestSources, ClaudeTranscriptsChangedSinceTheDayBegan) {
  fs::path dir = test::scratch_dir();
  fs::path a = dir / "claude-a", b = dir / "claude-b";
  uint64_t start = kDay.start;
  touch(a / "projects/-w-app/before.jsonl", start - 1);
  touch(a / "projects/-w-app/at-start.jsonl", start);
  touch(a / "projects/-w-app/week-later.jsonl", start + 7 * 86400000ull);
  touch(a / "projects/-w-app/x.JSONL", start);
  touch(a / "projects/-w-app/x.jsonl.bak", start);
  touch(a / "projects/-w-app/.jsonl", start);
  touch(a / "projects/-w-app/nested/deep.jsonl", start);  // only one level below each project
  touch(a / "projects/-w-lib/Zed.jsonl", start);
  touch(a / "projects/-w-lib/alpha.jsonl", start);
  touch(a / "projects/stray.jsonl", start);  // not inside a project folder
  // A link counts by its own time, not its target's.
  fs::create_symlink(a / "projects/-w-app/before.jsonl", a / "projects/-w-lib/link-new.jsonl");
  set_mtime_ms(a / "projects/-w-lib/link-new.jsonl", start + 5);
  fs::create_symlink(a / "projects/-w-app/at-start.jsonl", a / "projects/-w-lib/link-old.jsonl");
  set_mtime_ms(a / "projects/-w-lib/link-old.jsonl", start - 5);
  touch(b / "projects/-w-app/other.jsonl", start);
  touch(a / "projects/-w-app/ancient.jsonl", 0);

  auto found = list_claude_transcripts({a, dir / "missing", b}, start);
  EXPECT_EQ(names(found, dir), (std::vector<std::string>{
                                   "claude-a/projects/-w-app/at-start.jsonl",
                                   "claude-a/projects/-w-app/week-later.jsonl",
                                   "claude-a/projects/-w-lib/Zed.jsonl",
                                   "claude-a/projects/-w-lib/alpha.jsonl",
                                   "claude-a/projects/-w-lib/link-new.jsonl",
                                   "claude-b/projects/-w-app/other.jsonl",
                               }));
  // A folder listed twice is read twice: the message ids keep its usage from
  // counting twice.
  EXPECT_EQ(list_claude_transcripts({b, b}, start).size(), 2u);
  EXPECT_TRUE(list_claude_transcripts({}, start).empty());
}

// Claude Code leaves each file's time at its last line. A session counts by
// the latest of its own file's time and its subagents' files', so a
// subagent that ran on after its session's last line, or outlived the
// session's file, keeps the session listed for the days it wrote in; a
// session folder without its transcript is listed under the transcript's
// path.
TEST(DigestSources, SessionsListedByTheirSubagentsTimesToo) {
  fs::path dir = test::scratch_dir();
  const fs::path claude = dir / "claude", app = claude / "projects/-w-app";
  const uint64_t start = kDay.start, hour = 3600000;
  struct Session {
    const char* name;
    std::optional<uint64_t> own;  // none: the transcript is gone
    std::vector<uint64_t> subagents;
    bool listed;
  } cases[] = {
      {"old", start - hour, {}, false},
      {"old-with-old-subagent", start - hour, {start - 2 * hour}, false},
      {"killed-before-midnight", start - hour, {start - 2 * hour, start + hour}, true},
      {"recent", start + hour, {start - hour}, true},
      {"gone", std::nullopt, {start + 5}, true},
      {"gone-long-ago", std::nullopt, {start - 1}, false},
      {"gone-empty", std::nullopt, {}, false},
  };
  for (const Session& c : cases) {
    if (c.own) touch(app / (std::string(c.name) + ".jsonl"), *c.own);
    fs::create_directories(app / c.name / "subagents");
    for (size_t i = 0; i < c.subagents.size(); ++i)
      touch(app / c.name / "subagents" / ("agent-" + std::to_string(i) + ".jsonl"), c.subagents[i]);
  }
  // A session folder with no subagents folder, and a plain file.
  fs::create_directories(app / "tool-results");
  touch(app / "notes.txt", start + hour);

  std::vector<std::string> want;
  for (const Session& c : cases)
    if (c.listed) want.push_back("claude/projects/-w-app/" + std::string(c.name) + ".jsonl");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(list_claude_transcripts({claude}, start), dir), want);

  auto stamped = list_claude_transcripts_stamped({claude}, start);
  std::vector<fs::path> paths;
  for (const ListedTranscript& f : stamped) paths.push_back(f.path);
  EXPECT_EQ(names(paths, dir), want);
  for (const ListedTranscript& f : stamped) {
    SCOPED_TRACE(f.path.native());
    EXPECT_TRUE(f.session_folder);
    EXPECT_TRUE(f.stamped);
    EXPECT_GE(f.entry_mtime_ms, start);
  }
  const ListedTranscript& killed = stamped[1];
  ASSERT_EQ(killed.path.filename(), "killed-before-midnight.jsonl");
  EXPECT_EQ(killed.entry_mtime_ms, start + hour);
  EXPECT_EQ(killed.size, 3u) << "the transcript's own size";

  // A listing for windows up to a later one gives the times each needs.
  auto later = list_claude_transcripts_stamped({claude}, start - 3 * hour, start + hour);
  for (const ListedTranscript& f : later) {
    if (f.path.filename() == "killed-before-midnight.jsonl") {
      EXPECT_EQ(f.entry_mtime_ms, start + hour);
    }
  }
}

// The names of a project folder are keyed like every other table of
// outside text: names made to share one std::hash spread over the buckets.
TEST(DigestSources, FolderNamesAreKeyed) {
  static_assert(std::is_same_v<FolderNames::hasher, KeyedHash>);
  const auto colliding = bench::colliding_ids("session-", 3000);
  FolderNames names;
  for (const std::string& n : colliding) names.insert(n);
  ASSERT_EQ(names.size(), colliding.size());
  size_t largest = 0;
  for (size_t b = 0; b < names.bucket_count(); ++b) largest = std::max(largest, names.bucket_size(b));
  EXPECT_LE(largest, 16u);
}

TEST(DigestSources, CodexSessionFilesUpToTheDay) {
  fs::path dir = test::scratch_dir();
  fs::path home = dir / "codex";
  uint64_t start = kDay.start;
  touch(home / "sessions/2025/03/10/rollout-b.jsonl", start + 1000);
  touch(home / "sessions/2025/03/10/rollout-a.jsonl", start);
  touch(home / "sessions/2025/03/10/rollout-old.jsonl", start - 1);
  touch(home / "sessions/2025/03/10/notes.txt", start);
  touch(home / "sessions/2025/02/28/rollout-long.jsonl", start + 3600000);
  // Codex dates its folders in its own zone: the next day's folder may
  // hold the window's work (the window ends at 15:00 UTC, already the 11th
  // east of +9), the one after cannot.
  touch(home / "sessions/2025/03/11/rollout-next.jsonl", start + 86400000);
  touch(home / "sessions/2025/03/12/rollout-later.jsonl", start + 2 * 86400000);
  touch(home / "sessions/2024/12/31/rollout-year.jsonl", start);
  touch(home / "archived_sessions/rollout-arch.jsonl", start + 10);
  touch(home / "archived_sessions/rollout-arch-old.jsonl", start - 10);
  test::write_file(home / "sessions/2025/readme", "not a folder");

  auto found = list_codex_session_files({home, home}, kDay);
  EXPECT_EQ(names(found, home), (std::vector<std::string>{
                                    "archived_sessions/rollout-arch.jsonl",
                                    "sessions/2024/12/31/rollout-year.jsonl",
                                    "sessions/2025/02/28/rollout-long.jsonl",
                                    "sessions/2025/03/10/rollout-a.jsonl",
                                    "sessions/2025/03/10/rollout-b.jsonl",
                                    "sessions/2025/03/11/rollout-next.jsonl",
                                }));
  EXPECT_TRUE(list_codex_session_files({dir / "nothing"}, kDay).empty());

  // Without an explicit list, the homes come from CODEX_HOME and HOME.
  test::set_env("CODEX_HOME", home.native());
  test::set_env("HOME", (dir / "home").native());
  EXPECT_EQ(list_codex_session_files(kDay), found);
}

TEST(DigestSources, SubfoldersSortedWithLinksFollowed) {
  fs::path dir = test::scratch_dir();
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "target");
  test::write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(names(list_subdirs(dir), dir), (std::vector<std::string>{"A", "b", "link", "target"}));
  EXPECT_TRUE(list_subdirs(dir / "file").empty());
  EXPECT_TRUE(list_subdirs(dir / "missing").empty());
}

TEST(DigestSources, FolderTests) {
  struct Case {
    const char* path;
    std::vector<std::string> folders;
    bool under;
  };
  const Case cases[] = {
      {"/work/app", {"/work/app/"}, true},  // a typed trailing slash still names the folder
      {"/work/app/", {"/work/app"}, true},
      {"/work/application", {"/work/app/"}, false},
      {"/", {"//"}, true},
      {"/work/app/src", {"/work/app/"}, true},
      {"/work/app", {"/work/app"}, true},
      {"/work/app/src", {"/work/app"}, true},
      {"/work/app/src", {"/work/app//"}, true},
      {"/work/application", {"/work/app"}, false},
      {"/work", {"/work/app"}, false},
      {"/anything/at/all", {"/"}, true},
      {"/", {"/"}, true},
      {"relative/x", {"/"}, false},
      {"/work/app", {"/other", "/work/app"}, true},
      {"/work/app", {}, false},
      {"", {"/work"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_under_any(c.path, c.folders), c.under) << c.path;
    // kelto-hook reads the same folders from the excluded file: one rule for
    // which events are recorded and which work the digest counts.
    std::string file;
    for (const auto& f : c.folders) file += f + "\n";
    EXPECT_EQ(hook::is_excluded(c.path, file), c.under) << c.path;
  }

  struct Scratch {
    const char* path;
    bool scratch;
  };
  for (const Scratch& c : {Scratch{"/tmp", true}, Scratch{"/tmp/", true}, Scratch{"/tmp/x/y", true},
                           Scratch{"/private/tmp/a", true}, Scratch{"/var/folders", true},
                           Scratch{"/private/var/folders/xy/T/z", true}, Scratch{"/tmpfiles", false},
                           Scratch{"/var/foldersx", false}, Scratch{"/home/tmp/x", false}, Scratch{"", false}}) {
    EXPECT_EQ(is_scratch_path(c.path), c.scratch) << c.path;
  }
}

TEST(DigestSources, ExcludedListLinesAndPath) {
  text::LineCursor lines("\n   \n  /a/b \r\n");
  EXPECT_EQ(text::next_nonempty_line(lines), "/a/b");
  EXPECT_EQ(text::next_nonempty_line(lines), std::nullopt);

  text::LineCursor more("/x\r\n\r\n\t/y\u3000\n/z");
  EXPECT_EQ(text::next_nonempty_line(more), "/x");
  EXPECT_EQ(text::next_nonempty_line(more), "/y");
  EXPECT_EQ(text::next_nonempty_line(more), "/z");
  EXPECT_EQ(text::next_nonempty_line(more), std::nullopt);

  text::LineCursor raw("a\r\r\nb\n\n");
  EXPECT_EQ(raw.next(), "a\r");
  EXPECT_EQ(raw.next(), "b");
  EXPECT_EQ(raw.next(), "");
  EXPECT_EQ(raw.next(), std::nullopt);

  fs::path dir = test::scratch_dir();
  test::set_env("KELTO_HOME", (dir / "data").native());
  EXPECT_EQ(excluded_list_path(), dir / "data" / "excluded");
}

TEST(DigestSources, EntryTimes) {
  fs::path dir = test::scratch_dir();
  fs::path f = touch(dir / "f.jsonl", 1741564800123);
  EXPECT_EQ(entry_mtime_ms(f), 1741564800123u);
  // Before the epoch: no usable time.
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = -5;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  EXPECT_EQ(entry_mtime_ms(f), std::nullopt);
  EXPECT_EQ(entry_mtime_ms(dir / "missing"), std::nullopt);
}

/*
 * Checks the naming of the files kept beside a user's file. side_name builds a name from the
 * served name, a kind and SideParts fields, side_of reads a name back into those three, and
 * side_files lists the matching files in the served file's folder. sample builds one valid input
 * per kind, filling only the fields side_fields reports, so a round trip can compare parts
 * exactly. Further tests pin each kind's exact spelling so files already on disk still read back,
 * cover field edge values, and check that close user names are not mistaken for side files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "shared/side_names.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
using files::Side;
using files::SideParts;

namespace {

// A name a kind serves and fields for it: every field the kind carries
// filled, the others left as they are by default.
struct Sample {
  // The served file's name for the kind.
  std::string name;
  // Only the fields the kind carries hold values; all others keep their defaults.
  SideParts parts;
};

Sample sample(Side kind) {
  // Every field filled. tag stays empty here and gets a kind-specific shape in the switch.
  SideParts all{.ms = 1767225600123,
                .pid = 4242,
                .n = 7,
                .read = "0123456789abcdef",
                .made = "fedcba9876543210",
                .tag = ""};
  std::string name = "my.settings.json";
  // Some kinds serve only particular names: the hook program, dated .md notes, or a kelto-prefixed
  // update with a six-character tag.
  switch (kind) {
    case Side::kept:
    case Side::bad:
    case Side::broken:
    case Side::broken_temp:
    case Side::temp:
    case Side::json_temp:
    case Side::swap:
    case Side::agent_backup:
    case Side::agent_record:
    case Side::data_moving:
    case Side::data_moved:
    case Side::data_link: break;
    case Side::hook_temp: name = "kelto-hook"; break;
    case Side::agent_backup_linked:
    case Side::agent_record_linked: all.tag = "1a2b3c4d"; break;
    case Side::note_moved:
    case Side::note_new: name = "2026-01-01 (kelto 2).md", all.tag = "00ff00ff00ff00ff"; break;
    case Side::note_older: name = "2026-01-01.md"; break;
    case Side::update_new: name = "kelto-1.2"; all.tag = "aB3xY9"; break;
  }
  // Copies only the fields named in the kind's bit set, so that side_of's result can compare equal
  // to the parts as a whole.
  const unsigned has = files::side_fields(kind);
  SideParts p;
  if (has & files::kSideMs) p.ms = all.ms;
  if (has & files::kSidePid) p.pid = all.pid;
  if (has & files::kSideN) p.n = all.n;
  if (has & files::kSideHashes) p.read = all.read, p.made = all.made;
  if (has & files::kSideTag) p.tag = all.tag;
  return {name, p};
}

// Prints the kind as its integer, for failure messages.
std::string kind_text(Side kind) { return std::to_string(static_cast<int>(kind)); }

}  // namespace

TEST(SideNames, EveryKindReadsBackAsMade) {
  // Every kind must produce a distinct name; the count is checked after the loop.
  std::set<std::string> made;
  for (Side kind : files::kSides) {
    const Sample s = sample(kind);
    const std::string name = files::side_name(s.name, kind, s.parts);
    made.insert(name);
    auto back = files::side_of(name);
    ASSERT_TRUE(back) << kind_text(kind) << ": " << name;
    EXPECT_EQ(back->kind, kind) << name;
    EXPECT_EQ(back->name, s.name) << name;
    EXPECT_EQ(back->parts, s.parts) << name;
    // Found beside the file it serves, and by no other kind.
    const fs::path dir = test::scratch_dir() / ("kind-" + kind_text(kind));
    test::write_file(dir / name, "x");
    test::write_file(dir / s.name, "the user's");
    EXPECT_EQ(files::side_files(dir / s.name, kind), std::vector<fs::path>{dir / name}) << name;
    // The name must match only its own kind when searched by the served file.
    for (Side other : files::kSides) {
      if (other == kind) continue;
      EXPECT_TRUE(files::side_files(dir / s.name, other).empty()) << name << " as " << kind_text(other);
    }
  }
  EXPECT_EQ(made.size(), std::size(files::kSides));
  // The list is the enum's own, in its order.
  for (size_t i = 0; i < std::size(files::kSides); ++i) EXPECT_EQ(static_cast<size_t>(files::kSides[i]), i);
}

// The fields at their edges: the largest numbers, a swap of a file that
// was not there, a swap of a name too long to repeat whole.
TEST(SideNames, FieldsAtTheirEdgesReadBack) {
  // The largest values. The pid 1 << 22 is 4194304, and "none" takes the place of the read hash.
  const SideParts most{.ms = UINT64_MAX, .pid = 1 << 22, .n = UINT64_MAX, .read = "none", .made = "ffffffffffffffff"};
  const std::string swap = files::side_name("a.b", Side::swap, most);
  // The fields are spelled pid-ms-n, then read-made, before the swap suffix.
  EXPECT_EQ(swap, "a.b.4194304-18446744073709551615-18446744073709551615.none-ffffffffffffffff.kelto-swap.tmp");
  auto back = files::side_of(swap);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parts, most);

  const std::string long_name(250, 'n');
  // 250 characters plus the suffix would exceed 255, so the served name is shortened. side_of
  // returns that shortened base, and different long names keep different bases.
  const std::string long_swap = files::side_name(long_name, Side::swap, most);
  EXPECT_LE(long_swap.size(), 255u);
  back = files::side_of(long_swap);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, files::swap_base(long_name));
  EXPECT_NE(files::swap_base(long_name), files::swap_base(long_name.substr(1)));

  // A note's temporary file an earlier build named with 32 digits.
  back = files::side_of(".2026-01-01.md.00ff00ff00ff00ff00ff00ff00ff00ff.kelto-tmp");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, Side::note_moved);
  EXPECT_EQ(back->name, "2026-01-01.md");

  // A name two kinds could make: the linked backup's reading, and either
  // kind finds it beside the file it serves.
  back = files::side_of("a.0badf00d.kelto-backup-5");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, Side::agent_backup_linked);
  EXPECT_EQ(back->name, "a");
  const fs::path dir = test::scratch_dir();
  test::write_file(dir / "a.0badf00d.kelto-backup-5", "x");
  EXPECT_EQ(files::side_files(dir / "a.0badf00d", Side::agent_backup).size(), 1u);
  EXPECT_EQ(files::side_files(dir / "a", Side::agent_backup_linked).size(), 1u);
  // With a tag given, only files carrying that exact tag match.
  EXPECT_EQ(files::side_files(dir / "a", Side::agent_backup_linked, "0badf00d").size(), 1u);
  EXPECT_TRUE(files::side_files(dir / "a", Side::agent_backup_linked, "0badf00e").empty());
}

// Each kind as files on users' disks spell it, written by this build or
// an earlier one: a change of spelling leaves them unknown, so it fails here.
TEST(SideNames, EachKindIsSpelledAsStoredFilesAre) {
  struct Row {
    Side kind;
    std::string name;
    SideParts parts;
    const char* spelled;
  };
  // One row per kind, each with the exact name that kind produces.
  const std::vector<Row> rows = {
      {Side::kept, "kelto.desktop", {.ms = 1767225600000}, "kelto.desktop.bak-1767225600000"},
      {Side::bad, "2025-09-27.json", {.ms = 1760000000000}, "2025-09-27.json.bad-1760000000000"},
      {Side::broken, "settings.json", {.ms = 1760000000000}, "settings.json.broken-1760000000000"},
      {Side::broken_temp, "settings.json", {.ms = 1760000000000}, "settings.json.broken-1760000000000.tmp"},
      {Side::temp, "claude-live.json", {.ms = 1767225600000, .pid = 77}, "claude-live.json.kelto-77-1767225600000.tmp"},
      {Side::json_temp, "2024-03-10.json", {.pid = 4242, .n = 17}, "2024-03-10.json.kelto-4242-17.tmp"},
      {Side::swap,
       "settings.json",
       {.ms = 1767225600000, .pid = 4242, .n = 300, .read = "0123456789abcdef", .made = "fedcba9876543210"},
       "settings.json.4242-1767225600000-300.0123456789abcdef-fedcba9876543210.kelto-swap.tmp"},
      {Side::hook_temp, "kelto-hook", {}, "kelto-hook.tmp"},
      {Side::agent_backup, "settings.json", {.ms = 1767225600000}, "settings.json.kelto-backup-1767225600000"},
      {Side::agent_backup_linked,
       "hooks.json",
       {.ms = 1767225600000, .tag = "1a2b3c4d"},
       "hooks.json.1a2b3c4d.kelto-backup-1767225600000"},
      {Side::agent_record, "settings.json", {}, "settings.json.kelto-backup-record"},
      {Side::agent_record_linked, "hooks.json", {.tag = "1a2b3c4d"}, "hooks.json.1a2b3c4d.kelto-backup-record"},
      {Side::note_moved, "2026-01-01.md", {.tag = "0123456789abcdef"}, ".2026-01-01.md.0123456789abcdef.kelto-tmp"},
      {Side::note_new, "2026-01-01.md", {.tag = "0123456789abcdef"}, ".2026-01-01.md.0123456789abcdef.kelto-new"},
      {Side::note_older, "2026-09-21.md", {}, "2026-09-21.md.kelto-tmp"},
      {Side::update_new, "kelto", {.tag = "XXXXXX"}, ".kelto.new-XXXXXX"},
      {Side::data_moving, "kelto", {}, ".kelto-moving"},
      {Side::data_moved, "wrenfold", {}, ".wrenfold-moved"},
      {Side::data_link, "wrenfold", {}, ".wrenfold-link"},
  };
  // Each kind must have exactly one row, so a kind added later cannot go unpinned.
  for (Side kind : files::kSides) {
    auto n = std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return r.kind == kind; });
    EXPECT_EQ(n, 1) << "rows of kind " << kind_text(kind);
  }
  for (const Row& r : rows) {
    // Checks the exact spelling and then the full round trip back to kind, name and parts.
    EXPECT_EQ(files::side_name(r.name, r.kind, r.parts), r.spelled);
    auto back = files::side_of(r.spelled);
    ASSERT_TRUE(back) << r.spelled;
    EXPECT_EQ(back->kind, r.kind) << r.spelled;
    EXPECT_EQ(back->name, r.name) << r.spelled;
    EXPECT_EQ(back->parts, r.parts) << r.spelled;
  }
}

// Names of the user's that come close to a side file's: none is read as one.
TEST(SideNames, TheUsersCloseNamesAreNoSideFiles) {
  // Near misses: bad or overflowing numbers, empty fields, doubled or trailing suffixes, pid 0 or
  // pids too large, uppercase hex, tags of the wrong length, missing served names, and a path with
  // a separator.
  const char* names[] = {
      "notes.bak-x", "notes.bak-", "notes.bak-12a", ".bak-5", "notes.bak-007", "notes.bak--5", "notes.bak-+5",
      "a.bak-18446744073709551616",  // past 64 bits
      "a.bad-99999999999999999999", "a.broken-", "a.broken-5.tmp.tmp", "a.bak-5.tmp",
      "a.bak-1.bak-",  // the infix twice, the last one empty
      "a.kelto-swap.tmp.md", "a.kelto-swap.tmp", "a.kelto-swap.tmp.kelto-swap.tmp",
      "settings.json.1-1767225600000-0.0000000000000000-0000000000000000.kelto-swap.tmp.bak",
      "settings.json.0-1-2.none-0123456789abcdef.kelto-swap.tmp",          // no pid 0
      "settings.json.99999999-1-2.none-0123456789abcdef.kelto-swap.tmp",   // past the largest pid
      "settings.json.1-1-2.nothing-0123456789abcdef.kelto-swap.tmp",
      "settings.json.1-1-2.none-0123456789ABCDEF.kelto-swap.tmp",
      "settings.json.1-1-.none-0123456789abcdef.kelto-swap.tmp",           // an empty field
      "settings.json.1--2.none-0123456789abcdef.kelto-swap.tmp",
      "settings.json.1-1-2-3.none-0123456789abcdef.kelto-swap.tmp",
      "settings.json.1-1-18446744073709551616.none-0123456789abcdef.kelto-swap.tmp",
      ".1-1-2.none-0123456789abcdef.kelto-swap.tmp",                         // no name
      "todo.json.4242-42.tmp", "build.json.400000-3.tmp", "settings.json.4242-1767225600000.tmp", "Meeting.2024-01.tmp",
      "backup.4242-17.tmp", "backup.kelto-4242-17.tmp", "notes.tmp", ".kelto-4242-1767225600000.tmp",
      ".json.kelto-4242-3.tmp", "x.json.kelto-4242-.tmp", "x.json.kelto--3.tmp", "x.json.kelto-0-3.tmp",
      "x.json.kelto-99999999-3.tmp", "x.json.kelto-42a-3.tmp", "x.json.kelto-4242-3.tmp.bak",
      "x.json.kelto-4242-18446744073709551616.tmp", "kelto-hook.tmp.bak", "my-kelto-hook.tmp",
      "settings.json.kelto-backup-", "settings.json.kelto-backup-records", "settings.json.kelto-backup-5x",
      ".kelto-backup-5", "x.kelto-backup-.kelto-backup-",
      ".note.md.0123.kelto-tmp", ".note.md.0123456789abcdeg.kelto-tmp", "..0123456789abcdef.kelto-new",
      ".note.md..kelto-new", "note.md.kelto-new", "note.txt.kelto-tmp", ".md.kelto-tmp", "a.kelto-tmp.md",
      ".kelto.new-XXXXX", ".kelto.new-XXXXXXX", ".kelto.new-XX_XXX", "kelto.new-XXXXXX", "..new-abcdef",
      ".-moving", "-moving", "kelto-moving", ".-link",
      "a/b.bak-5", "",
  };
  for (const char* name : names) {
    auto s = files::side_of(name);
    // The message streams only when the check fails, which means s holds a value, so reading
    // s->kind is sound there.
    EXPECT_FALSE(s) << name << " read as kind " << kind_text(s->kind) << " of " << s->name;
  }
}

// The files of one name and kind, the newest first; those of a name that
// begins the same, or of another kind, are not among them.
TEST(SideNames, SideFilesAreThoseOfTheNameNewestFirst) {
  const fs::path dir = test::scratch_dir();
  // Files whose names begin the same, differ in kind, or serve a longer name sit beside the true
  // side files.
  for (const char* n : {"e.desktop", "e.desktop.bak-20", "e.desktop.bak-3", "e.desktop.bak-100", "e.desktop.x.bak-7",
                        "xe.desktop.bak-8", "e.desktop.bad-9", "e.desktop.bak-100.bak-1"})
    test::write_file(dir / n, n);
  // Sorted by number, largest first (100, 20, 3), not by text. bak-100.bak-1 belongs to bak-100,
  // as the next check shows.
  EXPECT_EQ(files::side_files(dir / "e.desktop", Side::kept),
            (std::vector<fs::path>{dir / "e.desktop.bak-100", dir / "e.desktop.bak-20", dir / "e.desktop.bak-3"}));
  EXPECT_EQ(files::side_files(dir / "e.desktop.bak-100", Side::kept),
            std::vector<fs::path>{dir / "e.desktop.bak-100.bak-1"});
  // A folder that does not exist gives an empty list.
  EXPECT_TRUE(files::side_files(dir / "missing" / "e.desktop", Side::kept).empty());
}

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "notes/writer.h"
#include "notes/mirror_journal.h"
#include "shared/files.h"
#include "shared/text.h"
#include "shared/time.h"
#include "coarse_stamps.h"
#include "shared/syscall_stand_ins.h"
#include "notes_support.h"

using namespace kelto;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A data folder and a mirror folder below the test's scratch folder; the
// settings point the mirror at `vault/notes`.
struct MirrorFixture {
  fs::path root = test::scratch_dir();
  fs::path home = root / "home";
  fs::path vault = root / "vault";
  fs::path mirror = vault / "notes";
  fs::path state = home / "mirror.json";

  MirrorFixture() {
    test::set_env("KELTO_HOME", home.string());
    fs::create_directories(vault);
    Settings s;
    s.mirror_dir = mirror.string();
    save(s);
  }
  void save(const Settings& s) const { test::write_file(home / "settings.json", serialize_settings(s)); }
  MirrorState load() const { return load_mirror_state(state); }
  void store(const std::string& name, const std::string& text) const {
    test::write_file(home / "reports" / name, text);
  }
};

}  // namespace

TEST(MirrorNames, IsoWeekLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-28", "2026-W53"}, {"2021-01-04", "2021-W01"}, {"2020-12-28", "2020-W53"},
      {"2025-12-29", "2026-W01"}, {"2026-09-21", "2026-W39"}, {"2027-01-03", "2026-W53"},
      {"1970-01-01", "1970-W01"},
  };
  for (const auto& [day, want] : cases) EXPECT_EQ(iso_week_label(day), std::optional<std::string>(want)) << day;
  EXPECT_EQ(iso_week_label("2026-13-01"), std::nullopt);
  EXPECT_EQ(iso_week_label("someday"), std::nullopt);
  EXPECT_EQ(iso_week_label("1969-12-29"), std::nullopt);  // before the epoch
  EXPECT_EQ(note_stem_for_period(true, "2026-12-28"), std::optional<std::string>("2026-W53"));
  EXPECT_EQ(note_stem_for_period(false, "2026-09"), std::optional<std::string>("2026-09"));
}

TEST(MirrorNames, MondaysOfAMonth) {
  EXPECT_EQ(month_week_starts("2026-09"),
            (std::vector<std::string>{"2026-09-07", "2026-09-14", "2026-09-21", "2026-09-28"}));
  EXPECT_EQ(month_week_starts("2026-06"),
            (std::vector<std::string>{"2026-06-01", "2026-06-08", "2026-06-15", "2026-06-22", "2026-06-29"}));
  EXPECT_TRUE(month_week_starts("nonsense").empty());
}

TEST(MirrorNames, NotePathsAndKeys) {
  EXPECT_EQ(note_relative_path("notes/daily/", "2026-09-21"), "notes/daily/2026-09-21.md");
  EXPECT_EQ(note_relative_path("daily//", "2026-09-21"), "daily/2026-09-21.md");
  EXPECT_EQ(note_relative_path("", "2026-09-21"), "2026-09-21.md");
  EXPECT_EQ(period_key(PeriodKind::day, "2026-09-21"), "day:2026-09-21");
  EXPECT_EQ(period_key(PeriodKind::week, "2026-09-21"), "week:2026-09-21");
  EXPECT_EQ(period_key(PeriodKind::month, "2026-09"), "month:2026-09");
  for (const char* ok : {"2026-09-21", "2024-02-29"}) EXPECT_TRUE(is_real_day(ok)) << ok;
  for (const char* bad : {"2026-13-01", "2025-02-29", "2026-9-21", "../../x", "2026-09-21x", "２026-09-21"})
    EXPECT_FALSE(is_real_day(bad)) << bad;
  EXPECT_TRUE(is_real_month("2026-09"));
  for (const char* bad : {"2026-13", "2026-9", "2026-09-01", "x"}) EXPECT_FALSE(is_real_month(bad)) << bad;
  Settings s;
  NoteSamples samples = note_samples(s, "2026-12-31");
  EXPECT_EQ(samples.daily, "daily/2026-12-31.md");
  EXPECT_EQ(samples.weekly, "weekly/2026-W53.md");
  EXPECT_EQ(samples.monthly, "monthly/2026-12.md");
}

TEST(MirrorState, WrittenInKeyOrderAndReadBack) {
  MirrorState s;
  s.roots["/v/b"] = {{"daily/2026-09-21.md", "00000000000000ff"}};
  s.roots["/v/a"] = {};
  s.last = {{"week:2026-09-21", "written"}, {"day:2026-09-21", "written"}};
  s.last_saved = 17;
  std::string text = serialize_mirror_state(s);
  EXPECT_EQ(text,
            "{\n  \"roots\": {\n    \"/v/a\": {},\n    \"/v/b\": {\n      \"daily/2026-09-21.md\": \"00000000000000ff\"\n"
            "    }\n  },\n  \"last\": {\n    \"day:2026-09-21\": \"written\",\n    \"week:2026-09-21\": \"written\"\n"
            "  },\n  \"last_error\": null,\n  \"last_saved\": 17\n}");
  EXPECT_EQ(*parse_mirror_state(text), s);
  s.files["a \"b\".md"] = "1";
  s.last_error = "줄\n바꿈\x01";
  s.last_saved.reset();
  auto back = parse_mirror_state(serialize_mirror_state(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(has(serialize_mirror_state(s), "\"files\": {\n    \"a \\\"b\\\".md\": \"1\"\n  },\n  \"roots\""));
}

TEST(MirrorState, StrictReading) {
  EXPECT_TRUE(parse_mirror_state("{}").ok());
  EXPECT_TRUE(parse_mirror_state("{\"other\": [1], \"last_error\": null}").ok());
  for (const char* bad : {
           "", "[]", "{\"last\": {\"a\": \"x\", \"a\": \"y\"}}", "{\"roots\": {}, \"roots\": {}}",
           "{\"roots\": {\"/a\": {}, \"/a\": {}}}", "{\"roots\": {\"/a\": {\"n\": 1}}}", "{\"last_saved\": 1.5}",
           "{\"last_saved\": -1}", "{\"last_error\": 3}", "{\"files\": []}", "{} x",
       })
    EXPECT_FALSE(parse_mirror_state(bad).ok()) << bad;
}

// A text that is not UTF-8 (a folder's name as the disk has it) is saved
// with U+FFFD for each bad sequence, as text::lossy_utf8 makes it: the
// bytes of such a state are the ones earlier saves wrote.
TEST(MirrorState, TextsNotInUtf8AreSavedWithReplacementCharacters) {
  for (const std::string bad : {"\xff", "cut \xed\x95", "\xe2\x28\xa1 \xe2\x82\xac", "\xc0\xaf", "\xed\xa0\x80",
                                "\xf4\x90\x80\x80", "\x80\x80 x"}) {
    SCOPED_TRACE(bad);
    const std::string fixed = text::lossy_utf8(bad);
    ASSERT_NE(fixed, bad);
    MirrorState s, want;
    s.roots[bad] = {{bad, "0123456789abcdef"}};
    s.last_error = bad;
    want.roots[fixed] = {{fixed, "0123456789abcdef"}};
    want.last_error = fixed;
    EXPECT_EQ(serialize_mirror_state(s), serialize_mirror_state(want));
    EXPECT_EQ(parse_mirror_state(serialize_mirror_state(s)).value(), want);
  }
}

TEST(MirrorState, ContentHashIsFnv1a) {
  EXPECT_EQ(note_content_hash(""), "cbf29ce484222325");
  EXPECT_EQ(note_content_hash("a"), "af63dc4c8601ec8c");
}

TEST(MirrorWrite, WritesTheNoteAndRecordsItsHash) {
  MirrorFixture f;
  auto r = write_mirror_note(f.state, f.mirror, "daily/2026-09-21.md", "본문\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (f.mirror / "daily/2026-09-21.md").string());
  EXPECT_EQ(test::read_file(f.mirror / "daily/2026-09-21.md"), "본문\n");
  MirrorState s = f.load();
  std::string key = fs::canonical(f.mirror).string();
  EXPECT_EQ(s.roots[key]["daily/2026-09-21.md"], note_content_hash("본문\n"));
  EXPECT_TRUE(fs::exists(f.home / "mirror.lock"));
  // The same note again: same hash, the file replaced.
  fs::remove(f.mirror / "daily/2026-09-21.md");
  ASSERT_TRUE(write_mirror_note(f.state, f.mirror, "daily/2026-09-21.md", "본문\n").ok());
  EXPECT_EQ(f.load().roots[key]["daily/2026-09-21.md"], note_content_hash("본문\n"));
  EXPECT_EQ(test::names_in(f.mirror / "daily"), std::vector<std::string>{"2026-09-21.md"});
}

TEST(MirrorWrite, FolderRules) {
  MirrorFixture f;
  fs::path gone = f.root / "no-parent" / "notes";
  auto r = write_mirror_note(f.state, gone, "a.md", "x");
  EXPECT_EQ(r.error(), "폴더를 찾을 수 없습니다: " + gone.string());
  EXPECT_FALSE(fs::exists(gone.parent_path()));
  EXPECT_FALSE(fs::exists(f.state));
  test::write_file(f.root / "file", "x");
  EXPECT_FALSE(write_mirror_note(f.state, f.root / "file", "a.md", "x").ok());
}

TEST(MirrorWrite, PathsThatLeaveTheFolderAreRefused) {
  MirrorFixture f;
  for (const char* p : {"../x.md", "/abs.md", "./x.md", "a/../b.md", "a/..", ""}) {
    auto r = write_mirror_note(f.state, f.mirror, p, "x");
    EXPECT_EQ(r.error(), std::string("폴더 밖을 가리키는 경로라 쓰지 않았습니다: ") + p);
  }
  EXPECT_FALSE(fs::exists(f.root / "x.md"));
  EXPECT_FALSE(fs::exists(f.state));
}

// A symbolic link anywhere on the way stops the write; one in place of the
// note is left as it is, the note going beside it. Nothing lands at a
// link's target.
TEST(MirrorWrite, SymbolicLinksNeverRedirectAWrite) {
  MirrorFixture f;
  fs::path outside = f.root / "outside";
  fs::create_directories(outside);
  fs::create_directories(f.mirror / "weekly");
  fs::create_symlink(outside, f.mirror / "daily");
  test::write_file(outside / "kept.md", "keep");
  fs::create_symlink(outside / "kept.md", f.mirror / "weekly" / "2026-W39.md");
  fs::create_directories(f.mirror / "deep");
  fs::create_symlink(outside, f.mirror / "deep" / "er");

  const std::string link_msg = "폴더 밖을 가리키는 링크가 있어 쓰지 않았습니다: ";
  for (const char* p : {"daily/2026-09-21.md", "deep/er/x/2026-09-21.md"}) {
    auto r = write_mirror_note(f.state, f.mirror, p, "new");
    EXPECT_EQ(r.error(), link_msg + p);
  }
  auto beside = write_mirror_note(f.state, f.mirror, "weekly/2026-W39.md", "new");
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_EQ(*beside, (f.mirror / "weekly/2026-W39 (kelto).md").string());
  EXPECT_TRUE(fs::is_symlink(f.mirror / "weekly/2026-W39.md"));
  EXPECT_EQ(test::names_in(outside), std::vector<std::string>{"kept.md"});
  EXPECT_EQ(test::read_file(outside / "kept.md"), "keep");
}

// A note that stood beside a file of the user's goes back to its own name
// once the user removed theirs, and the copy beside goes with its record:
// nothing names the gone place any more.
TEST(MirrorWrite, ANoteBesideGoesBackToItsOwnNameOnceTheUsersFileIsGone) {
  MirrorFixture f;
  fs::create_directories(f.mirror / "daily");
  test::write_file(f.mirror / "daily/2026-09-21.md", "내 일기\n");
  auto beside = write_mirror_note(f.state, f.mirror, "daily/2026-09-21.md", "first\n");
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_EQ(*beside, (f.mirror / "daily/2026-09-21 (kelto).md").string());
  EXPECT_EQ(count_notes_beside(f.load(), f.mirror), 1u);

  fs::remove(f.mirror / "daily/2026-09-21.md");
  for (const char* text : {"first\n", "second\n"}) {
    SCOPED_TRACE(text);
    auto back = write_mirror_note(f.state, f.mirror, "daily/2026-09-21.md", text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, (f.mirror / "daily/2026-09-21.md").string());
    EXPECT_EQ(test::names_in(f.mirror / "daily"), std::vector<std::string>{"2026-09-21.md"});
    EXPECT_EQ(test::read_file(f.mirror / "daily/2026-09-21.md"), text);
    EXPECT_EQ(count_notes_beside(f.load(), f.mirror), 0u);
  }
}

// Where mirror.json records the note beside and both that place and the
// note's own name are free now (the user removed both files), the next write
// goes to the note's own name, and the same write again changes nothing.
TEST(MirrorWrite, ANoteRecordedBesideWhoseNamesAreFreeTakesItsOwnName) {
  MirrorFixture f;
  fs::create_directories(f.mirror / "daily");
  test::write_file(f.mirror / "daily/2026-09-21.md", "내 일기\n");
  ASSERT_TRUE(write_mirror_note(f.state, f.mirror, "daily/2026-09-21.md", "first\n").ok());
  fs::remove(f.mirror / "daily/2026-09-21.md");
  fs::remove(f.mirror / "daily/2026-09-21 (kelto).md");

  auto r = write_mirror_note(f.state, f.mirror, "daily/2026-09-21.md", "second\n");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (f.mirror / "daily/2026-09-21.md").string());
  EXPECT_EQ(test::names_in(f.mirror / "daily"), std::vector<std::string>{"2026-09-21.md"});
  EXPECT_EQ(count_notes_beside(f.load(), f.mirror), 0u);
  const std::string state = test::read_file(f.state);
  ASSERT_TRUE(write_mirror_note(f.state, f.mirror, "daily/2026-09-21.md", "second\n").ok());
  EXPECT_EQ(test::names_in(f.mirror / "daily"), std::vector<std::string>{"2026-09-21.md"});
  EXPECT_EQ(test::read_file(f.state), state);
}

// A link planted at the name the temporary file once had is neither
// written through nor removed: temporary names are never a user's.
TEST(MirrorWrite, PlantedTemporaryLinkIsNotFollowed) {
  MirrorFixture f;
  fs::path victim = f.root / "victim.txt";
  test::write_file(victim, "victim");
  fs::create_directories(f.mirror / "daily");
  fs::create_symlink(victim, f.mirror / "daily" / "2026-09-21.md.kelto-tmp");
  auto r = write_mirror_note(f.state, f.mirror, "daily/2026-09-21.md", "note");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(test::read_file(victim), "victim");
  EXPECT_EQ(test::read_file(f.mirror / "daily" / "2026-09-21.md"), "note");
  EXPECT_TRUE(fs::is_symlink(f.mirror / "daily" / "2026-09-21.md.kelto-tmp"));
  EXPECT_EQ(test::names_in(f.mirror / "daily"),
            (std::vector<std::string>{"2026-09-21.md", "2026-09-21.md.kelto-tmp"}));
}

TEST(MirrorWrite, MissingMirrorFolderIsCreatedWhenItsParentExists) {
  MirrorFixture f;
  ASSERT_FALSE(fs::exists(f.mirror));
  ASSERT_TRUE(write_mirror_note(f.state, f.mirror, "a/b/c.md", "x").ok());
  EXPECT_EQ(test::read_file(f.mirror / "a/b/c.md"), "x");
}

TEST(MirrorWrite, OlderFlatRecordMovesUnderTheFolder) {
  MirrorFixture f;
  test::write_file(f.state,
                   "{\"files\": {\"daily/2026-09-20.md\": \"1111111111111111\", \"daily/2026-09-21.md\": \"2\"},"
                   " \"last\": {\"day:2026-09-20\": \"written\"}}");
  fs::create_directories(f.mirror);
  ASSERT_TRUE(write_mirror_note(f.state, f.mirror, "daily/2026-09-21.md", "x").ok());
  MirrorState s = f.load();
  EXPECT_TRUE(s.files.empty());
  std::map<std::string, std::string> want{{"daily/2026-09-20.md", "1111111111111111"},
                                          {"daily/2026-09-21.md", note_content_hash("x")}};
  EXPECT_EQ(s.roots[fs::canonical(f.mirror).string()], want);
  EXPECT_EQ(s.last.size(), 1u);
  EXPECT_FALSE(has(test::read_file(f.state), "\"files\""));
}

TEST(MirrorWrite, StateWithARepeatedKeyCountsAsEmpty) {
  MirrorFixture f;
  test::write_file(f.state, "{\"last\": {}, \"last\": {\"day:x\": \"written\"}}");
  ASSERT_TRUE(write_mirror_note(f.state, f.mirror, "a.md", "x").ok());
  EXPECT_TRUE(f.load().last.empty());
  EXPECT_EQ(f.load().roots.size(), 1u);
}

// The records of earlier mirror folders live only in mirror.json: a state
// that no longer parses is kept aside before the next save, by every writer.
TEST(MirrorWrite, DamagedStateIsKeptAsideBeforeItIsReplaced) {
  const std::string good =
      "{\n  \"roots\": {\n    \"/old/vault\": {\n      \"daily/2025-01-02.md\": \"0123456789abcdef\"\n    }\n  },\n"
      "  \"last\": {},\n  \"last_error\": null,\n  \"last_saved\": null\n}";
  ASSERT_TRUE(parse_mirror_state(good));
  const std::pair<const char*, std::string> damages[] = {
      {"one byte cut", good.substr(0, good.size() - 1)},
      {"empty", ""},
      {"hand edit", good.substr(0, 13) + "," + good.substr(13)},
      {"duplicate key", "{\"last\": {}, " + good.substr(1)},
      {"wrong type", "{\"roots\": [], \"last\": {}}"},
  };
  const std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>> writers[] = {
      {"note", [](const fs::path& state, const fs::path& mirror) {
         ASSERT_TRUE(write_mirror_note(state, mirror, "a.md", "x").ok());
       }},
      {"record", [](const fs::path& state, const fs::path&) {
         record_mirror_result(state, "day:2025-01-03", Result<std::string>(std::string("/x")));
       }},
      {"clear", [](const fs::path& state, const fs::path&) { clear_mirror_error(state); }},
  };
  for (const auto& [damage, text] : damages) {
    for (const auto& [writer, write] : writers) {
      SCOPED_TRACE(std::string(damage) + " / " + writer);
      MirrorFixture f;
      fs::create_directories(f.mirror);
      test::write_file(f.state, text);
      write(f.state, f.mirror);
      std::vector<std::string> copies;
      for (const auto& n : test::names_in(f.home))
        if (n.rfind("mirror.json.bad-", 0) == 0) copies.push_back(n);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(test::read_file(f.home / copies[0]), text);
      EXPECT_TRUE(parse_mirror_state(test::read_file(f.state)));
    }
  }
}

TEST(MirrorWrite, ResultsAreRecorded) {
  MirrorFixture f;
  record_mirror_result(f.state, "day:2026-09-21", Result<std::string>(std::string("/x")));
  MirrorState s = f.load();
  EXPECT_EQ(s.last["day:2026-09-21"], "written");
  ASSERT_TRUE(s.last_saved);
  uint64_t saved = *s.last_saved;
  record_mirror_result(f.state, "day:2026-09-22", Result<std::string>(Error{"실패"}));
  s = f.load();
  EXPECT_EQ(s.last_error, "실패");
  EXPECT_EQ(s.last_saved, saved);
  EXPECT_EQ(s.last.count("day:2026-09-22"), 0u);
  clear_mirror_error(f.state);
  EXPECT_FALSE(f.load().last_error);
  EXPECT_EQ(f.load().last.size(), 1u);
}

// A failed note stays told until a write of the same report succeeds; the
// record of failed notes is written only while there is one, and a state
// written before it was kept (last_error alone) reads and clears as before.
TEST(MirrorWrite, AFailureStaysUntilItsOwnReportIsWritten) {
  MirrorFixture f;
  const Result<std::string> ok(std::string("/x"));
  record_mirror_result(f.state, "day:2026-09-21", Error{"첫째 실패"});
  record_mirror_result(f.state, "day:2026-09-22", Error{"둘째 실패"});
  record_mirror_result(f.state, "week:2026-09-21", ok);
  MirrorState s = f.load();
  EXPECT_EQ(s.last_error, "둘째 실패");
  EXPECT_EQ(s.failed, (std::map<std::string, std::string>{{"day:2026-09-21", "첫째 실패"},
                                                          {"day:2026-09-22", "둘째 실패"}}));
  const std::string text = test::read_file(f.state);
  EXPECT_TRUE(has(text, "\n  \"failed\": {\n    \"day:2026-09-21\": \"첫째 실패\",\n")) << text;
  EXPECT_EQ(parse_mirror_state(text).value(), s);
  record_mirror_result(f.state, "day:2026-09-22", ok);
  s = f.load();
  EXPECT_EQ(s.last_error, "첫째 실패");
  EXPECT_EQ(s.failed.size(), 1u);
  record_mirror_result(f.state, "day:2026-09-21", ok);
  s = f.load();
  EXPECT_FALSE(s.last_error);
  EXPECT_TRUE(s.failed.empty());
  EXPECT_FALSE(has(test::read_file(f.state), "failed"));

  test::write_file(f.state, "{\"roots\": {}, \"last\": {}, \"last_error\": \"옛 실패\", \"last_saved\": null}");
  EXPECT_EQ(f.load().last_error, "옛 실패");
  record_mirror_result(f.state, "day:2026-09-23", ok);
  EXPECT_FALSE(f.load().last_error);
  record_mirror_result(f.state, "day:2026-09-23", Error{"실패"});
  clear_mirror_error(f.state);
  EXPECT_FALSE(f.load().last_error);
  EXPECT_TRUE(f.load().failed.empty());
}

// Threads of one process write notes and results at once: every note and
// every result ends up in the state.
TEST(MirrorWrite, ConcurrentThreadsWriteNotes) {
  MirrorFixture f;
  constexpr int kThreads = 8, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = fmt::format("d{}/n{}.md", t % 3, t * 100 + i);
        auto r = write_mirror_note(f.state, f.mirror, name, name);
        if (!r) ++failures;
        record_mirror_result(f.state, fmt::format("day:{}", name), r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  MirrorState s = f.load();
  EXPECT_EQ(s.roots[fs::canonical(f.mirror).string()].size(), size_t(kThreads * kEach));
  EXPECT_EQ(s.last.size(), size_t(kThreads * kEach));
  EXPECT_EQ(count_existing_notes(s, f.mirror), uint64_t(kThreads * kEach));
}

TEST(MirrorReports, DayReportWritesFrontMatterAndBody) {
  MirrorFixture f;
  Report r = test::golden_day_report();
  mirror_day_report(r);
  std::string note = test::read_file(f.mirror / "daily" / "2025-09-22.md");
  EXPECT_TRUE(note.rfind("---\nkelto_format: 1\ntype: daily\ndate: 2025-09-22\n", 0) == 0) << note;
  EXPECT_TRUE(has(note, "\ncost_usd: 1.56\n"));
  EXPECT_TRUE(has(note, "# 2025년 9월 22일 (월)\n"));
  MirrorState s = f.load();
  EXPECT_EQ(s.last["day:2025-09-22"], "written");
  EXPECT_FALSE(s.last_error);
}

TEST(MirrorReports, DayNoteListsTheDaysOpenItemsFromOpenJson) {
  MirrorFixture f;
  ASSERT_TRUE(write_open_items(test::golden_open_items()));
  mirror_day_report(test::golden_day_report());
  std::string note = test::read_file(f.mirror / "daily" / "2025-09-22.md");
  EXPECT_TRUE(has(note, "## 이날 처음 기록된 일과 닫힌 일\n\n- [x] 로그인 리다이렉트 (web, 첫 기록 2025-09-20 · 끝남)\n"))
      << note;
  EXPECT_TRUE(has(note, "- [ ] 남은 일: 배포 스크립트 (web)\n"));
}

TEST(MirrorReports, NothingWithoutSummaryOrWithItsError) {
  MirrorFixture f;
  Report r = test::golden_day_report();
  r.summary_error = "실패";
  mirror_day_report(r);
  r.summary_error.reset();
  r.summary.reset();
  mirror_day_report(r);
  EXPECT_FALSE(fs::exists(f.mirror));
  EXPECT_FALSE(fs::exists(f.state));
}

TEST(MirrorReports, NothingWithoutAMirrorFolder) {
  MirrorFixture f;
  f.save(Settings{});
  mirror_day_report(test::golden_day_report());
  mirror_week_report(test::golden_week_report());
  EXPECT_FALSE(fs::exists(f.state));
}

TEST(MirrorReports, PatternsAndShowCost) {
  MirrorFixture f;
  Settings s;
  s.mirror_dir = f.mirror.string();
  s.mirror_daily = "";
  s.mirror_weekly = "주간/";
  s.show_cost = false;
  f.save(s);
  mirror_day_report(test::golden_day_report());
  mirror_week_report(test::golden_week_report());
  std::string day = test::read_file(f.mirror / "2025-09-22.md");
  EXPECT_FALSE(has(day, "cost_usd"));
  EXPECT_TRUE(has(day, "환산 비용 $1.56"));  // the body shows it anyway
  std::string week = test::read_file(f.mirror / "주간" / "2025-W39.md");
  EXPECT_TRUE(has(week, "\n## 일별 기록\n\n[[2025-09-22]]\n"));
  EXPECT_EQ(f.load().last.size(), 2u);
}

// A pattern with ".." (refused by the settings checks, so written by hand)
// fails the write and lands in last_error.
TEST(MirrorReports, PatternLeavingTheFolderIsRecorded) {
  MirrorFixture f;
  std::string text = test::read_file(f.home / "settings.json");
  text.replace(text.find("\"daily\""), 7, "\"../out\"");
  test::write_file(f.home / "settings.json", text);
  ASSERT_EQ(load_settings().mirror_daily, "../out");
  mirror_day_report(test::golden_day_report());
  EXPECT_EQ(f.load().last_error, "폴더 밖을 가리키는 경로라 쓰지 않았습니다: ../out/2025-09-22.md");
  EXPECT_FALSE(fs::exists(f.vault / "out"));
}

TEST(MirrorReports, PeriodsThatAreNoRealDatesWriteNothing) {
  MirrorFixture f;
  Report day = test::golden_day_report();
  day.date = "2025-09-22\nfoo: bar";
  mirror_day_report(day);
  EXPECT_TRUE(has(*f.load().last_error, "보고서의 날짜가 올바르지 않아"));
  WeekReport week = test::golden_week_report();
  week.week_start = "nonsense";
  mirror_week_report(week);
  MonthReport month = test::golden_month_report();
  month.month = "2025-13";
  mirror_month_report(month);
  EXPECT_EQ(*f.load().last_error, "보고서의 날짜가 올바르지 않아 노트를 쓰지 않았습니다: 2025-13");
  EXPECT_FALSE(fs::exists(f.mirror));
  EXPECT_TRUE(f.load().last.empty());
}

TEST(MirrorAll, MixedReportFolderSendsOneProgressPerFile) {
  MirrorFixture f;
  f.store("2025-09-22.json", test::fixture_text("reports/golden/day-2025-09-22.json"));
  f.store("week-2025-09-22.json", test::fixture_text("reports/golden/week-2025-09-22.json"));
  f.store("month-2025-09.json", test::fixture_text("notes/golden/month-2025-09.json"));
  f.store("notes.json", "{}");
  f.store("2025-13-01.json", "{}");
  f.store("2025-09-23.json", "not json");  // counted, not loaded
  f.store("2025-09-22.json.812-3.tmp", "x");
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  mirror_all_reports([&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  EXPECT_TRUE(fs::exists(f.mirror / "daily" / "2025-09-22.md"));
  EXPECT_TRUE(fs::exists(f.mirror / "weekly" / "2025-W39.md"));
  EXPECT_TRUE(fs::exists(f.mirror / "monthly" / "2025-09.md"));
  MirrorState s = f.load();
  EXPECT_EQ(s.last.size(), 3u);
  EXPECT_FALSE(s.last_error);
}

namespace {

// `n` day reports from 2025-01-01 on (the golden day under other dates),
// their note paths in order; `headline` marks each.
std::vector<std::string> store_days(const MirrorFixture& f, int n, const std::string& headline = "하루") {
  std::vector<std::string> notes;
  Report r = test::golden_day_report();
  std::string date = "2025-01-01";
  for (int i = 0; i < n; ++i, date = *add_days(date, 1)) {
    r.date = date;
    r.summary->headline = fmt::format("{} {}", headline, i);
    f.store(date + ".json", serialize_report(r));
    notes.push_back("daily/" + date + ".md");
  }
  return notes;
}

}  // namespace

TEST(MirrorAll, FullRewriteRecordsEveryNoteWithItsHash) {
  MirrorFixture f;
  // More notes than one save holds, a record of another folder and an
  // older flat record, which must all survive.
  const std::vector<std::string> notes = store_days(f, 150);
  f.store("week-2025-09-22.json", test::fixture_text("reports/golden/week-2025-09-22.json"));
  test::write_file(f.state,
                   "{\"files\": {\"old/2024-01-01.md\": \"1111111111111111\"}, \"roots\": {\"/elsewhere\": "
                   "{\"a.md\": \"2222222222222222\"}}, \"last\": {\"day:2024-01-01\": \"written\"}}");
  mirror_all_reports(nullptr);
  MirrorState s = f.load();
  EXPECT_FALSE(s.last_error);
  EXPECT_TRUE(s.files.empty());
  EXPECT_EQ(s.roots["/elsewhere"], (std::map<std::string, std::string>{{"a.md", "2222222222222222"}}));
  const auto& here = s.roots[fs::canonical(f.mirror).string()];
  EXPECT_EQ(here.size(), notes.size() + 2);  // the days, the week and the older record
  EXPECT_EQ(here.at("old/2024-01-01.md"), "1111111111111111");
  for (const std::string& n : notes) {
    ASSERT_TRUE(here.count(n)) << n;
    EXPECT_EQ(here.at(n), note_content_hash(test::read_file(f.mirror / n))) << n;
  }
  EXPECT_EQ(here.at("weekly/2025-W39.md"), note_content_hash(test::read_file(f.mirror / "weekly/2025-W39.md")));
  EXPECT_EQ(s.last.size(), notes.size() + 2);
  EXPECT_EQ(s.last.at("day:2025-05-30"), "written");  // the 150th day
  EXPECT_TRUE(s.last_saved.has_value());
}

TEST(MirrorAll, ARewriteCutShortKeepsTheRecordsOfTheNotesBeforeIt) {
  MirrorFixture f;
  const std::vector<std::string> notes = store_days(f, 100);
  struct Stop {};
  EXPECT_THROW(mirror_all_reports([&](uint64_t done, uint64_t) {
                 if (done == 70) throw Stop{};
               }),
               Stop);
  MirrorState s = f.load();
  const auto& here = s.roots[fs::canonical(f.mirror).string()];
  EXPECT_EQ(here.size(), 70u);
  EXPECT_EQ(s.last.size(), 70u);
  for (size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(here.count(notes[i]), i < 70 ? 1u : 0u) << notes[i];
}

// A full rewrite killed (as by kill -9) at each of its first saves of
// mirror.json, after a rewrite that recorded every note; then the user
// edits a note the killed rewrite had placed, and the next rewrite, with
// new texts, runs. Every other note is kelto's own and is replaced where
// it stands, none written beside; the user's edit stays, the note beside
// it.
TEST(MirrorAll, ARewriteKilledAtASaveOfMirrorJsonDisownsNoNote) {
  for (int k : {1, 2, 3}) {
    SCOPED_TRACE(k);
    MirrorFixture f;
    std::vector<std::string> notes = store_days(f, 100, "첫");
    mirror_all_reports(nullptr);
    store_days(f, 100, "둘");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int saves = 0;
      test::syscalls::before_rename = [&](int, const char*, const char* to, unsigned) {
        if (fs::path(to).filename() == "mirror.json" && ++saves == k) ::_exit(9);
        return 0;
      };
      mirror_all_reports(nullptr);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9);
    size_t placed = 0;
    for (const std::string& n : notes) placed += has(test::read_file(f.mirror / n), "둘 ");
    if (k > 1) {
      EXPECT_GT(placed, 0u);  // killed with notes placed and not recorded
    }
    // The user's edit of a note the killed rewrite placed, or of the one
    // before it.
    const fs::path edited = f.mirror / notes[0];
    const std::string edit = test::read_file(edited) + "\n내 메모\n";
    test::write_file(edited, edit);

    store_days(f, 100, "셋");
    mirror_all_reports(nullptr);
    EXPECT_EQ(test::read_file(edited), edit);
    EXPECT_TRUE(has(test::read_file(f.mirror / "daily/2025-01-01 (kelto).md"), "셋 0"));
    for (size_t i = 1; i < notes.size(); ++i)
      EXPECT_TRUE(has(test::read_file(f.mirror / notes[i]), fmt::format("셋 {}", i))) << notes[i];
    std::vector<std::string> names = test::names_in(f.mirror / "daily");
    EXPECT_EQ(names.size(), notes.size() + 1);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return has(n, "(kelto"); }), 1);
    EXPECT_TRUE(f.load().intent.empty());
  }
}

// A report job writes a day's note on its own while a full rewrite runs,
// between two of the rewrite's saves of its records: after a note the
// rewrite placed and has not recorded yet, or before the rewrite reaches
// it. Either way mirror.json ends with the hash of the note on the disk,
// and the next write replaces that note where it stands, none beside it.
TEST(MirrorAll, ANoteWrittenOnItsOwnDuringARewriteStaysKeltos) {
  const struct {
    uint64_t at_done;  // the notes the rewrite has written
    int day;           // the day written on its own
  } cases[] = {{3, 1}, {3, 2}, {1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.at_done, c.day));
    MirrorFixture f;
    const std::vector<std::string> notes = store_days(f, 5);
    Report alone = test::golden_day_report();
    alone.date = fmt::format("2025-01-0{}", c.day + 1);
    alone.summary->headline = "따로 쓴 요약";
    mirror_all_reports([&](uint64_t done, uint64_t) {
      if (done == c.at_done) mirror_day_report(alone);
    });
    const std::string& note = notes[static_cast<size_t>(c.day)];
    MirrorState s = f.load();
    EXPECT_EQ(s.roots[fs::canonical(f.mirror).string()].at(note), note_content_hash(test::read_file(f.mirror / note)));
    EXPECT_TRUE(s.intent.empty());

    alone.summary->headline = "다시 쓴 요약";
    mirror_day_report(alone);
    EXPECT_TRUE(has(test::read_file(f.mirror / note), "다시 쓴 요약"));
    EXPECT_EQ(test::names_in(f.mirror / "daily").size(), notes.size());
    EXPECT_FALSE(f.load().last_error);
  }
}

TEST(MirrorAll, AFailingNoteIsToldAndTheOthersAreRecorded) {
  MirrorFixture f;
  const std::vector<std::string> notes = store_days(f, 80);
  // Folders at the names of the 40th and the last note and at every name
  // beside them: those notes find no place.
  for (const std::string& n : {notes[39], notes[79]}) {
    fs::path p = f.mirror / n;
    fs::create_directories(p);
    for (int i = 1; i <= 100; ++i)
      fs::create_directories(p.parent_path() /
                             (p.stem().string() + (i < 2 ? " (kelto)" : fmt::format(" (kelto {})", i)) + ".md"));
  }
  mirror_all_reports(nullptr);
  MirrorState s = f.load();
  const auto& here = s.roots[fs::canonical(f.mirror).string()];
  EXPECT_EQ(here.size(), 78u);
  EXPECT_EQ(here.count(notes[39]), 0u);
  EXPECT_EQ(here.count(notes[40]), 1u);
  EXPECT_EQ(s.last.count("day:2025-02-09"), 0u);  // the 40th day
  EXPECT_EQ(s.last.count("day:2025-02-10"), 1u);
  EXPECT_EQ(s.last.size(), 78u);
  // The last outcome is the one told, as when the notes were recorded one by one.
  ASSERT_TRUE(s.last_error.has_value());
  EXPECT_FALSE(s.last_error->empty());
  EXPECT_FALSE(fs::is_regular_file(f.mirror / notes[39]));
}

TEST(MirrorAll, ARewriteLeavesNotesThatHoldTheirBytesAndWritesBesideEditedOnes) {
  MirrorFixture f;
  const std::vector<std::string> notes = store_days(f, 3);
  mirror_all_reports(nullptr);
  const std::string first = test::read_file(f.mirror / notes[0]);
  const auto inode = [&](const std::string& n) -> uint64_t {
    struct stat st;
    return ::stat((f.mirror / n).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  };
  const uint64_t kept = inode(notes[0]);
  test::write_file(f.mirror / notes[1], "손으로 고친 노트");
  fs::remove(f.mirror / notes[2]);
  fs::remove(f.state);
  mirror_all_reports(nullptr);
  EXPECT_EQ(inode(notes[0]), kept);  // not replaced
  EXPECT_EQ(test::read_file(f.mirror / notes[0]), first);
  // With no record of it, the edited note is the user's now.
  EXPECT_EQ(test::read_file(f.mirror / notes[1]), "손으로 고친 노트");
  EXPECT_TRUE(has(test::read_file(f.mirror / "daily/2025-01-02 (kelto).md"), "하루 1"));
  EXPECT_TRUE(has(test::read_file(f.mirror / notes[2]), "하루 2"));
  // Every note is recorded, the one left alone too.
  MirrorState s = f.load();
  EXPECT_EQ(s.roots[fs::canonical(f.mirror).string()].size(), 3u);
  EXPECT_EQ(s.last.size(), 3u);
}

TEST(MirrorAll, AReportSavedDuringTheRewriteIsMirroredFromItsNewText) {
  MirrorFixture f;
  store_days(f, 5);
  Report changed = test::golden_day_report();
  changed.date = "2025-01-04";
  changed.summary->headline = "나중에 바뀐 요약";
  mirror_all_reports([&](uint64_t done, uint64_t) {
    // After the reports were first read, before the fourth day's turn.
    if (done == 1) f.store("2025-01-04.json", serialize_report(changed));
  });
  EXPECT_TRUE(has(test::read_file(f.mirror / "daily/2025-01-04.md"), "나중에 바뀐 요약"));
  EXPECT_TRUE(has(test::read_file(f.mirror / "daily/2025-01-03.md"), "하루 2"));
}

// The same where the report is saved again within the second with the
// same size and gets the inode the save before freed (a file system that
// keeps whole seconds): its stamp repeats, and the early read must not
// answer for it.
TEST(MirrorAll, AReportSavedDuringTheRewriteWithTheSameStampIsMirroredFromItsNewText) {
  MirrorFixture f;
  store_days(f, 5);
  const fs::path file = f.home / "reports" / "2025-01-04.json";
  test::coarse_stamp(file, static_cast<int64_t>(::time(nullptr)) + 86400);
  Report changed = test::golden_day_report();
  changed.date = "2025-01-04";
  changed.summary->headline = "바뀐 3";  // as many bytes as "하루 3"
  const std::string before = test::read_file(file);
  mirror_all_reports([&](uint64_t done, uint64_t) {
    if (done != 1) return;
    f.store("2025-01-04.json.tmp", serialize_report(changed));
    fs::rename(f.home / "reports" / "2025-01-04.json.tmp", file);
    ASSERT_EQ(test::read_file(file).size(), before.size());
  });
  test::clear_coarse_stamps();
  EXPECT_TRUE(has(test::read_file(f.mirror / "daily/2025-01-04.md"), "바뀐 3"));
  EXPECT_TRUE(has(test::read_file(f.mirror / "daily/2025-01-03.md"), "하루 2"));
}

// A failed note stays told until its report's note is written; one whose
// report file is gone can never be, and a full rewrite lets it go.
TEST(MirrorAll, AFailureOfAReportThatIsGoneIsToldNoLongerAfterARewrite) {
  MirrorFixture f;
  store_days(f, 2);
  record_mirror_result(f.state, "day:2024-12-31", Error{"지운 날의 실패"});
  record_mirror_result(f.state, "day:2025-01-01", Error{"고칠 실패"});
  mirror_all_reports(nullptr);
  MirrorState s = f.load();
  EXPECT_TRUE(s.failed.empty()) << s.failed.size();
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.last.size(), 2u);
}

TEST(MirrorAll, ProgressWithoutMirrorFolderOrReports) {
  MirrorFixture f;
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  mirror_all_reports([&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
  f.save(Settings{});
  f.store("2025-09-22.json", test::fixture_text("reports/golden/day-2025-09-22.json"));
  seen.clear();
  mirror_all_reports([&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 1}}));
  EXPECT_FALSE(fs::exists(f.state));
}

TEST(MirrorCounts, NotesHereAndElsewhere) {
  MirrorFixture f;
  fs::path old_dir = f.vault / "old";
  fs::path other = f.vault / "other";
  ASSERT_TRUE(write_mirror_note(f.state, old_dir, "a.md", "x").ok());
  ASSERT_TRUE(write_mirror_note(f.state, old_dir, "b.md", "x").ok());
  ASSERT_TRUE(write_mirror_note(f.state, other, "a.md", "x").ok());
  ASSERT_TRUE(write_mirror_note(f.state, f.mirror, "a.md", "x").ok());
  fs::remove(other / "a.md");
  MirrorState s = f.load();
  EXPECT_EQ(count_existing_notes(s, f.mirror), 1u);
  EXPECT_EQ(count_existing_notes(s, old_dir), 2u);
  EXPECT_EQ(count_existing_notes(s, other), 0u);
  EXPECT_EQ(find_notes_elsewhere(s, f.mirror),
            (std::vector<NotesElsewhere>{{fs::canonical(old_dir).string(), 2}}));
  // The older flat record counts for a folder the roots do not know.
  MirrorState flat;
  flat.files = {{"a.md", "1"}, {"../escape.md", "1"}};
  EXPECT_EQ(count_existing_notes(flat, old_dir), 1u);
}

// ---------------------------------------------------------------------------
// A file at a note's name is replaced only when it is absent or holds what
// mirror.json records kelto wrote there; anything else stays byte for byte
// and the note goes beside it.

namespace {

struct PlaceCase {
  const char* name;
  // Makes daily/2025-03-12.md (and what else the case needs) before the
  // write, given the folder; `record` writes a note through the mirror
  // first so it is recorded.
  std::function<void(const MirrorFixture&)> setup;
  const char* lands;  // where the note lands, below daily/
  // The files of daily/ left untouched, with their bytes (a link: its
  // target text, prefixed with "->").
  std::vector<std::pair<const char*, const char*>> kept;
};

const std::string kNote = "daily/2025-03-12.md";

void record_old_note(const MirrorFixture& f) {
  ASSERT_TRUE(write_mirror_note(f.state, f.mirror, kNote, "예전 노트\n").ok());
}

}  // namespace

TEST(MirrorPlace, WhatAFileAtTheNotesNameGets) {
  const std::vector<PlaceCase> cases = {
      {"absent", [](const MirrorFixture& f) { fs::create_directories(f.mirror / "daily"); }, "2025-03-12.md", {}},
      {"recorded and unchanged", record_old_note, "2025-03-12.md", {}},
      {"recorded and edited",
       [](const MirrorFixture& f) {
         record_old_note(f);
         test::write_file(f.mirror / kNote, "예전 노트\n내 메모\n");
       },
       "2025-03-12 (kelto).md",
       {{"2025-03-12.md", "예전 노트\n내 메모\n"}}},
      {"the user's own",
       [](const MirrorFixture& f) { test::write_file(f.mirror / kNote, "My own journal\n"); },
       "2025-03-12 (kelto).md",
       {{"2025-03-12.md", "My own journal\n"}}},
      {"the user's own, holding the note's bytes already",
       [](const MirrorFixture& f) { test::write_file(f.mirror / kNote, "새 노트\n"); },
       "2025-03-12.md",
       {}},
      {"a symbolic link",
       [](const MirrorFixture& f) {
         test::write_file(f.root / "elsewhere.md", "다른 곳\n");
         fs::create_directories(f.mirror / "daily");
         fs::create_symlink(f.root / "elsewhere.md", f.mirror / kNote);
       },
       "2025-03-12 (kelto).md",
       {{"2025-03-12.md", "->다른 곳\n"}}},
      {"a recorded name now a link to the recorded bytes",
       [](const MirrorFixture& f) {
         record_old_note(f);
         fs::rename(f.mirror / kNote, f.root / "moved.md");
         fs::create_symlink(f.root / "moved.md", f.mirror / kNote);
       },
       "2025-03-12 (kelto).md",
       {{"2025-03-12.md", "->예전 노트\n"}}},
      {"a folder",
       [](const MirrorFixture& f) { test::write_file(f.mirror / kNote / "x.md", "x"); },
       "2025-03-12 (kelto).md",
       {}},
      {"the beside name taken too",
       [](const MirrorFixture& f) {
         test::write_file(f.mirror / kNote, "My own journal\n");
         test::write_file(f.mirror / "daily/2025-03-12 (kelto).md", "내 파일\n");
       },
       "2025-03-12 (kelto 2).md",
       {{"2025-03-12.md", "My own journal\n"}, {"2025-03-12 (kelto).md", "내 파일\n"}}},
  };
  auto contents = [](const fs::path& p) {
    return fs::is_symlink(p) ? "->" + test::read_file(fs::read_symlink(p)) : test::read_file(p);
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorFixture f;
    fs::create_directories(f.mirror);
    c.setup(f);
    const fs::path daily = f.mirror / "daily";
    auto r = write_mirror_note(f.state, f.mirror, kNote, "새 노트\n");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (daily / c.lands).string());
    EXPECT_EQ(test::read_file(daily / c.lands), "새 노트\n");
    for (const auto& [name, bytes] : c.kept) EXPECT_EQ(contents(daily / name), bytes) << name;
    const std::string key = fs::canonical(f.mirror).string();
    const std::string placed = std::string("daily/") + c.lands;
    MirrorState s = f.load();
    EXPECT_EQ(s.roots[key][placed], note_content_hash("새 노트\n"));
    // A file kelto no longer holds is no longer recorded as its note.
    if (placed != kNote) {
      EXPECT_EQ(s.roots[key].count(kNote), 0u);
      EXPECT_EQ(s.beside[key][kNote], placed);
    }
    EXPECT_EQ(count_notes_beside(s, f.mirror), placed != kNote ? 1u : 0u);

    // The next write updates the note where it is: no third file.
    const std::vector<std::string> names = test::names_in(daily);
    ASSERT_TRUE(write_mirror_note(f.state, f.mirror, kNote, "더 새 노트\n").ok());
    EXPECT_EQ(test::names_in(daily), names);
    EXPECT_EQ(test::read_file(daily / c.lands), "더 새 노트\n");
    for (const auto& [name, bytes] : c.kept) EXPECT_EQ(contents(daily / name), bytes) << name;
    EXPECT_TRUE(fs::exists(f.root / "elsewhere.md") == (std::string(c.name) == "a symbolic link"));
  }
}

// A state that records a path with a hash that is not the file's (an older
// or hand-edited record): the file is the user's unless it holds exactly
// the note.
TEST(MirrorPlace, ARecordWithoutTheFilesHashTrustsOnlyTheSameBytes) {
  MirrorFixture f;
  test::write_file(f.mirror / kNote, "손으로 쓴 노트\n");
  test::write_file(f.mirror / "daily/2025-03-13.md", "노트\n");
  test::write_file(f.state, fmt::format("{{\"files\": {{\"{}\": \"\", \"daily/2025-03-13.md\": \"0\"}}}}", kNote));
  ASSERT_TRUE(write_mirror_note(f.state, f.mirror, kNote, "노트\n").ok());
  ASSERT_TRUE(write_mirror_note(f.state, f.mirror, "daily/2025-03-13.md", "노트\n").ok());
  EXPECT_EQ(test::read_file(f.mirror / kNote), "손으로 쓴 노트\n");
  EXPECT_EQ(test::names_in(f.mirror / "daily"),
            (std::vector<std::string>{"2025-03-12 (kelto).md", "2025-03-12.md", "2025-03-13.md"}));
  EXPECT_EQ(f.load().roots[fs::canonical(f.mirror).string()]["daily/2025-03-13.md"], note_content_hash("노트\n"));
}

// The owner rule, on mirror.json as it is: bytes at a name of a note are
// kelto's when they hash to what is recorded at that name or intended for
// that note; never for another note's intent, never at a name of a
// temporary file's form. The note a name serves is the one placed there
// beside, or the one whose beside name it is.
TEST(MirrorJournal, TheOwnerRule) {
  const std::string key = "/vault/notes";
  const std::string hidden = "daily/.a.md.0123456789abcdef.kelto-tmp";
  MirrorState s;
  s.roots[key] = {{"daily/a.md", note_content_hash("kelto a")},
                  {"daily/b (kelto).md", note_content_hash("kelto b")},
                  {hidden, note_content_hash("hidden")}};
  s.beside[key] = {{"daily/b.md", "daily/b (kelto).md"}, {"daily/c.md", hidden}};
  s.intent[key] = {{"daily/a.md", note_content_hash("meant a")}, {"daily/b.md", note_content_hash("meant b")}};
  const mirror_detail::JournalView j(s, key);
  struct Case {
    const char* note;
    const char* path;
    const char* bytes;
    bool owns;
  };
  for (const Case& c : {
           Case{"daily/a.md", "daily/a.md", "kelto a", true},
           Case{"daily/a.md", "daily/a.md", "meant a", true},
           Case{"daily/a.md", "daily/a.md", "the user's", false},
           Case{"daily/a.md", "daily/a (kelto).md", "kelto a", false},  // recorded at another name
           Case{"daily/a.md", "daily/a (kelto).md", "meant a", true},   // intended, at any of its names
           Case{"daily/b.md", "daily/b (kelto).md", "kelto b", true},
           Case{"daily/a.md", "daily/a (kelto).md", "meant b", false},  // another note's intent
           Case{"daily/c.md", hidden.c_str(), "hidden", false},
       }) {
    SCOPED_TRACE(std::string(c.note) + " " + c.path + " " + c.bytes);
    EXPECT_EQ(j.owns(c.note, c.path, c.bytes), c.owns);
  }
  EXPECT_EQ(j.beside("daily/c.md"), nullptr);
  for (const auto& [path, note] : std::vector<std::pair<std::string, std::string>>{
           {"daily/b (kelto).md", "daily/b.md"},
           {"daily/d (kelto 3).md", "daily/d.md"},
           {"daily/d (kelto).md", "daily/d.md"},
           {"daily/d.md", "daily/d.md"},
           {"daily/d (kelto)x.md", "daily/d (kelto)x.md"},
           {"daily/d (kelto 3x).md", "daily/d (kelto 3x).md"},
       })
    EXPECT_EQ(j.note_at(path), note) << path;

  // The next state: the intent saved before the note is placed, the
  // placement recorded after, the intent dropped.
  mirror_detail::JournalEdit w(s, key);
  w.intend("daily/d.md", note_content_hash("d"), std::nullopt);
  EXPECT_TRUE(w.owns("daily/d.md", "daily/d (kelto).md", "d"));
  mirror_detail::Placement placed;
  placed.path = "daily/d (kelto).md";
  w.commit("daily/d.md", placed, note_content_hash("d"), std::nullopt);
  EXPECT_EQ(s.roots[key]["daily/d (kelto).md"], note_content_hash("d"));
  EXPECT_EQ(s.beside[key]["daily/d.md"], "daily/d (kelto).md");
  EXPECT_EQ(s.intent[key].count("daily/d.md"), 0u);
  EXPECT_TRUE(w.owns("daily/d.md", "daily/d (kelto).md", "d"));
  EXPECT_FALSE(w.owns("daily/d.md", "daily/d.md", "d"));
}

// A journal locked again and again (a full rewrite's) keeps its state
// while mirror.json holds the bytes it last read or saved, the changes
// made since on top; once another writer has saved, it reads the file
// afresh, so that writer's record is never saved over.
TEST(MirrorJournal, LockedAgainItReadsWhatAnotherWriterSaved) {
  MirrorFixture f;
  auto j = mirror_detail::MirrorJournal::closed(f.state);
  j.use_folder("/vault/notes");
  auto fresh = j.lock();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_TRUE(*fresh);
  j.outcome("day:2026-09-21", Result<std::string>(std::string("/x")), 1);
  ASSERT_TRUE(j.save().ok());
  j.unlock();

  fresh = j.lock();
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(*fresh);  // its own save: nothing to read again
  j.intend("daily/a.md", note_content_hash("a"), std::nullopt);
  j.unlock();

  record_mirror_result(f.state, "day:2026-09-22", Error{"실패"});
  fresh = j.lock();
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(*fresh);
  EXPECT_EQ(j.intended("daily/a.md"), std::nullopt);  // unsaved, gone with the fresh read
  EXPECT_EQ(j.state().failed.at("day:2026-09-22"), "실패");
  j.outcome("week:2026-09-21", Result<std::string>(std::string("/y")), 2);
  ASSERT_TRUE(j.save().ok());
  j.unlock();
  MirrorState saved = f.load();
  EXPECT_EQ(saved.failed.at("day:2026-09-22"), "실패");
  EXPECT_EQ(saved.last.size(), 2u);
}

// A closed journal saved without its lock saves nothing: its state was
// never read, and would put an empty one over every record.
TEST(MirrorJournal, AClosedJournalIsNeverSavedWithoutItsLock) {
  MirrorFixture f;
  record_mirror_result(f.state, "day:2026-09-22", Error{"실패"});
  const std::string before = test::read_file(f.state);
  auto j = mirror_detail::MirrorJournal::closed(f.state);
  j.outcome("day:2026-09-21", Result<std::string>(std::string("/x")), 1);
  EXPECT_FALSE(j.save().ok());
  EXPECT_EQ(test::read_file(f.state), before);
}

// A mirror.json (hand-edited, or of any content) that says the note went
// beside to a name of the temporary files' form, or records a note there:
// no note is placed at such a name, where it would be hidden and taken
// for a leftover by the next write; the note goes beside the user's file
// as though nothing were recorded.
TEST(MirrorPlace, ANameOfTheTemporaryFormIsNeverANotesPlace) {
  for (const char* temp : {".2025-03-12.md.0123456789abcdef.kelto-tmp", ".2025-03-12.md.0123456789abcdef.kelto-new",
                           ".2025-03-12.md.0123456789abcdef0123456789abcdef.kelto-tmp", "2025-03-12.md.kelto-tmp"}) {
    SCOPED_TRACE(temp);
    MirrorFixture f;
    test::write_file(f.mirror / kNote, "My own journal\n");
    const std::string key = fs::canonical(f.mirror).string();
    const std::string at = std::string("daily/") + temp;
    test::write_file(f.state, fmt::format(R"({{"roots": {{"{0}": {{"{1}": "{2}"}}}}, "beside": {{"{0}": {{"{3}": "{1}"}}}}}})",
                                          key, at, note_content_hash("예전 노트\n"), kNote));
    for (const char* text : {"새 노트\n", "더 새 노트\n"}) {
      auto r = write_mirror_note(f.state, f.mirror, kNote, text);
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, (f.mirror / "daily/2025-03-12 (kelto).md").string());
      EXPECT_EQ(test::names_in(f.mirror / "daily"), (std::vector<std::string>{"2025-03-12 (kelto).md", "2025-03-12.md"}));
      EXPECT_EQ(test::read_file(f.mirror / kNote), "My own journal\n");
      EXPECT_EQ(f.load().beside[key][kNote], "daily/2025-03-12 (kelto).md");
    }
  }
}

namespace {

// The week of Monday 2025-03-10 with its first three days, their stored
// day reports, a week report and a month report, all with summaries.
void store_march_week(const MirrorFixture& f) {
  Report day = test::golden_day_report();
  WeekReport week = test::golden_week_report();
  week.week_start = "2025-03-10";
  week.days.resize(3);
  for (int i = 0; i < 3; ++i) {
    day.date = *add_days("2025-03-10", i);
    day.summary->headline = fmt::format("3월 {}일 요약", 10 + i);
    f.store(day.date + ".json", serialize_report(day));
    week.days[i].date = day.date;
    week.days[i].headline = day.summary->headline;
  }
  f.store("week-2025-03-10.json", serialize_week_report(week));
  MonthReport month = test::golden_month_report();
  month.month = "2025-03";
  f.store("month-2025-03.json", serialize_month_report(month));
}

}  // namespace

// Connecting a vault whose daily notes use kelto's names: one full rewrite
// leaves every hand-written note byte for byte, puts kelto's beside them,
// and links the week's days and the month's week under the names they took.
TEST(MirrorPlace, ConnectingAVaultLeavesItsOwnNotes) {
  MirrorFixture f;
  std::map<std::string, std::string> own;
  for (const char* day : {"2025-03-10", "2025-03-11", "2025-03-12"})
    own[fmt::format("daily/{}.md", day)] = fmt::format("My own journal for {}\n\n- 산책\n", day);
  own["weekly/2025-W11.md"] = "# 내 주간 회고\n";
  for (const auto& [path, bytes] : own) test::write_file(f.mirror / path, bytes);
  store_march_week(f);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    mirror_all_reports(nullptr);
    for (const auto& [path, bytes] : own) EXPECT_EQ(test::read_file(f.mirror / path), bytes) << path;
    EXPECT_EQ(test::names_in(f.mirror / "daily"),
              (std::vector<std::string>{"2025-03-10 (kelto).md", "2025-03-10.md", "2025-03-11 (kelto).md",
                                        "2025-03-11.md", "2025-03-12 (kelto).md", "2025-03-12.md"}));
    EXPECT_EQ(test::names_in(f.mirror / "weekly"), (std::vector<std::string>{"2025-W11 (kelto).md", "2025-W11.md"}));
    EXPECT_TRUE(has(test::read_file(f.mirror / "daily/2025-03-12 (kelto).md"), "3월 12일 요약"));
    EXPECT_TRUE(has(test::read_file(f.mirror / "weekly/2025-W11 (kelto).md"),
                    "\n## 일별 기록\n\n[[2025-03-10 (kelto)]] · [[2025-03-11 (kelto)]] · [[2025-03-12 (kelto)]]\n"));
    EXPECT_TRUE(has(test::read_file(f.mirror / "monthly/2025-03.md"), "\n## 주별 기록\n\n[[2025-W11 (kelto)]]\n"));
    MirrorState s = f.load();
    EXPECT_FALSE(s.last_error) << *s.last_error;
    EXPECT_EQ(count_notes_beside(s, f.mirror), 4u);
    EXPECT_EQ(count_existing_notes(s, f.mirror), 5u);
  }
  // A report job writing the week alone links the same names.
  mirror_week_report(*load_week_report("2025-03-10"));
  EXPECT_TRUE(has(test::read_file(f.mirror / "weekly/2025-W11 (kelto).md"), "[[2025-03-11 (kelto)]]"));
  EXPECT_EQ(test::names_in(f.mirror / "weekly"), (std::vector<std::string>{"2025-W11 (kelto).md", "2025-W11.md"}));
}

// Older readers pass over the record of notes beside, and a state without
// one is written as it always was.
// The folder maps kept only while they hold something: where notes went
// beside a file of the user's, and the intent of a write under way. Each
// reads back, and a state without one keeps the bytes it always had.
TEST(MirrorState, BesideAndIntentReadBackAndAreWrittenOnlyWhenUsed) {
  struct Case {
    const char* key;
    std::map<std::string, std::map<std::string, std::string>> MirrorState::*member;
    std::string value;
  };
  for (const Case& c : {Case{"beside", &MirrorState::beside, "daily/a (kelto).md"},
                        Case{"intent", &MirrorState::intent, "fedcba9876543210"}}) {
    SCOPED_TRACE(c.key);
    MirrorState s;
    s.roots["/v"] = {{"daily/a (kelto).md", "0123456789abcdef"}};
    const std::string before = serialize_mirror_state(s);
    (s.*c.member)["/v"] = {{"daily/a.md", c.value}};
    const std::string text = serialize_mirror_state(s);
    EXPECT_TRUE(has(text, fmt::format("\n  \"{}\": {{\n    \"/v\": {{\n      \"daily/a.md\": \"{}\"\n    }}\n  }},\n",
                                      c.key, c.value)))
        << text;
    EXPECT_EQ(parse_mirror_state(text).value(), s);
    (s.*c.member).clear();
    EXPECT_EQ(serialize_mirror_state(s), before);
    EXPECT_FALSE(parse_mirror_state(fmt::format("{{\"{}\": {{\"/v\": []}}}}", c.key)));
  }
}

// ---------------------------------------------------------------------------
// A state file that is there but cannot be read now is neither replaced nor
// written past: every writer stops and says why.

namespace {

Result<std::string> too_many_open_files(const fs::path&) { return err("Too many open files"); }

struct FailingStateReads {
  FailingStateReads() { mirror_detail::read_state_file = too_many_open_files; }
  ~FailingStateReads() { mirror_detail::read_state_file = files::read_file; }
};

}  // namespace

TEST(MirrorWrite, AStateThatCannotBeReadIsLeftAsItIs) {
  const std::string records =
      "{\n  \"roots\": {\n    \"/old/vault\": {\n      \"daily/2025-01-02.md\": \"0123456789abcdef\"\n    }\n  },\n"
      "  \"last\": {},\n  \"last_error\": null,\n  \"last_saved\": null\n}";
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder in its place" : "a read that fails");
    MirrorFixture f;
    store_days(f, 2);
    std::optional<FailingStateReads> failing;
    if (folder) {
      fs::create_directories(f.state / "x");
    } else {
      test::write_file(f.state, records);
      failing.emplace();
    }
    auto r = write_mirror_note(f.state, f.mirror, "daily/2025-01-01.md", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("노트 기록을 읽을 수 없어 노트를 쓰지 않았습니다: " + f.state.string() + " ("))
        << r.error();
    mirror_all_reports(nullptr);
    mirror_day_report(test::golden_day_report());
    record_mirror_result(f.state, "day:2025-01-01", Result<std::string>(std::string("/x")));
    clear_mirror_error(f.state);
    EXPECT_FALSE(fs::exists(f.mirror / "daily"));
    auto read = read_mirror_state(f.state);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), r.error());
    failing.reset();
    if (folder) {
      EXPECT_EQ(test::names_in(f.state), std::vector<std::string>{"x"});
    } else {
      EXPECT_EQ(test::read_file(f.state), records);
    }
    for (const std::string& n : test::names_in(f.home)) EXPECT_FALSE(n.starts_with("mirror.json.")) << n;
  }
}

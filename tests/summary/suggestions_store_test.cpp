// suggestions.json: reading, writing, the lock between threads and
// processes, and the user's status changes.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shared/process.h"
#include "summary/report_builders.h"
#include "summary/suggestions.h"
#include "support.h"

extern char** environ;

namespace kelto {
namespace {

using test::read_file;
using test::scratch_dir;
using test::write_file;

// Builds a fully filled suggestion with a fixed baseline of 3 items over 2 days and no applied_on,
// so two calls with the same id and status compare equal in the round-trip checks below.
Suggestion sample(std::string id, SuggestionStatus status = SuggestionStatus::new_) {
  Suggestion s;
  s.id = std::move(id);
  s.created = "2026-06-01";
  s.scope = "/w/app";
  s.title = "테스트가 자꾸 깨짐";
  s.why = "세 번 실패";
  s.action = "claude_md";
  s.text = "- 커밋 전에 npm test";
  s.target = "kind:test_fail";
  s.evidence = {"2026-05-30", "2026-05-31"};
  s.status = status;
  s.baseline = Count{3, 2};
  return s;
}

// A missing suggestions.json reads as an empty list rather than an error, and the writer's layout
// is pinned down character for character.
TEST(SuggestionsFile, MissingEmptyAndExactPrettyForm) {
  fs::path dir = scratch_dir();
  auto none = read_suggestions(dir / "suggestions.json");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // An empty list is written as a bare "[]" with no line breaks inside it.
  EXPECT_EQ(*serialize_suggestions({}), "[]");

  Suggestion s = sample("s1", SuggestionStatus::applied);
  s.applied_on = "2026-06-02";
  s.evidence = {"2026-05-30"};
  // The layout uses a two-space indent, puts each array element and object member on its own line,
  // keeps the members in this fixed order and adds no newline after the closing bracket.
  EXPECT_EQ(*serialize_suggestions({s}),
            "[\n"
            "  {\n"
            "    \"id\": \"s1\",\n"
            "    \"created\": \"2026-06-01\",\n"
            "    \"scope\": \"/w/app\",\n"
            "    \"title\": \"테스트가 자꾸 깨짐\",\n"
            "    \"why\": \"세 번 실패\",\n"
            "    \"action\": \"claude_md\",\n"
            "    \"text\": \"- 커밋 전에 npm test\",\n"
            "    \"target\": \"kind:test_fail\",\n"
            "    \"evidence\": [\n"
            "      \"2026-05-30\"\n"
            "    ],\n"
            "    \"status\": \"applied\",\n"
            "    \"applied_on\": \"2026-06-02\",\n"
            "    \"baseline\": {\n"
            "      \"items\": 3,\n"
            "      \"days\": 2\n"
            "    }\n"
            "  }\n"
            "]");
  // Round trip with one applied entry carrying applied_on and one new entry without it; the list
  // read back must equal the list written, element by element.
  write_file(dir / "suggestions.json", *serialize_suggestions({s, sample("s2")}));
  auto back = read_suggestions(dir / "suggestions.json");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<Suggestion>{s, sample("s2")}));
}

TEST(SuggestionsFile, OptionalMembersAndBadStatus) {
  fs::path path = scratch_dir() / "suggestions.json";
  // The shared members leave out status, baseline and applied_on, so each entry below supplies its
  // own; "extra" is a member the reader does not know.
  const std::string base =
      R"("id":"s7","created":"2026-06-01","scope":"common","title":"t","why":"w","action":"habit",)"
      R"("text":"x","target":"command:make","evidence":[],"extra":{"kept":false})";
  // The first entry has neither baseline nor applied_on, and the second has an explicit null
  // applied_on; both must be accepted.
  write_file(path, "[{" + base + R"(,"status":"dismissed"},{)" + base + R"(,"status":"new","applied_on":null}])");
  auto list = read_suggestions(path);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // An absent baseline reads as zero items over zero days.
  EXPECT_EQ((*list)[0].baseline, (Count{0, 0}));
  EXPECT_EQ((*list)[0].applied_on, std::nullopt);
  EXPECT_EQ((*list)[0].status, SuggestionStatus::dismissed);
  std::string again = *serialize_suggestions(*list);
  // On rewrite, applied_on is written as null and baseline is written even when the input left
  // them out, while the unknown "extra" member is dropped.
  EXPECT_NE(again.find("\"applied_on\": null"), std::string::npos);
  EXPECT_NE(again.find("\"baseline\": {"), std::string::npos);
  EXPECT_EQ(again.find("extra"), std::string::npos);

  // Each body must be refused, and its message must contain the fragment. The status is matched
  // case-sensitively, a baseline needs both items and days, a repeated key is refused, the top
  // level must be an array, and the empty fragment of the truncated input matches any message.
  struct Case {
    std::string body, fragment;
  } bad[] = {
      {"[{" + base + R"(,"status":"Applied"}])", "status"},
      {"[{" + base + R"(,"status":"new","baseline":{"items":1}}])", "days"},
      {"[{" + base + R"(,"status":"new","id":"s8"}])", "duplicate key"},
      {R"({"suggestions":[]})", "array"},
      {"[", ""},
  };
  for (const Case& c : bad) {
    write_file(path, c.body);
    auto r = read_suggestions(path);
    ASSERT_FALSE(r) << c.body;
    // rfind with position 0 is a prefix test: every parse failure starts with the Korean prefix
    // that names the file's path.
    EXPECT_EQ(r.error().rfind("제안 파일을 읽지 못했습니다 (" + path.string() + "): ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << r.error();
  }

  // A folder in place of the file: the system's text.
  fs::remove(path);
  // With a folder at the path, the read fails before any parsing, and the error is the system's
  // text without the suggestions-file prefix.
  fs::create_directories(path);
  auto r = read_suggestions(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("제안 파일"), std::string::npos);
}

TEST(SuggestionStatusChange, AppliesClearsAndRefuses) {
  fs::path dir = scratch_dir();
  fs::path path = dir / "data" / "suggestions.json";
  // No file: the id cannot be there; the folder and lock file are made.
  EXPECT_EQ(set_suggestion_status(path, "s1", "applied", "2026-06-10").error(), "이미 바뀐 제안입니다. 다시 불러와 주세요.");
  // The lock file is a separate suggestions.lock next to suggestions.json, and it is created
  // together with its folder even when the change is refused.
  EXPECT_TRUE(fs::exists(dir / "data" / "suggestions.lock"));
  EXPECT_FALSE(fs::exists(path));

  write_file(path, *serialize_suggestions({sample("s1"), sample("s2")}));
  const std::string before = read_file(path);
  // A status spelled with a different case is refused with its own message, before the id is
  // looked up.
  EXPECT_EQ(set_suggestion_status(path, "s1", "Applied", "2026-06-10").error(), "unknown status Applied");
  // An id that is not in the file gets the same message as a missing file.
  EXPECT_EQ(set_suggestion_status(path, "s9", "new", "2026-06-10").error(), "이미 바뀐 제안입니다. 다시 불러와 주세요.");
  // Refused changes leave the file byte for byte as it was.
  EXPECT_EQ(read_file(path), before);

  // Only s2, at index 1, is changed; the date passed in becomes its applied_on.
  ASSERT_TRUE(set_suggestion_status(path, "s2", "applied", "2026-06-10"));
  auto list = read_suggestions(path);
  EXPECT_EQ((*list)[1].status, SuggestionStatus::applied);
  EXPECT_EQ((*list)[1].applied_on, "2026-06-10");
  // Going back to "new" clears applied_on even though a date is passed.
  ASSERT_TRUE(set_suggestion_status(path, "s2", "new", "2026-06-11"));
  list = read_suggestions(path);
  EXPECT_EQ((*list)[1].status, SuggestionStatus::new_);
  EXPECT_EQ((*list)[1].applied_on, std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "data" / "suggestions.lock"));
}

// The prefixes "kind:" and "command:" are matched case-sensitively. An empty kind gets the same
// label as "unclassified", and an unknown kind gets a generic label. A command keeps everything
// after the first colon, so "command:a:b" shows "a:b". Any other text is returned unchanged.
TEST(SuggestionTargetLabel, KindsCommandsAndOthers) {
  struct Case {
    std::string target, label;
  } cases[] = {
      {"kind:slow", "오래 도는 작업"}, {"kind:unclassified", "미분류"}, {"kind:", "미분류"},
      {"kind:unknown", "모르는 유형"}, {"command:npm test", "npm test 실패"}, {"Kind:slow", "Kind:slow"},
      {"no colon", "no colon"},       {"command:a:b", "a:b 실패"},
  };
  for (const Case& c : cases) EXPECT_EQ(suggestion_target_label(c.target), c.label) << c.target;
  Suggestion s = sample("s1", SuggestionStatus::applied);
  // A view adds target_label and effect to the suggestion; the effect object lists days, before,
  // after and state in that order.
  json::Json v = write_suggestion_view(s, Effect{1, {0, 0}, {1, 1}, EffectState::early});
  EXPECT_EQ(json::dump_compact(v["effect"]),
            R"({"days":1,"before":{"items":0,"days":0},"after":{"items":1,"days":1},"state":"early"})");
  EXPECT_EQ(v["target_label"], "테스트 실패");
  // Without an Effect, the view's effect member is null rather than absent.
  EXPECT_TRUE(write_suggestion_view(s, std::nullopt)["effect"].is_null());
}

TEST(SuggestionsLockConcurrent, SecondThreadWaitsForTheFirst) {
  fs::path path = scratch_dir() / "suggestions.json";
  // Holding the lock in an optional lets the test release it with reset() while the thread is
  // still waiting.
  auto first = std::make_optional(lock_suggestions(path));
  ASSERT_TRUE(*first);
  std::atomic<bool> got{false};
  std::thread second([&] {
    auto l = lock_suggestions(path);
    got = l.ok();
  });
  // After 150 ms the second thread must still be blocked inside lock_suggestions; this relies on
  // timing, not on a signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(got.load());
  // Destroying the first lock releases it, so join returns only after the second thread has taken
  // it.
  first.reset();
  second.join();
  EXPECT_TRUE(got.load());
}

using test::spawn;
using test::wait_exit;

// `flock -n` in another process: 0 when it got the lock, 1 when it is held.
int try_from_other_process(const fs::path& lock_file) {
  // With -E 7, flock exits with 7 when the lock is already held, which is the value the callers
  // compare against; 0 means it took the lock and ran true.
  return wait_exit(spawn({"flock", "-n", "-E", "7", lock_file.string(), "true"}));
}

TEST(SuggestionsLockConcurrent, HeldAgainstOtherProcessesAndNotInheritedByChildren) {
  fs::path dir = scratch_dir();
  fs::path path = dir / "suggestions.json", lock_file = dir / "suggestions.lock";
  pid_t child = -1;
  {
    auto lock = lock_suggestions(path);
    ASSERT_TRUE(lock) << lock.error();
    // The lock is an flock on suggestions.lock, so a separate process sees it as held.
    EXPECT_EQ(try_from_other_process(lock_file), 7);
    // A child started while the lock is held, as an agent would be, and
    // still running after the lock is released.
    child = spawn({"sleep", "3"});
  }
  // The sleep child is still running here, yet the lock is free: the child did not keep the lock's
  // descriptor open.
  EXPECT_EQ(try_from_other_process(lock_file), 0);
  // Kill and reap the child so it does not outlive the test.
  kill(child, SIGKILL);
  wait_exit(child);
}

TEST(SuggestionsLockConcurrent, WaitsForAnotherProcess) {
  fs::path dir = scratch_dir();
  fs::path path = dir / "suggestions.json", lock_file = dir / "suggestions.lock", marker = dir / "done";
  // The other process writes the marker just before it lets go.
  pid_t holder = spawn({"flock", lock_file.string(), "sh", "-c", "sleep 0.3; echo x > \"$0\"", marker.string()});
  // Polls every 5 ms, for at most 500 tries, until the holder has taken the lock (the check stops
  // returning 0) or has already finished and written the marker.
  for (int i = 0; i < 500 && try_from_other_process(lock_file) == 0 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto lock = lock_suggestions(path);
  ASSERT_TRUE(lock) << lock.error();
  // The marker exists, so lock_suggestions returned only after the holder had written it and
  // released the lock.
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(wait_exit(holder), 0);
}

TEST(SuggestionsLockTest, FolderThatIsAFileFails) {
  fs::path dir = scratch_dir();
  write_file(dir / "file", "x");
  // The folder for the lock is a regular file, so the lock file cannot be made and the call must
  // fail with some message.
  auto lock = lock_suggestions(dir / "file" / "suggestions.json");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().empty());
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

TEST(SuggestionViews, LabelsAndEffectsOverTheStoredReports) {
  fs::path dir = scratch_dir();
  // KELTO_HOME moves the data folder into the scratch directory; clearing the report cache keeps
  // reports read by earlier tests from being used.
  test::set_env("KELTO_HOME", (dir / "data").string());
  clear_report_cache();
  for (const char* date : {"2026-06-10", "2026-06-20"}) {
    std::vector<Blocker> blockers;
    // Only the first day has a blocker of kind env for turn t1, which falls before the applied
    // suggestion's date, and the later day has none.
    if (std::string(date) == "2026-06-10") blockers.push_back(test::make_blocker("env", "env", {"t1"}));
    ASSERT_TRUE(save_day_report(test::make_report(date, {test::make_project("a", "/w/a", {{"t1", 60000}})}, blockers)));
  }
  Suggestion applied = sample("s1", SuggestionStatus::applied);
  applied.scope = "/w/a";
  applied.target = "kind:env";
  applied.applied_on = "2026-06-15";
  Suggestion fresh = sample("s2");
  fresh.target = "command:make";
  // Without applied_on, an applied suggestion gets no effect, just as the new one does.
  Suggestion undated = sample("s3", SuggestionStatus::applied);
  const fs::path path = suggestions_path();
  write_file(path, *serialize_suggestions({applied, fresh, undated}));

  // The views are measured as of 2026-06-30; the applied one counts one item on one day before its
  // date and none after.
  auto views = suggestion_views(path, "2026-06-30", 0);
  ASSERT_TRUE(views) << views.error();
  ASSERT_EQ(views->size(), 3u);
  EXPECT_EQ(json::dump_compact((*views)[0]["effect"]),
            R"({"days":16,"before":{"items":1,"days":1},"after":{"items":0,"days":0},"state":"measured"})");
  EXPECT_EQ((*views)[0]["target_label"], "작업 환경");
  EXPECT_TRUE((*views)[1]["effect"].is_null());
  EXPECT_EQ((*views)[1]["target_label"], "make 실패");
  EXPECT_TRUE((*views)[2]["effect"].is_null());
  // The stored members come first, in their order.
  std::vector<std::string> keys;
  // Collects the members in the order they are stored in the view.
  for (auto it = (*views)[0].begin(); it != (*views)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created", "scope", "title", "why", "action", "text", "target",
                                            "evidence", "status", "applied_on", "baseline", "target_label", "effect"}));

  // A file that cannot be parsed fails the call, while a missing file gives an empty array.
  write_file(path, "{");
  EXPECT_FALSE(suggestion_views(path, "2026-06-30", 0));
  fs::remove(path);
  EXPECT_EQ(json::dump_compact(*suggestion_views(path, "2026-06-30", 0)), "[]");
}

}  // namespace
}  // namespace kelto

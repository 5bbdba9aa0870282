// The projects screen's commands, the open-item commands and the suggestion
// commands through the whole command path, over day reports stored in a
// data folder of the test's own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "commands/dispatch.h"
#include "reports/open_items.h"
#include "reports/reports.h"
#include "shared/json.h"
#include "shared/time.h"
#include "summary/report_builders.h"
#include "summary/suggestions.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;
namespace fs = std::filesystem;

namespace {

// Each instance takes a fresh scratch folder and points HOME at an empty home inside it.
// KELTO_HOME goes to its data folder, where reports, open.json and suggestions.json are written,
// and TZ is fixed to UTC. It clears the report cache so reports loaded by an earlier test in the
// process are not served again.
struct DataEnv {
  fs::path dir, data;
  DataEnv() {
    dir = fs::weakly_canonical(test::scratch_dir());
    data = dir / "data";
    fs::create_directories(dir / "home");
    test::set_env("HOME", (dir / "home").string());
    test::set_env("KELTO_HOME", data.string());
    test::set_env("TZ", "UTC");
    clear_report_cache();
  }
};

// Records a non-fatal failure carrying the payload when the answer is not ok. It then parses the
// payload with key order kept, so keys_of sees fields in the order the command wrote them. A
// payload that does not parse yields a default Json.
Json ok_json(const Answer& a) {
  EXPECT_TRUE(a.ok) << a.payload;
  auto v = json::parse_ordered(a.payload);
  return v ? *v : Json();
}

// Runs a command through the full dispatch path, with an empty object as default arguments, and
// expects success.
Json call(std::string_view name, Json args = Json::object()) { return ok_json(dispatch(name, args)); }

std::string today() { return local_today(0); }
// Today's date under TZ=UTC moved back n days; add_days returns an optional, dereferenced as
// filled for these small offsets.
std::string days_ago(int n) { return *add_days(today(), -n); }

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  // Keeps the object's iteration order, which after an ordered parse is the answer's field order.
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// A digest with the given minutes and no turns. sessions only sets the session count by resizing,
// and each commit carries just a subject, leaving mine and author at their defaults.
ProjectDigest project(const std::string& name, const std::string& root, uint64_t minutes,
                      std::vector<std::string> commits = {}, size_t sessions = 1) {
  ProjectDigest p = test::make_project(name, root, {}, minutes);
  p.sessions.resize(sessions);
  for (const auto& subject : commits) {
    Commit c;
    c.subject = subject;
    p.commits.push_back(c);
  }
  return p;
}

ProjectSummary entry(const std::string& name, const std::string& text, std::vector<std::string> done = {},
                     std::vector<std::string> next = {}) {
  ProjectSummary s;
  s.name = name;
  s.summary = text;
  s.done = std::move(done);
  // Every entry carries this line so the answers can be checked for having no in-progress field.
  s.in_progress = {"in progress is not passed on"};
  s.next = std::move(next);
  return s;
}

// An ASSERT inside a helper returning void ends only the helper on failure; the calling test goes
// on and fails at its later checks.
void save(Report r) { ASSERT_TRUE(save_day_report(r)) << r.date; }

Report day(const std::string& date, std::vector<ProjectDigest> projects, std::vector<ProjectSummary> entries,
           bool with_summary = true) {
  // With with_summary false the report has no summary, and the entries passed in are dropped.
  Report r = test::make_report(date, std::move(projects), {}, true, with_summary);
  if (with_summary) r.summary->projects = std::move(entries);
  return r;
}

}  // namespace

// An empty data folder is not an error: each list command answers an empty array.
TEST(ProjectCommands, NoReportsAnswerEmptyLists) {
  DataEnv env;
  EXPECT_EQ(call("projects"), Json::array());
  EXPECT_EQ(call("project_days", {{"root", "/w/a"}}), Json::array());
  EXPECT_EQ(call("projects_health"), Json::array());
}

TEST(ProjectCommands, RowsAndDaysOverStoredReports) {
  DataEnv env;
  // /w/a is renamed on its second day; its summary entries follow the
  // digest's name of that day, and one differs only in letter case.
  save(day("2026-03-01", {project("alpha", "/w/a", 30, {"first"}), project("beta", "/w/b", 50)},
           {entry("alpha", "a on day one", {"did 1"}, {"next 1"}), entry("beta", "b one")}));
  save(day("2026-03-02", {project("alpha2", "/w/a", 20, {"second", "third"}, 2)},
           {entry("Alpha2", "case differs"), entry("alpha", "old name")}));
  // Named twice in the summary: the first entry counts.
  save(day("2026-03-03", {project("alpha2", "/w/a", 10), project("gamma", "/w/c", 70)},
           {entry("alpha2", "a three"), entry("alpha2", "not this one"), entry("gamma", "c three")}));
  // No summary at all: the earlier text stays.
  save(day("2026-03-04", {project("beta", "/w/b", 5)}, {}, false));
  // Wait, this is the no-projects day; the file below that does not parse is skipped too, and rows
  // still come from the readable reports.
  save(day("2026-03-05", {}, {}));  // no projects: not listed
  test::write_file(env.data / "reports" / "broken.json", "{");

  Json rows = call("projects");
  // One row per root: /w/a, /w/b and /w/c.
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"name", "root", "days", "minutes", "commits", "my_commits",
                                                         "first_date", "last_date", "latest_summary"}));
  // beta is present on the first and fourth days, so days is 2 and minutes 50+5=55. The fourth day
  // has no summary, so latest_summary keeps the first day's text.
  EXPECT_EQ(rows[0].dump(),
            R"({"name":"beta","root":"/w/b","days":2,"minutes":55,"commits":0,"my_commits":0,"first_date":"2026-03-01",)"
            R"("last_date":"2026-03-04","latest_summary":"b one"})");
  // Equal last dates: more minutes first.
  EXPECT_EQ(rows[1]["root"], "/w/c");
  // /w/a has 3 days, 30+20+10=60 minutes and 1+2+0=3 commits, all the user's since none is marked.
  // The row keeps the name alpha although later digests say alpha2, and its summary is the third
  // day's first alpha2 entry.
  EXPECT_EQ(rows[2].dump(),
            R"({"name":"alpha","root":"/w/a","days":3,"minutes":60,"commits":3,"my_commits":3,"first_date":"2026-03-01",)"
            R"("last_date":"2026-03-03","latest_summary":"a three"})");

  // Days of one root, newest first.
  Json days = call("project_days", {{"root", "/w/a"}});
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(keys_of(days[0]),
            (std::vector<std::string>{"date", "minutes", "sessions", "commits", "my_commits", "summary", "done", "next"}));
  EXPECT_EQ(days[0].dump(),
            R"({"date":"2026-03-03","minutes":10,"sessions":1,"commits":[],"my_commits":0,"summary":"a three",)"
            R"("done":[],"next":[]})");
  // The second day's digest says alpha2 but its entries say Alpha2 and alpha, and names match
  // exactly. So this day has a null summary and empty done and next lists, while sessions 2 and
  // both commit subjects still come from the digest.
  EXPECT_EQ(days[1].dump(),
            R"({"date":"2026-03-02","minutes":20,"sessions":2,"commits":["second","third"],"my_commits":2,)"
            R"("summary":null,"done":[],"next":[]})");
  // The first day passes its done and next lists through, and its in-progress line appears
  // nowhere.
  EXPECT_EQ(days[2].dump(),
            R"({"date":"2026-03-01","minutes":30,"sessions":1,"commits":["first"],"my_commits":1,"summary":"a on day one",)"
            R"("done":["did 1"],"next":["next 1"]})");
  // Roots compare byte for byte.
  EXPECT_EQ(call("project_days", {{"root", "/w/a/"}}), Json::array());
  // Without root the command fails with a text naming the command and the missing argument.
  EXPECT_EQ(dispatch("project_days", Json::object()).payload, "명령 project_days: 인자 root 없음");
}

// A colleague's commit of a fetched branch is counted apart from the user's
// and listed with its author; a commit not marked either way is the user's.
TEST(ProjectCommands, AColleaguesCommitIsCountedApartAndNamed) {
  // Three commits: one marked the user's, one marked not and given an author, and one unmarked
  // with an author set.
  DataEnv env;
  ProjectDigest p = project("alpha", "/w/a", 30, {"mine", "theirs", "unmarked"});
  p.commits[0].mine = true;
  p.commits[1].mine = false;
  p.commits[1].author = "Kim";
  p.commits[2].author = "Lee";
  save(day("2026-03-01", {p}, {}));
  Json rows = call("projects");
  ASSERT_EQ(rows.size(), 1u);
  // All three count as commits, and the marked-mine and unmarked ones make my_commits 2.
  EXPECT_EQ(rows[0]["commits"], 3);
  EXPECT_EQ(rows[0]["my_commits"], 2);
  Json days = call("project_days", {{"root", "/w/a"}});
  ASSERT_EQ(days.size(), 1u);
  // Only the commit marked not the user's gets its author after a middle dot. The unmarked one is
  // listed bare although an author is set.
  EXPECT_EQ(days[0]["commits"].dump(), R"(["mine","theirs · Kim","unmarked"])");
  EXPECT_EQ(days[0]["my_commits"], 2);
}

TEST(ProjectCommands, RowsTiedOnDateAndMinutesKeepRootOrder) {
  DataEnv env;
  // The three roots tie on last date and minutes, and the digest lists them in reverse order.
  save(day("2026-03-01", {project("z", "/w/z", 10), project("m", "/w/m", 10), project("a", "/w/a", 10)}, {}));
  Json rows = call("projects");
  std::vector<std::string> roots;
  for (const auto& r : rows) roots.push_back(r["root"]);
  // The tie falls back to ascending root order.
  EXPECT_EQ(roots, (std::vector<std::string>{"/w/a", "/w/m", "/w/z"}));
  // The summary exists but names no project, so latest_summary is null.
  EXPECT_EQ(rows[0]["latest_summary"], nullptr);
}

// A root whose bytes are not UTF-8 is stored with them and read back as the
// folder it names; the page gets it with its bad bytes replaced and asks
// for its days with that text.
TEST(ProjectCommands, ARootThatIsNotUtf8ListsItsDaysByTheTextThePageHas) {
  DataEnv env;
  // The root's last byte is not valid UTF-8 on its own; saving and loading keep the raw bytes.
  save(day("2026-03-01", {project("caf", "/w/caf\xE9", 10, {"one"})}, {}));
  ASSERT_EQ(load_day_report("2026-03-01")->digest.projects[0].root, "/w/caf\xE9");
  Json rows = call("projects");
  ASSERT_EQ(rows.size(), 1u);
  // In the row, the bad byte becomes the three-byte UTF-8 form of U+FFFD, the replacement
  // character.
  EXPECT_EQ(rows[0]["root"], "/w/caf\xEF\xBF\xBD");
  // Sending the row's replaced text back still finds the day stored under the raw bytes.
  Json days = call("project_days", {{"root", rows[0]["root"]}});
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0]["commits"].dump(), R"(["one"])");
}

// Two roots that differ only in bytes the shown text replaces used to share
// one project page: asked by the shown text, each answered the other's days
// too. Each row gives its bytes, and asked by them, each answers its own.
TEST(ProjectCommands, TwoRootsShownAlikeKeepTheirOwnDays) {
  DataEnv env;
  // The two roots differ only in their last byte, and neither is valid UTF-8.
  save(day("2026-03-01", {project("caf", "/w/caf\xE9", 10, {"one"})}, {}));
  save(day("2026-03-02", {project("caf", "/w/caf\xE8", 20, {"two"})}, {}));
  Json rows = call("projects");
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, std::string> commits;
  for (const Json& row : rows) {
    // Both rows show the same replaced text, so the text alone cannot tell them apart.
    EXPECT_EQ(row["root"], "/w/caf\xEF\xBF\xBD");
    ASSERT_TRUE(row.contains("root_bytes"));
    // root_bytes sent along with root selects one root exactly.
    Json days = call("project_days", {{"root", row["root"]}, {"root_bytes", row["root_bytes"]}});
    ASSERT_EQ(days.size(), 1u);
    commits[row["root_bytes"].get<std::string>()] = days[0]["commits"].dump();
  }
  // root_bytes keeps ASCII as is and writes the invalid byte as a percent sign and two uppercase
  // hex digits. Keying the map by it makes the check independent of row order.
  EXPECT_EQ(commits, (std::map<std::string, std::string>{{"/w/caf%E8", R"(["two"])"}, {"/w/caf%E9", R"(["one"])"}}));
}

TEST(ProjectCommands, HealthAnswerShapeWithNulls) {
  DataEnv env;
  using test::make_blocker;
  using test::make_project;
  // One 20-minute turn whose tool output shows a failed test command, shared by both reports.
  std::vector<test::TurnSpec> turns{{"t1", 20 * 60000, std::nullopt, {"Bash `npm test` failed"}}};
  // Reports from three and two days ago, each with a test_fail blocker on that turn, give the
  // project two days of evidence.
  Report a = test::make_report(days_ago(3), {make_project("a", "/w/a", turns)}, {make_blocker("tests", "test_fail", {"t1"})});
  Report b = test::make_report(days_ago(2), {make_project("a", "/w/a", turns)}, {make_blocker("tests", "test_fail", {"t1"})});
  save(a);
  save(b);
  // An open issue ten days old for project nowhere, which no report root matches.
  OpenItem issue{"o1", "nowhere", "stuck", OpenKind::issue, days_ago(10), std::nullopt, std::nullopt};
  ASSERT_TRUE(write_open_items({issue}));

  Json list = call("projects_health");
  // Two entries: the /w/a project and one holding the issue that matches no project.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // The order of the two entries is not relied on.
  const Json& h = list[0]["root"] == "/w/a" ? list[0] : list[1];
  const Json& unknown = list[0]["root"] == "/w/a" ? list[1] : list[0];
  EXPECT_EQ(keys_of(h), (std::vector<std::string>{"root", "name", "days", "active_minutes", "blocked_minutes", "kinds",
                                                  "repeated_errors", "interrupted", "denials", "open_issues", "checks",
                                                  "previous", "session_attributed_days", "issues_tracked_since"}));
  EXPECT_EQ(h["days"], 2);
  EXPECT_EQ(h["previous"], nullptr);  // nothing in the 30 days before
  ASSERT_EQ(h["kinds"].size(), 1u);
  EXPECT_EQ(keys_of(h["kinds"][0]),
            (std::vector<std::string>{"kind", "label", "blockers", "minutes", "unresolved_that_day", "days", "evidence"}));
  EXPECT_EQ(keys_of(h["kinds"][0]["evidence"][0]), (std::vector<std::string>{"date", "turns", "label"}));
  ASSERT_FALSE(h["repeated_errors"].empty());
  EXPECT_EQ(keys_of(h["repeated_errors"][0]), (std::vector<std::string>{"command", "days", "failures", "evidence"}));
  ASSERT_FALSE(h["checks"].empty());
  EXPECT_EQ(keys_of(h["checks"][0]), (std::vector<std::string>{"kind", "title", "now", "before", "evidence"}));
  // With no earlier reports, a check has no before value.
  EXPECT_EQ(h["checks"][0]["before"], nullptr);
  EXPECT_TRUE(h["open_issues"].is_array());
  // The open issue that names no project of the reports.
  EXPECT_EQ(unknown["root"], "");
  EXPECT_EQ(unknown["name"], "프로젝트 모름");
  ASSERT_EQ(unknown["open_issues"].size(), 1u);
  EXPECT_EQ(keys_of(unknown["open_issues"][0]), (std::vector<std::string>{"id", "text", "since", "days_open"}));
  EXPECT_EQ(unknown["open_issues"][0]["days_open"], 10);
}

// ---------------------------------------------------------------------------
// Open items.

TEST(OpenItemCommands, ListCloseAndRefusals) {
  DataEnv env;
  // Nothing stored: an empty list, written down.
  EXPECT_EQ(call("open_items"), Json::array());
  // Reading an empty store also writes open.json as an empty JSON array.
  EXPECT_EQ(test::read_file(env.data / "open.json"), "[]");

  // Two items share the id o2, and o3 is stored already closed with a date and a reason.
  std::vector<OpenItem> items{
      {"o1", "A", "first", OpenKind::waiting, "2026-03-01", std::nullopt, std::nullopt},
      {"o2", "A", "twice, first", OpenKind::issue, "2026-03-01", std::nullopt, std::nullopt},
      {"o2", "B", "twice, second", OpenKind::issue, "2026-03-02", std::nullopt, std::nullopt},
      {"o3", "B", "done already", OpenKind::waiting, "2026-03-02", std::string("2026-03-03"), std::string("끝남")},
  };
  ASSERT_TRUE(write_open_items(items));
  const std::string before = test::read_file(env.data / "open.json");

  // An unknown id is refused with a fixed not-found text.
  Answer missing = dispatch("close_open_item", {{"id", "o9"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.payload, "그 일을 찾지 못했습니다");
  // Ids compare case-sensitively, so O1 does not find o1.
  EXPECT_FALSE(dispatch("close_open_item", {{"id", "O1"}}).ok);
  // Neither refusal touched the file.
  EXPECT_EQ(test::read_file(env.data / "open.json"), before);

  // The first of two equal ids closes; an already closed item is closed
  // again today by hand.
  call("close_open_item", {{"id", "o2"}});
  // Each close answers the whole list in stored order. The first o2 at index 1 gets today and the
  // hand-closed text, and the second o2 at index 2 stays open. o3's earlier date and reason are
  // replaced with today's.
  Json after = call("close_open_item", {{"id", "o3"}});
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1]["closed_on"], today());
  EXPECT_EQ(after[1]["closed_how"], "직접 닫음");
  EXPECT_EQ(after[2]["closed_on"], nullptr);
  EXPECT_EQ(after[3]["closed_on"], today());
  EXPECT_EQ(after[3]["closed_how"], "직접 닫음");
  EXPECT_EQ(keys_of(after[0]), (std::vector<std::string>{"id", "project", "text", "kind", "since", "closed_on",
                                                         "closed_how"}));
  // The stored list read back equals the last close's answer.
  EXPECT_EQ(call("open_items"), after);
}

// The parent closes the 30 stored items through dispatch while a forked child runs the daily
// update 30 times, each adding one waiting item for project B. Both processes read and rewrite
// open.json.
TEST(OpenItemCommandsConcurrent, CloseRacingTheDailyJobInAnotherProcess) {
  DataEnv env;
  constexpr int kItems = 30;
  std::vector<OpenItem> items;
  for (int i = 1; i <= kItems; ++i)
    items.push_back({"o" + std::to_string(i), "A", "item " + std::to_string(i), OpenKind::waiting, "2026-01-01",
                     std::nullopt, std::nullopt});
  ASSERT_TRUE(write_open_items(items));
  // Flushing every stdio buffer before fork keeps text buffered in the parent from being written a
  // second time by the child.
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves with _exit, so it skips atexit handlers and the test framework's shutdown,
  // which belong to the parent.
  if (child == 0) {
    // The daily job: each day's summary adds one waiting item.
    for (int d = 0; d < kItems; ++d) {
      Summary s;
      ProjectSummary p;
      p.name = "B";
      p.next = {"day item " + std::to_string(d)};
      s.projects.push_back(p);
      // Each update uses a different day whose summary has one next line. The child exits with 1
      // at the first failed update.
      if (!update_stored_open_items(*add_days("2026-02-01", d), s)) ::_exit(1);
    }
    ::_exit(0);
  }
  for (int i = 1; i <= kItems; ++i) EXPECT_TRUE(dispatch("close_open_item", {{"id", "o" + std::to_string(i)}}).ok);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Json list = call("open_items");
  int closed = 0, added = 0;
  for (const auto& o : list) {
    if (o["project"] == "A") closed += o["closed_how"] == "직접 닫음";
    if (o["project"] == "B") added += o["closed_on"].is_null();
  }
  // Every A item must end closed by hand, and all 30 B items must be present and open. A rewrite
  // by either process that overwrote the other's changes would leave a count below 30.
  EXPECT_EQ(closed, kItems);
  EXPECT_EQ(added, kItems);
}

// ---------------------------------------------------------------------------
// Suggestions.

namespace {

// Builds a stored suggestion created 40 days ago for scope /w/a with evidence from 41 days ago;
// id, status, target and applied date vary per call.
Suggestion suggestion(const std::string& id, SuggestionStatus status, const std::string& target,
                      std::optional<std::string> applied_on = std::nullopt) {
  Suggestion s;
  s.id = id;
  s.created = days_ago(40);
  s.scope = "/w/a";
  s.title = "title " + id;
  s.why = "why";
  s.action = "habit";
  s.text = "text";
  s.target = target;
  s.evidence = {days_ago(41)};
  s.status = status;
  s.applied_on = std::move(applied_on);
  return s;
}

void store(const fs::path& data, const std::vector<Suggestion>& list) {
  // Writes the file directly, not through the commands; the serialized result is dereferenced as
  // holding the text.
  test::write_file(data / "suggestions.json", *serialize_suggestions(list));
}

}  // namespace

TEST(SuggestionCommands, ViewsWithLabelsAndEffects) {
  DataEnv env;
  // With no suggestions file the list is empty.
  EXPECT_EQ(call("suggestions"), Json::array());
  // env blockers 20 and 10 days ago; the suggestion against them applied
  // 15 days ago, another today, one applied without a date.
  for (int ago : {20, 10}) {
    // Two reports, 20 and 10 days ago, each with an env blocker on a one-minute turn of /w/a.
    save(test::make_report(days_ago(ago), {test::make_project("a", "/w/a", {{"t1", 60000}})},
                           {test::make_blocker("env", "env", {"t1"})}));
  }
  store(env.data, {suggestion("s1", SuggestionStatus::applied, "kind:env", days_ago(15)),
                   suggestion("s2", SuggestionStatus::applied, "kind:slow", today()),
                   suggestion("s3", SuggestionStatus::applied, "command:npm test"),
                   suggestion("s4", SuggestionStatus::new_, "Kind:env"),
                   suggestion("s5", SuggestionStatus::dismissed, "kind:")});
  // The answer keeps the stored order.
  Json list = call("suggestions");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"id", "created", "scope", "title", "why", "action", "text",
                                                        "target", "evidence", "status", "applied_on", "baseline",
                                                        "target_label", "effect"}));
  // A kind: target is shown with a label for its kind.
  EXPECT_EQ(list[0]["target_label"], "작업 환경");
  // s1 was applied 15 days ago, so days counts from that day through today inclusive: 16. The
  // blocker 20 days ago falls before and the one 10 days ago after, one item on one day each, and
  // the state is measured.
  EXPECT_EQ(list[0]["effect"].dump(),
            R"({"days":16,"before":{"items":1,"days":1},"after":{"items":1,"days":1},"state":"measured"})");
  EXPECT_EQ(list[1]["target_label"], "오래 도는 작업");
  // s2, applied today, counts 1 day and is still early.
  EXPECT_EQ(list[1]["effect"]["days"], 1);
  EXPECT_EQ(list[1]["effect"]["state"], "early");
  // A command: target is labelled with the command followed by a failure word.
  EXPECT_EQ(list[2]["target_label"], "npm test 실패");
  // Applied without a date, s3 has no effect.
  EXPECT_EQ(list[2]["effect"], nullptr);
  // The prefix compares case-sensitively, so Kind:env is shown as its raw text.
  EXPECT_EQ(list[3]["target_label"], "Kind:env");
  // An empty kind gets the unclassified label.
  EXPECT_EQ(list[4]["target_label"], "미분류");

  // A file that does not read is reported and left as it was.
  test::write_file(env.data / "suggestions.json", "{not json");
  // The error names the file, and the broken text stays on disk unchanged.
  Answer bad = dispatch("suggestions", Json::object());
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.payload.find("suggestions.json"), std::string::npos) << bad.payload;
  EXPECT_EQ(test::read_file(env.data / "suggestions.json"), "{not json");
}

TEST(SuggestionCommands, StatusChangesAndRefusals) {
  DataEnv env;
  // With no file, the unknown id gets the same reload text as a suggestion changed elsewhere, not
  // a not-found error.
  Answer none = dispatch("set_suggestion_status", {{"id", "s1"}, {"status", "applied"}});
  EXPECT_EQ(none.payload, "이미 바뀐 제안입니다. 다시 불러와 주세요.");
  store(env.data, {suggestion("s1", SuggestionStatus::new_, "kind:env")});
  const std::string before = test::read_file(env.data / "suggestions.json");
  // Status names are case-sensitive. Applied is refused with an English text echoing it, and the
  // file is unchanged.
  EXPECT_EQ(dispatch("set_suggestion_status", {{"id", "s1"}, {"status", "Applied"}}).payload,
            "unknown status Applied");
  EXPECT_EQ(test::read_file(env.data / "suggestions.json"), before);

  Answer a = dispatch("set_suggestion_status", {{"id", "s1"}, {"status", "applied"}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, "null");
  // Applying stamps applied_on with today.
  EXPECT_EQ(call("suggestions")[0]["applied_on"], today());
  ASSERT_TRUE(dispatch("set_suggestion_status", {{"id", "s1"}, {"status", "new"}}).ok);
  Json list = call("suggestions");
  // Moving back to new clears applied_on, and with it the effect.
  EXPECT_EQ(list[0]["applied_on"], nullptr);
  EXPECT_EQ(list[0]["effect"], nullptr);
}

TEST(SuggestionCommandsConcurrent, StatusChangeWaitsForTheLockOfAnotherProcess) {
  DataEnv env;
  store(env.data, {suggestion("s1", SuggestionStatus::new_, "kind:env"),
                   suggestion("s2", SuggestionStatus::new_, "kind:env")});
  // The lock file sits beside the stored file; replaced.json holds the content the other writer
  // will copy in.
  fs::path lock_file = env.data / "suggestions.lock", replaced = env.dir / "replaced.json";
  // What another writer puts in place while it holds the lock: s1 gone.
  test::write_file(replaced, *serialize_suggestions({suggestion("s2", SuggestionStatus::new_, "kind:env")}));
  fs::path held = env.dir / "held";
  // The flock tool holds the lock on suggestions.lock while the shell touches held, sleeps half a
  // second and copies the replacement over suggestions.json. Inside sh -c, $0, $1 and $2 are held,
  // replaced and the stored file.
  pid_t holder = test::spawn({"flock", lock_file.string(), "sh", "-c",
                              "touch \"$0\"; sleep 0.5; cp \"$1\" \"$2\"", held.string(), replaced.string(),
                              (env.data / "suggestions.json").string()});
  // Waits up to 500 polls of 10 ms, five seconds in all, for held, which shows the lock is taken
  // before the commands run.
  for (int i = 0; i < 500 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(held));
  // Read again under the lock: s1 is gone by then, s2 changes on top of
  // the other writer's file.
  EXPECT_EQ(dispatch("set_suggestion_status", {{"id", "s1"}, {"status", "dismissed"}}).payload,
            "이미 바뀐 제안입니다. 다시 불러와 주세요.");
  EXPECT_TRUE(dispatch("set_suggestion_status", {{"id", "s2"}, {"status", "dismissed"}}).ok);
  // The holder exits with 0 once its copy is done.
  EXPECT_EQ(test::wait_exit(holder), 0);
  Json list = call("suggestions");
  // Only s2 is left, dismissed: the change landed on the other writer's file, and nothing brought
  // s1 back.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "s2");
  EXPECT_EQ(list[0]["status"], "dismissed");
}

TEST(SuggestionCommands, MakeSuggestionsWithAFakeAgent) {
  DataEnv env;
  // A folder for the fake agent script.
  fs::path bin = env.dir / "bin";
  fs::create_directories(bin);
  // SHELL points at a script that prints only a blank line and a KELTO_PATH line with the same
  // folders as PATH.
  test::write_script(env.dir / "shell", "printf '\\nKELTO_PATH=/usr/bin:/bin\\n'\n");
  test::set_env("SHELL", (env.dir / "shell").string());
  test::set_env("PATH", "/usr/bin:/bin");
  fs::path ran = env.dir / "ran";
  // The fake agent appends a line to ran so the test can tell whether it started. It reads and
  // discards its input, then prints answer.json as its output.
  test::write_script(bin / "claude", "echo x >> \"" + ran.string() + "\"\ncat > /dev/null\ncat \"" +
                                   (env.dir / "answer.json").string() + "\"\n");
  // The agent to run is taken from this variable, pointed at the fake script.
  test::set_env("KELTO_CLAUDE_BIN", (bin / "claude").string());

  // Nothing to talk about: no agent run, the file untouched.
  store(env.data, {suggestion("s7", SuggestionStatus::new_, "kind:env")});
  EXPECT_EQ(call("make_suggestions").dump(), R"({"added":0,"dropped":0})");
  // ran is absent, so the agent was never started.
  EXPECT_FALSE(fs::exists(ran));

  for (int ago : {12, 11}) {
    // Two reports, 12 and 11 days ago, each with an env blocker on a 30-minute turn, give the run
    // something to propose from.
    save(test::make_report(days_ago(ago), {test::make_project("a", "/w/a", {{"t1", 1800000}})},
                           {test::make_blocker("env", "env", {"t1"})}));
  }
  // s7 is new, s9 applied and s3 dismissed; s9 carries the highest number.
  store(env.data, {suggestion("s7", SuggestionStatus::new_, "kind:env"),
                   suggestion("s9", SuggestionStatus::applied, "kind:env", days_ago(30)),
                   suggestion("s3", SuggestionStatus::dismissed, "kind:env")});
  Json proposal = {{"scope", "/w/a"},       {"title", "환경 먼저"}, {"why", "두 번"},
                   {"action", "claude_md"}, {"text", "- .env"},     {"target", "kind:env"},
                   {"evidence", Json::array({days_ago(12)})}};
  // A copy of the proposal whose scope names a folder no report has.
  Json wrong = proposal;
  wrong["scope"] = "/w/elsewhere";
  Json answer = {{"suggestions", Json::array({proposal, wrong})}};
  // The agent's output is a result object whose result field holds the suggestions answer as a
  // JSON string, not as a nested object.
  Json out = {{"type", "result"}, {"is_error", false}, {"result", answer.dump()}};
  test::write_file(env.dir / "answer.json", out.dump());

  // One proposal is added and one counted as dropped; s7, stored as new, does not survive the run.
  EXPECT_EQ(call("make_suggestions").dump(), R"({"added":1,"dropped":1})");
  EXPECT_TRUE(fs::exists(ran));
  Json list = call("suggestions");
  std::vector<std::string> ids;
  // Each id is joined with its status, so one check covers ids, statuses and order together.
  for (const auto& s : list) ids.push_back(s["id"].get<std::string>() + ":" + s["status"].get<std::string>());
  // The new one is numbered on from the highest id the file held.
  EXPECT_EQ(ids, (std::vector<std::string>{"s9:applied", "s3:dismissed", "s10:new"}));
  EXPECT_EQ(list[2]["title"], "환경 먼저");

  // An answer without the list leaves the file alone.
  const std::string kept = test::read_file(env.data / "suggestions.json");
  // The result now parses but has no suggestions key.
  out["result"] = Json{{"other", 1}}.dump();
  test::write_file(env.dir / "answer.json", out.dump());
  Answer bad = dispatch("make_suggestions", Json::object());
  EXPECT_FALSE(bad.ok);
  // The refusal ends by listing the keys the answer did have.
  EXPECT_EQ(bad.payload,
            "제안 모양이 다릅니다: suggestions 배열이 없습니다. 다시 만들어 보고, 되풀이되면 설정 > 설정 탭 > 요약에서 "
            "다른 모델이나 에이전트를 골라 주세요. (answer keys: other)");
  // The stored file is byte-identical after the refusal.
  EXPECT_EQ(test::read_file(env.data / "suggestions.json"), kept);
}

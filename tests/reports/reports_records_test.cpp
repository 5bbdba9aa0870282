/*
 * Tests that the day, week and month report records survive reading and writing. Golden files must
 * read to known field values and serialize back to their exact bytes. The text serializers must
 * also agree with the tree writers (`write_*` then `dump_compact`), even for records that no file
 * could hold. Other tests edit a parsed golden tree, send it back through the text reader, and
 * check how readers handle absent or null members, member order, escaped and duplicate keys,
 * unknown keys and wrongly typed values. For faults, the tests check that the error names the
 * member's path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "reports/reports.h"
#include "support.h"

using namespace kelto;

namespace {

// Every golden file sits under `reports/golden` in the test data directory that `KELTO_TEST_DATA`
// names.
std::string golden(const std::string& name) {
  return test::read_file(fs::path(KELTO_TEST_DATA) / "reports" / "golden" / name);
}

template <class T>
T must(Result<T> r) {
  // Uses EXPECT rather than ASSERT, so a failed read is logged with its message and the test goes
  // on with a default `T{}`. Later comparisons against that default then fail visibly instead of
  // crashing.
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : T{};
}

// Same pattern as `must`: the strict parser's error is logged and an empty Json comes back on
// failure.
json::Json parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? *v : json::Json();
}

bool mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The golden day report as a JSON value, to be changed by a test and read
// back as text.
json::Json golden_day() { return parse(golden("day-2025-09-22.json")); }

// Goes through compact text on purpose, so an edited tree is checked by the text reader
// `parse_report` and not by any tree-level shortcut.
Result<Report> reread(const json::Json& v) { return parse_report(json::dump_compact(v)); }

}  // namespace

TEST(ReportRecords, GoldenDayReportReadsAndWritesBackByteForByte) {
  std::string text = golden("day-2025-09-22.json");
  ASSERT_FALSE(text.empty());
  Report r = must(parse_report(text));
  EXPECT_EQ(r.date, "2025-09-22");
  EXPECT_EQ(r.generated_at, 1758560000123u);
  EXPECT_EQ(r.provider, Agent::claude);
  EXPECT_EQ(r.usual_minutes, 52u);
  EXPECT_TRUE(r.usage_checked);
  EXPECT_EQ(r.turn_files_read, true);
  ASSERT_EQ(r.digest.projects.size(), 1u);
  // The prompt holds control characters, which must come through reading unchanged.
  EXPECT_EQ(r.digest.projects[0].sessions[0].turns[1].prompt, "제어문자\x1f와 DEL\x7f");
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->headline, "로그인 버그를 고치고 배포 준비");
  ASSERT_EQ(r.summary->blockers.size(), 1u);
  EXPECT_TRUE(r.summary->blockers[0].resolved);
  EXPECT_EQ(r.summary->blockers[0].kind, "test_fail");
  EXPECT_EQ(r.summary->visuals[0].mermaid, "flowchart LR\n  A[\"재현\"] --> B{고침}");
  EXPECT_EQ(r.summary->open_updates[0], (OpenUpdate{"o1", "done"}));

  // The writer must reproduce the file exactly, so member order, number form and escapes are all
  // fixed by `serialize_report`.
  EXPECT_EQ(serialize_report(r), text);
  // White space around the value is allowed; anything else after it is not.
  EXPECT_EQ(must(parse_report(" \n" + text + "\n\t ")), r);
  // One stray letter after the closing brace makes the whole read fail.
  EXPECT_FALSE(parse_report(text + "x").ok());
}

// Every report file among the test files reads. One in the form kelto
// stores (compact: the day, week and month files, and day-rare-members.json
// with the members no golden day uses) writes back to its own bytes through
// both writers; one written by hand for people (pretty-printed, members in
// its own order) only has to read.
TEST(ReportRecords, EveryStoredReportWritesBackItsOwnBytes) {
  std::map<std::string, size_t> stored;
  // `disable_recursion_pending` on the directory entry itself stops the walk from entering any
  // `node_modules` tree, so JSON files inside it are never visited.
  for (auto it = fs::recursive_directory_iterator(KELTO_TEST_DATA); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "node_modules") it.disable_recursion_pending();
    if (!it->is_regular_file() || it->path().extension() != ".json") continue;
    const std::string text = test::read_file(it->path());
    auto v = json::parse_strict(text);
    // Text that fails the strict parser, or that is not an object, is not a report candidate and
    // is skipped silently.
    if (!v || !v->is_object()) continue;
    SCOPED_TRACE(it->path().string());
    std::string kind, written, tree;
    // The kind is chosen by keys, checked in this order: `digest` with `date` means day, then
    // `week_start` means week, then `month` with `days` means month. Anything else is skipped.
    if (v->contains("digest") && v->contains("date")) {
      Report r = must(parse_report(text));
      kind = "day";
      written = serialize_report(r);
      tree = json::dump_compact(write_report(r));
    } else if (v->contains("week_start")) {
      WeekReport w = must(parse_week_report(text));
      kind = "week";
      written = serialize_week_report(w);
      tree = json::dump_compact(write_week_report(w));
    } else if (v->contains("month") && v->contains("days")) {
      kind = "month";
      written = serialize_month_report(must(parse_month_report(text)));
      // No tree writer is called for months, so `tree` repeats `written` and the second comparison
      // adds nothing for that kind.
      tree = written;
    } else {
      continue;
    }
    // A pretty-printed or reordered file stops here, after its read has already been checked by
    // `must`. Only files equal to their own compact dump are counted and compared byte for byte.
    if (text != json::dump_compact(*v)) continue;  // not kelto's own form
    EXPECT_EQ(written, text);
    EXPECT_EQ(tree, text);
    ++stored[kind];
  }
  // These minimum counts keep the test from passing on an empty or moved data directory.
  EXPECT_GE(stored["day"], 2u);
  EXPECT_GE(stored["week"], 1u);
  EXPECT_GE(stored["month"], 1u);
}

// What no stored file can hold but a record in memory can: texts cut inside
// a character, non-finite amounts, every optional member both ways. The
// saved bytes are the tree writer's, whatever the record holds.
TEST(ReportRecords, SavedBytesAreTheTreeWritersForHostileRecords) {
  Report r = must(parse_report(golden("day-2025-09-22.json")));
  ASSERT_FALSE(r.digest.projects.empty());
  ProjectDigest& p = r.digest.projects[0];
  ASSERT_FALSE(p.sessions.empty());
  SessionDigest& s = p.sessions[0];
  ASSERT_FALSE(s.turns.empty());
  // This text ends partway through a multi-byte character. It is reused below as a title, a map
  // key, a repo name, a headline and an error.
  const std::string cut = "잘린 글\xed\x95";
  s.turns[0].prompt = cut;
  s.turns[0].reply = "\x01\x7f\"\\ \xff";
  // The values below push the number writer to its edges: NaN, both infinities, negative zero,
  // 1e300 and the largest 64-bit count.
  s.turns[0].cost = std::numeric_limits<double>::quiet_NaN();
  s.turns[0].model.reset();
  s.title = cut;
  s.files.insert("/경로/\xc0\xaf");
  s.usage.cost = std::numeric_limits<double>::infinity();
  s.usage.by_model[cut].cost = -std::numeric_limits<double>::infinity();
  s.usage.by_model["none"].cost.reset();
  s.usage.by_hour.assign(24, -0.0);
  Commit c;
  c.repo = cut;
  c.hash = "abc";
  c.mine = false;
  c.author = "\t";
  p.commits.push_back(c);
  // A default-constructed commit puts every member at its default.
  p.commits.push_back(Commit{});
  r.digest.metrics.my_commits.reset();
  r.digest.scratch_usage[cut].cost = 1e300;
  r.digest.agent_usage["codex"].unpriced = UINT64_MAX;
  // An empty map key must still be written as a member name.
  r.digest.project_usage[""].cost = 0.1;
  r.model.reset();
  r.provider.reset();
  r.usual_minutes.reset();
  r.turn_files_read.reset();
  r.summary_error = cut;
  ASSERT_TRUE(r.summary);
  r.summary->headline = cut;
  r.summary->blockers.push_back(Blocker{});
  r.summary->visuals.clear();
  // Only agreement between the two writers is required here, not any particular bytes. The check
  // runs once with a summary and once with the summary reset.
  EXPECT_EQ(serialize_report(r), json::dump_compact(write_report(r)));
  r.summary.reset();
  EXPECT_EQ(serialize_report(r), json::dump_compact(write_report(r)));

  // Week counterpart: a NaN cost, plus the cut text as a project key and as a headline.
  WeekReport w = must(parse_week_report(golden("week-2025-09-22.json")));
  ASSERT_FALSE(w.days.empty());
  w.days[0].cost = std::numeric_limits<double>::quiet_NaN();
  w.days[0].projects[cut] = 1;
  w.days[0].headline = cut;
  EXPECT_EQ(serialize_week_report(w), json::dump_compact(write_week_report(w)));
}

TEST(ReportRecords, GoldenWeekAndMonthReportsReadAndWriteBackByteForByte) {
  std::string week_text = golden("week-2025-09-22.json");
  WeekReport w = must(parse_week_report(week_text));
  EXPECT_EQ(w.week_start, "2025-09-22");
  EXPECT_EQ(w.provider, Agent::codex);
  EXPECT_FALSE(w.model);
  ASSERT_EQ(w.days.size(), 2u);
  EXPECT_EQ(w.days[0].projects.at("api"), 12u);
  // The second golden day line leaves all four optional values out, and each must read as empty.
  EXPECT_FALSE(w.days[1].cost || w.days[1].tokens || w.days[1].headline || w.days[1].my_commits);
  ASSERT_TRUE(w.summary);
  EXPECT_EQ(w.summary->projects[0].shipped, std::vector<std::string>{"로그인 수정"});
  EXPECT_EQ(serialize_week_report(w), week_text);

  std::string month_text = golden("month-2025-09.json");
  MonthReport m = must(parse_month_report(month_text));
  EXPECT_EQ(m.month, "2025-09");
  EXPECT_FALSE(m.summary);
  EXPECT_EQ(m.summary_error, "Codex 사용 한도에 걸렸습니다.");
  EXPECT_EQ(serialize_month_report(m), month_text);

  // Each kind of file fails the other's reader: the period key is missing.
  auto as_week = parse_week_report(month_text);
  // Each reader must name its own missing period key, so a file of the wrong kind is reported
  // clearly.
  ASSERT_FALSE(as_week.ok());
  EXPECT_TRUE(mentions(as_week.error(), "week_start")) << as_week.error();
  auto as_month = parse_month_report(week_text);
  ASSERT_FALSE(as_month.ok());
  EXPECT_TRUE(mentions(as_month.error(), "month")) << as_month.error();
}

TEST(ReportRecords, OlderDayFileReadsWithDefaultsAndWritesEveryKey) {
  json::Json v = golden_day();
  // Removing these seven members imitates a file written before they existed.
  v.erase("usage_checked");
  v.erase("turn_files_read");
  v.erase("usual_minutes");
  v.erase("summary");
  v.erase("summary_error");
  v.erase("model");
  v.erase("provider");
  Report r = must(reread(v));
  // `usage_checked` defaults to false, while the other removed members come back as empty
  // optionals.
  EXPECT_FALSE(r.usage_checked);
  EXPECT_FALSE(r.turn_files_read || r.usual_minutes || r.summary || r.summary_error || r.model || r.provider);

  std::string text = serialize_report(r);
  // The writer still emits every key, with null where there is no value. This also fixes the
  // order: date, generated_at, model and provider come before digest, and the summary fields come
  // after it.
  EXPECT_TRUE(text.starts_with(R"({"date":"2025-09-22","generated_at":1758560000123,"model":null,"provider":null,)"
                               R"("digest":{)"))
      << text.substr(0, 120);
  EXPECT_TRUE(text.ends_with(R"(,"summary":null,"summary_error":null,"usual_minutes":null,"usage_checked":false,)"
                             R"("turn_files_read":null})"))
      << text.substr(text.size() - 120);

  // An explicit null reads the same as an absent member.
  v["summary"] = nullptr;
  // A null summary or provider must give the same record as an absent one.
  v["provider"] = nullptr;
  EXPECT_EQ(must(reread(v)), r);
}

// A request that more than one model served keeps each one's tokens in the
// file; one that names its model alone writes no such member.
TEST(ReportRecords, RequestsKeepEachModelsTokensOnlyWhenModelsMixed) {
  json::Json v = golden_day();
  json::Json& turn = v["digest"]["projects"][0]["sessions"][0]["turns"][0];
  // The listed counts fill only some fields. Any token kind not listed reads as zero.
  turn["model_tokens"] = {{"claude-haiku-4-5", {{"input", 400}, {"cache_read", 20000}}},
                          {"claude-sonnet-4-5", {{"input", 600}, {"output", 300}, {"cache_read", 30000},
                                                 {"cache_write_5m", 800}}}};
  Report r = must(reread(v));
  const Turn& t = r.digest.projects[0].sessions[0].turns[0];
  // The aggregate positions match the JSON: input, output, cache_read, cache_write_5m, then a
  // fifth count that stays zero here.
  EXPECT_EQ(t.model_tokens, (std::map<std::string, Tokens>{{"claude-haiku-4-5", {400, 0, 20000, 0, 0}},
                                                           {"claude-sonnet-4-5", {600, 300, 30000, 800, 0}}}));
  EXPECT_TRUE(r.digest.projects[0].sessions[0].turns[1].model_tokens.empty());
  const std::string text = serialize_report(r);
  EXPECT_EQ(must(parse_report(text)), r);
  // When `find` equals `rfind`, the key appears at most once. Only the edited turn writes it, and
  // turns with an empty map write nothing.
  EXPECT_EQ(text.find("model_tokens"), text.rfind("model_tokens"));
  // Not an object of token counts: the whole read fails, naming it.
  turn["model_tokens"]["claude-haiku-4-5"] = 5;
  auto bad = reread(v);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(mentions(bad.error(), "model_tokens")) << bad.error();
}

// Every object's members in another order than the written one (a hand
// edit, another tool) read the same: reversed, and turned round by one so
// that each lookup has to come back to the object's start.
TEST(ReportRecords, MembersInAnyOrderReadTheSame) {
  const Report want = must(parse_report(golden("day-2025-09-22.json")));
  // This lambda is recursive by passing itself as `self`. Array element order is kept, and only
  // object member order changes. Rotating moves the first key to the end, so a reader scanning
  // forward must wrap around to find it.
  auto reorder = [](auto& self, const json::Json& v, bool reverse) -> json::Json {
    if (v.is_array()) {
      json::Json out = json::Json::array();
      for (const auto& x : v) out.push_back(self(self, x, reverse));
      return out;
    }
    if (!v.is_object()) return v;
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    if (reverse)
      std::reverse(keys.begin(), keys.end());
    else if (!keys.empty())
      std::rotate(keys.begin(), keys.begin() + 1, keys.end());
    json::Json out = json::Json::object();
    for (const auto& k : keys) out[k] = self(self, v.at(k), reverse);
    return out;
  };
  for (bool reverse : {true, false}) {
    json::Json v = reorder(reorder, golden_day(), reverse);
    EXPECT_EQ(must(reread(v)), want) << (reverse ? "reversed" : "turned");
  }
  // A key written with an escape is the same key.
  std::string escaped = golden("day-2025-09-22.json");
  escaped.replace(escaped.find("\"date\":"), 7, "\"\\u0064ate\":");
  EXPECT_EQ(must(parse_report(escaped)), want);
}

TEST(ReportRecords, DayReportFaultsFailTheWholeRead) {
  struct Case {
    const char* what;
    void (*change)(json::Json&);
    // For nested members, `named` is a dotted path with array indices, such as
    // `summary.time[1].label`.
    const char* named;  // a text the message must hold
  };
  const std::vector<Case> cases = {
      {"provider with a capital", [](json::Json& v) { v["provider"] = "Claude"; }, "\"Claude\""},
      {"provider of another agent", [](json::Json& v) { v["provider"] = "gemini"; }, "codex"},
      {"provider not a text", [](json::Json& v) { v["provider"] = 1; }, "provider"},
      {"no date", [](json::Json& v) { v.erase("date"); }, "date"},
      {"no digest", [](json::Json& v) { v.erase("digest"); }, "digest"},
      {"null generated_at", [](json::Json& v) { v["generated_at"] = nullptr; }, "generated_at"},
      {"null usage_checked", [](json::Json& v) { v["usage_checked"] = nullptr; }, "usage_checked"},
      {"negative usual_minutes", [](json::Json& v) { v["usual_minutes"] = -1; }, "usual_minutes"},
      {"null headline", [](json::Json& v) { v["summary"]["headline"] = nullptr; }, "summary.headline"},
      {"no headline", [](json::Json& v) { v["summary"].erase("headline"); }, "summary.headline"},
      {"null analysis", [](json::Json& v) { v["summary"]["analysis"] = nullptr; }, "summary.analysis"},
      {"string resolved", [](json::Json& v) { v["summary"]["blockers"][0]["resolved"] = "yes"; }, "resolved"},
      {"fraction minutes", [](json::Json& v) { v["summary"]["blockers"][0]["minutes"] = 1.5; }, "minutes"},
      {"time block without label", [](json::Json& v) { v["summary"]["time"][1].erase("label"); },
       "summary.time[1].label"},
      {"null turns", [](json::Json& v) { v["summary"]["time"][0]["turns"] = nullptr; }, "summary.time[0].turns"},
      {"visual without mermaid", [](json::Json& v) { v["summary"]["visuals"][0].erase("mermaid"); }, "mermaid"},
      {"open update without status", [](json::Json& v) { v["summary"]["open_updates"][0].erase("status"); },
       "status"},
      {"project without summary", [](json::Json& v) { v["summary"]["projects"][0].erase("summary"); },
       "summary.projects[0].summary"},
      {"null list", [](json::Json& v) { v["summary"]["projects"][0]["done"] = nullptr; }, "done"},
      {"deep digest fault", [](json::Json& v) { v["digest"]["projects"][0]["sessions"][0].erase("cwd"); },
       "digest.projects[0].sessions[0].cwd"},
      {"not an object", [](json::Json& v) { v = json::Json::array({1}); }, "object"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh golden tree, so faults never add up across cases.
    json::Json v = golden_day();
    c.change(v);
    auto r = reread(v);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(mentions(r.error(), c.named)) << c.what << ": " << r.error();
  }

  // Text faults: the reader's message gives the place.
  auto bad = parse_report("{\"date\":\n  x}");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(mentions(bad.error(), "line 2")) << bad.error();
  std::string twice = golden("day-2025-09-22.json");
  // Replacing zero characters inserts a second `headline` member just before the first one. The
  // duplicate must be rejected and named.
  twice.replace(twice.find("\"headline\":"), 0, "\"headline\":\"a\",");
  auto dup = parse_report(twice);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(mentions(dup.error(), "headline")) << dup.error();
  EXPECT_FALSE(parse_report("").ok());
  // Empty text fails, and so does a string holding a byte that is not valid UTF-8.
  EXPECT_FALSE(parse_report("{\"date\":\"\xff\"}").ok());
}

TEST(ReportRecords, SummaryDefaultsAndSkippedKeys) {
  json::Json v = golden_day();
  json::Json& s = v["summary"];
  s.erase("analysis");
  s.erase("visuals");
  s.erase("open_updates");
  // The blocker keeps only its title plus an unknown `priority` key. Every other member takes its
  // default, and unknown keys such as `priority` and `later` are dropped.
  s["blockers"][0] = json::Json::object({{"title", "막힘"}, {"priority", "high"}});
  s["time"][0]["turns"] = json::Json::array();
  s["later"] = json::Json::object({{"x", 1}});
  Report r = must(reread(v));
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->analysis, Analysis{});
  EXPECT_TRUE(r.summary->visuals.empty() && r.summary->open_updates.empty());
  // Apart from the title, every member is empty: `resolved` is false and `minutes` is 0.
  EXPECT_EQ(r.summary->blockers[0], (Blocker{"막힘", "", {}, "", "", false, "", "", 0}));
  EXPECT_TRUE(r.summary->time[0].turns.empty());

  std::string text = json::dump_compact(write_summary(*r.summary));
  // The writer emits every blocker member, defaults included, in the order shown.
  EXPECT_TRUE(mentions(text, R"("blockers":[{"title":"막힘","project":"","turns":[],"signal":"","cause":"",)"
                             R"("resolved":false,"fix":"","kind":"","minutes":0}])"))
      << text;
  // Summary members that were absent are written back as empty lists and an empty analysis object.
  EXPECT_TRUE(text.ends_with(R"("visuals":[],"open_updates":[],"analysis":{"observations":[],"suggestions":[]}})"))
      << text;
  EXPECT_FALSE(mentions(text, "priority") || mentions(text, "later"));
}

TEST(ReportRecords, AnswerReadersApplyTheSameRulesWithoutPositions) {
  // These readers take a parsed value, not text. Their messages therefore carry the member name
  // without a line position, as the exact message below shows.
  Summary s = must(summary_from_value(parse(R"({"headline":"h","time":[{"label":"l","minutes":90}]})")));
  EXPECT_EQ(s.headline, "h");
  EXPECT_EQ(s.time[0].minutes, 90u);
  EXPECT_EQ(s.analysis, Analysis{});

  auto no_headline = summary_from_value(parse(R"({"projects":[]})"));
  ASSERT_FALSE(no_headline.ok());
  EXPECT_EQ(no_headline.error(), "member `headline` is missing");
  // A top-level string instead of an object fails.
  EXPECT_FALSE(summary_from_value(parse(R"("just text")")).ok());

  // A week answer has no open updates: they are skipped, not an error.
  WeekSummary w = must(week_summary_from_value(
      parse(R"({"headline":"주간","open_updates":[{"id":"o1"}],"projects":[{"name":"a","summary":"b"}]})")));
  // After name and summary, the three list members stay empty.
  EXPECT_EQ(w.projects[0], (WeekProject{"a", "b", {}, {}, {}}));
  EXPECT_FALSE(mentions(json::dump_compact(write_week_summary(w)), "open_updates"));
  auto week_missing = week_summary_from_value(parse(R"({"projects":[]})"));
  ASSERT_FALSE(week_missing.ok());
  EXPECT_TRUE(mentions(week_missing.error(), "headline"));

  // The part readers, from a value and from text.
  EXPECT_EQ(must(visual_from_value(parse(R"({"title":"t","mermaid":"m"})"))), (Visual{"t", "m", ""}));
  // `record_from_text` parses text and then applies the given part reader. The duplicate `id` two
  // lines down is rejected this way.
  EXPECT_EQ(must(record_from_text<TimeBlock>(R"({"label":"x","project":"p"})", time_block_from_value)),
            (TimeBlock{"x", "p", {}, "", 0}));
  EXPECT_FALSE(record_from_text<OpenUpdate>(R"({"id":"o1","id":"o2","status":"s"})", open_update_from_value).ok());
  // `status` is free text, with no fixed set of values.
  EXPECT_EQ(must(open_update_from_value(parse(R"({"id":"o1","status":"anything at all"})"))).status,
            "anything at all");
}

TEST(ReportRecords, TextsAreWrittenWithTheStandardEscapesOnly) {
  Visual v{"\x01\x1f\b\f\n\r\t\"\\/", "한글 \x7f", ""};
  EXPECT_EQ(json::dump_compact(write_visual(v)),
            "{\"title\":\"\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\",\"mermaid\":\"한글 \x7f\",\"caption\":\"\"}");
}

TEST(ReportRecords, DayLinesWriteNullsAndSortProjectsByBytes) {
  DayLine d;
  d.date = "2025-09-23";
  d.projects["web"] = 3;
  d.projects["api"] = 2;
  d.projects["Zeta"] = 1;
  d.projects["가나"] = 4;
  d.cost = std::numeric_limits<double>::infinity();
  // A non-finite cost is written as null, and unset optionals are null too. Projects come out in
  // byte order, so uppercase sorts before lowercase and multi-byte text sorts last.
  EXPECT_EQ(json::dump_compact(write_day_line(d)),
            R"({"date":"2025-09-23","minutes":0,"commits":0,"my_commits":null,"cost":null,"tokens":null,)"
            R"("headline":null,"projects":{"Zeta":1,"api":2,"web":3,"가나":4}})");

  // An integer cost is an amount, written back with its fraction.
  DayLine three = must(day_line_from_value(
      parse(R"({"date":"2025-09-22","minutes":1,"commits":0,"cost":3,"projects":{"web":1}})")));
  EXPECT_EQ(three.cost, 3.0);
  EXPECT_TRUE(mentions(json::dump_compact(write_day_line(three)), R"("cost":3.0,)"));

  // `projects` and `commits` are required, and each project count must be a non-null whole number.
  for (const char* bad : {R"({"date":"d","minutes":1,"commits":0})",                        // no projects
                          R"({"date":"d","minutes":1,"commits":0,"projects":{"a":1.5}})",   // not a count
                          R"({"date":"d","minutes":1,"commits":0,"projects":{"a":null}})",  // not a count
                          R"({"date":"d","minutes":1,"projects":{}})"})                     // no commits
    EXPECT_FALSE(day_line_from_value(parse(bad)).ok()) << bad;
}

TEST(ReportRecords, WeekReportNeedsItsDaysList) {
  WeekReport w;
  w.week_start = "2025-09-22";
  w.generated_at = 5;
  // A default week report writes an empty `days` list and nulls for every optional member.
  std::string text = serialize_week_report(w);
  EXPECT_EQ(text,
            R"({"week_start":"2025-09-22","generated_at":5,"model":null,"provider":null,"days":[],"summary":null,)"
            R"("summary_error":null})");
  EXPECT_EQ(must(parse_week_report(text)), w);

  json::Json v = parse(text);
  // Unlike the optional members, `days` may be neither absent nor null. A capitalized provider
  // fails here just as it does in day files.
  v.erase("days");
  auto r = parse_week_report(json::dump_compact(v));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(mentions(r.error(), "days")) << r.error();
  v["days"] = nullptr;
  EXPECT_FALSE(parse_week_report(json::dump_compact(v)).ok());
  v["days"] = json::Json::array();
  v["provider"] = "Codex";
  EXPECT_FALSE(parse_week_report(json::dump_compact(v)).ok());
}

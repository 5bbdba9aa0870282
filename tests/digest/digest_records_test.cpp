/*
 * Tests the JSON records of a day digest, where each write_* function builds a json::Json for one
 * record type and each read_* function turns one back into a Result. A read error names the path
 * of the failing member. The tests round-trip a full sample day, pin the key order and text of
 * written records, and check which members may be missing or null. They also check the defaults
 * such members take and the ranges that counts must fit. sample_day and sample_usage supply
 * records with every member set.
 */
#include <gtest/gtest.h>

#include "digest/digest.h"

using namespace kelto;

namespace {

// Reports a parse failure but returns a null Json, so the test goes on to fail on its own checks.
json::Json parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? *v : json::Json();
}

// Unwraps a Result, records its error as a failure, and yields a default T when there is no value.
template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : T{};
}

Usage sample_usage() {
  Usage u;
  u.tokens = {1, 2, 3, 4, 5};
  u.cost = 0.1 + 0.2;  // not a short decimal: must still read back exactly
  u.unpriced = 7;
  // One model with a cost and one with none, which the null-cost test ties to unpriced tokens.
  u.by_model["claude-sonnet-4-5"] = ModelUsage{{1, 2, 3, 4, 0}, 1.5};
  u.by_model["codex"] = ModelUsage{{0, 0, 0, 0, 5}, std::nullopt};
  // by_hour holds fractional amounts, and 1/3 must also read back exactly.
  u.by_hour.assign(24, 0.0);
  u.by_hour[9] = 1.0 / 3.0;
  return u;
}

DayDigest sample_day() {
  Turn t;
  t.id = "t1";
  t.start = 1741597200000;
  t.end = 1741597300000;
  t.active_ms = 100000;
  // Non-ASCII text in the prompt and title checks that strings survive writing and reading
  // unchanged.
  t.prompt = "고쳐 줘";
  t.reply = "done";
  t.tool_calls = 3;
  t.tool_errors = 1;
  t.denials = 1;
  t.interrupted = true;
  t.errors = {"Bash `make`: exit 2"};
  // The files are given out of order; the session's file set is written sorted, as
  // SessionFilesAreASet shows.
  t.files = {"/r/b.cc", "/r/a.cc"};
  t.root = "/r";
  t.tokens = {10, 20, 30, 40, 50};
  t.cost = 0.25;
  t.unpriced = 0;
  t.model = "claude-opus-4-5";
  // More than one model served this turn, so model_tokens appears in the written turn.
  t.model_tokens = {{"claude-opus-4-5", {10, 20, 30, 40, 0}}, {"claude-haiku-4-5", {0, 0, 0, 0, 50}}};

  SessionDigest s;
  s.agent = "claude";
  s.session = "abc";
  s.title = "제목";
  s.cwd = "/r";
  s.first_at = t.start;
  s.last_at = t.end;
  s.prompts = {"고쳐 줘"};
  s.replies = {"done"};
  s.recaps = {"recap"};
  s.commands = {"make"};
  s.files = {"/r/b.cc", "/r/a.cc"};
  s.tool_calls = 3;
  s.tool_errors = 1;
  s.denials = 1;
  s.turns = {t};
  s.usage = sample_usage();

  // Members in order are repo, hash, time, subject, insertions, deletions, mine and author. The
  // own commit leaves repo and author empty and has a tab in its subject.
  Commit own{std::nullopt, "abc1234", 1741597250000, "Fix\tthe build", 10, 2, true, std::nullopt};
  Commit other{"lib", "def5678", 1741597260000, "Other", 1, 0, false, "Kim"};

  Metrics m;
  m.sessions = 1;
  m.prompts = 1;
  m.active_minutes = 2;
  m.tool_calls = 3;
  m.tool_errors = 1;
  m.denials = 1;
  m.files_touched = 2;
  m.commits = 2;
  m.my_commits = 1;
  m.insertions = 11;
  m.deletions = 2;
  m.by_hour.assign(24, 0);
  m.by_hour[9] = 4;
  m.usage = sample_usage();

  ProjectDigest p;
  p.name = "r";
  p.root = "/r";
  p.related_roots = {"/lib"};
  p.sessions = {s};
  p.commits = {own, other};
  p.metrics = m;

  DayDigest d;
  d.date = "2025-03-10";
  d.start = 1741564800000;
  // The day spans exactly 86,400,000 ms.
  d.end = d.start + 86400000;
  d.projects = {p};
  d.metrics = m;
  d.scratch_usage["claude"] = sample_usage();
  d.agent_usage["claude"] = sample_usage();
  // An empty Usage entry must survive the round trip as a key of its own.
  d.agent_usage["codex"] = Usage{};
  d.project_usage["r"] = sample_usage();
  d.usage_counting = 1;
  return d;
}

}  // namespace

TEST(DigestRecords, FullDayRoundTripsThroughItsText) {
  DayDigest d = sample_day();
  std::string text = json::dump_compact(write_day_digest(d));
  // Equal records plus identical rewritten text show that reading loses nothing and writing is
  // deterministic.
  DayDigest back = must(read_day_digest(parse(text)));
  EXPECT_EQ(back, d);
  EXPECT_EQ(json::dump_compact(write_day_digest(back)), text);
}

TEST(DigestRecords, KeysAreWrittenInTheirOrder) {
  Turn t;
  t.start = 5;
  t.end = 6;
  t.prompt = "p";
  // Unset optional strings are written as null, empty lists as [], and the cost as 0.0.
  // model_tokens is left out while it is empty.
  EXPECT_EQ(json::dump_compact(write_turn(t)),
            R"({"id":"","start":5,"end":6,"active_ms":0,"prompt":"p","reply":null,"tool_calls":0,)"
            R"("tool_errors":0,"denials":0,"interrupted":false,"errors":[],"files":[],"root":null,)"
            R"("tokens":{"input":0,"output":0,"cache_read":0,"cache_write_5m":0,"cache_write_1h":0},)"
            R"("cost":0.0,"unpriced":0,"model":null})");
  // Each model's tokens only for a request that more than one served, last.
  t.tokens = {3, 1, 0, 0, 0};
  t.model = "b";
  // Given b before a, the written map still lists a first.
  t.model_tokens = {{"b", {1, 1, 0, 0, 0}}, {"a", {2, 0, 0, 0, 0}}};
  EXPECT_TRUE(json::dump_compact(write_turn(t))
                  .ends_with(R"("model":"b","model_tokens":{"a":{"input":2,"output":0,"cache_read":0,)"
                             R"("cache_write_5m":0,"cache_write_1h":0},"b":{"input":1,"output":1,"cache_read":0,)"
                             R"("cache_write_5m":0,"cache_write_1h":0}}})"));

  Usage u;
  u.by_model["b"] = ModelUsage{{1, 0, 0, 0, 0}, 2.5};
  u.by_model["a"] = ModelUsage{};
  // A model with no cost writes null, and an empty by_hour writes [].
  EXPECT_EQ(json::dump_compact(write_usage(u)),
            R"({"tokens":{"input":0,"output":0,"cache_read":0,"cache_write_5m":0,"cache_write_1h":0},)"
            R"("cost":0.0,"unpriced":0,"by_model":{"a":{"tokens":{"input":0,"output":0,"cache_read":0,)"
            R"("cache_write_5m":0,"cache_write_1h":0},"cost":null},"b":{"tokens":{"input":1,"output":0,)"
            R"("cache_read":0,"cache_write_5m":0,"cache_write_1h":0},"cost":2.5}},"by_hour":[]})");

  SessionDigest s;
  s.agent = "codex";
  s.session = "x";
  // Joins an object's keys in iteration order, so the expected strings pin the written order.
  auto keys = [](const json::Json& o) {
    std::string k;
    for (auto it = o.begin(); it != o.end(); ++it) k += it.key() + ",";
    return k;
  };
  EXPECT_EQ(keys(write_session_digest(s)),
            "agent,session,title,cwd,branch,first_at,last_at,prompts,replies,recaps,commands,files,tool_calls,"
            "tool_errors,denials,turns,usage,");
  EXPECT_EQ(keys(write_metrics(Metrics{})),
            "sessions,prompts,active_minutes,tool_calls,tool_errors,denials,files_touched,commits,my_commits,"
            "insertions,deletions,by_hour,usage,");
  EXPECT_EQ(keys(write_project_digest(ProjectDigest{})), "name,root,related_roots,sessions,commits,metrics,");
  EXPECT_EQ(keys(write_day_digest(sample_day())),
            "date,start,end,projects,metrics,scratch_usage,agent_usage,project_usage,usage_counting,");
}

TEST(DigestRecords, TurnWithOnlyRequiredMembersTakesDefaults) {
  // Only start, end and prompt are required; everything else takes its default, with reply, root
  // and model empty.
  Turn t = must(read_turn(parse(R"({"start":1,"end":2,"prompt":"p"})")));
  Turn want;
  want.start = 1;
  want.end = 2;
  want.prompt = "p";
  EXPECT_EQ(t, want);
  EXPECT_FALSE(t.reply || t.root || t.model);
}

TEST(DigestRecords, DayWithoutOptionalMapsReadsEmptyAndWritesThemBack) {
  DayDigest d = sample_day();
  d.scratch_usage.clear();
  d.agent_usage.clear();
  d.project_usage.clear();
  json::Json j = write_day_digest(d);
  // Empty usage maps are left out of the text, while usage_counting is always written and reads as
  // 0 when missing.
  EXPECT_FALSE(j.contains("scratch_usage") || j.contains("agent_usage") || j.contains("project_usage"));
  j.erase("usage_counting");
  DayDigest back = must(read_day_digest(j));
  EXPECT_EQ(back.usage_counting, 0u);
  EXPECT_TRUE(back.scratch_usage.empty() && back.agent_usage.empty() && back.project_usage.empty());
  json::Json again = write_day_digest(back);
  EXPECT_FALSE(again.contains("scratch_usage") || again.contains("agent_usage") || again.contains("project_usage"));
  EXPECT_EQ(again["usage_counting"], 0);
}

TEST(DigestRecords, MetricsOptionalMembersAndRequiredHours) {
  // my_commits and usage may be missing or null and then read as empty, yet they are written back
  // as null. by_hour is required, and its error names it.
  json::Json m = write_metrics(sample_day().metrics);
  m.erase("my_commits");
  m.erase("usage");
  Metrics read = must(read_metrics(m));
  EXPECT_FALSE(read.my_commits);
  EXPECT_FALSE(read.usage);
  json::Json back = write_metrics(read);
  EXPECT_TRUE(back["my_commits"].is_null());
  EXPECT_TRUE(back["usage"].is_null());

  m["usage"] = nullptr;
  m["my_commits"] = nullptr;
  EXPECT_TRUE(read_metrics(m).ok());
  m.erase("by_hour");
  auto r = read_metrics(m);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("by_hour"), std::string::npos) << r.error();
}

TEST(DigestRecords, CommitLeavesOutWhatItDoesNotKnow) {
  // Unknown repo, mine and author are left out of the text, and null for them reads back the same
  // as absent.
  Commit c{std::nullopt, "h", 1, "s", 2, 3, std::nullopt, std::nullopt};
  EXPECT_EQ(json::dump_compact(write_commit(c)), R"({"hash":"h","t":1,"subject":"s","insertions":2,"deletions":3})");
  EXPECT_EQ(must(read_commit(write_commit(c))), c);
  Commit n = must(read_commit(parse(R"({"repo":null,"hash":"h","t":1,"subject":"s","insertions":2,)"
                                    R"("deletions":3,"mine":null,"author":null})")));
  EXPECT_EQ(n, c);
}

TEST(DigestRecords, NullCostMeansUnpricedOnlyForAModel) {
  const char* tokens = R"("tokens":{"input":1})";
  // A null cost is accepted in a model's usage but rejected in a Usage. A Usage whose tokens give
  // only the input count still reads.
  ModelUsage m = must(read_model_usage(parse(std::string("{") + tokens + R"(,"cost":null})")));
  EXPECT_FALSE(m.cost);
  EXPECT_TRUE(write_model_usage(m)["cost"].is_null());
  EXPECT_FALSE(read_usage(parse(std::string("{") + tokens + R"(,"cost":null})")).ok());
  Usage u = must(read_usage(parse(std::string("{") + tokens + R"(,"cost":3})")));
  EXPECT_EQ(u.cost, 3.0);  // an integer amount is accepted
  EXPECT_EQ(u.tokens.input, 1u);
}

TEST(DigestRecords, SessionFilesAreASet) {
  json::Json s = write_session_digest(SessionDigest{});
  s["files"] = json::Json::array({"b", "a", "b"});
  // Duplicate file names collapse, and the set is written sorted, so b, a, b comes back as a, b.
  SessionDigest read = must(read_session_digest(s));
  EXPECT_EQ(read.files.size(), 2u);
  EXPECT_EQ(write_session_digest(read)["files"], json::Json::array({"a", "b"}));
}

TEST(DigestRecords, SessionWithoutTurnsAndUsageTakesDefaults) {
  // turns, usage, title and branch may be missing, and the result equals a default session.
  json::Json s = write_session_digest(SessionDigest{});
  s.erase("turns");
  s.erase("usage");
  s.erase("title");
  s.erase("branch");
  SessionDigest read = must(read_session_digest(s));
  EXPECT_EQ(read, SessionDigest{});
}

TEST(DigestRecords, BadValuesFailWithTheMemberNamed) {
  struct Case {
    const char* what;
    std::string change;  // JSON text of the turn's `start`
    const char* expect;  // in the message
  };
  // start must be a non-negative integer written without a fraction part; even 1.0 fails, and the
  // error names the member.
  for (const Case& c : std::vector<Case>{
           {"negative", "-1", "start"},
           {"fraction", "1.5", "start"},
           {"integral fraction", "1.0", "start"},
           {"string", "\"1\"", "start"},
           {"null", "null", "start"},
       }) {
    auto r = read_turn(parse(R"({"end":2,"prompt":"p","start":)" + c.change + "}"));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.expect), std::string::npos) << c.what << ": " << r.error();
  }

  // Deep members are named with their place in the record.
  json::Json d = write_day_digest(sample_day());
  // Errors carry the member's full path with array indices, for wrong values and missing members
  // alike.
  d["projects"][0]["sessions"][0]["turns"][0]["tokens"]["input"] = -3;
  auto r = read_day_digest(d);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("projects[0].sessions[0].turns[0].tokens.input"), std::string::npos) << r.error();

  json::Json missing = write_day_digest(sample_day());
  missing["projects"][0]["sessions"][0].erase("cwd");
  r = read_day_digest(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("projects[0].sessions[0].cwd"), std::string::npos) << r.error();

  // Null only where a member is optional.
  EXPECT_FALSE(read_turn(parse(R"({"id":null,"start":1,"end":2,"prompt":"p"})")).ok());
  // A token count must be a number, so null fails.
  EXPECT_FALSE(read_tokens(parse(R"({"input":null})")).ok());
  EXPECT_FALSE(read_turn(parse(R"({"start":1,"end":2,"prompt":"p","interrupted":null})")).ok());
  // Small counts stop at 32 bits.
  json::Json big = write_day_digest(sample_day());
  // 4294967296 fails for usage_counting and for an entry of metrics.by_hour, while 4294967295 is
  // accepted.
  big["usage_counting"] = 4294967296ull;
  EXPECT_FALSE(read_day_digest(big).ok());
  big["usage_counting"] = 4294967295ull;
  EXPECT_TRUE(read_day_digest(big).ok());
  big["metrics"]["by_hour"][3] = 4294967296ull;
  EXPECT_FALSE(read_day_digest(big).ok());
  // A repeated key never reaches the reader: the report text does not parse.
  EXPECT_FALSE(json::parse_strict(R"({"start":1,"start":1,"end":2,"prompt":"p"})").ok());
  // Unknown keys are skipped.
  EXPECT_TRUE(read_turn(parse(R"({"start":1,"end":2,"prompt":"p","later":{"x":1}})")).ok());
  // A turn must be a JSON object; an array fails.
  EXPECT_FALSE(read_turn(parse("[1]")).ok());
}

TEST(DigestRecords, AmountsStayFinite) {
  double total = std::numeric_limits<double>::max();
  // Adding two largest doubles stays at the maximum rather than reaching infinity, and that total
  // still writes and reads back.
  add_amount(total, std::numeric_limits<double>::max());
  EXPECT_EQ(total, std::numeric_limits<double>::max());
  Usage u;
  u.cost = total;
  EXPECT_TRUE(read_usage(parse(json::dump_compact(write_usage(u)))).ok());

  Tokens t{UINT64_MAX, 1, 0, 0, 0};
  // Both total() and add stop at UINT64_MAX instead of wrapping.
  EXPECT_EQ(t.total(), UINT64_MAX);
  t.add(Tokens{5, 0, 0, 0, 0});
  EXPECT_EQ(t.input, UINT64_MAX);
}

// The suggestion run with a fake Claude Code: the real runner, the lock
// free while the agent works, and the merge after it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "summary/report_builders.h"
#include "summary/suggestions.h"
#include "support.h"

namespace kelto {
namespace {

using json::Json;
using test::make_blocker;
using test::make_project;
using test::make_report;
using test::read_file;
using test::refs;
using test::write_file;
using test::write_script;

// Only id and status vary between calls, and every other field gets a fixed value, so the merged
// file can be checked by id and status alone.
Suggestion stored(const std::string& id, SuggestionStatus status) {
  Suggestion s;
  s.id = id;
  s.created = "2026-06-01";
  s.scope = "/w/a";
  s.title = "earlier " + id;
  s.why = "w";
  s.action = "habit";
  s.text = "t";
  s.target = "kind:env";
  s.evidence = {"2026-05-30"};
  s.status = status;
  return s;
}

TEST(SuggestionRunAgent, FakeClaudeProposalsMergedWithTheUsersChangeMadeMeanwhile) {
  fs::path dir = test::scratch_dir();
  fs::path data = dir / "data", bin = dir / "bin";
  fs::create_directories(dir / "home");
  fs::create_directories(bin);
  // SHELL points at a script that prints only a KELTO_PATH line, and HOME and KELTO_HOME point
  // into the scratch folder, so the run reads and writes nothing outside it.
  write_script(dir / "shell", "printf '\\nKELTO_PATH=/usr/bin:/bin\\n'\n");
  test::set_env("HOME", (dir / "home").string());
  test::set_env("KELTO_HOME", data.string());
  test::set_env("SHELL", (dir / "shell").string());
  test::set_env("PATH", "/usr/bin:/bin");

  const fs::path path = data / "suggestions.json";
  // Before the run the file holds two new suggestions and one dismissed one.
  write_file(path, *serialize_suggestions({stored("s1", SuggestionStatus::new_), stored("s2", SuggestionStatus::new_),
                                           stored("s3", SuggestionStatus::dismissed)}));
  // What the user's status change writes while the agent works: s2 applied.
  Suggestion applied = stored("s2", SuggestionStatus::applied);
  applied.applied_on = "2026-06-29";
  // The fake claude copies this over suggestions.json while it runs, standing for the user's edit
  // made during the agent's work.
  write_file(dir / "changed.json", *serialize_suggestions({stored("s1", SuggestionStatus::new_), applied,
                                                          stored("s3", SuggestionStatus::dismissed)}));

  std::vector<Report> reports = {
      make_report("2026-06-10", {make_project("a", "/w/a", {{"t1", 1800000}})}, {make_blocker("env", "env", {"t1"})}),
      make_report("2026-06-11", {make_project("a", "/w/a", {{"t1", 1800000}})}, {make_blocker("env", "env", {"t1"})}),
  };
  auto health = build_project_health(refs(reports), {}, "2026-06-30", 0);
  SuggestionInput input = build_suggestion_input(refs(reports), health, {}, std::nullopt, "2026-06-30", 0);

  // proposal is valid; second repeats one evidence date, which the merge keeps once; dropped
  // differs only by action "rule", which the run rejects.
  Json proposal = {{"scope", "/w/a"},     {"title", "환경 준비"}, {"why", "이틀 연속"}, {"action", "claude_md"},
                   {"text", "- 먼저 .env"}, {"target", "kind:env"}, {"evidence", Json::array({"2026-06-10"})}};
  Json second = proposal;
  second["title"] = "둘째";
  second["evidence"] = Json::array({"2026-06-11", "2026-06-11"});
  Json dropped = proposal;
  dropped["action"] = "rule";
  Json answer = {{"suggestions", Json::array({proposal, dropped, second})}};
  // The fake's stdout is a result object whose result field holds the answer as a JSON string, not
  // as nested JSON.
  Json out = {{"type", "result"}, {"is_error", false}, {"result", answer.dump()}};
  write_file(dir / "claude-out", out.dump());
  // The script saves its stdin, probes the lock with flock -n and records free or held, overwrites
  // suggestions.json with the user's change, then prints the result object.
  write_script(bin / "claude", "d=" + dir.string() + "\n" +
                                   "cat > \"$d/input\"\n"
                                   "if flock -n \"" + (data / "suggestions.lock").string() + "\" true; then echo free; else echo held; fi > \"$d/lock\"\n"
                                   "cp \"$d/changed.json\" \"" + path.string() + "\"\n"
                                   "cat \"$d/claude-out\"\n");
  test::set_env("KELTO_CLAUDE_BIN", (bin / "claude").string());

  // With no final agent-call argument, run_suggestions uses the real runner, which here starts the
  // script named by KELTO_CLAUDE_BIN.
  auto got = run_suggestions(input, SummaryAgent{Agent::claude, "sonnet"}, refs(reports), "2026-06-30", 0, path);
  ASSERT_TRUE(got) << got.error();
  // Two proposals are kept and one is dropped, the one with action "rule".
  EXPECT_EQ(*got, (SuggestionRunResult{2, 1}));
  EXPECT_EQ(read_file(dir / "input"), render_suggestion_input(input));
  EXPECT_EQ(read_file(dir / "lock"), "free\n");  // the agent runs without the lock

  std::vector<Suggestion> list = read_suggestions(path).value();
  std::vector<std::string> ids;
  for (const Suggestion& s : list) ids.push_back(s.id + ":" + std::string(suggestion_status_name(s.status)));
  // s1 is gone because earlier new suggestions are replaced; s2 shows the user's applied status,
  // read after the agent finished, not the new status from before the run; new ids go on after s3.
  EXPECT_EQ(ids, (std::vector<std::string>{"s2:applied", "s3:dismissed", "s4:new", "s5:new"}));
  EXPECT_EQ(list[0].applied_on, "2026-06-29");
  EXPECT_EQ(list[2].title, "환경 준비");
  EXPECT_EQ(list[3].evidence, std::vector<std::string>{"2026-06-11"});
  // The baseline of {2, 2} matches the two days env blocked /w/a.
  EXPECT_EQ(list[3].baseline, (Count{2, 2}));
  // The lock file is left in place after the run.
  EXPECT_TRUE(fs::exists(data / "suggestions.lock"));
}

}  // namespace
}  // namespace kelto

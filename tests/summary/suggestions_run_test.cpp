// The suggestion run: its input, the instructions, the checks on the
// agent's proposals and the merge with numbered ids.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "shared/text.h"
#include "shared/time.h"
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
using test::scratch_dir;
using test::write_file;

constexpr const char* kToday = "2026-06-30";

// A day on which `root` lost `minutes` to a blocker of `kind`.
Report blocked_day(const std::string& date, const std::string& name, const std::string& root, const std::string& kind,
                   uint64_t minutes, std::vector<std::string> errors = {}) {
  // Minutes become milliseconds for make_project, and the blocker's name joins project, kind and
  // date so each blocker line in the rendered input is distinct; the errors go on the one task t1
  // that the blocker points at.
  return make_report(date, {make_project(name, root, {{"t1", minutes * 60000, {}, errors}})},
                     {make_blocker(name + " " + kind + " " + date, kind, {"t1"}, name)});
}

// Holds a case's reports and what is derived from them; build must be called again after reports
// change, since health and input are computed only when it runs.
struct RunSetup {
  std::vector<Report> reports;
  std::vector<ProjectHealth> health;
  SuggestionInput input;

  // previous are the stored suggestions shown to the agent, and user is the text rendered under
  // the ~/.claude/CLAUDE.md heading.
  void build(const std::vector<Suggestion>& previous = {}, std::optional<std::string> user = std::nullopt) {
    health = build_project_health(refs(reports), {}, kToday, 0);
    input = build_suggestion_input(refs(reports), health, previous, user, kToday, 0);
  }

  // One project, /w/a, blocked once by `env` on 2026-06-10.
  static RunSetup one_blocked_project() {
    RunSetup r;
    r.reports = {blocked_day("2026-06-10", "a", "/w/a", "env", 30)};
    r.build();
    return r;
  }
};

// suggestions.json in a fresh folder, holding one suggestion `id`.
fs::path file_with_one(const std::string& id) {
  // Only the id is set, which is enough for tests that compare the file's bytes before and after a
  // run.
  fs::path path = scratch_dir() / "suggestions.json";
  Suggestion s;
  s.id = id;
  write_file(path, *serialize_suggestions({s}));
  return path;
}

// Answers with a fixed JSON text and records what it was asked.
struct FakeAgent {
  // answer is parsed on each call; calls, system and input record the requests so tests can check
  // what the run sent, or that it sent nothing.
  std::string answer;
  int calls = 0;
  std::string system, input;
  AgentCall call() {
    // The lambda captures this, so the FakeAgent must outlive every use of the returned call.
    return [this](const SummaryAgent&, std::string_view s, std::string_view i) -> Result<Json> {
      ++calls;
      system = s;
      input = i;
      auto v = json::parse_strict(answer);
      // This wording speaks of a summary; the "not json" case below expects the run to report its
      // own suggestion wording instead.
      if (!v) return Error{"요약 JSON을 읽지 못했습니다: " + v.error()};
      return *v;
    };
  }
};

Result<SuggestionRunResult> run(const RunSetup& r, FakeAgent& agent, const fs::path& path) {
  // Passing agent.call() replaces the real runner, so no process is started.
  return run_suggestions(r.input, SummaryAgent{Agent::claude, "sonnet"}, refs(r.reports), kToday, 0, path, agent.call());
}

std::string proposal(const std::string& scope, const std::string& target, const std::string& date,
                     const std::string& title = "반복되는 막힘") {
  // Every field holds a valid value with action claude_md, so a test changes one field to exercise
  // one check.
  Json p = {{"scope", scope},   {"title", title},   {"why", "세 번 반복"}, {"action", "claude_md"},
            {"text", "- 규칙"}, {"target", target}, {"evidence", Json::array({date})}};
  return p.dump();
}

std::string answer_of(const std::vector<std::string>& items) {
  std::string out = R"({"suggestions":[)";
  // Items are joined as raw text, so an item need not be an object; the "5" entry below relies on
  // this.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

TEST(SuggestionsPrompt, FixedText) {
  // The count is in characters, not bytes; together with the start, the end and the 20 lines it
  // pins the prompt, so any prompt edit must update this test.
  EXPECT_EQ(text::char_count(SUGGESTIONS_PROMPT), 1246u);
  EXPECT_TRUE(text::starts_with(SUGGESTIONS_PROMPT, "당신은 한 개발자가 최근 30일 동안"));
  EXPECT_TRUE(text::ends_with(SUGGESTIONS_PROMPT, R"("evidence": ["2026-09-21"]}]})"));
  EXPECT_EQ(test::lines_of(std::string(SUGGESTIONS_PROMPT)).size(), 20u);
}

TEST(SuggestionInputText, ProjectsCommonKindsFilesAndPreviousSuggestions) {
  fs::path dir = scratch_dir();
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  write_file(fs::path(a) / "CLAUDE.md", "규칙 하나\n");
  write_file(fs::path(b) / "AGENTS.md", "agents");
  RunSetup r;
  // a has 50 blocked minutes over two days with the same failing make; b has 15, under kind "ENV",
  // which counts as env, and a blank kind, shown as unclassified.
  r.reports = {
      blocked_day("2026-06-10", "a", a, "env", 30, {"Bash `make`"}),
      blocked_day("2026-06-11", "a", a, "env", 20, {"Bash `make`"}),
      blocked_day("2026-06-12", "b", b, "ENV", 10),
      blocked_day("2026-06-13", "b", b, "", 5),
  };
  Suggestion applied;
  applied.id = "s1";
  applied.scope = a;
  applied.title = "환경 규칙";
  applied.target = "kind:env";
  applied.status = SuggestionStatus::applied;
  applied.applied_on = "2026-06-11";
  Suggestion undated = applied;
  undated.id = "s2";
  undated.applied_on.reset();
  Suggestion dismissed = applied;
  dismissed.id = "s3";
  dismissed.status = SuggestionStatus::dismissed;
  dismissed.applied_on.reset();
  Suggestion fresh = applied;
  fresh.id = "s4";
  fresh.status = SuggestionStatus::new_;
  // fresh has status new and, unlike the other three, does not appear in the rendered previous
  // list.
  r.build({applied, undated, dismissed, fresh}, "내 규칙");

  ASSERT_EQ(r.input.projects.size(), 2u);
  EXPECT_EQ(r.input.projects[0].scope, a);  // more blocked minutes first
  EXPECT_EQ(r.input.projects[1].targets, std::vector<std::string>{"kind:env"});
  // env blocked both projects, so it is a common target; make failed only in a, so it stays a
  // target of a.
  EXPECT_EQ(r.input.common_targets, std::vector<std::string>{"kind:env"});
  // The common dates are the env days of both projects; 2026-06-13, the unclassified day, belongs
  // to b alone.
  EXPECT_EQ(r.input.common_dates, (std::set<std::string>{"2026-06-10", "2026-06-11", "2026-06-12"}));
  EXPECT_EQ(r.input.projects[1].dates, (std::set<std::string>{"2026-06-12", "2026-06-13"}));
  ASSERT_EQ(r.input.previous.size(), 4u);

  // The dated applied suggestion gets an effect: applied 2026-06-11, nineteen days before today,
  // so each window is 20 days; the one blocker before is 2026-06-10 and the one after is
  // 2026-06-11, so the day of applying counts as after. The undated one has an empty date in
  // brackets and no effect.
  const std::string want =
      "## 프로젝트 a (scope: " + a + ")\n" +
      "대상: kind:env, command:make\n"
      "점검:\n"
      "- make 2일 실패\n"
      "막힘:\n"
      "- 2026-06-10 [env] a env 2026-06-10 / 근거: signal of a env 2026-06-10 / 원인: cause of a env 2026-06-10 / "
      "그날 제안: fix of a env 2026-06-10\n"
      "- 2026-06-11 [env] a env 2026-06-11 / 근거: signal of a env 2026-06-11 / 원인: cause of a env 2026-06-11 / "
      "그날 제안: fix of a env 2026-06-11\n"
      "CLAUDE.md 내용:\n"
      "규칙 하나\n"
      "\n"
      "\n"
      "## 프로젝트 b (scope: " + b + ")\n" +
      "대상: kind:env\n"
      "막힘:\n"
      "- 2026-06-12 [env] b ENV 2026-06-12 / 근거: signal of b ENV 2026-06-12 / 원인: cause of b ENV 2026-06-12 / "
      "그날 제안: fix of b ENV 2026-06-12\n"
      "- 2026-06-13 [unclassified] b  2026-06-13 / 근거: signal of b  2026-06-13 / 원인: cause of b  2026-06-13 / "
      "그날 제안: fix of b  2026-06-13\n"
      "AGENTS.md 내용:\n"
      "agents\n"
      "\n"
      "## 공통 (scope: common)\n"
      "대상: kind:env\n"
      "- 작업 환경: 막힘 3건, 프로젝트 2곳\n"
      "~/.claude/CLAUDE.md 내용:\n"
      "내 규칙\n"
      "\n"
      "## 이전 제안\n"
      "- [applied 2026-06-11] (" + a + ") 환경 규칙 · 대상 kind:env · 효과: 적용 전 20일 1 → 적용 후 20일 1\n" +
      "- [applied ] (" + a + ") 환경 규칙 · 대상 kind:env\n" +
      "- [dismissed] (" + a + ") 환경 규칙 · 대상 kind:env\n";
  EXPECT_EQ(render_suggestion_input(r.input), want);
}

TEST(SuggestionInputText, EffectTextsByState) {
  RunSetup r;
  r.reports = {blocked_day("2026-06-27", "a", "/w/a", "env", 10)};
  // Each call rebuilds the input, so the reports as they stand at that moment decide the effect
  // text.
  auto with = [&](const std::string& applied_on) {
    Suggestion s;
    s.scope = "/w/a";
    s.target = "kind:env";
    s.status = SuggestionStatus::applied;
    s.applied_on = applied_on;
    r.build({s});
    return r.input.previous[0].effect;
  };
  // Applied four days before today: too early to measure.
  EXPECT_EQ(with("2026-06-26"), " · 효과: 아직 이르다");
  // Applied 20 days ago, with a report since: measured over 21 days.
  EXPECT_EQ(with("2026-06-10"), " · 효과: 적용 전 21일 0 → 적용 후 21일 1");
  // 2026-05-01 lies before the 21-day window ahead of 2026-06-10, which starts on 2026-05-20, so
  // adding it changes nothing.
  r.reports = {blocked_day("2026-05-01", "a", "/w/a", "env", 10), blocked_day("2026-06-27", "a", "/w/a", "env", 10)};
  // turn_files_read only matters once this report falls inside a window.
  r.reports[0].turn_files_read = false;
  EXPECT_EQ(with("2026-06-10"), " · 효과: 적용 전 21일 0 → 적용 후 21일 1");
  // Moved inside the before window, this report is read differently from the after report, so no
  // effect text is given.
  r.reports[0].date = "2026-06-01";
  EXPECT_EQ(with("2026-06-10"), std::nullopt);  // before and after read differently
  // Only a report from before the date: nothing to measure after it.
  r.reports = {blocked_day("2026-05-01", "a", "/w/a", "env", 10)};
  EXPECT_EQ(with("2026-06-10"), " · 효과: 적용 후 기록 없음");
}

TEST(SuggestionInputSelection, EightProjectsWithTheMostBlockedMinutes) {
  RunSetup r;
  for (int i = 1; i <= 9; ++i) {
    std::string name = "p" + std::to_string(i);
    // p5 gets 1 minute, the least; the others get 10 + i, so p9 leads with 19 and p1 is last of
    // the kept with 11.
    r.reports.push_back(blocked_day("2026-06-1" + std::to_string(i - 1), name, "/w/" + name, "slow", i == 5 ? 1 : 10 + i));
  }
  // Not selected: only time, or the empty root.
  r.reports.push_back(make_report("2026-06-20", {make_project("idle", "/w/idle", {{"t1", 600000000}})}));
  // The blocker points at no task and names the project "nobody", so it is tied to no root.
  r.reports.push_back(make_report("2026-06-21", {make_project("x", "/w/x", {{"t1", 1}})}, {make_blocker("lost", "env", {}, "nobody")}));
  r.build();
  std::vector<std::string> scopes;
  for (const ProjectInput& p : r.input.projects) scopes.push_back(p.scope);
  // Eight projects in descending order of blocked minutes; p5, the ninth, is left out.
  EXPECT_EQ(scopes, (std::vector<std::string>{"/w/p9", "/w/p8", "/w/p7", "/w/p6", "/w/p4", "/w/p3", "/w/p2", "/w/p1"}));
  // The common kind counts only the eight selected projects, not p5.
  EXPECT_EQ(r.input.common_kinds, (std::vector<CommonKind>{{"slow", 8, 8}}));

  // A proposal for the ninth project is dropped like any unknown scope.
  FakeAgent agent{answer_of({proposal("/w/p5", "kind:slow", "2026-06-14"), proposal("/w/p9", "kind:slow", "2026-06-18")})};
  fs::path path = scratch_dir() / "suggestions.json";
  auto got = run(r, agent, path);
  ASSERT_TRUE(got) << got.error();
  // p9's proposal is kept and p5's dropped.
  EXPECT_EQ(*got, (SuggestionRunResult{1, 1}));
  auto list = read_suggestions(path);
  ASSERT_EQ(list->size(), 1u);
  // created is set to today, and the baseline is {1, 1} for p9's single slow day.
  EXPECT_EQ((*list)[0].baseline, (Count{1, 1}));
  EXPECT_EQ((*list)[0].created, kToday);
  // The fixed prompt goes as the system text and the rendered input as the input.
  EXPECT_EQ(agent.system, SUGGESTIONS_PROMPT);
  EXPECT_EQ(agent.input, render_suggestion_input(r.input));
}

TEST(SuggestionProposals, ChecksOnEveryProposal) {
  RunSetup r;
  r.reports = {
      blocked_day("2026-06-10", "a", "/w/a", "test_fail", 30, {"Bash `npm test`"}),
      blocked_day("2026-06-11", "a", "/w/a", "test_fail", 30, {"Bash `npm test`"}),
      blocked_day("2026-06-12", "b", "/w/b", "test_fail", 5),
      blocked_day("2026-06-13", "u", "/w/u", "", 5),  // only unclassified: selected, no targets
  };
  r.build();
  // u is selected for its blocked day even though its only blocker is unclassified, so it has a
  // blocker line but no targets.
  ASSERT_EQ(r.input.projects.size(), 3u);
  EXPECT_TRUE(r.input.projects[2].targets.empty());
  EXPECT_EQ(r.input.projects[2].blocker_lines.size(), 1u);

  Json bad_action = json::parse_strict(proposal("/w/a", "kind:test_fail", "2026-06-10")).value();
  bad_action["action"] = "Hook";
  Json blank_title = json::parse_strict(proposal("/w/a", "kind:test_fail", "2026-06-10")).value();
  // A plain space and an ideographic space both count as a blank title.
  blank_title["title"] = " \u3000";
  Json number_text = json::parse_strict(proposal("/w/a", "kind:test_fail", "2026-06-10")).value();
  number_text["text"] = 5;
  // Scope and target are trimmed before checking; the evidence mixes a number, a repeat and today,
  // which is not a blocked day of /w/a.
  Json padded = json::parse_strict(proposal("  /w/a ", " command:npm test ", "2026-06-10")).value();
  padded["title"] = "  앞뒤 공백  ";
  padded["evidence"] = {"2026-06-11", 7, "2026-06-11", "2026-06-10", "2026-06-30"};
  FakeAgent agent{answer_of({
      proposal("/w/a", "kind:test_fail", "2026-06-10 "),      // evidence with a trailing space
      proposal("/w/a", "kind:test_fail", "2026-06-12"),       // a date of another scope
      bad_action.dump(), blank_title.dump(), number_text.dump(),
      proposal("/w/a", "kind:env", "2026-06-10"),             // not one of the scope's targets
      proposal("/w/u", "kind:unclassified", "2026-06-13"),    // no targets at all
      proposal("/nowhere", "kind:test_fail", "2026-06-10"),
      "5",
      padded.dump(),                                          // kept, trimmed, evidence filtered
      proposal("/w/a", "kind:test_fail", "2026-06-10", "2"),
      proposal("common", "kind:test_fail", "2026-06-12", "common one"),  // common dates span projects
      proposal("/w/a", "kind:test_fail", "2026-06-11", "3"),
      proposal("/w/a", "kind:test_fail", "2026-06-11", "4th"),  // valid, but the scope has 3
      proposal("/w/b", "kind:test_fail", "2026-06-12", "b's"),
  })};
  fs::path path = scratch_dir() / "suggestions.json";
  auto got = run(r, agent, path);
  ASSERT_TRUE(got) << got.error();
  // Of the fifteen entries five are kept: padded, 2, common one, 3 and b's; the other ten fail a
  // check, and 4th fails only because /w/a already has three kept.
  EXPECT_EQ(*got, (SuggestionRunResult{5, 10}));
  auto list = read_suggestions(path).value();
  std::vector<std::string> ids_titles;
  for (const Suggestion& s : list) ids_titles.push_back(s.id + " " + s.scope + " " + s.title);
  // The file starts empty, so ids run from s1 in the order of the answer.
  EXPECT_EQ(ids_titles, (std::vector<std::string>{"s1 /w/a 앞뒤 공백", "s2 /w/a 2", "s3 common common one", "s4 /w/a 3",
                                                  "s5 /w/b b's"}));
  EXPECT_EQ(list[0].target, "command:npm test");
  // Evidence keeps its given order with 7, the repeat and 2026-06-30 removed.
  EXPECT_EQ(list[0].evidence, (std::vector<std::string>{"2026-06-11", "2026-06-10"}));
  EXPECT_EQ(list[0].baseline, (Count{2, 2}));
  // The common baseline of {3, 3} counts a's two test_fail days with b's one.
  EXPECT_EQ(list[2].baseline, (Count{3, 3}));
}

TEST(SuggestionMerge, IdsContinueAfterTheHighestAndNewOnesAreReplaced) {
  fs::path path = scratch_dir() / "suggestions.json";
  // applied_on is set only for applied entries, so the check on s1 below shows it survives the
  // merge.
  auto stored = [](const std::string& id, SuggestionStatus st) {
    Suggestion s;
    s.id = id;
    s.created = "2026-06-01";
    s.scope = "/w/a";
    s.title = id;
    s.target = "kind:env";
    s.status = st;
    if (st == SuggestionStatus::applied) s.applied_on = "2026-06-02";
    return s;
  };
  write_file(path, *serialize_suggestions({stored("s1", SuggestionStatus::applied), stored("s2", SuggestionStatus::dismissed),
                                           stored("s3", SuggestionStatus::applied), stored("s4", SuggestionStatus::new_),
                                           stored("s5", SuggestionStatus::new_)}));
  RunSetup r = RunSetup::one_blocked_project();
  auto ids = [&] {
    std::vector<std::string> out;
    std::vector<Suggestion> list = read_suggestions(path).value();
    for (const Suggestion& s : list) out.push_back(s.id + ":" + std::string(suggestion_status_name(s.status)));
    return out;
  };

  FakeAgent two{answer_of({proposal("/w/a", "kind:env", "2026-06-10", "x"), proposal("/w/a", "kind:env", "2026-06-10", "y")})};
  ASSERT_TRUE(run(r, two, path));
  // s4 and s5, both new, are replaced; numbering goes on after s5, so the highest id is taken
  // before the new ones are removed.
  EXPECT_EQ(ids(), (std::vector<std::string>{"s1:applied", "s2:dismissed", "s3:applied", "s6:new", "s7:new"}));
  EXPECT_EQ(read_suggestions(path).value()[0].applied_on, "2026-06-02");

  // A run that keeps nothing still removes the earlier new ones.
  FakeAgent none{answer_of({proposal("/w/a", "kind:slow", "2026-06-10")})};
  // kind:slow is not a target of /w/a, so the only proposal is dropped, giving {0, 1}, and s6 and
  // s7 still go.
  auto got = run(r, none, path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (SuggestionRunResult{0, 1}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"s1:applied", "s2:dismissed", "s3:applied"}));
  // With s6 and s7 gone the highest id is s3, so the same answer gets s4 and s5 again.
  ASSERT_TRUE(run(r, two, path));
  EXPECT_EQ(ids(), (std::vector<std::string>{"s1:applied", "s2:dismissed", "s3:applied", "s4:new", "s5:new"}));
  // The lock file sits beside the suggestions file.
  EXPECT_TRUE(fs::exists(path.parent_path() / "suggestions.lock"));
}

TEST(SuggestionMerge, IdsAtTheTopOfTheRangeFailInsteadOfWrapping) {
  fs::path path = scratch_dir() / "suggestions.json";
  RunSetup r = RunSetup::one_blocked_project();
  auto file_with = [&](const std::string& id) {
    Suggestion s;
    s.id = id;
    s.status = SuggestionStatus::dismissed;
    write_file(path, *serialize_suggestions({s}));
    return read_file(path);
  };
  FakeAgent one{answer_of({proposal("/w/a", "kind:env", "2026-06-10")})};
  FakeAgent two{answer_of({proposal("/w/a", "kind:env", "2026-06-10"), proposal("/w/a", "kind:env", "2026-06-10", "z")})};

  // 18446744073709551615 is the largest 64-bit unsigned value, so no next id can be made; the run
  // fails and the file keeps its bytes.
  std::string before = file_with("s18446744073709551615");
  auto got = run(r, one, path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "제안 번호를 더 늘릴 수 없습니다: s18446744073709551615");
  EXPECT_EQ(read_file(path), before);

  // The leading plus is read as part of the number; two proposals need the top value and one past
  // it, so the second fails and neither is written.
  before = file_with("s+18446744073709551614");
  ASSERT_FALSE(run(r, two, path));
  EXPECT_EQ(read_file(path), before);
  // A single proposal takes exactly the last id.
  ASSERT_TRUE(run(r, one, path));
  EXPECT_EQ(read_suggestions(path).value().back().id, "s18446744073709551615");

  // A run that keeps nothing numbers nothing: it still removes the new ones.
  FakeAgent nothing{answer_of({})};
  // The file holds the dismissed entry and the new top id; an empty answer numbers nothing, so
  // nothing overflows, and only the new entry is removed.
  ASSERT_TRUE(run(r, nothing, path));
  EXPECT_EQ(read_suggestions(path).value().size(), 1u);

  // Ids that are not "s" and a number are passed over.
  file_with("s-3");
  // "s-3" is not counted, so with no other id numbering starts at s1.
  ASSERT_TRUE(run(r, one, path));
  EXPECT_EQ(read_suggestions(path).value().back().id, "s1");
}

TEST(SuggestionRun, NothingToTalkAboutRunsNoAgentAndKeepsTheFile) {
  fs::path path = file_with_one("s4");
  const std::string before = read_file(path);
  RunSetup r;
  // Time on a task but no blocker leaves the run nothing to ask about.
  r.reports = {make_report("2026-06-10", {make_project("a", "/w/a", {{"t1", 60000}})})};
  r.build();
  FakeAgent agent{answer_of({})};
  auto got = run(r, agent, path);
  ASSERT_TRUE(got);
  // {0, 0}, and the file is not rewritten.
  EXPECT_EQ(*got, (SuggestionRunResult{0, 0}));
  EXPECT_EQ(agent.calls, 0);
  EXPECT_EQ(read_file(path), before);
}

TEST(SuggestionRun, AgentFailuresAndBadAnswersLeaveTheFileAlone) {
  fs::path path = file_with_one("s1");
  const std::string before = read_file(path);
  RunSetup r = RunSetup::one_blocked_project();
  // Each answer fails before the merge, so the file must keep its bytes.
  struct Case {
    std::string answer, error;
  } cases[] = {
      // The runner's words for an unreadable answer name the suggestions.
      {"not json", "제안 JSON을 읽지 못했습니다: "},
      {R"({"suggestions":{}})", "제안 모양이 다릅니다: suggestions 배열이 없습니다"},
      {R"([])", "제안 모양이 다릅니다: suggestions 배열이 없습니다"},
      {R"({"items":[]})", "제안 모양이 다릅니다: suggestions 배열이 없습니다"},
  };
  for (const Case& c : cases) {
    FakeAgent agent{c.answer};
    auto got = run(r, agent, path);
    ASSERT_FALSE(got) << c.answer;
    // rfind from position 0 checks that the error begins with the expected text; after "not json"
    // the parser's own message follows.
    EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
    EXPECT_EQ(read_file(path), before);
  }
  // A file that does not read: the merge fails with its text, nothing written.
  write_file(path, "[{");
  // The answer itself is good, so the failure comes from reading the file during the merge.
  FakeAgent good{answer_of({proposal("/w/a", "kind:env", "2026-06-10")})};
  auto got = run(r, good, path);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("제안 파일을 읽지 못했습니다"), std::string::npos);
  EXPECT_EQ(read_file(path), "[{");
}

TEST(ContextFiles, OnlyRegularUtf8FilesAndNeverAFifo) {
  fs::path dir = scratch_dir();
  // A FIFO with no writer stands in place of CLAUDE.md.
  ASSERT_EQ(::mkfifo((dir / "CLAUDE.md").c_str(), 0644), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_context_file(dir, "CLAUDE.md"), std::nullopt);  // no writer: would hang without O_NONBLOCK
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // A directory with the file's name, a symlink to a device and a missing folder all give nullopt.
  fs::create_directories(dir / "folder" / "CLAUDE.md");
  EXPECT_EQ(read_context_file(dir / "folder", "CLAUDE.md"), std::nullopt);
  fs::create_directories(dir / "dev");
  fs::create_symlink("/dev/zero", dir / "dev" / "CLAUDE.md");
  EXPECT_EQ(read_context_file(dir / "dev", "CLAUDE.md"), std::nullopt);
  EXPECT_EQ(read_context_file(dir / "missing", "CLAUDE.md"), std::nullopt);

  write_file(dir / "real" / "rules.md", "규칙");
  // A symlink to a regular file is followed and its text returned.
  fs::create_symlink("rules.md", dir / "real" / "AGENTS.md");
  EXPECT_EQ(read_context_file(dir / "real", "AGENTS.md"), "규칙");
  // \xff is not valid UTF-8, so the whole file is refused, not just that byte.
  write_file(dir / "bad" / "CLAUDE.md", "ok \xff");
  EXPECT_EQ(read_context_file(dir / "bad", "CLAUDE.md"), std::nullopt);

  // Past 1 MiB only the first MiB is read, cut back to a whole character.
  std::string big(kContextFileMaxBytes - 1, 'a');
  big += "가나다";
  write_file(dir / "big" / "CLAUDE.md", big);
  auto got = read_context_file(dir / "big", "CLAUDE.md");
  ASSERT_TRUE(got);
  // The limit falls one byte into 가, a three-byte character, so the partial character is dropped
  // and only the 'a's remain.
  EXPECT_EQ(*got, std::string(kContextFileMaxBytes - 1, 'a'));

  // A run over a project whose CLAUDE.md is a FIFO goes on without it.
  fs::path root = dir / "proj";
  fs::create_directories(root);
  // The run skips the FIFO and keeps AGENTS.md as the project's only file.
  ASSERT_EQ(::mkfifo((root / "CLAUDE.md").c_str(), 0644), 0);
  write_file(root / "AGENTS.md", std::string(9000, 'x'));
  RunSetup r;
  r.reports = {blocked_day("2026-06-10", "proj", root.string(), "env", 30)};
  r.build();
  ASSERT_EQ(r.input.projects.size(), 1u);
  ASSERT_EQ(r.input.projects[0].files.size(), 1u);
  EXPECT_EQ(r.input.projects[0].files[0].name, "AGENTS.md");
  // The 9000-byte AGENTS.md is cut to 8000 in the run's input, a smaller limit than
  // kContextFileMaxBytes.
  EXPECT_EQ(r.input.projects[0].files[0].text.size(), 8000u);
}

}  // namespace
}  // namespace kelto

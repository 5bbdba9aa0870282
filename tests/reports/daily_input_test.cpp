/*
 * Checks build_day_input, which writes one day's digest of projects, agent sessions, requests and
 * commits, plus optional usual figures and carried open items, as text for a local clock given as
 * an offset in seconds east of UTC. small_day builds a fixed two-project day that most tests start
 * from, and the golden test compares its whole text with a stored file. The other tests pin single
 * rules, either through that text or through full_requests, whole_minutes and daily_instructions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/daily.h"
#include "shared/text.h"
#include "shared/time.h"
#include "support.h"

using namespace kelto;

namespace {

// Nine hours east of UTC, 32,400 seconds; 2025-09-21T23:30Z shows as 08:30 on the 22nd.
constexpr int64_t kSeoul = 9 * 3600;

// Turns an RFC 3339 literal into the millisecond timestamps that Turn and commit fields hold; only
// literals that parse are passed here.
uint64_t utc(const char* text) { return *parse_rfc3339_ms(text); }

// The end is the start plus the active time, so the whole span counts as active; t1 below starts
// at 00:05Z with 1,500,000 ms and ends 25 minutes later at 00:30Z.
Turn turn(std::string id, const char* start, uint64_t active_ms, std::string prompt) {
  Turn t;
  t.id = std::move(id);
  t.start = utc(start);
  t.end = t.start + active_ms;
  t.active_ms = active_ms;
  t.prompt = std::move(prompt);
  return t;
}

// Two projects: web, with a session of three requests (one long with a
// failed tool, one short, one refused and interrupted) and commits by the
// user and by a co-worker in a related repository; api, with a Codex
// session without title or branch and a commit without attribution.
DayDigest small_day() {
  DayDigest d;
  d.date = "2025-09-22";

  ProjectDigest web;
  web.name = "web";
  web.root = "/home/me/web";
  web.metrics.sessions = 1;
  web.metrics.prompts = 3;
  web.metrics.active_minutes = 34;
  web.metrics.tool_calls = 12;
  web.metrics.tool_errors = 2;
  web.metrics.denials = 1;
  web.metrics.files_touched = 2;
  web.metrics.commits = 2;
  web.metrics.my_commits = 1;
  web.metrics.insertions = 30;
  web.metrics.deletions = 4;
  // Fields go by position: the first names a related repository, nullopt for the project's own,
  // and the seventh marks the commit as the user's, which is true here, false for the co-worker's
  // commit below and nullopt for the unattributed one in api.
  web.commits.push_back({std::nullopt, "a1b2c3d", utc("2025-09-22T01:00:00Z"), "로그인 화면 고침", 20, 3, true, "Me"});
  web.commits.push_back({"shared", "e4f5a6b", utc("2025-09-22T02:00:00Z"), "공통 버튼", 10, 1, false, "Kim"});
  SessionDigest s;
  s.agent = "claude";
  s.session = "5e55";
  s.title = "로그인 버그";
  s.branch = "fix/login";
  s.recaps = {"로그인 버그를 고침"};
  s.files = {"/home/me/web/src/login.ts", "/home/me/shared/button.ts"};
  // At 1,500,000 ms and with two tool errors, t1 is written in full on both counts that
  // full_requests checks: at least three minutes, and a problem.
  Turn t1 = turn("t1", "2025-09-22T00:05:00Z", 1500000, "로그인이 안 돼요.  고쳐 주세요");
  t1.reply = "고쳤습니다.";
  t1.tool_calls = 8;
  t1.tool_errors = 2;
  t1.errors = {"Bash: npm test 실패"};
  // 90,000 ms rounds to two whole minutes but is under three, and a single tool call is no
  // problem, so t2 is the day's short request.
  Turn t2 = turn("t2", "2025-09-22T00:40:00Z", 90000,
                 "Please   make the button bigger and change the colour of the header to match the new brand guide, "
                 "then rerun tests");
  t2.tool_calls = 1;
  t2.reply = "done";
  // 400,000 ms is about 6.67 minutes, which rounds to seven; its denial and interruption make it
  // the refused and interrupted request.
  Turn t4 = turn("t4", "2025-09-22T01:10:00Z", 400000, "배포해 줘");
  t4.denials = 1;
  t4.interrupted = true;
  s.turns = {t1, t2, t4};
  web.sessions.push_back(s);
  d.projects.push_back(web);

  ProjectDigest api;
  api.name = "api";
  api.root = "/home/me/api";
  api.metrics.sessions = 1;
  api.metrics.prompts = 1;
  api.metrics.commits = 1;
  api.metrics.insertions = 5;
  api.metrics.deletions = 5;
  api.commits.push_back({std::nullopt, "0f0f0f0", utc("2025-09-22T03:00:00Z"), "API 정리", 5, 5, std::nullopt, "Lee"});
  SessionDigest c;
  c.agent = "codex";
  c.session = "0199";
  // Starts the evening before in UTC yet falls on the 22nd in Seoul; 29,999 ms rounds down to zero
  // minutes.
  c.turns = {turn("t3", "2025-09-21T23:30:00Z", 29999, "상태 확인")};
  api.sessions.push_back(c);
  d.projects.push_back(api);
  return d;
}

OpenItem open_item(std::string id, std::string project, std::string text, OpenKind kind, std::string since,
                   std::optional<std::string> closed_on = std::nullopt) {
  std::optional<std::string> how;
  // A closed item always gets the closing text 끝남; an open one has neither a date nor a closing
  // text.
  if (closed_on) how = "끝남";
  return OpenItem{std::move(id), std::move(project), std::move(text), kind, std::move(since), closed_on, how};
}

// o2 is closed on the day, o3 the day before, o4 opens on the day itself, and o5 belongs to a
// project the digest does not hold.
std::vector<OpenItem> carried_items() {
  return {
      open_item("o1", "web", "로그인 테스트 정리", OpenKind::waiting, "2025-09-20"),
      open_item("o2", "api", "인증 키 만료", OpenKind::issue, "2025-09-21", "2025-09-22"),  // closed on the day
      open_item("o3", "web", "어제 닫힘", OpenKind::waiting, "2025-09-20", "2025-09-21"),
      open_item("o4", "web", "오늘 생김", OpenKind::waiting, "2025-09-22"),
      open_item("o5", "other", "다른 프로젝트", OpenKind::waiting, "2025-09-20"),
  };
}

// Usual figures are passed only to the golden test, so what they produce is fixed by the golden
// file alone.
Usual usual() {
  Usual u;
  u.days = 5;
  u.average_minutes = 142;
  u.projects["web"] = {100, 2};
  u.projects["api"] = {300, 3};
  return u;
}

std::vector<std::string> lines(const std::string& s) { return test::lines_of(s); }

// Matches a whole line exactly, so the same text inside a longer line does not count.
bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines(text))
    if (l == line) return true;
  return false;
}

}  // namespace

TEST(DailyInput, GoldenTextOfASmallDay) {
  std::string want = test::read_file(fs::path(KELTO_TEST_DATA) / "reports" / "golden" / "day-input-2025-09-22.txt");
  // An empty golden text stops the test before the comparison.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(build_day_input(small_day(), usual(), carried_items(), kSeoul), want);
}

TEST(DailyInput, WithoutUsualFiguresOrOpenItemsTheTextBeginsWithTheDate) {
  DayDigest d = small_day();
  std::string text = build_day_input(d, std::nullopt, {}, kSeoul);
  // rfind at position zero tests for a prefix: the date line, a blank line and the first project
  // heading come first, with nothing from usual figures or open items ahead of them.
  EXPECT_EQ(text.rfind("날짜: 2025-09-22\n\n## 프로젝트: web (/home/me/web)\n", 0), 0u) << text;
  EXPECT_EQ(text.find("열린 일"), std::string::npos);
  // Items that none of the day's projects carry leave the block out.
  std::string other = build_day_input(d, std::nullopt, {carried_items()[4], carried_items()[3]}, kSeoul);
  EXPECT_EQ(other, text);
}

TEST(DailyInput, LocalClockOfARequestWrapsAroundMidnight) {
  DayDigest d = small_day();
  // 23:30 UTC the day before is 08:30 in Seoul, and 19:30 at UTC-4.
  EXPECT_TRUE(has_line(build_day_input(d, std::nullopt, {}, kSeoul), "- [t3] 08:30 · 0분 · 요청: 상태 확인"));
  EXPECT_TRUE(has_line(build_day_input(d, std::nullopt, {}, -4 * 3600), "- [t3] 19:30 · 0분 · 요청: 상태 확인"));
}

TEST(DailyInput, WhichRequestsAreWrittenInFull) {
  auto marks = [](std::vector<Turn> turns) {
    std::string out;
    // One character per turn, in order: F for a request written in full, a dot otherwise.
    for (bool b : full_requests(turns)) out += b ? 'F' : '.';
    return out;
  };
  auto minutes = [](size_t n, uint64_t ms) {
    // n default turns that differ only in active time, so length alone decides.
    std::vector<Turn> turns(n);
    for (auto& t : turns) t.active_ms = ms;
    return turns;
  };
  // Twenty of four minutes each: the first fifteen in session order.
  EXPECT_EQ(marks(minutes(20, 240000)), "FFFFFFFFFFFFFFF.....");
  // Three minutes exactly is enough, a millisecond less is not.
  EXPECT_EQ(marks(minutes(1, 180000)), "F");
  EXPECT_EQ(marks(minutes(1, 179999)), ".");
  // The longest fifteen, wherever they stand; short ones never count.
  std::vector<Turn> mixed = minutes(17, 200000);
  mixed[0].active_ms = 100;
  mixed[16].active_ms = 900000;
  // Seventeen turns of 200,000 ms, with the first cut to 100 ms and the last raised to 900,000.
  // The last is longest and takes a place; of the fifteen equal ones left, the first fourteen in
  // session order fill the rest, so index 15 stays out.
  EXPECT_EQ(marks(mixed), ".FFFFFFFFFFFFFF.F");
  // Problems are always written in full, also past the fifteen.
  std::vector<Turn> troubled = minutes(20, 240000);
  troubled[17].tool_errors = 1;
  troubled[18].denials = 1;
  troubled[19].interrupted = true;
  troubled[16].tool_calls = 9;
  // Nine tool calls do not make index 16 a problem, so it stays out; indexes 17 to 19 come in
  // through a tool error, a denial and an interruption.
  EXPECT_EQ(marks(troubled), "FFFFFFFFFFFFFFF..FFF");
}

TEST(DailyInput, RequestHeadsShowRoundedMinutesAndProblems) {
  DayDigest d = small_day();
  // The api project's only session, which holds t3.
  std::vector<Turn>& turns = d.projects[1].sessions[0].turns;
  turns[0].active_ms = 29999;
  Turn one = turns[0];
  one.id = "t5";
  // 30,000 ms is the first value that rounds up to one minute.
  one.active_ms = 30000;
  Turn refused = turns[0];
  refused.id = "t6";
  refused.active_ms = 10000;
  refused.denials = 1;
  refused.prompt = "지워 줘";
  turns.push_back(one);
  turns.push_back(refused);
  std::string text = build_day_input(d, std::nullopt, {}, kSeoul);
  EXPECT_TRUE(has_line(text, "- [t3] 08:30 · 0분 · 요청: 상태 확인")) << text;
  EXPECT_TRUE(has_line(text, "- [t5] 08:30 · 1분 · 요청: 상태 확인")) << text;
  // A request with a denial shows the count in its head line and moves the request text to an
  // indented line of its own.
  EXPECT_TRUE(has_line(text, "- [t6] 08:30 · 0분 · 거절 1")) << text;
  EXPECT_TRUE(has_line(text, "  요청: 지워 줘")) << text;
}

TEST(DailyInput, InstructionsCarryEveryFixedSentenceAndTheAnswerShape) {
  std::string_view text = daily_instructions();
  for (std::string_view must : {
           "당신은 한 개발자의 하루 작업 기록을 읽고, 시간을 어디에 썼는지와 어디서 막혔는지를 정리하는 도우미입니다.",
           "입력:",
           "쓰는 법:",
           "글 안에 t번호를 쓰지 않습니다. t번호는 turns 칸에만 넣습니다.",
           "분이나 시간 숫자는 어느 글에도 쓰지 않습니다.",
           "3~6개 덩어리",
           "한 요청은 한 덩어리에만 넣습니다",
           "프로그램이 t번호로 더합니다",
           "근거가 없으면 빈 배열로 둡니다.",
           "기록으로는 원인을 알 수 없음",
           "kind: 아래 중 하나만 씁니다.",
           "test_fail(테스트·타입 검사·빌드 실패가 반복됨), auth_external(인증, 외부 서비스, 스토어 업로드처럼 이 "
           "저장소 밖에서 막힘), env(작업 폴더, 브랜치, 파일 충돌, 도구 설치 같은 작업 환경), misread(요구가 전달되지 "
           "않아 같은 요청을 다시 함), review_loop(검토에서 수정 요청이 반복됨), slow(한 작업이 오래 돌거나 끝나지 "
           "않음), other(위에 없는 것).",
           "\"flowchart LR\"",
           "\"flowchart TD\"",
           "\"~한 날\", \"~했다\", \"~하며\", \"~에 집중\"",
           "출력은 아래 모양의 JSON 하나만 냅니다. 다른 글이나 코드 블록 표시는 붙이지 않습니다.\n"
           R"({"headline": "", "time": [{"label": "", "project": "프로젝트 이름", "turns": ["t1"], "note": ""}], )"
           R"("blockers": [{"title": "", "kind": "", "project": "", "turns": ["t2"], "signal": "", "cause": "", )"
           R"("resolved": false, "fix": ""}], "visuals": [{"title": "", "mermaid": "flowchart LR\n  A[\"...\"] --> )"
           R"(B[\"...\"]", "caption": ""}], "open_updates": [{"id": "o1", "status": "open"}], "projects": [{"name": )"
           R"KO("프로젝트 이름(기록의 이름 그대로)", "summary": "", "done": [], "in_progress": [], "next": []}]})KO",
       }) {
    EXPECT_NE(text.find(must), std::string_view::npos) << must;
  }
  // The kinds header must be followed at once, on the next line, by kBlockerKindsLine.
  EXPECT_EQ(text.find("kind: 아래 중 하나만 씁니다.\n" + std::string(kBlockerKindsLine)) == std::string_view::npos,
            false);
  // The shape line is valid JSON, and the text's last line.
  std::vector<std::string> ls = lines(std::string(text));
  while (!ls.empty() && ls.back().empty()) ls.pop_back();
  ASSERT_FALSE(ls.empty());
  EXPECT_TRUE(json::parse_strict(ls.back()).ok()) << ls.back();
  // About the size it was written to be; every line is short enough to read.
  EXPECT_GT(text::char_count(text), 2800u);
  EXPECT_LT(text::char_count(text), 4000u);
}

TEST(DailyInput, WholeMinutesRoundToTheNearestWithoutOverflow) {
  struct Case {
    uint64_t ms, minutes;
  } cases[] = {{0, 0}, {29999, 0}, {30000, 1}, {89999, 1}, {90000, 2}, {UINT64_MAX, 307445734561826}};
  for (const Case& c : cases) EXPECT_EQ(whole_minutes(c.ms), c.minutes) << c.ms;
}

// A session is listed under its title, and one stored before every session
// had a title under its first request of the day; "제목 없음" only when it
// made no request at all.
TEST(DailyInput, SessionsAreListedByTitleOrFirstRequest) {
  // A turn whose prompt is kContinuedPrompt is not taken as a request when a heading is chosen.
  Turn continued = turn("t1", "2025-09-22T00:00:00Z", 1000, std::string(kContinuedPrompt));
  Turn asked = turn("t2", "2025-09-22T00:01:00Z", 1000, "배포 스크립트 고쳐 줘");
  struct Case {
    const char* name;
    std::optional<std::string> title;
    std::vector<std::string> prompts;
    std::vector<Turn> turns;
    std::string heading;
  };
  const std::vector<Case> cases = {
      {"its title", "배포 정리", {"배포 스크립트 고쳐 줘"}, {asked}, "배포 정리"},
      {"stored without a title", std::nullopt, {"배포 스크립트 고쳐 줘", "다음"}, {asked}, "배포 스크립트 고쳐 줘"},
      {"a long first request", std::nullopt, {std::string(130, 'x')}, {}, std::string(120, 'x') + "…"},
      {"requests only in its turns", std::nullopt, {}, {continued, asked}, "배포 스크립트 고쳐 줘"},
      {"no request at all", std::nullopt, {}, {continued}, "제목 없음"},
  };
  for (const Case& c : cases) {
    DayDigest d;
    d.date = "2025-09-22";
    ProjectDigest p;
    p.name = "web";
    p.root = "/home/me/web";
    SessionDigest s;
    s.agent = "claude";
    s.title = c.title;
    s.prompts = c.prompts;
    s.turns = c.turns;
    p.sessions.push_back(s);
    d.projects.push_back(p);
    // No branch is set, so the heading shows a dash in its place.
    EXPECT_TRUE(has_line(build_day_input(d, std::nullopt, {}, kSeoul), "### 세션 [claude] " + c.heading + " (브랜치 -)"))
        << c.name;
  }
}

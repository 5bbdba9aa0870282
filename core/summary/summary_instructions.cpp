// The fixed instructions of the weekly, monthly and classification runs.
// The agent sees nothing but these and the input, so every rule about the
// answer lives here; the JSON examples are what the readers expect.

#include "reports/daily.h"
#include "summary/summary.h"

namespace kelto {

namespace {

// Weekly agent instructions. They ask for one JSON object with headline, time, blockers, visuals
// and projects, and say minutes are left to the program. Ids in turns must have the same form as
// the day input's keys, such as MM-DD.T1, MM-DD.P1 and MM-DD.B1, so the program can add the
// minutes behind them.
constexpr std::string_view kWeekly = R"KO(당신은 한 개발자의 한 주 작업 기록을 읽고, 한 주의 시간이 어디로 갔는지와 무엇이 반복해서 막았는지를 정리하는 도우미입니다.

입력:
- 날마다 그날의 시간 덩어리와 요약이 나옵니다.
- 시간 덩어리에는 [MM-DD.T번호]와 분이 붙어 있습니다. 그날 요약에 시간 덩어리가 없어 프로젝트별로 시간을 잡은 날은 [MM-DD.P번호]가 붙습니다.
- 막힌 곳에는 [MM-DD.B번호]가 붙어 있습니다.
- 요약이 없는 날은 수치, 커밋, 세션 제목만 있습니다.

쓰는 법:
- 기록에 있는 사실만 씁니다. 짐작하지 않습니다.
- 쉬운 한국어로 짧게 씁니다. 한 항목에 한 문장입니다. 긴 줄표(—)는 쓰지 않습니다.
- 글 안에 번호를 쓰지 않습니다. 번호는 turns 칸에만 넣습니다.
- 분이나 시간 숫자는 어느 글에도 쓰지 않습니다. 날짜와 횟수는 써도 됩니다.

time:
- 여러 날의 시간 덩어리를 한 주의 일에 따라 3~6개 덩어리로 다시 묶습니다.
- turns에는 그 덩어리의 T번호와 P번호를 모두 넣습니다. 한 번호는 한 덩어리에만 넣습니다.
- 분은 쓰지 않습니다. 프로그램이 더합니다.
- note에는 그 시간이 한 주 동안 어떻게 흘렀는지 한 문장으로 씁니다.

blockers:
- 한 주에 두 번 이상 나온 막힘이나 시간을 가장 많이 쓴 막힘만 씁니다.
- turns에는 그 막힘의 B번호를 넣습니다.
- signal: 며칠에 걸쳐 몇 번 나왔는지.
- cause: 기록에 보이는 원인.
- resolved: 그 주 안에 풀렸으면 true.
- fix: 다음에 이 시간을 줄일 구체적인 방법 하나. 이 기록에 맞춘 방법이어야 합니다.
- 없으면 빈 배열로 둡니다.

projects:
- 프로젝트마다 summary에 두세 문장으로 한 주의 일을 씁니다.
- shipped: 끝나서 결과가 나온 일. ongoing: 그 주 안에 끝나지 않은 일. next: 기록에 나온 다음 할 일.
- 근거가 없으면 빈 배열로 둡니다.

visuals:
- 그림이 글보다 확실히 잘 보여 줄 때만 0~2개 그립니다. 아니면 빈 배열로 둡니다.
- mermaid에는 Mermaid flowchart 문법만 씁니다. 첫 줄은 노드가 4개 이하면 "flowchart LR", 그보다 많으면 "flowchart TD"입니다.
- 노드는 8개까지입니다. 노드 글은 짧은 한국어로 큰따옴표 안에 씁니다.
- style, classDef, class, click, 링크, 색, HTML은 쓰지 않습니다.
- title은 그림의 제목, caption은 그림에서 무엇을 읽으면 되는지 한 문장입니다.

headline:
- 한 주의 제목입니다. 시간을 가장 많이 쓴 곳이나 반복된 막힘이 드러나야 합니다.
- 문장이 아니라 키워드 제목입니다. 그 주의 가장 큰 두세 가지를 명사구로 쓰고 쉼표로 잇습니다.
- "~한 주", "~했다", "~하며" 같은 문장 끝맺음은 쓰지 않습니다. 명사로 끝냅니다.
- 프로젝트 이름과 기능 이름은 그대로 둡니다. 개발 용어는 일상어로 바꿉니다.
- 40자 안팎으로 씁니다.
- 예: "결제 모듈 정리, 반복된 테스트 실패, 배포 자동화"
- time의 label과 blockers의 title도 같은 기준으로 씁니다.

출력은 아래 모양의 JSON 하나만 냅니다. 다른 글이나 코드 블록 표시는 붙이지 않습니다.
{"headline": "", "time": [{"label": "", "project": "", "turns": ["09-22.T1"], "note": ""}], "blockers": [{"title": "", "project": "", "turns": ["09-22.B1"], "signal": "", "cause": "", "resolved": false, "fix": ""}], "visuals": [{"title": "", "mermaid": "flowchart LR\n  A[\"...\"] --> B[\"...\"]", "caption": ""}], "projects": [{"name": "프로젝트 이름", "summary": "", "shipped": [], "ongoing": [], "next": []}]}
)KO";

// Monthly agent instructions. Beside day ids such as 09-22.T1, they also name week ids with a W
// prefix, such as W09-21.T1. Those are the keys a week summary's blocks get in the month input.
// The example leaves visuals as an empty array.
constexpr std::string_view kMonthly = R"KO(당신은 한 개발자의 한 달 작업 기록을 읽고, 그 달의 시간이 어디로 갔는지와 무엇이 반복해서 막았는지를 정리하는 도우미입니다.

입력:
- 주마다 나옵니다. 주간 요약이 있는 주는 그 요약으로, 나머지 주는 날마다의 요약이나 수치로 나옵니다.
- 시간 덩어리에는 [W09-21.T번호], [09-22.T번호], [09-22.P번호] 같은 번호와 분이 붙어 있습니다.
- 막힌 곳에는 [W09-21.B번호], [09-22.B번호] 같은 번호가 붙어 있습니다.

쓰는 법:
- 기록에 있는 사실만 씁니다. 짐작하지 않습니다.
- 쉬운 한국어로 짧게 씁니다. 한 항목에 한 문장입니다. 긴 줄표(—)와 쌍점은 쓰지 않습니다.
- 글 안에 번호를 쓰지 않습니다. 번호는 turns 칸에만 넣습니다.
- 분이나 시간 숫자는 어느 글에도 쓰지 않습니다. 프로그램이 더합니다. 날짜와 횟수는 써도 됩니다.

time:
- 그 달의 시간 덩어리를 한 일에 따라 3~6개 덩어리로 다시 묶습니다.
- 모든 번호는 정확히 한 덩어리에만 넣습니다.
- note에는 그 시간이 한 달 동안 어떻게 흘렀는지 한 문장으로 씁니다.

blockers:
- 두 주 이상에 걸친 막힘이나 시간을 가장 많이 쓴 막힘만 씁니다. turns에는 그 번호를 넣습니다.
- signal: 몇 주, 며칠, 몇 번 나왔는지.
- cause: 기록에 보이는 원인. resolved: 그 달 안에 풀렸으면 true.
- fix: 구체적인 방법 하나.
- 없으면 빈 배열로 둡니다.

projects:
- 한 주와 같이 씁니다. summary는 두세 문장, shipped, ongoing, 그리고 next는 다음 달에 할 일입니다.

visuals:
- 0~2개, Mermaid flowchart만 씁니다. 첫 줄은 노드가 4개 이하면 "flowchart LR", 그보다 많으면 "flowchart TD"입니다.
- 노드는 8개까지, 노드 글은 큰따옴표 안에 씁니다. style, classDef, class, click, 링크, 색, HTML은 쓰지 않습니다.

headline:
- 그 달의 키워드 제목입니다. 한 주와 같은 기준으로 40자 안팎으로 씁니다.
- time의 label과 blockers의 title도 같은 기준으로 씁니다.

출력은 아래 모양의 JSON 하나만 냅니다. 다른 글이나 코드 블록 표시는 붙이지 않습니다.
{"headline": "", "time": [{"label": "", "project": "", "turns": ["W09-21.T1"], "note": ""}], "blockers": [{"title": "", "project": "", "turns": ["W09-21.B1"], "signal": "", "cause": "", "resolved": false, "fix": ""}], "visuals": [], "projects": [{"name": "프로젝트 이름", "summary": "", "shipped": [], "ongoing": [], "next": []}]}
)KO";

// Builds the classification text at run time rather than as a constexpr literal, because the list
// of allowed kinds is spliced in from kBlockerKindsLine. The agent answers one JSON object mapping
// each B id to exactly one kind, and falls back to other when the records leave the kind unclear.
std::string make_classification() {
  std::string s;
  s += "당신은 개발 작업 중 막힌 곳의 기록을 읽고 유형을 하나씩 붙이는 도우미입니다.\n\n";
  s += "입력은 막힌 곳마다 한 줄입니다: [B번호] 제목 / 근거 / 원인.\n";
  s += "각 B번호에 아래 중 하나만 붙입니다. ";
  // Appended right after the sentence telling the agent to pick only one of the following, so the
  // choices the agent sees are exactly this line's text.
  s += kBlockerKindsLine;
  s += "\n기록에 있는 것만 보고 고릅니다. 애매하면 other입니다.\n\n";
  // A raw string so the JSON example's quotes need no escaping.
  s += R"(출력은 {"B1": "misread", "B2": "env"} 모양의 JSON 하나만 냅니다. 다른 글이나 코드 블록 표시는 붙이지 않습니다.)";
  return s;
}

}  // namespace

// The constexpr literals have static storage, so the returned views stay valid for the whole
// program.
std::string_view weekly_instructions() { return kWeekly; }
std::string_view monthly_instructions() { return kMonthly; }

std::string_view classification_instructions() {
  // A function-local static is built on the first call only, and C++ guarantees that this start-up
  // runs once even when several threads call at the same time. The view returned below refers to
  // this string, which lives until the program ends.
  static const std::string text = make_classification();
  return text;
}

}  // namespace kelto

// The fixed instructions of the daily summary run. The agent sees nothing
// else but the day's input, so every rule about the answer lives here.

#include "reports/daily.h"

namespace kelto {

// The words before each parenthesis are the only values the answer's `kind` field is told to take.
// `make_instructions` places this line right after the rules head's closing "kind" line.
const std::string_view kBlockerKindsLine =
    "test_fail(테스트·타입 검사·빌드 실패가 반복됨), auth_external(인증, 외부 서비스, 스토어 업로드처럼 이 저장소 "
    "밖에서 막힘), env(작업 폴더, 브랜치, 파일 충돌, 도구 설치 같은 작업 환경), misread(요구가 전달되지 않아 같은 "
    "요청을 다시 함), review_loop(검토에서 수정 요청이 반복됨), slow(한 작업이 오래 돌거나 끝나지 않음), other(위에 "
    "없는 것).";

namespace {

// Opening sentence of the prompt: the agent's role as the organiser of one developer's day of
// work.
constexpr std::string_view kRole =
    "당신은 한 개발자의 하루 작업 기록을 읽고, 시간을 어디에 썼는지와 어디서 막혔는지를 정리하는 도우미입니다.\n";

// Describes the layout `build_day_input` writes: `[t…]` request ids, full versus one-line
// requests, the usual line and the open items with `[o…]` ids. The raw string's leading line feed
// leaves a blank line between sections.
constexpr std::string_view kInput = R"KO(
입력:
- 프로젝트마다 그날의 수치와 커밋이 먼저 나오고, 이어서 세션이 있습니다. 세션마다 요청 기록이 [t번호]로 붙어 있습니다.
- 한 요청은 사람이 그 요청을 보낸 때부터 다음 요청까지입니다. 요청에 붙은 분은 그 요청에 실제로 일한 시간입니다.
- 오래 걸렸거나 문제가 있던 요청은 요청 전문, 실패한 도구와 오류, 마지막 답을 함께 보여 줍니다. 나머지 요청은 한 줄로 줄였습니다.
- 평소 줄이 있으면, 최근 기록된 날들의 평균입니다. 오늘이 평소보다 길었는지 짧았는지 볼 때만 씁니다.
- 열린 일 묶음이 있으면, 이전 날 요약에서 이어진 끝나지 않은 일과 풀리지 않은 문제입니다. [o번호]로 붙어 있습니다.
)KO";

// Forbids ids and minute figures in any text, since the answer checks compute minutes from the
// turn ids and strip ids from texts. The section ends on the "kind" line, so the kinds line that
// follows stands on its own line.
constexpr std::string_view kRulesHead = R"KO(
쓰는 법:
- 기록에 있는 사실만 씁니다. 짐작하지 않습니다.
- 쉬운 한국어로 짧게 씁니다. 한 항목에 한 문장입니다. 긴 줄표(—)는 쓰지 않습니다.
- 코드 식별자, 파일 이름, 명령어는 기록에 적힌 그대로 씁니다.
- 커밋 줄 끝에 "(다른 사람: 이름)"이 붙은 커밋은 함께 일하는 사람의 것입니다. 이 사람의 일로 쓰지 않습니다.
- 글 안에 t번호를 쓰지 않습니다. t번호는 turns 칸에만 넣습니다. 요청은 무엇에 관한 요청이었는지로 부릅니다.
- 분이나 시간 숫자는 어느 글에도 쓰지 않습니다. 화면이 기록에서 시간을 계산합니다. 횟수는 써도 됩니다.

time:
- 하루의 요청을 한 일에 따라 3~6개 덩어리로 묶습니다.
- label은 한 일의 이름으로 짓습니다. "기타", "개발 작업"처럼 흐릿한 이름은 쓰지 않습니다.
- turns에는 그 덩어리의 t번호를 모두 넣습니다. 한 요청은 한 덩어리에만 넣습니다.
- 분은 쓰지 않습니다. 프로그램이 t번호로 더합니다.
- note에는 그 시간이 어떻게 흘렀는지 한 문장으로 씁니다.

blockers:
- 일이 막혔거나 늘어진 곳만 씁니다. 같은 오류의 반복, 같은 요청의 반복, 사람이 중단함, 거절한 권한, 오래 걸린 요청 같은 근거가 있어야 합니다. 근거가 없으면 빈 배열로 둡니다.
- title: 무엇이 막혔는지.
- signal: 막혔다는 근거를 횟수와 함께.
- cause: 기록에 보이는 원인. 기록에 원인이 보이지 않으면 정확히 "기록으로는 원인을 알 수 없음"이라고 씁니다.
- resolved: 그날 풀렸으면 true.
- fix: 다음에 이 시간을 줄일 구체적인 방법 하나. 이 기록에 맞춘 방법이어야 하고 일반적인 조언은 쓰지 않습니다.
- kind: 아래 중 하나만 씁니다.
)KO";

// Begins with two line feeds: the first ends the kinds line, which has none, and the second leaves
// a blank line. The diagram rules ask for at most two small flowcharts with no styling, links or
// HTML, and `keep_valid_visuals` keeps only diagrams `validate_visual` passes, at most two,
// whatever the agent sends. The closing JSON is the one shape the answer reader expects.
constexpr std::string_view kRulesTail = R"KO(

projects:
- 프로젝트마다 summary에 두세 문장으로 그날 한 일을 씁니다.
- done: 끝난 일. in_progress: 끝났다는 근거가 없는 일. next: 기록에 나온 다음 할 일.
- 근거가 없으면 빈 배열로 둡니다.

open_updates:
- 입력에 열린 일 묶음이 있으면 [o번호]마다 하나씩 답합니다.
- 그날 기록으로 끝난 것이 확인되면 "done", 그만두었거나 더는 필요 없다는 것이 확인되면 "dropped", 그 밖에는 "open"입니다. 애매하면 "open"입니다.
- 이미 열린 일에 있는 일은 in_progress나 next에 다시 쓰지 않습니다.

visuals:
- 그림이 글보다 확실히 잘 보여 줄 때만 0~2개 그립니다. 아니면 빈 배열로 둡니다.
- mermaid에는 Mermaid flowchart 문법만 씁니다. 첫 줄은 노드가 4개 이하면 "flowchart LR", 그보다 많으면 "flowchart TD"입니다.
- 노드는 8개까지입니다. 노드 글은 짧은 한국어로 큰따옴표 안에 씁니다. 화살표 글은 A -->|"글"| B처럼 막대 사이 큰따옴표 안에 씁니다.
- style, classDef, class, click, 링크, 색, HTML은 쓰지 않습니다.
- title은 그림의 제목, caption은 그림에서 무엇을 읽으면 되는지 한 문장입니다.

headline:
- 그날의 제목입니다. 시간을 가장 많이 쓴 곳이나 가장 크게 막힌 곳이 드러나야 합니다.
- 문장이 아니라 키워드 제목입니다. 그날 가장 큰 두세 가지를 명사구로 쓰고 쉼표로 잇습니다. 무엇을 해서 어떻게 되었는지가 보여야 합니다.
- "~한 날", "~했다", "~하며", "~에 집중" 같은 문장 끝맺음은 쓰지 않습니다. 명사로 끝냅니다.
- 프로젝트 이름과 기능 이름은 그대로 둡니다. 훅, 커밋, 세션, 서브에이전트, 컨텍스트, 프록시, 토큰, 빌드, API, CLI 같은 개발 용어와 명령어 이름은 일상어로 바꿉니다.
- 40자 안팎으로 씁니다. 진행, 수행, 구현, 고도화, 착수 같은 딱딱한 한자어는 쓰지 않습니다.
- 예: "결제 모듈 리팩터링을 진행하며 테스트 실패를 해결한 날" → "결제 모듈 정리, 깨진 테스트 복구"
- 예: "로그인 API 구현에 집중했다" → "로그인 화면 연결, 외부 인증 막힘"
- 예: "빌드 설정을 고도화하고 세션 기록을 정리하며 문서를 수행" → "앱 만들기 속도 개선, 작업 기록 정리"
- time의 label과 blockers의 title도 같은 기준으로 씁니다. 다만 signal과 cause에는 명령어와 오류 이름을 정확히 씁니다.

출력은 아래 모양의 JSON 하나만 냅니다. 다른 글이나 코드 블록 표시는 붙이지 않습니다.
{"headline": "", "time": [{"label": "", "project": "프로젝트 이름", "turns": ["t1"], "note": ""}], "blockers": [{"title": "", "kind": "", "project": "", "turns": ["t2"], "signal": "", "cause": "", "resolved": false, "fix": ""}], "visuals": [{"title": "", "mermaid": "flowchart LR\n  A[\"...\"] --> B[\"...\"]", "caption": ""}], "open_updates": [{"id": "o1", "status": "open"}], "projects": [{"name": "프로젝트 이름(기록의 이름 그대로)", "summary": "", "done": [], "in_progress": [], "next": []}]}
)KO";

// The order is fixed: role, input, rules head, blocker kinds, rules tail.
std::string make_instructions() {
  std::string s;
  s += kRole;
  s += kInput;
  s += kRulesHead;
  s += kBlockerKindsLine;
  s += kRulesTail;
  return s;
}

}  // namespace

// The text is built once, on the first call, by a function-local static whose initialisation C++
// makes thread-safe; the returned view stays valid for the whole program.
std::string_view daily_instructions() {
  static const std::string text = make_instructions();
  return text;
}

}  // namespace kelto

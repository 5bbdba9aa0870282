// What the daily summary's agent reads, and what its answer must pass
// before it is stored: the input text made from the day digest, the fixed
// instructions, and the checks that compute minutes, remove ids from texts
// and keep only safe diagrams.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/open_items.h"
#include "reports/reports.h"
#include "shared/json.h"
#include "shared/result.h"

namespace kelto {

// The usual work minutes of the user's recent recorded days.
struct UsualProject {
  uint64_t minutes = 0;  // summed over the days that list the project
  uint64_t days = 0;
  bool operator==(const UsualProject&) const = default;
};
struct Usual {
  uint64_t days = 0;  // earlier day reports used
  uint64_t average_minutes = 0;
  std::map<std::string, UsualProject> projects;  // by name, byte order
  bool operator==(const Usual&) const = default;
};

// Minutes of one request as the agent reads them in the day's input,
// (ms + 30000) / 60000 rounded down, with no overflow: an estimate for the
// agent only; what the page shows is `work_minutes`.
inline uint64_t whole_minutes(uint64_t ms) { return ms / 60000 + (ms % 60000 >= 30000 ? 1 : 0); }

// How many of a session's longest requests may be written in full, and how
// long one must be for that.
inline constexpr size_t kFullRequestsPerSession = 15;
inline constexpr uint64_t kFullRequestMinMs = 180000;

// The day's input text: the usual line (with `usual`), the date, each
// project with its figures, commits and sessions with their requests, and
// the open items carried into the day. Every line ends with a line feed.
std::string build_day_input(const DayDigest& day, const std::optional<Usual>& usual,
                            const std::vector<OpenItem>& open_items, int64_t offset_seconds);

// What the day's and the period's inputs add to a colleague's commit (a
// fetched branch), so that it is not told as the user's work: its author;
// nothing for the user's own.
std::string others_commit_note(const Commit& c);

// Which of a session's requests the input writes in full: the longest (up
// to kFullRequestsPerSession of at least kFullRequestMinMs) and every one
// with a failed tool, a refused permission or an interruption.
std::vector<bool> full_requests(const std::vector<Turn>& turns);

// The daily instructions, the system prompt of the daily run.
std::string_view daily_instructions();

// The blocker kinds with what each means, one line: the daily instructions
// and the classification of old blockers describe them in these words.
extern const std::string_view kBlockerKindsLine;

// ---------------------------------------------------------------------------
// Answer checks.

// The head of the failure for an answer of the wrong shape.
inline constexpr std::string_view kAnswerShapeError = "요약 모양이 다릅니다";
// The label of the time block that gathers requests no block listed.
inline constexpr std::string_view kUnlistedRequests = "묶이지 않은 요청";

// The agent's answer as the day's completed summary: minutes computed from
// the request ids of `day` (ids not in the day dropped, each request in one
// time block only, the unlisted ones gathered), blocks and blockers sorted
// by minutes, ids removed from texts, unsafe diagrams dropped. An answer of
// the wrong shape gives kAnswerShapeError with the reader's message.
Result<Summary> read_day_answer(const json::Json& answer, const DayDigest& day);

// How many characters of one agent-written text are kept: a headline is a
// few words and a summary two or three sentences, while an answer may hold
// megabytes. Characters are Unicode scalar values; a longer text is cut at
// the last grapheme-cluster boundary within them and ends in "…".
inline constexpr size_t kAgentTextChars = 4000;

// One agent text cut to kAgentTextChars as above (unchanged when it fits).
std::string clip_agent_chars(std::string_view s);

// Cuts every text the agent wrote (not a diagram's source, which the
// diagram check refuses whole when long, nor the ids it listed) to
// kAgentTextChars, before any other check reads them.
void clip_agent_texts(Summary& summary);
void clip_agent_texts(WeekSummary& summary);

// The ids an input gave the agent (requests, time entries, blockers).
using IdSet = std::set<std::string, std::less<>>;

// Removes the input's ids from the notes of time blocks and the title,
// signal, cause and fix of blockers.
void strip_summary_ids(std::vector<TimeBlock>& time, std::vector<Blocker>& blockers, const IdSet& ids);

// A text without the input's ids written into it ("t3", "09-22.T1",
// "W09-21.B2", "09-22.P3", with the Hangul particle that follows) and
// without the punctuation they leave around them. Only whole tokens that
// are one of `ids` go ("t3.large" or a "T4" the input never gave stay);
// the rest of the text is kept byte for byte.
std::string strip_id_refs(std::string_view text, const IdSet& ids);

// The punctuation and space left around removed ids, tidied: "(, ",
// ", )", "(," and ",)" lose their comma, ", ," one comma, "()" and "( )"
// go, two spaces become one and " ," loses its space; each in that order
// over the whole text, again until nothing changes. `run` holds only the
// brackets, commas and white space between two kept words.
std::string tidy_after_cut(std::string_view run);

// The answer without the `minutes` of its time blocks and blockers, which
// the program computes: a value of any type there is no fault of the answer.
json::Json without_agent_minutes(const json::Json& answer);

// Keeps the diagrams validate_visual passes, at most two.
void keep_valid_visuals(std::vector<Visual>& visuals);

// A flowchart with a title, small, with nothing that could run, link,
// style or carry markup, and with no id mermaid cannot draw (its own
// words as it reads them, case and all, and JavaScript's object members).
bool validate_visual(const Visual& v);

}  // namespace kelto

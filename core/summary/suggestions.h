// Suggestions: concrete changes (rules for CLAUDE.md, hooks, permission
// entries, habits) that the user's agent proposes against blockers and
// failing commands that keep coming back; the file `suggestions.json` that
// keeps them, its lock, and the run that asks the agent for new ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reports/reports.h"
#include "settings.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/result.h"
#include "summary/health.h"

namespace kelto {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Records and the file.

enum class SuggestionStatus { new_, applied, dismissed };
std::string_view suggestion_status_name(SuggestionStatus s);
// Exactly "new", "applied" or "dismissed".
std::optional<SuggestionStatus> parse_suggestion_status(std::string_view s);

struct Suggestion {
  std::string id;       // "s" and a decimal number, unique in the file
  std::string created;  // local date of the run that made it
  std::string scope;    // a project root, or "common"
  std::string title;
  std::string why;
  std::string action;  // claude_md, hook, permission, habit
  std::string text;    // what to paste
  std::string target;  // "kind:<kind>" or "command:<key>"
  std::vector<std::string> evidence;  // dates
  SuggestionStatus status = SuggestionStatus::new_;
  std::optional<std::string> applied_on;
  Count baseline;  // the target over the 30 days up to `created`
  bool operator==(const Suggestion&) const = default;
};

// `suggestions.json` in the data folder.
fs::path suggestions_path();

// The list in file order; a missing file is an empty list. A file that does
// not read as a list of suggestions fails with a message naming the path.
Result<std::vector<Suggestion>> read_suggestions(const fs::path& path);

// Two-space indented JSON array.
Result<std::string> serialize_suggestions(const std::vector<Suggestion>& list);
json::Json write_suggestion(const Suggestion& s);

// The right to read, change and write `suggestions.json`: an exclusive
// flock on `suggestions.lock` beside it (close-on-exec, so no agent child
// inherits it), taken after a process-wide mutex so threads queue in the
// process rather than on the file. Released when destroyed.
class SuggestionsLock {
 public:
  SuggestionsLock(std::unique_lock<std::mutex> in_process, files::FileLock on_file)
      : in_process_(std::move(in_process)), on_file_(std::move(on_file)) {}

 private:
  std::unique_lock<std::mutex> in_process_;  // released after the file lock
  files::FileLock on_file_;
};

// Creates the folder when missing, then waits for the lock.
Result<SuggestionsLock> lock_suggestions(const fs::path& path);

// The status change the user makes, under the lock: `applied` sets
// `applied_on` to today, the others clear it. Answers the shell's texts:
// "unknown status {}", "이미 바뀐 제안입니다. 다시 불러와 주세요." or the
// failing step's own text.
Status set_suggestion_status(const fs::path& path, std::string_view id, std::string_view status,
                             std::string_view today);

// The target in words: "{} 실패" for "command:{}", the kind's label for
// "kind:{}", else the target itself.
std::string suggestion_target_label(std::string_view target);

// One element of the `suggestions` answer: the stored members, then
// `target_label` and `effect` (null unless given).
json::Json write_suggestion_view(const Suggestion& s, const std::optional<Effect>& effect);

// The answer of the command `suggestions`: every suggestion in file order
// with its target label and, for an applied one with a date, its measured
// effect. The stored reports are read only when some suggestion is applied.
Result<json::Json> suggestion_views(const fs::path& path, std::string_view today, int64_t offset_seconds);

// ---------------------------------------------------------------------------
// The run's input.

struct BlockerLine {
  std::string date;
  std::string title;
  std::string kind;  // normalised kind text
  std::string signal;
  std::string cause;
  std::string fix;
  bool operator==(const BlockerLine&) const = default;
};

struct ContextFile {
  std::string name;  // "CLAUDE.md" or "AGENTS.md"
  std::string text;  // first 8000 characters
  bool operator==(const ContextFile&) const = default;
};

struct ProjectInput {
  std::string scope;  // the project root
  std::string name;
  std::vector<std::string> health_lines;
  std::vector<BlockerLine> blocker_lines;
  std::vector<std::string> targets;
  std::vector<ContextFile> files;
  std::set<std::string> dates;  // accepted as evidence for this scope
  bool operator==(const ProjectInput&) const = default;
};

struct CommonKind {
  std::string kind;
  uint64_t blockers = 0;
  uint64_t projects = 0;
  bool operator==(const CommonKind&) const = default;
};

struct PreviousSuggestion {
  Suggestion suggestion;
  std::optional<std::string> effect;
  bool operator==(const PreviousSuggestion&) const = default;
};

struct SuggestionInput {
  std::vector<ProjectInput> projects;  // at most 8
  std::vector<CommonKind> common_kinds;
  std::vector<std::string> common_targets;
  std::optional<std::string> user_instructions;
  std::set<std::string> common_dates;
  std::vector<PreviousSuggestion> previous;
  bool operator==(const SuggestionInput&) const = default;
};

inline constexpr size_t kMaxSuggestionProjects = 8;
inline constexpr size_t kContextFileChars = 8000;
inline constexpr uint64_t kContextFileMaxBytes = 1 << 20;

// A project's instruction file as text: only a regular file (links
// followed), opened without waiting (a FIFO or a device of that name is
// passed over, never read), at most 1 MiB, valid UTF-8; else nothing.
std::optional<std::string> read_context_file(const fs::path& folder, std::string_view name);

SuggestionInput build_suggestion_input(std::span<const Report* const> reports,
                                       const std::vector<ProjectHealth>& health,
                                       const std::vector<Suggestion>& suggestions,
                                       const std::optional<std::string>& user_instructions, std::string_view today,
                                       int64_t offset_seconds);

// The Korean input text the agent reads.
std::string render_suggestion_input(const SuggestionInput& input);

// The run's system prompt.
extern const std::string_view SUGGESTIONS_PROMPT;

// ---------------------------------------------------------------------------
// The run.

struct SuggestionRunResult {
  uint64_t added = 0;
  uint64_t dropped = 0;
  bool operator==(const SuggestionRunResult&) const = default;
};
json::Json write_suggestion_run(const SuggestionRunResult& r);

// Runs the agent: (agent, system prompt, input text) -> its JSON answer.
using AgentCall = std::function<Result<json::Json>(const SummaryAgent&, std::string_view, std::string_view)>;

// The proposals of an answer that pass every check, as new suggestions
// without ids, and how many were dropped. Fails when the answer has no
// "suggestions" array.
struct KeptProposals {
  std::vector<Suggestion> kept;
  uint64_t dropped = 0;
};
Result<KeptProposals> keep_proposals(const json::Json& answer, const SuggestionInput& input,
                                     std::span<const Report* const> reports, std::string_view today,
                                     int64_t offset_seconds);

// Under the lock: drops the file's `new` suggestions and appends `fresh`
// with ids numbered on from the highest in the file.
Status merge_suggestions(const fs::path& path, std::vector<Suggestion> fresh);

// The whole run with the given agent call. With no project to talk about
// it answers {0, 0} at once, runs nothing and leaves the file alone.
Result<SuggestionRunResult> run_suggestions(const SuggestionInput& input, const SummaryAgent& agent,
                                            std::span<const Report* const> reports, std::string_view today,
                                            int64_t offset_seconds, const fs::path& path, const AgentCall& ask);

// The same with the agent's command line (ask_agent).
Result<SuggestionRunResult> run_suggestions(const SuggestionInput& input, const SummaryAgent& agent,
                                            std::span<const Report* const> reports, std::string_view today,
                                            int64_t offset_seconds, const fs::path& path);

}  // namespace kelto

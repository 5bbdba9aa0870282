// The live board: which agent sessions need the user now. Built from the
// event log, Claude Code's session registry, the acknowledgements, the live
// file, the transcripts' ends and git, on every call.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "events.h"
#include "shared/agent_process.h"
#include "shared/json.h"

namespace kelto {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Session state machine

// The order is the state's number: the attention sort relies on it.
enum class SessionState : uint8_t { permission = 0, question, failed, turn_done, running, ended };

std::string_view state_name(SessionState s);

// The tool call a session waits on.
struct Pending {
  std::optional<std::string> tool_use;
  std::optional<std::string> tool;
  bool operator==(const Pending&) const = default;
};

struct SessionRecord {
  std::string agent;
  std::string session;
  SessionState state = SessionState::turn_done;
  uint64_t state_since = 0;
  bool needs_ack = false;
  std::optional<uint64_t> turn_done_at;
  std::optional<uint64_t> turn_started_at;
  uint64_t turn_errors = 0;
  std::optional<Pending> pending;
  std::set<std::string> subagents;  // byte order
  uint64_t first_event_at = 0;
  uint64_t last_event_at = 0;
  // The largest time of an event that speaks to the state, by the process
  // that sent it (0: one that names none). Notifications, subagents and
  // unknown names leave the state alone, so a status of the registry that is
  // newer than this still holds, however late they came. One session may
  // live in two processes (`claude -c` in a second terminal): only a
  // process's own events, or those that name none, outdate its status.
  std::map<uint32_t, uint64_t> state_events;
  uint64_t state_event_at(uint32_t pid) const {
    uint64_t t = 0;
    for (uint32_t p : {0u, pid})
      if (auto it = state_events.find(p); it != state_events.end()) t = std::max(t, it->second);
    return t;
  }
  // The process whose event set the turn's state last (0: one that names
  // none). A process starting or ending (`claude -c` opened beside a turn,
  // its /exit) owns no turn.
  uint32_t turn_owner = 0;
  void note_state_event(uint32_t pid, uint64_t t) {
    uint64_t& at = state_events[pid];
    at = std::max(at, t);
  }
  // Which process made each call of its current turn (by tool_use id): a
  // refused or stopped call names in the transcript the process that wrote
  // the refusal.
  std::map<std::string, uint32_t, std::less<>> calls;
  // What each process of the session waits on, by process (events that name
  // none keep no entry): a wait in any process holds until that process
  // answers it, whatever another process of the same session did since.
  struct ProcessWait {
    SessionState state = SessionState::permission;
    uint64_t since = 0;
    std::optional<Pending> pending;
  };
  std::map<uint32_t, ProcessWait> process_waits;
  // The turn each process has in flight (its prompt's time), by process: a
  // turn in any live process keeps the session at work until that process
  // ends it (its Stop, its interruption, its registry's idle since).
  std::map<uint32_t, uint64_t> process_turns;
  // The last turn ended with background work still running (subagents,
  // shells): the session works on, though no turn is in flight.
  bool background = false;
  std::optional<std::string> cwd;
  std::optional<std::string> log;
  std::optional<std::string> term_program;
  std::optional<std::string> term_pane;
  // The agent's process as its latest event named it.
  std::optional<AgentProcess> process;

  // A new state starts its clock; the same state keeps it.
  void set_state(SessionState s, uint64_t t) {
    if (state != s) {
      state = s;
      state_since = t;
    }
  }
};

// (agent, session), compared as bytes. Transparent, so a lookup by two views
// builds no key strings.
using SessionKey = std::pair<std::string, std::string>;
struct SessionKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    std::string_view a1 = a.first, b1 = b.first;
    if (int c = a1.compare(b1); c != 0) return c < 0;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};
using SessionMap = std::map<SessionKey, SessionRecord, SessionKeyLess>;

enum class ApplyResult { applied, ignored, unknown_event, no_session };

// What the state machine reads of one event, without copies: the texts
// point into an Event or into the board's cache of the event logs; null
// means absent.
struct EventRef {
  uint64_t t = 0;
  const std::string* agent = nullptr;  // never null
  const std::string* event = nullptr;  // never null
  const std::string* session = nullptr;
  const std::string* tool = nullptr;
  const std::string* cwd = nullptr;
  const std::string* log = nullptr;
  const std::string* tool_use = nullptr;
  const std::string* subagent_id = nullptr;
  const std::string* note = nullptr;  // a notification's kind
  const std::string* term_program = nullptr;
  const std::string* term_pane = nullptr;  // the first of its vimo, tmux and iTerm panes
  uint64_t background = 0;                  // background tasks a Stop left running
  uint32_t agent_pid = 0;                   // 0: not named
  const std::string* agent_start = nullptr;
};
EventRef event_ref(const Event& ev);

// Replays one event into the record of its (agent, session). Never fails.
ApplyResult apply_event(SessionMap& sessions, const EventRef& ev);
ApplyResult apply_event(SessionMap& sessions, const Event& ev);

// ---------------------------------------------------------------------------
// Claude Code's session registry and process liveness

struct RegistryEntry {
  uint32_t pid = 0;
  std::string session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> proc_start;
  std::optional<std::string> waiting_for;
  std::optional<std::string> log_path;
  std::optional<std::string> status;
  std::optional<uint64_t> status_updated_at;
  std::optional<uint64_t> updated_at;
  std::optional<uint64_t> started_at;
  std::optional<std::string> name;

  // statusUpdatedAt, else updatedAt, else 0.
  uint64_t time() const;
};

// One registry file's text; nothing when it is not an object holding `pid`
// and `sessionId`. Other members of the wrong type count as absent.
std::optional<RegistryEntry> parse_registry_entry(std::string_view text);

// Walks the `sessions` folder of one Claude folder: the `.json` files in
// listing order, skipping those that do not read or parse.
class RegistryFolder {
 public:
  explicit RegistryFolder(const fs::path& claude_dir);
  std::optional<RegistryEntry> next_registry_entry();

 private:
  std::vector<fs::path> files_;
  size_t next_ = 0;
};

std::vector<RegistryEntry> read_session_registry(const std::vector<fs::path>& claude_dirs);

// pid -> start text (whitespace collapsed) of every entry's process that runs.
using ProcessStarts = std::map<uint32_t, std::string>;
ProcessStarts list_process_starts(const std::vector<RegistryEntry>& entries);

struct RegistryView {
  std::set<std::string, std::less<>> alive_sessions;
  std::map<std::string, std::string, std::less<>> registry_titles;
  uint64_t from_registry_only = 0;
};

// The names the registry gave, kept for when a session's process has ended
// and its file with it.
using RegistryNames = std::map<std::string, std::string, std::less<>>;

// `claude -c` first writes its file with a fresh session id and no status,
// and within about 40 ms the id of the session it continues: a session known
// only from such a file is not on the board until this long after its start.
inline constexpr uint64_t kRegistryNewbornMs = 1000;

// `names` is brought up to date when given. `now` tells which files are
// still newborn.
RegistryView apply_registry(const std::vector<RegistryEntry>& entries, const ProcessStarts& starts,
                            SessionMap& sessions, RegistryNames* names = nullptr,
                            uint64_t now = std::numeric_limits<uint64_t>::max());

// The registry's `waitingFor` while the user has one of their own menus open
// (/model, /config, /status, /resume, /permissions).
inline constexpr std::string_view kMenuOpen = "dialog open";

// ---------------------------------------------------------------------------
// Transcript tail

struct TailSummary {
  std::optional<uint64_t> context_tokens;
  std::optional<uint64_t> context_window;
  std::optional<std::string> last_prompt;
  std::optional<std::string> ask;
  std::optional<std::string> model;
  bool operator==(const TailSummary&) const = default;
};

struct TailStamp {
  std::string path;
  uint64_t size = 0;
  std::optional<std::string> pending_tool_use;
  bool waits = false;  // in permission or question: the tail names what is asked
  bool operator==(const TailStamp&) const = default;
};

// The transcript "<session>.jsonl" in the first project folder of the first
// Claude folder that holds it. A session id that is not a plain file name
// finds nothing.
std::optional<fs::path> find_claude_transcript(const std::vector<fs::path>& claude_dirs, std::string_view session);

// Reads the end of a transcript in growing windows until a prompt shows up.
TailSummary read_transcript_tail(const fs::path& path, uint64_t size, SessionState state,
                                 const std::optional<Pending>& pending);

// What the start of a transcript tells: whether the session is a one-shot
// run the user watched in their own terminal (`claude -p`, an Agent SDK
// program, `codex exec`) and the first thing it was asked.
struct TranscriptHead {
  std::optional<bool> one_shot;
  std::optional<std::string> first_prompt;
  // A thread Codex ran for another session (a review): that session's id.
  std::optional<std::string> parent;
  bool operator==(const TranscriptHead&) const = default;
};

// Reads the first lines of a transcript (Claude Code's lines carry
// `entrypoint`; a Codex rollout opens with `session_meta`, whose
// `originator` and `source` name the exec runs).
TranscriptHead read_transcript_head(const fs::path& path);

// The same through a process-wide cache by path: the start of a transcript
// never changes once written.
TranscriptHead board_row_head(const SessionRecord& rec);

// What the latest lines of a Claude Code transcript tell of the run that
// writes it now. Claude Code resumes a session into the same file, so a
// `claude -p` session may go on in the terminal and the other way round:
// every line names its run's `entrypoint`. And the user's interruptions run
// no hook: a declined approval, Escape or Ctrl-C shows only as a user line
// "[Request interrupted by user…]".
struct ClaudeRun {
  std::optional<bool> one_shot;            // the latest line came from `-p` or the Agent SDK
  std::optional<uint64_t> interrupted_at;  // the latest interruption
  // The call the latest interruption stopped (refused, or stopped while it
  // ran): its id names the process whose turn ended. None for Escape while
  // the model wrote.
  std::optional<std::string> interrupted_call;
  // A call refused and not yet followed by its interruption line, kept
  // between two looks at a growing file.
  std::optional<std::string> refused_call;
  bool operator==(const ClaudeRun&) const = default;
};

// Through a process-wide cache by path, file identity and size: a grown
// file is read from where the last look ended, a new one from its end.
ClaudeRun claude_run(const fs::path& transcript);

// A Claude session that waits or works, interrupted since its wait or turn
// began: the turn is over and nothing is waited on, whatever the registry
// has said since (the user may be in one of their own menus already). The
// line is the session's transcript's, shared by every process of the
// session: it ends the wait and the turn of the process that wrote it (the
// one that made the stopped call, else the one whose event set the state),
// never another's.
void settle_claude_interrupt(SessionRecord& rec, const ClaudeRun& run);

// "Bash · <command>" and the like: what a tool call is about, one line.
std::string tool_call_detail(std::string_view name, simdjson::dom::element input);

// The tail of one board row, through the two process-wide caches (found
// transcripts by session id, tails by transcript path and stamp). May fill
// in the row's `log`.
TailSummary board_row_tail(SessionRecord& rec, const std::vector<fs::path>& claude_dirs);

// ---------------------------------------------------------------------------
// Codex

// How a Codex turn ended, by its rollout: done (`task_complete`), or
// interrupted by the user (`turn_aborted` with the reason "interrupted":
// a declined approval, Esc, Ctrl-C), for which Codex runs no hook.
struct CodexTurnEnd {
  uint64_t at = 0;
  bool interrupted = false;
  bool operator==(const CodexTurnEnd&) const = default;
};

// A command Codex asks the user to let run: the call's time and id.
struct CodexAsk {
  uint64_t at = 0;
  std::string call;
  bool operator==(const CodexAsk&) const = default;
};

// What a Codex rollout wrote of its turn at `since` or later: the last end
// of a turn, the last output of a tool call (a command approved ran), and
// the last command asked to run outside the sandbox.
struct CodexTurnSince {
  std::optional<CodexTurnEnd> end;
  std::optional<uint64_t> output;
  std::optional<CodexAsk> asks;
  bool operator==(const CodexTurnSince&) const = default;
};

// Read from the end of the file, only as far back as `since`; cached by the
// file's identity and size.
CodexTurnSince codex_turn_since(const fs::path& rollout, uint64_t since);

// What started the latest turn of a Codex rollout: the `turn_trigger` of
// its `task_started` ("exec" for `codex exec`, "user" for a screen).
// Nothing when no turn names one. Read from the end, then only where the
// file grew.
std::optional<std::string> codex_turn_trigger(const fs::path& rollout);

// Whether a Codex session's latest turn was a one-shot run. `codex resume`
// of an exec rollout and `codex exec resume` of a screen's write their turns
// into the same file under its first `session_meta`: the run that wrote the
// turn tells, and the start of the file only where no turn names its run.
bool codex_one_shot(const SessionRecord& rec, const TranscriptHead& head);

// Whether a Codex thread is open in some screen (or `codex exec` run): the
// process serving it holds a lock on CODEX_HOME/thread-writer-locks/
// <thread>.lock from the moment it opens the thread until the screen is
// quit; the file stays until Codex unloads the thread about a minute later.
// Nothing when this Codex keeps no such locks, or they cannot be looked at.
std::optional<bool> codex_thread_open(const fs::path& rollout, std::string_view session);

// Whether a Codex session is still open: by its thread's writer lock; where
// Codex keeps none, by the process its hooks ran under. Codex 0.177.3 runs
// every hook from one daemon per CODEX_HOME that outlives all its sessions,
// so that process tells nothing of any one session.
std::optional<bool> codex_session_alive(const SessionRecord& rec);

// A Codex session that waits for an approval or works, by its rollout,
// whatever hooks the user switched off in /hooks: a turn ended since (done,
// or interrupted by the user) is over, nothing is waited on, and a turn done
// waits to be read, as its Stop tells; an approval whose command has run
// since was given, as its PostToolUse tells; a command put to the user that
// has not run waits on the approval, where the PermissionRequest hook that
// tells it is switched off.
void settle_codex_turn(SessionRecord& rec);

// ---------------------------------------------------------------------------
// Board rows, work-tree groups and ordering

struct BoardEntry {
  SessionRecord rec;
  std::string title;
  std::optional<bool> alive;  // none for agents whose liveness is not checked
  bool stale = false;
  std::optional<std::string> last_prompt;
  std::optional<std::string> model;
  std::optional<double> context_percent;
  std::optional<uint64_t> context_tokens;
  std::optional<std::string> ask;
};

struct WorktreeGroup {
  std::string root;
  std::optional<std::string> branch;
  std::optional<uint64_t> dirty;
  std::vector<BoardEntry> entries;
};

// Lower needs the user more.
int attention_rank(bool needs_ack, SessionState state);

// Time limit of one git run of the board; a git that takes longer counts as
// one that could not run.
inline constexpr std::chrono::milliseconds kBoardGitTimeout{4000};

// `git -C <folder> <a> <b>`, standard output with trailing whitespace
// removed; nothing when git cannot run, fails or runs out of time. Never
// takes git's optional locks, so the user's own git is never blocked.
std::optional<std::string> run_board_git(const std::string& folder, std::string_view a, std::string_view b,
                                         std::chrono::milliseconds timeout = kBoardGitTimeout);

// Groups finished rows (given in (agent, session) order) by work tree and
// orders groups and rows by what needs the user most.
std::vector<WorktreeGroup> group_worktrees(std::vector<BoardEntry> rows, bool git);

// A work tree's count of changed entries is the one git gave last, asked
// again behind the build; this waits until every such question is answered
// (tests and benchmarks, which need the count a change leads to).
void wait_board_git_refreshes();

// ---------------------------------------------------------------------------
// The board

struct BoardSources {
  std::vector<fs::path> claude_dirs;
  bool git = true;
  bool live = true;
  // Sessions working in these folders are left off the board, as they are
  // left out of the event log and the reports.
  std::vector<std::string> excluded_dirs;
};

// The Claude folder of the home folder, git and the live file on, and the
// user's excluded folders.
BoardSources board_sources();

struct BoardCounters {
  uint64_t bad_lines = 0;
  uint64_t orphan_events = 0;
  std::map<std::string, uint64_t> unknown_events;  // "agent:event" -> count
  uint64_t from_registry_only = 0;
};

struct Board {
  uint64_t now = 0;
  std::vector<WorktreeGroup> worktrees;
  BoardCounters counters;
};

// Never fails: a source that cannot be read counts as empty.
Board build_board(uint64_t now, const BoardSources& sources);

// The board as the web UI reads it: every member written, absent as null.
json::Json board_json(const Board& board);

// Sessions that wait for the user: permission, question and failed rows, and
// finished or ended rows that still need acknowledgement.
uint64_t count_attention(const Board& board);
// The menu-bar count: a board without git and without the live file.
uint64_t count_attention(uint64_t now, const std::vector<fs::path>& claude_dirs,
                         const std::vector<std::string>& excluded_dirs = {});
// The same now, over the Claude folder of the home folder and the user's
// excluded folders.
uint64_t count_attention();

}  // namespace kelto

// The activity digest: one local day of agent work as records (stored inside
// the day reports and read by the web UI), and the readers that build those
// records from the agents' transcripts.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

#include "digest/jsonl_skim.h"
#include "shared/json.h"
#include "shared/json_out.h"
#include "shared/keyed_hash.h"
#include "shared/result.h"
#include "shared/time.h"

namespace kelto {

namespace fs = std::filesystem;

// Counts from the agents' files can be anything; a sum never wraps around.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Adds an amount of dollars, staying finite: a non-finite cost would be
// written as null, and a stored report with a null cost no longer reads.
void add_amount(double& total, double amount);

// ---------------------------------------------------------------------------
// Records. Members are in their stored order; the JSON keys are the member
// names.

struct Tokens {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write_5m = 0;
  uint64_t cache_write_1h = 0;

  // The sum of the five counts: the token figure the notes and reports show.
  uint64_t total() const;
  void add(const Tokens& o);
  bool operator==(const Tokens&) const = default;
};

struct ModelUsage {
  Tokens tokens;
  std::optional<double> cost;  // none as soon as any part of the use had no price
  bool operator==(const ModelUsage&) const = default;
};

struct Usage {
  Tokens tokens;
  double cost = 0;
  uint64_t unpriced = 0;                      // tokens of models without a price
  std::map<std::string, ModelUsage> by_model;  // model name as the transcripts give it
  std::vector<double> by_hour;                 // empty, or cost per local hour (24)
  bool operator==(const Usage&) const = default;
};

struct Commit {
  std::optional<std::string> repo;  // folder name of a related repository
  std::string hash;
  uint64_t t = 0;  // author time, ms
  std::string subject;
  uint64_t insertions = 0;
  uint64_t deletions = 0;
  std::optional<bool> mine;
  std::optional<std::string> author;
  bool operator==(const Commit&) const = default;
};

struct Metrics {
  uint64_t sessions = 0;
  uint64_t prompts = 0;
  uint64_t active_minutes = 0;
  uint64_t tool_calls = 0;
  uint64_t tool_errors = 0;
  uint64_t denials = 0;
  uint64_t files_touched = 0;
  uint64_t commits = 0;
  std::optional<uint64_t> my_commits;
  uint64_t insertions = 0;
  uint64_t deletions = 0;
  std::vector<uint32_t> by_hour;  // moments of activity per local hour
  std::optional<Usage> usage;
  bool operator==(const Metrics&) const = default;
};

struct Turn {
  std::string id;  // t1, t2, ... across the whole day
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t active_ms = 0;
  std::string prompt;
  std::optional<std::string> reply;
  uint64_t tool_calls = 0;
  uint64_t tool_errors = 0;
  uint64_t denials = 0;
  bool interrupted = false;
  std::vector<std::string> errors;
  std::vector<std::string> files;  // first touch first, no repeats
  std::optional<std::string> root;
  Tokens tokens;
  double cost = 0;
  uint64_t unpriced = 0;
  std::optional<std::string> model;
  // Each model's tokens, kept only when the request used more than one (a
  // subagent on another model): `model` names the last one, and a request
  // could not be priced again without them. Empty otherwise.
  std::map<std::string, Tokens> model_tokens;
  // Moments (ms) of activity while the digest is built; never stored.
  std::vector<uint64_t> activity;
  bool operator==(const Turn&) const = default;
};

struct SessionDigest {
  std::string agent;  // "claude" or "codex"
  std::string session;
  // The client's own name for the session where it writes one, else its
  // first request.
  std::optional<std::string> title;
  std::string cwd;
  std::optional<std::string> branch;
  uint64_t first_at = 0;
  uint64_t last_at = 0;
  std::vector<std::string> prompts;
  std::vector<std::string> replies;
  std::vector<std::string> recaps;
  std::vector<std::string> commands;
  std::set<std::string> files;
  uint64_t tool_calls = 0;
  uint64_t tool_errors = 0;
  uint64_t denials = 0;
  std::vector<Turn> turns;
  Usage usage;
  // Moments (ms) of activity while the digest is built; never stored.
  std::vector<uint64_t> activity;
  // The lines this transcript holds as copies of other sessions' (a fork or
  // branch of them), as the read found them; never stored, and no part of
  // what a session is equal to.
  struct Copies {
    // The sessions that wrote them.
    std::vector<std::string> from;
    // One of those sessions' transcripts is not on disk: the copies of its
    // lines are the only record of what they hold, and count here as this
    // session's.
    bool counted = false;
    // The use of copied messages booked here, within `usage`: no
    // transcript that wrote them booked them first.
    Usage usage;
    bool operator==(const Copies&) const { return true; }
  } copies;
  bool operator==(const SessionDigest&) const = default;
};

struct ProjectDigest {
  std::string name;
  std::string root;
  std::vector<std::string> related_roots;
  std::vector<SessionDigest> sessions;
  std::vector<Commit> commits;
  Metrics metrics;
  bool operator==(const ProjectDigest&) const = default;
};

// The use of one session the day lists in no project: worked in a temporary
// folder, or only spent tokens that day (its subagent ran on past its last
// request, or its own transcript is gone). Its use is in the day's and its
// agent's sums, and in the sums named here. Stored one by one, so that a
// recount keeps or takes each such session on its own, as it does a listed
// one.
struct UnlistedUse {
  std::string agent;
  std::string session;
  bool scratch = false;            // in a temporary folder: in `scratch_usage`
  std::string project;             // the project row its use counts under; empty: none
  bool in_listed_project = false;  // in that listed project's metrics too
  Usage usage;
  bool operator==(const UnlistedUse&) const = default;
};

struct DayDigest {
  std::string date;  // YYYY-MM-DD, local
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<ProjectDigest> projects;
  Metrics metrics;
  std::map<std::string, Usage> scratch_usage;  // by agent name
  std::map<std::string, Usage> agent_usage;    // by agent name
  std::map<std::string, Usage> project_usage;  // by project name
  uint32_t usage_counting = 0;                 // version of the usage counting rule
  // Its parts outside the listed sessions, one per session; empty in files
  // written before they were kept, whose sums are all that is known of them.
  std::vector<UnlistedUse> unlisted_usage;
  bool operator==(const DayDigest&) const = default;
};

// The version of the usage counting rule every digest is built with now. A
// stored day counted by an older rule is counted again from its transcripts
// once (where they still exist) when it is next read. 1: usage counted per
// message; 2: a Claude Code session found by its subagents' files too, so a
// subagent that ran on past its session's last line, or whose session's
// transcript is gone, counts on its own days.
inline constexpr uint32_t kUsageCountingRule = 2;

// ---------------------------------------------------------------------------
// Stored form. Readers are strict: a missing required member, a value of the
// wrong type (a negative number or a fraction in a count), or a null where
// the member is not optional fails the read with a message that names the
// member and where it sits. Repeated keys are refused by json::parse_strict,
// which is how the report files are parsed. Unknown keys are skipped.

Result<Tokens> read_tokens(const json::Json& v);
Result<ModelUsage> read_model_usage(const json::Json& v);
Result<Usage> read_usage(const json::Json& v);
Result<Commit> read_commit(const json::Json& v);
Result<Metrics> read_metrics(const json::Json& v);
Result<Turn> read_turn(const json::Json& v);
Result<SessionDigest> read_session_digest(const json::Json& v);
Result<DayDigest> read_day_digest(const json::Json& v);

// Writers put the members in their stored order. A record written by them
// reads back to an equal record (the build-time `activity` lists aside).
json::Json write_model_usage(const ModelUsage& m);
json::Json write_usage(const Usage& u);
json::Json write_commit(const Commit& c);
json::Json write_metrics(const Metrics& m);
json::Json write_turn(const Turn& t);
json::Json write_session_digest(const SessionDigest& s);
json::Json write_project_digest(const ProjectDigest& p);
json::Json write_day_digest(const DayDigest& d);
// Into a record being written: straight to its bytes (the ones
// dump_compact gives for write_day_digest), or into its tree.
void write_day_digest(json::TextOut& out, const DayDigest& d);
void write_day_digest(json::TreeOut& out, const DayDigest& d);

// ---------------------------------------------------------------------------
// Turns and texts while a transcript is read. Shared by the Claude Code and
// Codex readers and by the board's transcript tail. Texts are clipped with
// text::clip_text.

// The prompt of the turn that holds work seen before the window's first
// request; such turns are not counted as requests.
inline constexpr std::string_view kContinuedPrompt = "(앞선 대화에 이어서)";

// Clip limits in characters, and how many entries a list keeps.
inline constexpr size_t kTitleClip = 120;
inline constexpr size_t kPromptClip = 300;
inline constexpr size_t kPromptsKept = 40;
inline constexpr size_t kReplyClip = 600;
inline constexpr size_t kRepliesClip = 400;
inline constexpr size_t kRepliesKept = 20;
inline constexpr size_t kRecapsClip = 400;
inline constexpr size_t kRecapsKept = 20;
inline constexpr size_t kCommandsClip = 100;
inline constexpr size_t kCommandsKept = 30;
inline constexpr size_t kLabelCommandClip = 80;
inline constexpr size_t kFilesKept = 60;
inline constexpr size_t kTurnErrorsKept = 3;
// A tool error keeps its whitespace-collapsed text whole up to this many
// characters; a longer one, its first 50 and last kErrorTailChars.
inline constexpr size_t kErrorHeadChars = 200;
inline constexpr size_t kErrorTailChars = 150;

// The session's last turn; when it has none, a turn with kContinuedPrompt
// starting at `moment` is appended first (with no activity of its own).
Turn& current_turn(SessionDigest& s, uint64_t moment);

// Opens a new turn for a request at `moment` and records the moment.
void start_turn(SessionDigest& s, uint64_t moment, std::string_view request);

// Records a moment of activity in the session and in its current turn.
void note_activity(SessionDigest& s, uint64_t moment);

// Drops turns that never saw activity and ends the others at their last
// moment.
void finish_turns(SessionDigest& s);

// Counts a failed tool call in the session and its current turn; the first
// few of a turn keep a short description "label: text".
void add_tool_error(SessionDigest& s, uint64_t moment, std::string_view label, std::string_view error);

// Appends `text` unless it is empty, the list is full, or it repeats the
// last entry.
void push_limited(std::vector<std::string>& list, std::string_view text, size_t limit);
// Sets `to` to `text` in its own storage where it has room: a transcript
// names the same branch and model on line after line.
void assign_text(std::optional<std::string>& to, std::string_view text);
// push_limited of the text clipped to `clip` characters (text::clip_text).
void push_clipped(std::vector<std::string>& list, std::string_view text, size_t clip, size_t limit);

// ---------------------------------------------------------------------------
// Which transcripts a day reads. The day's window is parse_local_day's
// [start, end); an event belongs to the day when start <= its time < end.

struct DigestSources {
  std::vector<fs::path> claude_dirs;       // Claude Code folders (holding `projects`)
  std::vector<std::string> excluded_dirs;  // work in these folders is left out
};

// The Claude Code sessions that may hold activity at or after `start`, in
// reading order (folder by folder, each sorted by path): the transcripts
// (`projects/*/*.jsonl`) changed since then, by the latest of their own
// time and their subagents' files' (`projects/*/SESSION/subagents/*`), and
// the sessions whose transcript is gone but whose subagents' files changed
// since then, under the path the transcript had.
std::vector<fs::path> list_claude_transcripts(const std::vector<fs::path>& claude_dirs, uint64_t start);

// A listed session with what one look at it found: the time the listing
// tests against a window (ms: the latest of the transcript entry's own
// modification time and its subagents' files'), and the size and
// modification time (ns) of the file it names; `stamped` is false when
// those could not be read. For a session whose transcript is gone, the
// size and latest time of its subagents' files stand for them.
struct ListedTranscript {
  fs::path path;
  uint64_t entry_mtime_ms = 0;
  uint64_t size = 0;
  int64_t mtime_ns = -1;
  bool stamped = false;
  // Its folder held an entry named after the session (where Claude Code
  // keeps its subagents' transcripts) when it was listed.
  bool session_folder = false;
};
// The same list as list_claude_transcripts, each file looked at once. Its
// times are right for every window that starts at or before `until` (by
// default `start`): a transcript changed at or after `until` is not looked
// at for its subagents.
std::vector<ListedTranscript> list_claude_transcripts_stamped(const std::vector<fs::path>& claude_dirs, uint64_t start,
                                                              std::optional<uint64_t> until = std::nullopt);

// The names of one folder's entries while the sessions are listed. Names
// are outside input: keyed, so that no folder of names can be made to
// collide (with std::hash, 30,000 names of one hash took seconds).
using FolderNames = std::unordered_set<std::string, KeyedHash>;

// The Codex session files that may hold activity of the window: the
// `archived_sessions` folder and the day folders of `sessions` up to the
// window's day as the farthest zone east dates it (Codex dates its folders
// in its own zone), files changed at or after `start`; sorted by path, each
// once.
std::vector<fs::path> list_codex_session_files(const std::vector<fs::path>& codex_homes, const DayWindow& window);
// The same over codex_homes().
std::vector<fs::path> list_codex_session_files(const DayWindow& window);

// UTC+14, the zone furthest east: no zone's date runs later than its.
inline constexpr int64_t kFarthestZoneEast = 14 * 3600;

// The window's day as Codex names its day folders: "2025/03/10".
std::string codex_day_path(uint64_t end, int64_t offset_seconds);

// The subfolders of `dir` (links followed), sorted by path; empty when the
// folder cannot be listed.
std::vector<fs::path> list_subdirs(const fs::path& dir);

// `path` is one of `folders` or lies below one; a folder written with a
// trailing '/' holds only what lies below it (kelto-hook's rule).
bool is_under_any(std::string_view path, const std::vector<std::string>& folders);

// A temporary folder, whose sessions count as scratch use of no project.
bool is_scratch_path(std::string_view path);

// The modification time of a folder entry itself (a link's own time) in ms;
// none when it cannot be read or lies before the epoch.
std::optional<uint64_t> entry_mtime_ms(const fs::path& path);

// ---------------------------------------------------------------------------
// Reading the agents' JSON Lines files.

// Streams a JSON Lines file and parses each line with one reused DOM parser.
// Only one line (and one read chunk) is held at a time, whatever the file's
// size. Each line is parsed on its own, so a broken line, invalid UTF-8
// included, costs that line only. Only regular files open
// (files::open_regular).
class JsonlReader {
 public:
  // A longer line is skipped like a broken one, without being held whole.
  static constexpr size_t kMaxLineBytes = 64u << 20;

  JsonlReader();
  ~JsonlReader();
  JsonlReader(const JsonlReader&) = delete;
  JsonlReader& operator=(const JsonlReader&) = delete;

  // The calling thread's reader, which the transcript readers share (one
  // file at a time) so that its buffer and parser stay from file to file:
  // fresh ones for every file, or one set per reader kind on every thread,
  // cost a page fault for every page they touch.
  static JsonlReader& of_this_thread();

  Status open(const fs::path& path);
  // Closes the file; with `release`, also gives back buffers grown past
  // their usual size by a long line. While a heavy job runs
  // (allocator::HeavyJob: the job's heaps take large pages, which a buffer
  // kept after it would hold at rest) the thread's own reader gives back
  // every buffer when the job is over, any other reader at once.
  void close(bool release = false);
  // Gives back every buffer, unless a file is open.
  void give_back();
  // The bytes its buffers and parser hold.
  size_t held_bytes() const;

  // The next line without its line feed; none at the end of the file or
  // after a read error (then failed() is true).
  std::optional<std::string_view> next_line();
  bool failed() const { return failed_; }

  // Parses a line just given by next_line. The element stays valid until
  // the next parse.
  simdjson::simdjson_result<simdjson::dom::element> parse(std::string_view line);
  // The same for a reader that reads only what `shape` keeps: a long line
  // is skimmed (jsonl_skim.h) and only that is parsed; every member the
  // shape keeps reads as parse() would give it, and a line parse() refuses
  // is refused.
  simdjson::simdjson_result<simdjson::dom::element> parse_kept(std::string_view line, const jsonl::Shape& shape);
  // Off: parse_kept parses every line whole, as parse() does (the reference
  // the skim is checked against).
  static std::atomic<bool> skimming;
  // How many lines parse_kept has answered from their skim so far.
  uint64_t skimmed() const { return skimmed_; }

 private:
  bool fill();
  void reserve_parser(size_t size);

  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool skipping_ = false;  // inside a line past kMaxLineBytes
  bool blocking_ = false;  // O_NONBLOCK cleared after an EAGAIN
  uint64_t skimmed_ = 0;
  simdjson::dom::parser parser_;
  std::string widened_;
  std::string kept_;
  std::vector<uint32_t> structurals_;
};

// A member of an agent's line: its text when it is a JSON string (any other
// type counts as absent), and whether it is the JSON value true.
std::optional<std::string_view> as_text(simdjson::dom::element e);
bool is_true(simdjson::dom::element e);

// ---------------------------------------------------------------------------
// Message texts of the agents' transcripts.

// The text of a content block whose type is `text`.
std::optional<std::string_view> block_text(simdjson::dom::element block);

// Advances `it` past the next block whose type is `text` or `input_text`
// and whose `text` is a string, and gives that text; none at `end`.
std::optional<std::string_view> next_text_block(simdjson::dom::array::iterator& it,
                                                const simdjson::dom::array::iterator& end);

// The `text` string of every block that has one, whatever its type.
std::vector<std::string_view> collect_block_texts(simdjson::dom::array blocks);

// What the user asked in a message `content` (a string or text blocks),
// trimmed; none when empty or when it is not a request typed by the user
// (text starting with '<', such as command output, or "Caveat:").
std::optional<std::string> extract_prompt_text(simdjson::dom::element content);

// What one user-role line of a Claude Code transcript (not a subagent's) is
// to the requests the user made. The board's prompt and title and the
// reports read lines by this one rule.
struct ClaudeUserLine {
  enum class Kind {
    kClients,    // the client's own (a compaction summary, a command's output, a meta line): changes nothing
    kNothing,    // nothing typed (tool results): a command typed before it was never sent
    kPrompt,     // a prompt typed: `text`
    kStop,       // an interruption: stops the latest request
    kCommand,    // a command typed, as typed (`text`): a request only once the next lines send it to the model
    kExpansion,  // the prompt the waiting slash command was expanded into: that command is the request
  };
  Kind kind = Kind::kClients;
  std::string text;
  bool shell = false;  // kCommand typed after `!`: a request once the model answers its output
};

// `meta`: the line's `isMeta`; `clients_own`: its `isCompactSummary` or
// `isVisibleInTranscriptOnly`; `slash_waiting`: a slash command typed
// before waits for its expansion.
ClaudeUserLine read_claude_user_line(bool meta, bool clients_own, simdjson::dom::element content, bool slash_waiting);

// A prompt the user typed while a tool ran, which Claude Code writes as a
// `queued_command` attachment (its `origin` a human's, where named) and
// hands to the model with the tool's result; `at`: when it was typed.
struct QueuedPrompt {
  std::optional<uint64_t> at;
  std::string text;
};
std::optional<QueuedPrompt> claude_queued_prompt(simdjson::dom::element attachment);

// The request a Codex user message item holds (its `content`, and the
// `internal_chat_message_metadata_passthrough` naming each part's source):
// only what the user typed, never the AGENTS.md instructions, environment
// context or notes Codex sends along as user messages.
std::optional<std::string> codex_user_item_request(simdjson::dom::element content,
                                                    std::optional<simdjson::dom::element> metadata);

// The request one line of a Codex rollout makes (`type`: the line's;
// `payload`: its payload): a user message item by codex_user_item_request,
// and "/review" where the session enters review mode. A thread Codex runs
// for a session (`thread_of_session`: a review's, whose rollout names its
// parent) writes its own prompt: none of its items is a request.
std::optional<std::string> codex_line_request(std::string_view type, simdjson::dom::element payload,
                                              bool thread_of_session);

// The words of a `user_message` event (`payload`: its payload) as the user
// typed them; none when blank. Earlier rollouts write one for each prompt,
// and it names the session before any message item does.
std::optional<std::string> codex_typed_message(simdjson::dom::element payload);

// Whether a rollout's `session_meta` payload is that of a thread Codex ran
// for another session (`source.subagent`, a `parent_thread_id`), and that
// session's id.
std::optional<std::string> codex_parent_thread(simdjson::dom::element payload);

// ---------------------------------------------------------------------------
// The Claude Code transcript reader.


// One message's token use: Claude Code may write a message over several
// lines, each with the usage so far. Its texts lie in the list that holds
// it (before it is listed, in the parsed line).
struct MessageUsage {
  std::string_view model;
  std::optional<std::string_view> id;
  uint64_t t = 0;  // the time of the first line that carried the message
  Tokens tokens;
  // Carried by a line copied from another session's transcript: booked
  // only after every transcript's own messages, when none of them had it.
  bool copy = false;
};

// Texts kept in blocks that never move, so that views of them stay valid
// as long as the store, without an allocation for each (a transcript
// names a model and an id for every message).
class TextStore {
 public:
  std::string_view keep(std::string_view s);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t room_ = 0;
};

// Message ids whose usage a session of one digest has already counted,
// their texts kept in blocks rather than a string each (a day's digest
// books every message of the day). The ids are the transcripts' own text:
// hashed with this process's key, so no set of them can be made to collide.
class MessageIdSet {
 public:
  MessageIdSet() = default;
  MessageIdSet(std::initializer_list<std::string_view> ids) {
    for (std::string_view id : ids) insert(id);
  }
  // Moved whole: the ids are views of its own texts.
  MessageIdSet(MessageIdSet&&) = default;
  MessageIdSet& operator=(MessageIdSet&&) = default;
  // Whether `id` was not in the set before.
  bool insert(std::string_view id) {
    if (ids_.contains(id)) return false;
    ids_.insert(texts_.keep(id));
    return true;
  }
  bool empty() const { return ids_.empty(); }
  size_t size() const { return ids_.size(); }
  bool operator==(const MessageIdSet& other) const { return ids_ == other.ids_; }

 private:
  TextStore texts_;
  std::unordered_set<std::string_view, KeyedHash> ids_;
};

// Texts (whose bytes outlive it) to numbers, in one array: a map's node for
// every message and every tool call cost an allocation each. The texts are
// ids from a transcript, hashed with this process's key (KeyedHash): with a
// hash anyone can compute, a file of ids that all land on one slot made
// every look-up walk all of them.
class TextIndex {
 public:
  std::optional<uint32_t> find(std::string_view key) const;
  // Sets the number of `key`, which is added when it is not there.
  void set(std::string_view key, uint32_t value);
  // How many slots a look-up of `key` reads: what a look-up costs.
  size_t probes(std::string_view key) const;

 private:
  struct Slot {
    std::string_view key;
    uint32_t value = 0;
    bool used = false;
  };
  size_t slot_of(std::string_view key) const;
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

struct MessageUsageList {
  std::vector<MessageUsage> entries;
  TextIndex by_id;  // entries by id, its keys in `texts`
  TextStore texts;
};

// One Claude Code transcript as the session's digest for the window: none
// when the file cannot be read, its folder is excluded, or nothing happened
// inside the window. Usage of a message id already in `seen_message_ids` is
// not counted again; counted ids are added.
std::optional<SessionDigest> read_claude_session(const fs::path& path, const DayWindow& window,
                                                 int64_t offset_seconds, MessageIdSet& seen_message_ids,
                                                 const std::vector<std::string>& excluded_dirs);

// ---------------------------------------------------------------------------
// The Codex session reader.

// One Codex session file as the session's digest for the window: none when
// the file cannot be read, nothing happened inside the window, or the
// session never named its working folder. Token use is booked from the
// running totals Codex writes, under the model of the latest turn context.
std::optional<SessionDigest> read_codex_session(const fs::path& path, const DayWindow& window, int64_t offset_seconds);

// ---------------------------------------------------------------------------
// The day digest.

// The digest of local day `date` (YYYY-MM-DD) at a UTC offset: both agents'
// sessions of the day grouped by repository into projects, with commits,
// turn ids and roots, work time, and token use by agent, project, model and
// hour. None only when the date does not parse; whatever cannot be read
// contributes nothing. Reads transcripts and runs git; writes nothing.
std::optional<DayDigest> compute_day_digest(std::string_view date, int64_t offset_seconds, const DigestSources& sources);

// ---------------------------------------------------------------------------
// Metrics of a set of sessions and commits.

// Neighbouring moments of activity at most this far apart count as work
// time between them; a longer gap is a break.
inline constexpr uint64_t kWorkGapMs = 600000;

// Counts, work time, activity per local hour and summed usage of `sessions`
// (which still carry their activity moments) and `commits`.
Metrics build_metrics(std::span<const SessionDigest* const> sessions, std::span<const Commit* const> commits,
                      int64_t offset_seconds);
Metrics build_metrics(std::span<const SessionDigest> sessions, std::span<const Commit> commits, int64_t offset_seconds);

// Sets the commit figures of `m` (commits, my_commits: those not marked as
// someone else's, insertions, deletions) from `commits`; the rest stays.
void set_commit_figures(Metrics& m, std::span<const Commit* const> commits);

// The lines added and removed by the user's own commits: those not marked as
// someone else's (a fetched branch brings a colleague's commits into
// `git log --all`), of a list or of a whole day.
struct LineCounts {
  uint64_t insertions = 0;
  uint64_t deletions = 0;
  bool operator==(const LineCounts&) const = default;
};
LineCounts own_line_counts(std::span<const Commit> commits);
LineCounts own_line_counts(const DayDigest& day);

// The name a session is listed under: its title (the agent's own, else its
// first request), or, for a session stored before every session had one,
// its first request of the day; none when it has neither.
std::optional<std::string> session_title(const SessionDigest& s);

}  // namespace kelto

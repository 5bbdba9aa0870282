// Kelto's entries in the agents' own configuration files: reading and
// writing those files byte-exactly, the hook commands, and the copy of the
// hook program that every command starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/agent.h"
#include "shared/json.h"
#include "shared/result.h"
#include "shared/user_file_change.h"

namespace kelto {

// ---- Agent configuration files ------------------------------------------

// Claude Code's user settings: settings.json in the Claude Code folder.
std::filesystem::path claude_settings_path();

// An agent's configuration file as read: the exact text (for the rewrite's
// final line feed and the backup), and its value when the text is JSON.
struct ConfigText {
  bool exists = false;            // the file's metadata could be read
  std::string text;               // exactly as read; empty when missing
  std::optional<json::Json> value;  // {} for a missing or blank file
  std::string parse_error;        // the reader's message when `value` is none
  // `text` is all the file held (or there was none): false for a file
  // taken for a missing one because it could not be read as text.
  bool whole = true;
};

// How long a change of an agent's file waits, over all its tries, for
// another program that holds the file open for writing (an editor between
// its truncation and its write), and how long a look that changes nothing
// (the hooks' status in the settings view) waits: the page that asked waits
// as long. A look goes on with what it read after that; a change tries on
// with a short wait each time and then stops with
// config_kept_changing_message.
inline constexpr std::chrono::milliseconds kConfigWriterWait{2000};
inline constexpr std::chrono::milliseconds kConfigLookWait{200};
// What each try of a change still waits once the whole wait is spent: a
// rename save on FUSE shows the name missing for a moment.
inline constexpr std::chrono::milliseconds kConfigLeastWait{50};
// How long text that is not JSON is read again before it is called invalid
// (at most the read's own wait): a save under way that nothing shows.
inline constexpr std::chrono::milliseconds kConfigInvalidWait{500};

// Reads an agent's configuration file: a missing file, or blank text, is {}.
// A file that exists but cannot be read as UTF-8 text is an error, unless
// `unreadable_as_missing` is set. Invalid JSON is no error here: `value` is
// none and `parse_error` says why, for the caller to word. A writer in the
// file is waited for at most `max_wait` (files::read_settled).
Result<ConfigText> read_config_text(const std::filesystem::path& path, bool unreadable_as_missing,
                                    std::chrono::milliseconds max_wait = kConfigWriterWait);

// The error of a file that is not valid JSON: what failed, what to do, then
// the reader's detail.
std::string not_valid_json_message(const std::filesystem::path& path, std::string_view parse_error);

// The error of a file whose JSON is not of the shape kelto can change: the
// whole (`member` empty) or `member` ("hooks", "hooks.Stop") is not an
// object, or with `array` not an array; what to do follows.
std::string config_shape_message(const std::filesystem::path& path, std::string_view member, bool array = false);

// The value of a JSON file, or nothing when it cannot be read as UTF-8 or is
// not valid JSON (a blank file included).
std::optional<json::Json> read_json_file(const std::filesystem::path& path);

// One change of an agent's file: given the file as read, the value to
// write, none to leave the file as it is, or an error that ends the change
// with nothing written.
using ConfigChange = std::function<Result<std::optional<json::Json>>(const ConfigText& read)>;

// How a change writes its file back. `with_backup`: an agent's own file,
// copied to a backup first, and given back as kelto found it or removed
// only as its backups and kelto's record of it say (BackedUpChange); its
// new text ends with a line feed exactly when the old one did (or was
// empty). `plain`: a project's settings, without a backup, text made anew
// in the pretty form and a final line feed. `look`: not at all (a status
// shown, which never changes the file). Both writes go through the judged
// swap, and splice only what changed into the text as read. A value that
// is_discarded() from `change` removes the file, only while it holds what
// was read and nobody writes into it, and never through a link.
enum class ConfigWrite { with_backup, plain, look };

// The one change of a user's file (files::UserFileChange, as `writer`):
// reads the file (read_config_text), makes `change` and writes the value
// as `how` says. When another program saved the file in
// between, it is read again and the change made anew on top of that save,
// at least kConfigTries times and then on while its wait lasts (at most
// files::kMostChangeTries tries); then the change stops with
// config_kept_changing_message and the file as the other program left it.
// A read error is the answer as it stands. The reads wait for a writer in
// the file `max_wait` in all (each at least kConfigLeastWait).
Status change_config(files::UserFileWriter writer, const std::filesystem::path& path, bool unreadable_as_missing,
                     const ConfigChange& change,
                     ConfigWrite how = ConfigWrite::with_backup, std::chrono::milliseconds max_wait = kConfigWriterWait);
inline constexpr int kConfigTries = 5;

// "{path} 파일이 ... 바뀌어 ..." : the file changed under every try.
std::string config_kept_changing_message(const std::filesystem::path& path);

// The process-wide lock around every read-change-write of an agent's file
// (hook entries, status lines): two commands that change Claude Code's
// settings.json at once must not write back each other's stale copy. The
// holder may take it again.
std::unique_lock<std::recursive_mutex> lock_agent_configs();

// The pretty form of an agent file's value, with the final line feed rule of
// change_config.
std::string render_config(std::string_view old_text, const json::Json& value);

// `git -C dir args...`: the trimmed standard output when git exits with 0.
std::optional<std::string> git_in_dir(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The text quoted for a POSIX shell: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text);

// One shell word that names exactly the bytes of `path` (which must not end
// in a line feed): shell_quote of it when it is UTF-8 text; otherwise a
// command substitution of POSIX printf with the bytes as octal escapes, since
// the agents' files are JSON, whose strings cannot hold bytes that are not
// UTF-8, and a lossy text would name another path.
std::string shell_word_for_path(const std::filesystem::path& path);

// Whether two JSON values are equal, objects compared by their members
// regardless of order, integers and fractions never equal to each other.
bool json_same(const json::Json& a, const json::Json& b);

// ---- Hook program copy --------------------------------------------------

// bin/kelto-hook in the data folder: the program every written command starts.
std::filesystem::path hook_program_path();

// Makes the copy equal to `source`: true when it was replaced, false when it
// already was equal (the program not written). Either way the copy's mark
// (HOOK_HOME_MARK) is there afterwards.
Result<bool> refresh_hook_program(const std::filesystem::path& source);

// Leaves the mark beside the copy, when missing, by which the copy finds the
// data folder it belongs to (data_dir_of_hook_copy).
Status mark_hook_copy();

// ---- Hook commands -----------------------------------------------------

extern const std::vector<std::string> CLAUDE_HOOK_EVENTS;
extern const std::vector<std::string> CODEX_HOOK_EVENTS;
inline constexpr std::string_view HOOK_MARKER = kHookMarker;
extern const std::vector<std::string> FORMER_HOOK_MARKERS;

const std::vector<std::string>& hook_events(Agent agent);

// The shell command that starts the hook program for one agent event, or
// does nothing (and succeeds) when the program is missing.
std::string hook_command(Agent agent, std::string_view event, const std::filesystem::path& program);

// The matcher group holding that command's one entry.
json::Json hook_group(Agent agent, std::string_view event, const std::filesystem::path& program);

// Whether a command text is one of ours: it ends, trailing white space
// removed, with the marker or a former one.
bool is_own_hook_command(std::string_view command);
bool is_own_hook_group(const json::Json& group);

struct HookEdit {
  bool remove = false;
  Agent agent = Agent::claude;
  std::filesystem::path program;
};

struct HookChanges {
  std::vector<std::string> added;
  std::vector<std::string> updated;
  std::vector<std::string> removed;

  bool empty() const { return added.empty() && updated.empty() && removed.empty(); }
  bool operator==(const HookChanges&) const = default;
};

// Installs or removes kelto's hook entries in one configuration file; with
// `dry_run` nothing is written. kelto's entry is found by its command
// wherever it sits: in a group of its own, or in one with the user's
// entries and matcher, which stay. A removal takes out kelto's entries,
// the groups that held nothing else, and the lists kelto's record shows it
// added; every other list stays, the user's empty ones included.
// Everything else in the file stays as it was. Runs under
// lock_agent_configs.
Result<HookChanges> apply_hook_config(const std::filesystem::path& path, const HookEdit& edit, bool dry_run);

struct HookTarget {
  Agent agent = Agent::claude;
  std::filesystem::path path;
};

// Claude Code's settings, then hooks.json of every Codex home.
std::vector<HookTarget> hook_config_targets();

struct HookStatus {
  std::string agent;
  std::string file;
  std::string state;  // installed, missing, partial or error
  std::optional<std::string> detail;
  // Claude Code's `"disableAllHooks": true` in the file: it runs no hook
  // there, kelto's included, however they are installed.
  bool all_hooks_off = false;
};

std::vector<HookStatus> hook_status(const std::filesystem::path& program);

// {agent, file, state, detail, all_hooks_off}, detail null when absent.
json::Json hook_status_json(const HookStatus& s);

// ---- The data folder moved ---------------------------------------------

// After the data folder moved, the hook program copy `from` is `to`: every
// command of kelto's in the agents' files that starts `from` (hook entries
// found by their marker, in every event, and the status-line command in
// Claude Code's user settings and in the projects of statusline.json) starts
// `to` instead. Nothing else in a file changes; a changed file is backed up
// first, as an install does. A file that cannot be read or is not valid JSON
// is left untouched; its problem is one of the texts answered. Runs under
// lock_agent_configs.
std::vector<std::string> repoint_own_commands(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kelto

// A change of a file of the user's (an agent's settings, a project's
// settings, a repository's info/exclude): recover what an earlier try left,
// read the file settled, make the change from that read, and put it at the
// name only while the name still holds what was read, else read again.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.h"

namespace kelto::files {

namespace fs = std::filesystem;

// The file as one try read it: none where there was no file.
using UserFileRead = std::optional<std::string>;

// What a change made from a read puts at the name: new bytes, the file
// removed, or nothing (the file left as it is).
struct UserFileNew {
  std::optional<std::string> bytes;
  bool remove = false;
  UserFileNew() = default;
  UserFileNew(std::string b) : bytes(std::move(b)) {}
  UserFileNew(std::optional<std::string> b) : bytes(std::move(b)) {}
  static UserFileNew removal() {
    UserFileNew n;
    n.remove = true;
    return n;
  }
};

// The change made from a read. An error ends the change with nothing
// written.
using UserFileEdit = std::function<Result<UserFileNew>(const UserFileRead& read)>;

enum class UserFileAnswer {
  changed,       // the new bytes stand at the name
  unchanged,     // the edit left the file as it was
  kept_changing  // another program saved it under every try: nothing changed
};

// Every writer kelto has of a file of the user's. A change names its
// writer, and the interleaving test makes its table of writers from this
// one list: a writer added here and left out there does not build.
enum class UserFileWriter {
  claude_hooks,        // Claude Code's settings.json: the hooks
  codex_hooks,         // each Codex home's hooks.json
  user_statusline,     // Claude Code's settings.json: the status line
  project_statusline,  // a project's .claude/settings.local.json
  project_exclude,     // the project's repository's info/exclude
  notes,               // the notes of the mirror
  launcher,            // the desktop launcher (the app's)
  autostart,           // the autostart entry (the app's)
};
inline constexpr UserFileWriter kUserFileWriters[] = {
    UserFileWriter::claude_hooks,       UserFileWriter::codex_hooks, UserFileWriter::user_statusline,
    UserFileWriter::project_statusline, UserFileWriter::project_exclude, UserFileWriter::notes,
    UserFileWriter::launcher,           UserFileWriter::autostart,
};

struct UserFileChange {
  UserFileWriter writer;
  // The file; a symbolic link is followed to the file it names, which is
  // the one changed, so the link stays.
  fs::path path;
  // The mode of a file made where there was none (less the umask).
  mode_t new_mode = 0666;
  int tries = 5;
  // How long the reads wait in all for a writer in the file.
  std::chrono::milliseconds max_wait{2000};
  // How a try reads the file, settled; by default its bytes as they are.
  std::function<Result<UserFileRead>(const fs::path& target, std::chrono::milliseconds wait)> read;
  // For a file that keeps a backup: `back_up` copies the file as read before
  // anything is written (an error ends the change with nothing written;
  // false, the file gone for a moment, reads again), and `settle_backup`
  // hears whether the new bytes stand, once the replace has answered.
  std::function<Result<bool>(const fs::path& target)> back_up;
  std::function<void(bool stands)> settle_backup;

  // The whole change: recover once, then read, edit and put until what was
  // put stands or the tries are spent. Failures of the file come worded for
  // the page (explain_file_failure); the edit's own errors as they are.
  Result<UserFileAnswer> run(const UserFileEdit& edit) const;

  // One try's put of `next` over the file as `read`: none when the name no
  // longer held what was read (nothing of the try is left). Errors are the
  // system's own text but the making of the folder's.
  Result<std::optional<UserFileAnswer>> put(const UserFileRead& read, const UserFileNew& next) const;
};

// Whether the file `path` names (links followed) may be replaced: not one
// with more than one name (hard links, as some dotfiles managers make: a
// new file at one name would split it from the others without a word), and
// not one the user made read-only (they asked for it to stay as it is), not
// another user's (root's, after `sudo claude`: the owner would change). The
// error names the file, says why and what to do; nothing where there is no
// file.
Status check_replaceable(const fs::path& path);

// replace_file_if_unchanged of the file `target` (no link left to follow,
// its leftovers judged already): a change judges them once, before its
// first read, not at every try.
Result<bool> replace_file_judged(const fs::path& target, std::string_view bytes,
                                 const std::optional<std::string>& expected, mode_t new_mode = 0666);

}  // namespace kelto::files

// A change of a file of the user's (an agent's settings, a project's
// settings, a repository's info/exclude, the desktop's launcher and login
// entry, the notes of the mirror): recover what an earlier try left,
// read the file settled, make the change from that read, and put it at the
// name only while the name still holds what was read, else read again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/result.h"
#include "shared/side_names.h"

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
  changed,        // the new bytes stand at the name
  unchanged,      // the edit left the file as it was
  kept_changing,  // another program saved it under every try: nothing changed
  refused,        // the name holds bytes kelto may not replace (`replaceable`), and
                  // nothing is kept aside for it: nothing changed
};

// How the file a change replaces is kept.
enum class KeepReplaced {
  none,  // not at all: the change was made from it, and only that goes
  copy,  // copied by `back_up` before anything is written (the agents'
         // settings keep their backups beside kelto's data)
  aside, // a file at the name that kelto may not replace (`replaceable`
         // refuses it, or it is no regular file: a link, a pipe) is moved
         // whole to a free side name beside it (side_name(Side::kept)), and
         // the new file takes the name only while it is free; a link at the
         // name is never followed (the desktop's entries)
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

inline constexpr int kMostChangeTries = 64;

// Which bytes kelto may replace or remove.
using Judge = std::function<bool(std::string_view)>;

// A name in a folder the caller holds open.
struct NameIn {
  int dir = -1;
  std::string name;
};

// The leftovers of earlier changes in folders, each folder listed once for
// many changes of files in it (a full rewrite of the notes: a listing for
// each would grow with the square of the notes).
class LeftoverScan {
 public:
  // The names in the folder `dir` of the form of a leftover (of a killed
  // change, or of an earlier build's notes), as first listed.
  const std::vector<std::string>& names(int dir);

 private:
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> by_folder_;
};

struct UserFileChange {
  UserFileWriter writer;
  // The file; a symbolic link is followed to the file it names, which is
  // the one changed, so the link stays.
  fs::path path;
  // Where the file is when the caller walked to its folder itself (the
  // notes, through no link, by folder descriptors): a name in that folder,
  // `path` then only naming it to the user. As with KeepReplaced::aside,
  // no link at the name is followed: anything at the name that is no
  // regular file is the user's.
  std::optional<NameIn> at;
  // A larger file at the name is never one kelto may replace: the change is
  // refused.
  uint64_t max_bytes = UINT64_MAX;
  // Where the leftovers of earlier tries are listed from: a scan shared by
  // many changes, or the folder read for this one.
  LeftoverScan* leftovers = nullptr;
  // The mode of a file made where there was none (less the umask).
  mode_t new_mode = 0666;
  KeepReplaced keep = KeepReplaced::none;
  // Which bytes at the name kelto may replace or remove: by default any
  // (what a try read, which the change was made from). Bytes it refuses are
  // the user's: kept aside first (KeepReplaced::aside), or else left as
  // they are (UserFileAnswer::refused). The exchange itself always replaces
  // only what the try read.
  Judge replaceable;
  int tries = 5;
  // Past `tries`, a change tries again while `max_wait` lasts, up to
  // kMostChangeTries in all: a program saving every few milliseconds leaves
  // room between its saves, one that never stops does not hold kelto for good.
  // How long the reads wait in all for a writer in the file.
  std::chrono::milliseconds max_wait{2000};
  // How a try reads the file, settled; by default its bytes as they are.
  std::function<Result<UserFileRead>(const fs::path& target, std::chrono::milliseconds wait)> read;
  // With KeepReplaced::copy: `back_up` copies the file as read before
  // anything is written (an error ends the change with nothing written;
  // false, the file gone for a moment, reads again), and `settle_backup`
  // hears whether the new bytes stand, once the replace has answered.
  std::function<Result<bool>(const fs::path& target)> back_up;
  std::function<void(bool stands)> settle_backup;

  // The whole change: recover once, then read, edit and put until what was
  // put stands or the tries are spent. With KeepReplaced::aside a file at
  // the name that is no regular file is never read: the edit is asked what
  // it puts where there is no file, and that file goes aside for bytes,
  // stays for nothing, and refuses a removal (it is never kelto's). Failures of the file come worded for
  // the page (explain_file_failure); the edit's own errors as they are.
  Result<UserFileAnswer> run(const UserFileEdit& edit) const;

  // One try's put of `next` over the file as `read`: none when the name no
  // longer held what was read (nothing of the try is left). Errors are the
  // system's own text but the making of the folder's.
  Result<std::optional<UserFileAnswer>> put(const UserFileRead& read, const UserFileNew& next) const;

  // The file changed: `path` with its links followed, or with
  // KeepReplaced::aside the name itself.
  fs::path target() const;
  // Whether a link at the file's name is the user's, never followed: with
  // KeepReplaced::aside, or a name in an open folder.
  bool at_name_itself() const { return keep == KeepReplaced::aside || at.has_value(); }

  // What the user reads when run() answered kept_changing: which file,
  // whether a program holds it open for writing (then that program must
  // finish or close it) or keeps saving it, and what to do.
  std::string kept_changing_message() const;
  // Whether a program holds the file open for writing now.
  bool held_open() const;
};

// What each writer's file is, as the user knows it ("로그인 항목").
std::string_view what_file(UserFileWriter writer);

// The words of kept_changing for the file `path` of `writer`, as the
// moment of the answer found it: held open by a writer, or saved again and
// again.
std::string kept_changing_text(UserFileWriter writer, const fs::path& path, bool held_open);

// The newest file KeepReplaced::aside kept of `path` gets its name back
// while the name is free; a file that took the name meanwhile stays, and
// the kept one beside it.
Status give_back_kept(const fs::path& path);

// Removes the kept file `side` while it holds `bytes` and nobody writes
// into it: they stand at the name again.
Status drop_kept(const fs::path& side, std::string_view bytes);

// Whether the file `path` names (links followed) may be replaced: not one
// with more than one name (hard links, as some dotfiles managers make: a
// new file at one name would split it from the others without a word), and
// not one the user made read-only (they asked for it to stay as it is), not
// another user's (root's, after `sudo claude`: the owner would change). The
// error names the file, says why and what to do; nothing where there is no
// file.
Status check_replaceable(const fs::path& path);

// ---- Leftovers, and what the exchange under the type offers callers ------
// The exchange itself (taking a free name, the exchange judged, the
// removal of an unwritten file) is the type's own: swap_parts.h.

// The leftovers of swaps that hold a file of the user's not at its name
// (stranded_swaps), for the file `path` names, as paths: told to the user
// until they move or remove them.
std::vector<fs::path> stranded_swaps_at(const fs::path& path);

// Whether a judging of leftovers may change the file at the name: a look
// (a status shown) never puts anything there but into a free name.
enum class SwapLook { look, change };

// The start of every change: the leftovers of earlier tries at the name
// `at`, judged by their bytes: kelto's own go, a save of the user's goes
// back to the name while it is free, or in place of the bytes the killed
// change put there. A killed change's swap files name the hashes of what
// it read and made; an earlier build's notes' ".NAME.<hex>.kelto-tmp" say
// nothing: with `replaceable` (kelto's bytes; none: they are not looked
// at) they go where they hold no save of the user's, and a save of the
// user's in one takes the name back only from bytes `meant` says the
// killed change meant to put there (none: never while the name is taken).
// What cannot go back stays, told by stranded_leftovers. `scan`, where
// given, lists the folder once for many changes.
void recover_leftovers(const NameIn& at, const Judge& replaceable, LeftoverScan* scan,
                       uint64_t max_bytes = UINT64_MAX, const Judge& meant = nullptr);
// The leftovers that hold a save of the user's for the name `at` and are
// not at it, by their names in the folder, sorted.
std::vector<std::string> stranded_leftovers(const NameIn& at, const Judge& replaceable, LeftoverScan* scan,
                                            uint64_t max_bytes = UINT64_MAX);
// The names in the folder `dir` that leftovers there serve.
std::vector<std::string> names_with_leftovers(int dir, LeftoverScan* scan);

// recover_swaps for the file that `path` names (links followed).
size_t recover_swaps_at(const fs::path& path, SwapLook look = SwapLook::change);

// Whether `name` in `dir` (no link followed) is the very file open as
// `fd`: an open descriptor keeps its inode number from any other file, so
// the number is enough.
bool is_same_file(int dir, const std::string& name, int fd);

// Errors of a file system that lacks a kind of rename or link (an exchange
// of names, a rename that keeps a name, a hard link): a FUSE pass-through,
// sshfs and several cloud mounts offer only the plain rename.
bool rename_unsupported(int e);

// Whether a writer holds the file open: what is read of it then is not yet
// the user's text. Unknown where the kernel will not tell (a file of
// another owner, a file system without leases).
enum class Writer { none, writing, unknown };
Writer writer_of(int fd);

// Reads the file at `path` once no writer is in the middle of it (an
// in-place save between its truncation and its write), waiting at most
// `max_wait`; a read lease held across the read keeps a writer that comes
// meanwhile waiting until it is done. Where that cannot be told, until two
// looks a moment apart agree. A name that vanishes for a moment (a rename save on FUSE) is read
// again.
Result<std::string> read_settled(const fs::path& path,
                                 std::chrono::milliseconds max_wait = std::chrono::milliseconds(2000));

}  // namespace kelto::files

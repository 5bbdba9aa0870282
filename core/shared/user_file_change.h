// A change of a file of the user's (an agent's settings, a project's
// settings, a repository's info/exclude, the desktop's launcher and login
// entry): recover what an earlier try left,
// read the file settled, make the change from that read, and put it at the
// name only while the name still holds what was read, else read again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

struct UserFileChange {
  UserFileWriter writer;
  // The file; a symbolic link is followed to the file it names, which is
  // the one changed, so the link stays.
  fs::path path;
  // The mode of a file made where there was none (less the umask).
  mode_t new_mode = 0666;
  KeepReplaced keep = KeepReplaced::none;
  // Which bytes at the name kelto may replace or remove: by default any
  // (what a try read, which the change was made from). Bytes it refuses are
  // the user's: kept aside first (KeepReplaced::aside), or else left as
  // they are (UserFileAnswer::refused). The exchange itself always replaces
  // only what the try read.
  std::function<bool(std::string_view)> replaceable;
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

// ---- The exchange under the type ----------------------------------------
// What the notes' placement (which takes a name for a note without
// replacing anyone's bytes) and the looks at stranded saves use of it.

// The leftovers of swaps that hold a file of the user's not at its name
// (stranded_swaps), for the file `path` names, as paths: told to the user
// until they move or remove them.
std::vector<fs::path> stranded_swaps_at(const fs::path& path);

// Whether a judging of leftovers may change the file at the name: a look
// (a status shown) never puts anything there but into a free name.
enum class SwapLook { look, change };

// recover_swaps for the file that `path` names (links followed).
size_t recover_swaps_at(const fs::path& path, SwapLook look = SwapLook::change);

// Gives the file at `from` the name `to` only while nothing has that name,
// never replacing what has it: a rename that keeps a name, a hard link, or
// where the folder has neither (exFAT), the file made anew at `to` by a call
// that fails on a taken name (its bytes copied in: a reader may see it half
// written for a moment). 0 (`from` gone), EEXIST or the errno.
int take_free_name(int dir, const std::string& from, const std::string& to);

// A name nothing has now, beside the name being replaced, for what comes
// out of it where names cannot be exchanged; empty when none is found.
using AsideName = std::function<std::string()>;

// The file to put at a name: open as `fd`, at the name `at` in the folder,
// holding `bytes` as written. `at` is cleared once the file left it.
struct Incoming {
  int fd;
  std::string at;
  std::string_view bytes;
};

struct Exchanged {
  bool placed = false;  // the file stands at the name; what it replaced is gone
  // Files of the user's that could not go back to the name and stay at
  // these names beside it: told to the user, never removed.
  std::vector<std::string> stranded;
  // The mode of the file the new one replaced as it was then: a chmod the
  // user made while the change was under way is what stands.
  std::optional<mode_t> replaced_mode;
};

// The one exchange and judgement by which every file of the user's that
// kelto changes is replaced (the agents' settings, a project's settings,
// Codex's hooks file, the notes). Just before, the name must hold bytes
// that are `replaceable` (what the caller read, or recorded): else nothing
// moves. Then the file at `in.at` and the name's file change places in one
// step; where the folder cannot exchange names, the name's file is renamed
// to aside() and the new one takes the name only while it is free (a file
// that takes it in that moment is never replaced, and the moved-out file is
// never dropped for it). What comes out goes only while its bytes (at most
// `max_bytes`) are `replaceable` and nobody writes into it; otherwise it is
// a save of the user's and goes back, and what comes out then, kelto's file
// included, goes only as written and unwritten; a save made into it or over
// it meanwhile is newer and goes back in its turn. Not placed, with nothing
// of the caller's at the name, when a save of the user's stands there.
Result<Exchanged> exchange_judged(int dir, const std::string& name, Incoming& in,
                                  const std::function<bool(std::string_view)>& replaceable, const AsideName& aside,
                                  uint64_t max_bytes = UINT64_MAX);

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

// What remove_if_unwritten did with the file.
enum class Removal {
  removed,  // it was what the caller may drop, nobody could write into it, and it is gone
  changed,  // another file has the name by now, or its bytes are not what the caller may drop
  held,     // a writer has it open, or may have: it stays, to be judged again later
};

// Removes `name` in `dir`, the file open for reading as `held` (which
// keeps its inode number from any other file, so the same number at the
// name is the same file), only while the name still names it, its bytes
// read again through `held` (at most `max_bytes`; a larger file is never
// removable) are what `removable` accepts, and no writer may be in it. Where
// the kernel grants a read lease, it is held from before the read to after
// the removal (an open for writing in that instant waits for it to be let
// go), so what was judged is what goes. Elsewhere the look of
// may_be_written stands for it.
Removal remove_if_unwritten(int dir, const std::string& name, int held,
                            const std::function<bool(std::string_view)>& removable, uint64_t max_bytes = UINT64_MAX);

// Reads the file at `path` once no writer is in the middle of it (an
// in-place save between its truncation and its write), waiting at most
// `max_wait`; a read lease held across the read keeps a writer that comes
// meanwhile waiting until it is done. Where that cannot be told, until two
// looks a moment apart agree. A name that vanishes for a moment (a rename save on FUSE) is read
// again.
Result<std::string> read_settled(const fs::path& path,
                                 std::chrono::milliseconds max_wait = std::chrono::milliseconds(2000));

}  // namespace kelto::files

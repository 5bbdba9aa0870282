// What the parts of the judged swap share among themselves (the exchange,
// taking a name, the writers in use, the leftovers); not for callers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/fd.h"
#include "shared/files.h"
#include "shared/user_file_change.h"

namespace kelto::files {

// ---- The exchange: the type's own, under every change ------------------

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


// What a judged swap found.
enum class Swapped {
  done,     // the new bytes stand at the name; what they replaced is gone
  changed,  // someone saved there since it was read, or is saving there
            // still: their file stands at the name (or the name is free, as
            // they left it), and nothing of the caller's is left
};

struct SwapOptions {
  // The mode of a file made where there was none; an existing file's
  // permission bits pass to the new one.
  mode_t new_mode = 0666;
  Flush flush = Flush::folder;
  // Where a save of the user's that landed meanwhile and could not go back
  // to the name stays (told to the user, never removed).
  std::vector<std::string>* stranded = nullptr;
};

// Puts `bytes` at `name` in the folder `dir` (a descriptor, or AT_FDCWD)
// only while the name still holds the file the caller read: one whose
// content_hash is `read_hash` (none: the name was free). The file that
// comes out is judged by its bytes and by whether a writer still holds it
// open (an editor that saves in place opens with truncation and writes a
// moment later: what it writes must land where the user finds it); it is
// removed only when it is what was read and no writer holds it. Otherwise
// the user's file goes back to the name and the answer is
// Swapped::changed: the caller reads again and makes its change on top.
// Where the folder can exchange two names it is done in one step; where it
// cannot (a FUSE home), the live file is moved aside, judged, and either
// name is then taken without replacing anything: a save that lands between
// is never overwritten. A name that vanishes in passing (a rename save
// landing on FUSE) is Swapped::changed too, never an error. Until it is
// judged, what was moved out stays beside the name under a name that says
// whose it is and the hashes of what was read and what was put in
// ("<name>.<pid>-<ms>-<n>.<read>-<made>.kelto-swap.tmp"), so a crash leaves
// it for recover_swaps to judge. Errors carry the system's description; one
// with Error::in_place means the bytes are in place but not flushed.
Result<Swapped> swap_if_unchanged(int dir, const std::string& name, std::string_view bytes,
                                  const std::optional<std::string>& read_hash, const SwapOptions& options = {});

// Judges the leftovers of swaps at `name` in `dir` whose writer is gone (a
// kill between the exchange and its judgement): kelto's own (the new bytes,
// whole or not begun, a second name of the file at the name, the same bytes
// as it) go, and the file that was read goes once the change made from it
// stands. Where the name is free, the newest save of the user's (else the
// file read) takes it. With SwapLook::change, a save of the user's that the
// bytes at the name replaced goes back, exchanged and judged as any change.
// Anything else stays where it is, for stranded_swaps to tell. Answers how
// many saves of the user's went back.
// `listed`: the folder's leftover names as a scan listed them, or none to
// list them now.
size_t recover_swaps(int dir, const std::string& name, SwapLook look = SwapLook::change,
                     const std::vector<std::string>* listed = nullptr);

// The leftovers of swaps at `name` that hold a file of the user's not at
// the name (a save a killed change moved out, the file as it was before a
// program took the free name): kept, never removed, and told to the user
// until they move or remove them. Names in `dir`, sorted.
std::vector<std::string> stranded_swaps(int dir, const std::string& name,
                                        const std::vector<std::string>* listed = nullptr);

// The judging of a file moved out of a name (by an exchange of two names,
// or a rename aside), shared by every judged swap: the agents' settings
// and the notes. Whether a writer may still be in the file open as `fd`:
// by the kernel's word (a read lease is granted only while nobody has it
// open for writing); where it will not say, by whether any other process
// has it open at all (/proc); where that cannot be seen either, by a change
// of its stamp over a short pause.
bool may_be_written(int fd);

// The file systems (by device) that refused to exchange two names once:
// every swap there moves the live file aside instead, without asking again.
// A test that stands in for such a file system forgets them.
bool exchange_refused(dev_t dev);
void remember_exchange_refused(dev_t dev);
void forget_refused_exchanges();


// Holds the file at `at` open for reading: whether it is a regular file,
// and its bytes up to `max` (none past it, or where it is no file). Anything
// else at the name (the user put a link there) is held all the same, so it
// is known where it goes, and is never a file that may be dropped.
struct Held {
  Fd fd;
  bool regular = false;
  std::optional<std::string> bytes;
};
Held hold(int dir, const std::string& at, uint64_t max);

// All of the file open as `fd`, from its start.
std::optional<std::string> read_all(int fd);

// A lease's break is signalled with SIGIO, whose default would end the
// process: it is ignored once, before the first lease.
void ignore_lease_breaks();

enum class Moved {
  swapped,    // the file went in; what the name held is at `out`
  name_free,  // nothing stood at the name: the file took it
  taken,      // another file took the name in the moment it was free;
              // the file is where it was (what the name held, if
              // anything, is at `out`)
  back,       // without the exchange: what the name held was not to be
              // replaced, and went back at once; nothing moved
};
struct Move {
  Moved how;
  std::string out;
};
Result<Move> move_in(int dir, const std::string& in, const std::string& name, const AsideName& aside,
                     const std::function<bool(std::string_view)>* replaceable = nullptr);

// The names this process's swaps are using now (side_name's Side::swap).
void use_name(const std::string& n);
void release_name(const std::string& n);

// Whether bytes hash to `hash` (content_hash).
std::function<bool(std::string_view)> hashes_to(const std::string& hash);

// The folder that holds the file `target` names, opened to reach its
// names; `flush` says how a save there reaches the disk.
Result<Fd> folder_of(const std::filesystem::path& target, Flush* flush);

}  // namespace kelto::files

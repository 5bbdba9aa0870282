// File routines. Every descriptor is opened close-on-exec; errors carry the
// system's own description with no path or prefix added.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kelto::files {

namespace fs = std::filesystem;

// strerror text of an errno value.
std::string describe_errno(int e);

// Creates `dir` and every missing parent with `mode` (before the umask).
// Existing folders are fine; an existing non-folder fails.
Status create_dirs(const fs::path& dir, mode_t mode = 0777);

// Opens a file that some other program may have put in our way (an agent's
// transcript, a path taken from an event) for reading, close-on-exec. Only a
// regular file opens: a named pipe, a device or a socket would block the
// open or a read for good, or never end (a link to /dev/zero), so anything
// else fails like an unreadable file (a folder with EISDIR, the rest with
// EINVAL). The open itself never waits for a pipe's writer. Every reader
// below goes through it. `st`, when given, gets the file's fstat. With
// `stay_nonblocking` the descriptor keeps O_NONBLOCK (two calls fewer): the
// caller then takes EAGAIN from a read as a cue to clear it.
Result<int> open_regular(const fs::path& path, struct stat* st = nullptr, bool stay_nonblocking = false);

Result<std::string> read_file(const fs::path& path);

struct Tail {
  std::string bytes;    // the last bytes of the file, at most the asked-for count
  uint64_t size = 0;    // the file's whole size
};
// Reads at most `max_bytes` from the end of a file.
Result<Tail> read_tail(const fs::path& path, uint64_t max_bytes);

// Reads bytes [offset, offset + max_bytes) of a file.
Result<std::string> read_range(const fs::path& path, uint64_t offset, uint64_t max_bytes);

// Which file a path named when it was read: device and inode.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What must stay the same for something kept from a file (a parse, a
// figure) to still describe it: identity, size, and the modification and
// change times to the nanosecond. A save through a rename changes the inode
// too, so a rewrite within one clock tick still shows.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_s = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_s = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);

// Reads one file in pieces through one descriptor, so that what is read
// and the identity it answers belong to the same file, and so that a large
// file never has to sit in memory whole.
class BlockReader {
 public:
  static Result<BlockReader> open(const fs::path& path);
  BlockReader(BlockReader&& o) noexcept;
  BlockReader& operator=(BlockReader&&) = delete;
  BlockReader(const BlockReader&) = delete;
  ~BlockReader();

  const FileIdentity& id() const { return id_; }
  uint64_t size() const { return size_; }  // when it was opened
  // Up to `max` bytes from offset `at`, fewer only at the end of the file.
  // The view stays valid until the next read.
  Result<std::string_view> read(uint64_t at, size_t max);

 private:
  BlockReader() = default;
  int fd_ = -1;
  FileIdentity id_;
  uint64_t size_ = 0;
  std::string buf_;
};

// Writes all of `data`, retrying short and interrupted writes.
Status write_all(int fd, std::string_view data);

// Appends `line` (which should end with a line feed) to the file in one
// write, creating it with `mode` when missing. When the file does not end in
// a line feed (a torn earlier append), a line feed goes first, so the earlier
// fragment never swallows this line.
Status append_line(const fs::path& path, std::string_view line, mode_t mode = 0666);

// The error of a save whose new content is in place but whose flush to the
// disk failed with `e` (Error::in_place): it may not survive a power cut.
Error unflushed_error(int e);

// Whether a save waits until its bytes and its new name are on the disk.
enum class Sync { durable, none };

// How far a save waits for the disk: not at all, for the file's bytes (the
// folder left to a FolderFlushes), for those and the folder's new name, or
// (a folder that cannot be opened to flush it) for the whole file system
// the file is on.
enum class Flush { none, file, folder, file_system };

// The end of every save through a temporary file: all of `bytes` into `fd`
// (the temporary file `tmp`, a name relative to the folder `dir` or to the
// working folder with AT_FDCWD), then `fd` flushed to the disk as `flush`
// says and closed, `tmp` renamed over `name` in the same way, and then the
// folder `flush_dir` (Flush::folder) or the file system (Flush::file_system)
// flushed so the rename itself survives a power cut. A flush after the
// rename that fails is an error although the file is in place
// (Error::in_place): the save may not survive a power cut. `fd` is closed
// either way; the caller removes `tmp` on failure. `written`, when given,
// receives the stamp of the file the bytes went to as it stands once
// renamed, taken through `fd`: the file that holds these bytes, whatever
// has taken the name since (none when the rename failed).
Status finish_save_at(int dir, int fd, const char* tmp, const char* name, std::string_view bytes, Flush flush,
                      int flush_dir = -1, std::optional<FileStamp>* written = nullptr);

// Writes `bytes` to `tmp` (created or truncated with `mode`, beside
// `target`) and renames it over `target`, through finish_save_at: with
// Sync::durable a power cut leaves the old file or the new one, never an
// empty one. On any failure the temporary file is removed. With
// `exact_mode` the file gets exactly `mode`, whatever the umask (a rewrite
// that must keep a file's permissions). `written`: see finish_save_at.
Status write_through_temp(const fs::path& target, const fs::path& tmp, std::string_view bytes, mode_t mode = 0666,
                          bool exact_mode = false, Sync sync = Sync::durable,
                          std::optional<FileStamp>* written = nullptr);

// The folder flushes of many saves, done once a folder at the end of the
// job that saves them: while a Scope of it lives on a thread, that thread's
// durable saves through write_through_temp flush their file before the
// rename as ever but leave the flush of its folder (two waits for the
// disk a save instead of one) to flush(). Until then a power cut may undo
// a rename, never tear a file: the old file, or none, is there. For files
// that can be made again (a report's day records); a folder that cannot be
// opened to flush it is flushed by each save as before.
class FolderFlushes {
 public:
  FolderFlushes() = default;
  FolderFlushes(const FolderFlushes&) = delete;
  FolderFlushes& operator=(const FolderFlushes&) = delete;
  // What flush() has not taken yet is flushed here, its errors dropped.
  ~FolderFlushes();

  class Scope {
   public:
    explicit Scope(FolderFlushes& flushes);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    FolderFlushes* outer_;
  };

  // Flushes each folder given since the last call once; the first failure
  // (unflushed_error: the files are in place).
  Status flush();

 private:
  friend Status write_through_temp(const fs::path&, const fs::path&, std::string_view, mode_t, bool, Sync,
                                   std::optional<FileStamp>*);
  void add(const fs::path& folder);

  std::mutex m_;
  std::vector<fs::path> folders_;
};

// The permission bits of an existing file (symbolic links followed).
Result<mode_t> file_mode(const fs::path& path);

// Where a rewrite of `path` lands: a symbolic link (a settings file kept in
// a dotfiles folder) is followed hop by hop to the file it names, so the
// link survives the rewrite. A link whose target is missing still names
// where the file belongs.
fs::path follow_links(const fs::path& path);

// Rewrites the file that `path` names with `bytes` through a temporary file
// beside it and one rename, keeping what a rewrite must not change: a
// symbolic link stays a link (the file at the end of the chain is replaced)
// and an existing file keeps its permission bits exactly (0600 stays 0600);
// a new file gets `new_mode` less the umask. `tmp_for` names the temporary
// file for the final target (temp_sibling when not given). `written`: see
// finish_save_at. `sync`: see write_through_temp.
Status replace_file(const fs::path& path, std::string_view bytes, mode_t new_mode = 0666,
                    const std::function<fs::path(const fs::path& target)>& tmp_for = {},
                    std::optional<FileStamp>* written = nullptr, Sync sync = Sync::durable);

// A temporary name beside `target` for write_through_temp: the target's
// name followed by ".kelto-<pid>-<ms>.tmp", so concurrent processes never
// share one and the sweep of leftovers knows it for one of ours. Threads of
// one process must not write one target at the same time.
fs::path temp_sibling(const fs::path& target);

// The 64-bit FNV-1a hash of `bytes` as 16 lowercase hexadecimal digits: the
// mark by which a swap's leftover is judged after a crash (and the notes'
// content hash).
std::string content_hash(std::string_view bytes);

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

// Whether a judging of leftovers may change the file at the name: a look
// (a status shown) never puts anything there but into a free name.
enum class SwapLook { look, change };

// Judges the leftovers of swaps at `name` in `dir` whose writer is gone (a
// kill between the exchange and its judgement): kelto's own (the new bytes,
// whole or not begun, a second name of the file at the name, the same bytes
// as it) go, and the file that was read goes once the change made from it
// stands. Where the name is free, the newest save of the user's (else the
// file read) takes it. With SwapLook::change, a save of the user's that the
// bytes at the name replaced goes back, exchanged and judged as any change.
// Anything else stays where it is, for stranded_swaps to tell. Answers how
// many saves of the user's went back.
size_t recover_swaps(int dir, const std::string& name, SwapLook look = SwapLook::change);

// recover_swaps for the file that `path` names (links followed).
size_t recover_swaps_at(const fs::path& path, SwapLook look = SwapLook::change);

// The leftovers of swaps at `name` that hold a file of the user's not at
// the name (a save a killed change moved out, the file as it was before a
// program took the free name): kept, never removed, and told to the user
// until they move or remove them. Names in `dir`, sorted.
std::vector<std::string> stranded_swaps(int dir, const std::string& name);
// The same for the file `path` names, as paths.
std::vector<fs::path> stranded_swaps_at(const fs::path& path);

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

// The judging of a file moved out of a name (by an exchange of two names,
// or a rename aside), shared by every judged swap: the agents' settings
// and the notes. Whether a writer may still be in the file open as `fd`:
// by the kernel's word (a read lease is granted only while nobody has it
// open for writing); where it will not say, by whether any other process
// has it open at all (/proc); where that cannot be seen either, by a change
// of its stamp over a short pause.
bool may_be_written(int fd);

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

// The file systems (by device) that refused to exchange two names once:
// every swap there moves the live file aside instead, without asking again.
// A test that stands in for such a file system forgets them.
bool exchange_refused(dev_t dev);
void remember_exchange_refused(dev_t dev);
void forget_refused_exchanges();

// Reads the file at `path` once no writer is in the middle of it (an
// in-place save between its truncation and its write), waiting at most
// `max_wait`; a read lease held across the read keeps a writer that comes
// meanwhile waiting until it is done. Where that cannot be told, until two
// looks a moment apart agree. A name that vanishes for a moment (a rename save on FUSE) is read
// again.
Result<std::string> read_settled(const fs::path& path,
                                 std::chrono::milliseconds max_wait = std::chrono::milliseconds(2000));

// Replaces the file that `path` names (links followed, as replace_file
// does) with `bytes` through swap_if_unchanged, but only while it still
// holds `expected` (none: while there is no file): false, with nothing
// changed, when another program saved it since its writer read it, or is
// saving it still. The leftovers of an earlier swap of it that was killed
// are judged first (recover_swaps).
Result<bool> replace_file_if_unchanged(const fs::path& path, std::string_view bytes,
                                       const std::optional<std::string>& expected, mode_t new_mode = 0666);

// Whether `name` is that of a temporary file of ours, as temp_sibling and
// the numbered temporary files of a save of JSON name them
// ("<name>.kelto-<pid>-<ms>.tmp", "<name>.json.kelto-<pid>-<n>.tmp"): the
// pid of its writer, or none. A user's file that only looks like a
// temporary one ("todo.json.<pid>-42.tmp") is not.
std::optional<pid_t> temp_file_writer(std::string_view name);

// Removes from `folder` the temporary files of ours (temp_file_writer)
// whose writer is gone: no process of that pid lives, or the one that does
// started after the file was last written (a pid used again). Only regular
// files of this user; a file a live writer may still hold stays. Answers how
// many were removed.
size_t remove_stale_temp_files(const fs::path& folder);

// remove_stale_temp_files for the folder a save writes in, at most once in
// kStaleTempSweepEvery per folder: the saves of a job that writes many
// files in one folder look at it once. replace_file does it for the folder
// it writes in when it reached it by the path it was given, never one it
// reached through a symbolic link (a user's dotfiles folder).
void sweep_stale_temp_files_of(const fs::path& folder);
inline constexpr std::chrono::minutes kStaleTempSweepEvery{10};

// An exclusive advisory lock (flock) held until the object is destroyed.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Locks the file at `path` (created with `mode` when missing; it is never
// removed, so every process locks the same file). Without `max_wait` it
// waits as long as it takes; with it, it gives up after about that long and
// answers an error.
Result<FileLock> lock_exclusive(const fs::path& path, std::optional<std::chrono::milliseconds> max_wait = std::nullopt,
                                mode_t mode = 0666);

}  // namespace kelto::files

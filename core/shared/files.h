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

// A temporary name beside `target` for write_through_temp (side_name's
// Side::temp): it says the process and the moment, so concurrent processes
// never share one and the sweep of leftovers knows it for one of ours.
// Threads of one process must not write one target at the same time.
fs::path temp_sibling(const fs::path& target);

// The 64-bit FNV-1a hash of `bytes` as 16 lowercase hexadecimal digits: the
// mark by which a swap's leftover is judged after a crash (and the notes'
// content hash).
std::string content_hash(std::string_view bytes);

// Whether `name` is that of a temporary file of ours, as temp_sibling and
// the numbered temporary files of a save of JSON name them (side_of's
// Side::temp and Side::json_temp): the pid of its writer, or none. A
// user's file that only looks like a temporary one ("todo.json.<pid>-42.tmp")
// is not.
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

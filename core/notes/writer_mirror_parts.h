// The pieces of the note mirror that its files share: the lock and save of
// mirror.json, the link-safe walk below the mirror folder and the files
// there, recovering and placing a note, and the writes of the reports'
// notes. Not for use outside core/notes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notes/writer.h"
#include "shared/fd.h"
#include "shared/files.h"
#include "shared/locks.h"

namespace kelto::mirror_detail {

inline constexpr std::string_view kOutsidePath = "폴더 밖을 가리키는 경로라 쓰지 않았습니다: {}";
inline constexpr std::string_view kThroughLink = "폴더 밖을 가리키는 링크가 있어 쓰지 않았습니다: {}";
// mirror.json and the system's reason.
inline constexpr std::string_view kUnreadableState = "노트 기록을 읽을 수 없어 노트를 쓰지 않았습니다: {} ({})";
// mirror.lock and the system's reason.
inline constexpr std::string_view kLockUnusable = "노트 기록을 잠글 수 없어 노트를 쓰지 않았습니다: {} ({})";
// The note path.
inline constexpr std::string_view kNoFreeName = "같은 이름의 파일이 많아 노트를 쓸 자리를 찾지 못했습니다: {}";
// A save of the user's caught while the note was being replaced that could
// not go back to its name: the temporary name that holds it, and the
// system's reason.
inline constexpr std::string_view kUsersSaveAside =
    "노트를 바꾸는 사이 저장된 파일을 제자리로 돌려놓지 못해 같은 폴더의 {}에 두었습니다 ({})";

std::string errno_text(int e);
std::string path_text(const fs::path& p);

// mirror.lock with flock, plus a mutex per lock path so threads of this
// process queue in memory instead of on the file.
struct MirrorLock {
  std::unique_lock<std::mutex> in_process;
  files::FileLock file;
  // The state read under this lock did not parse: the file goes aside
  // before the next save takes its place.
  bool state_damaged = false;
};

Result<MirrorLock> take_mirror_lock(const fs::path& state_path);

// How the state file is read; a test puts a failing reader here.
using StateFileReader = Result<std::string> (*)(const fs::path&);
extern StateFileReader read_state_file;

// The stored state. A missing file is the empty state; a file that reads
// but does not parse gives the empty state and sets `damaged`; a file that
// is there but does not read gives kUnreadableState.
Result<MirrorState> read_state(const fs::path& state_path, bool& damaged);
// read_state under the lock; a damaged file marks the lock. Nothing is
// saved after an error.
Result<MirrorState> load_state(MirrorLock& lock, const fs::path& state_path);
// Saves the state; a damaged file read under the lock is kept aside first,
// and when it cannot be, nothing is saved.
Status save_state(MirrorLock& lock, const fs::path& state_path, const MirrorState& s);

// last_error after a failed note was written or dropped: another note that
// is still not written stays told (the message already shown when it is
// one of theirs); none once every note is written.
void tell_remaining_failure(MirrorState& s);

// A write's outcome as the state keeps it; a note in place whose flush
// failed (Error::in_place) counts as written.
void apply_result(MirrorState& s, std::string_view key, const Result<std::string>& result, uint64_t at_ms);

// An older state's flat `files` record moves under the folder being
// written to, the first time the state is saved again.
void migrate_files(MirrorState& s, const std::string& folder_key);

// ---------------------------------------------------------------------------
// The walk below the mirror folder.

using files::Fd;

// Files relative to the folder that holds them; no call follows a link.

inline constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// The rest of an open regular file, or nothing past a note's size.
std::optional<std::string> read_open(int fd);
// Opens a regular file for reading, through no link; `st` is its metadata.
Fd open_regular(int dir, const std::string& name, struct stat& st);
// Reads a regular file whole, through no link; nothing when it is not one
// or is larger than a note can be.
std::optional<std::string> read_regular(int dir, const std::string& name);
// A plain file name of the note's own folder, as a hand-edited state might
// not give.
bool is_plain_name(std::string_view n);
using files::rename_unsupported;
// All of `text` into `fd`, then on the disk: 0 or the errno.
int put_bytes(int fd, std::string_view text);
using files::is_same_file;
// A file created at a free name and written there: 0, EEXIST or the errno.
int copy_to_free_name(int dir, const std::string& name, std::string_view bytes);
// Gives the file at `from` the name `to` as long as nothing has that name,
// and never replaces what has it. 0 (and `from` is gone), EEXIST or the
// errno.
int put_back(int dir, const std::string& from, const std::string& to);

// The plain components of a note path, or nothing when it starts at the
// root, starts with ".", holds ".." or names nothing.
std::optional<std::vector<std::string>> note_components(std::string_view note_path);

enum class WalkFault { none, link, error };
struct WalkResult {
  Fd dir;
  WalkFault fault = WalkFault::none;
  std::string error;
  bool incomplete = false;  // a folder on the way does not exist yet
};

// Opens the folder that holds the note. With `create`, missing folders are
// made on the way; without, the walk stops quietly at the first one.
WalkResult walk_to_note_folder(const fs::path& folder, const std::vector<std::string>& parts, bool create);

// Temporary files of a note's write, beside the note in its folder:
// ".NAME.<random>.kelto-tmp" may come to hold whatever the name NAME held
// (it is exchanged with NAME, or NAME is moved to it) and
// ".NAME.<random>.kelto-new" only ever holds the note's bytes, <random>
// being 16 hexadecimal digits (an earlier version put 16 more before them).
// What one holds after a crash is judged by its bytes alone.
inline constexpr std::string_view kMovedSuffix = ".kelto-tmp";
inline constexpr std::string_view kNewSuffix = ".kelto-new";

// Whether a name has the form of a temporary file of a note's write, of
// this version or an older one (".NAME.<hex>.kelto-tmp", "NAME.md.kelto-tmp"):
// no note is placed at such a name or known by it, whatever mirror.json
// says, since what stands there is judged as a leftover.
bool is_temporary_form(std::string_view name);

struct Leftover {
  std::string file;  // its name in the folder
  std::string name;  // the name of the note it served
  bool only_ours = false;  // a ".kelto-new": never held anything but the note
};

// A temporary file's name read back; nothing for any other name.
std::optional<Leftover> parse_leftover(std::string_view file);
// The temporary files' names in a folder (whatever they are).
std::vector<Leftover> list_leftovers(int dir);

// The name a note is linked under from another note: its file name
// without ".md", the one it took beside a file of the user's when it did.
using LinkNames = std::function<std::string(const std::string& note_path)>;

// Whether bytes found in the folder are kelto's own for the note name
// given: they hash to what mirror.json records or intends for it.
using KeltoBytes = std::function<bool(const std::string& name, const std::string& bytes)>;

// A note is a few kilobytes; a bigger file at a note's name is not one of
// ours, whatever its bytes.
inline constexpr uint64_t kMaxNoteBytes = 64ull << 20;

// Removes `name` in `dir`, the file open read-only as `held`, when no
// program may still write into it and its bytes, read again, are
// `removable` (files::remove_if_unwritten, for a note's size).
using files::Removal;
inline Removal remove_judged(int dir, const std::string& name, int held,
                             const std::function<bool(std::string_view)>& removable) {
  return files::remove_if_unwritten(dir, name, held, removable, kMaxNoteBytes);
}

// Whether a temporary file holds a save of the user's: a regular file that
// is no ".kelto-new", holds no bytes of kelto's own, is no second name of
// the file at the note's name and differs from what that name holds.
bool is_stranded(int dir, const Leftover& l, const KeltoBytes& ours);

// Finishes what crashed writes left of one note, whose possible names are
// `names`: a temporary file that holds no save of the user's is removed;
// a save of the user's goes back to its name while the name is free, or
// takes back its place from the note a write meant to put there
// (`intended`, not recorded yet); anything else is left where it is
// (find_stranded_saves tells of it).
void settle_leftovers(int dir, const std::vector<Leftover>& all, const std::vector<std::string>& names,
                      const KeltoBytes& ours, const std::string* intended);

// The first of `names` whose file hashes to `intended`: where a write that
// ended before it could record its note had put it. The names from
// `known` on are the ones beside, taken in order, so the look stops at the
// first of them that is free. The names before `from` are not looked at.
std::optional<std::string> find_intended(int dir, const std::vector<std::string>& names, size_t known,
                                         std::string_view intended, size_t from);

// The temporary files of the note folders a full rewrite has listed, each
// folder once (by device and inode).
struct LeftoverScan {
  std::map<std::pair<dev_t, ino_t>, std::vector<Leftover>> by_folder;
};

// Where a note went.
struct Placement {
  std::string path;  // below the mirror folder, as the state records it
  // Recorded paths that hold something else now (the user changed or
  // replaced the note there): no longer the mirror's to replace.
  std::vector<std::string> disowned;
  // The note is in place, but its folder could not be flushed to the disk:
  // the message that says so.
  std::optional<std::string> error;
  // Where the note a write had intended (and not recorded) was found: it
  // holds the intended hash and is kelto's.
  std::optional<std::string> adopted;
};

// Called once before the first step that puts the note at a name, with
// what is known so far: it must have the intent to place the note on the
// disk, or answer why not (and nothing is placed).
using BeforePlacing = std::function<Status(const Placement&)>;

class MirrorJournal;

// The names a note may take in its folder: where an earlier write put it
// instead, its own, then "NAME (kelto).md", "NAME (kelto 2).md", ...; the
// first `known` of them are its own or where it stands already, the rest
// are taken in order only while free.
struct NoteNames {
  std::string note;    // its path below the mirror folder
  std::string own;     // its own file name
  std::string prefix;  // its folder's part of the path, which the names beside share
  std::vector<std::string> names;
  size_t known = 0;
  std::string path_of(const std::string& n) const { return n == own ? note : prefix + n; }
};
NoteNames note_names(const MirrorJournal& j, std::string_view note_path, const std::string& name);

// Finishes what crashed writes left of the note (through `scan` when
// given): leftovers are settled by the owner rule (`ours`), and a note a
// write placed under `intended` and never recorded is found where it
// stands: its path is answered, and it heads the note's names.
std::optional<std::string> recover(int dir, NoteNames& names, const KeltoBytes& ours,
                                   const std::optional<std::string>& intended, std::string_view text,
                                   LeftoverScan* scan);

// Takes a name for the note's bytes without replacing anyone's: its own
// name when that is free, holds the note already, or holds what `hash_of`
// its path (kelto's record) says; otherwise the first such name beside it.
// A link or rename that never replaces a file where the name is free; an
// exchange of names judged by what it moved out where the note is
// replaced (a user's save in between stays at the name); where names
// cannot be exchanged, the note moved aside, judged and the new one linked
// (or created) at the free name. A file at a name that is none of those is
// never touched. `placed` carries what recovery found.
Result<Placement> place(int dir, const NoteNames& names, std::string_view text,
                        const std::function<const std::string*(const std::string& path)>& hash_of,
                        Placement placed, const BeforePlacing& before);

// The note's folder walked to, its leftovers recovered, the note placed.
Result<Placement> put_note(const fs::path& folder, const std::vector<std::string>& parts, std::string_view text,
                           const MirrorJournal& journal, const std::string& note, const BeforePlacing& before,
                           LeftoverScan* scan = nullptr);

// ---------------------------------------------------------------------------
// The writes of the reports' notes.

template <class M>
const typename M::mapped_type* find_in(const M& m, const typename M::key_type& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A note's text, made once the names of the notes it links are known.
using NoteText = std::function<std::string(const LinkNames&)>;

// The answer of a placed note: the written file's full path, or the error
// text. A note in place whose folder's flush failed answers an error
// marked in_place: written and recorded, its surviving a power cut unknown.
Result<std::string> placed_answer(const fs::path& folder, const Result<Placement>& placed);

// Where a crashed write's note was found for the note being written, and
// its hash.
using FoundNote = std::optional<std::pair<std::string, std::string>>;

// put_note for the note as `j` knows it. Before the note is placed, `save`
// saves the intent to place it with where a crashed write's note was found
// for it (that record must reach the disk before the intent it replaces is
// gone), unless mirror.json intends these bytes already and none was.
Result<Placement> place_intended(const MirrorJournal& j, const fs::path& folder, const std::vector<std::string>& parts,
                                 const std::string& note_path, std::string_view text, const std::string& hash,
                                 const std::optional<std::string>& intended,
                                 const std::function<Status(const FoundNote&)>& save, LeftoverScan* scan = nullptr);

// write_mirror_note; with `record_key`, the outcome is recorded in the same
// pass over the state. `recorded` tells whether that record was saved.
Result<std::string> write_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                               const NoteText& make_text, std::optional<std::string_view> record_key, bool& recorded);

// The records of a full rewrite, saved into mirror.json together.
class MirrorBatch;
// A note of a full rewrite, its record left with the batch.
void write_note_batched(MirrorBatch& batch, const fs::path& folder, std::string_view key, const std::string& note_path,
                        const NoteText& make_text);
// A report of a full rewrite that names no note, and why.
void add_failure(MirrorBatch& batch, const std::string& key, const std::string& why);

// One report's note: its period key, and the period when it is no real
// date, or else the note's path and how its text is made. What it refers
// to must outlive it.
struct NoteJob {
  std::string key;
  std::optional<std::string> bad_period;
  std::string note_path;
  NoteText text;
};

// `open` is read only when a note's text is made: reading open.json may
// rebuild it.
std::optional<NoteJob> day_job(const Report& r, const Settings& settings, std::optional<std::vector<OpenItem>>& open);
std::optional<NoteJob> week_job(const WeekReport& r, const Settings& settings);
std::optional<NoteJob> month_job(const MonthReport& r, const Settings& settings);
// One report's note goes straight into the folder and mirror.json, or, in a
// full rewrite (`batch`), its record into the batch. Answers the note's
// warning: written, but its flush to the disk failed.
std::optional<std::string> write_job(const std::optional<NoteJob>& job, const Settings& settings, MirrorBatch* batch);

}  // namespace kelto::mirror_detail

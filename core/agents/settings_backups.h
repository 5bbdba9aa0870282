// The backups kelto keeps of an agent's file before it changes it, and its
// record of the file: what lets a removal give back the bytes kelto found,
// and remove a file only where kelto made it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/install.h"
#include "shared/json.h"
#include "shared/result.h"
#include "shared/user_file_change.h"

namespace kelto {

// How many of the newest backups of an agent's file are kept beside the
// first one (the user's own file before kelto first changed it).
inline constexpr size_t kKeptBackups = 3;

// What kelto knows of a file of the user's it changed, kept beside its
// backups: whether kelto made the file (there was none), the hash of the
// bytes it last put there, whether every change since its first backup
// was made on bytes kelto had written (nobody else saved between), and the
// containers it added ("hooks", "hooks.Stop"), which its removal takes out
// again while the user's own (an empty "Stop": []) stay. Only with this
// record is a file ever removed, and only while the file holds those bytes
// are the first backup's bytes given back.
//
// Once the file holds nothing of kelto's the record stays, `given_back`, in
// kelto's data folder: a copy saved back that was read while kelto's entries
// were in brings them into the lists kelto had added and into the user's own
// alike, and only `added` tells them apart. A given-back record says nothing
// of the file as it is (neither made, nor written, nor untouched by kelto);
// the next install replaces it with a live one.
struct ConfigRecord {
  bool made = false;
  std::string wrote;
  bool untouched = false;
  std::vector<std::string> added;
  bool given_back = false;
};

// The backups of one file of the user's and kelto's record of it. They go
// beside the file, or, where it was reached through a symbolic link
// (settings kept in a dotfiles repository), in kelto's data folder, so none
// lands in the user's repository as an untracked file; the names there
// carry a hash of the file's path: two linked files of one name keep their
// backups apart.
class SettingsBackups {
 public:
  // The backups of the file `path` names (links followed).
  explicit SettingsBackups(const std::filesystem::path& path);

  // The file the backups are of: `path` with its links followed.
  const std::filesystem::path& target() const { return target_; }

  // The backups, oldest first.
  std::vector<std::filesystem::path> all() const;

  // The text of the oldest backup, this build's or an earlier one's (the
  // file as it was before kelto first changed it, unless the user removed
  // that backup), when it is JSON text.
  std::optional<std::pair<std::string, json::Json>> first() const;

  // Copies `src` (the file, as the change found it) to a new backup with
  // the same mode (the file may hold tokens), never over an earlier one.
  // Answers the backup's path.
  Result<std::filesystem::path> copy(const std::filesystem::path& src) const;

  // The backups an earlier build left beside the file the link names (in
  // the user's repository) move to where this build keeps them.
  void take_over_former() const;

  // Backups pile up with every change: the first (the user's own file
  // before kelto's first change) and the newest few stay; none at all with
  // `all` (the file back to that first one byte for byte, or gone).
  void prune(bool all) const;

  // kelto's record of the file, live or given back.
  std::optional<ConfigRecord> record() const;
  // Saves `r`, replacing the record of the other kind.
  void save_record(const ConfigRecord& r) const;
  void drop_record() const;

 private:
  std::filesystem::path at(uint64_t ms) const;
  std::filesystem::path record_path() const;
  std::filesystem::path given_back_path() const;
  std::vector<std::filesystem::path> former() const;

  std::filesystem::path target_;
  std::filesystem::path folder_;
  std::string name_;
  std::string tag_;  // of a linked file's backups in the data folder
  std::string data_tag_;  // of the file's records in the data folder
  // Where earlier builds kept them (beside the file the link names), when
  // that is elsewhere: they are taken over at the next change.
  std::optional<std::filesystem::path> former_folder_;
};

// One change of an agent's file with a backup first, and kelto's record of
// the file following it once the change stands.
class BackedUpChange {
 public:
  explicit BackedUpChange(const std::filesystem::path& path);

  const SettingsBackups& backups() const { return backups_; }

  // Gives the change of the file its backup step; this must outlive `c`.
  void attach(files::UserFileChange& c);

  // What the change from `read` to `value`, spelled `bytes`, puts at the
  // name, given kelto's `record` of the file (as it stood when read): the
  // bytes, the first backup's bytes where the file comes back to what
  // kelto found, or the file's removal where kelto made it, it holds
  // nothing now and the name is no link (`linked`: the file a link names
  // is the user's, in their repository). `keeps_own`: the new value holds
  // kelto's entries or line; `added`: the containers kelto added, for the
  // record.
  files::UserFileNew next(const ConfigText& read, bool linked, const json::Json& value, std::string bytes,
                          const std::optional<ConfigRecord>& record, bool keeps_own, std::vector<std::string> added);

  // Once the change stands: a file given back as kelto found it, or
  // removed, keeps no backups; one that holds nothing of kelto's any more
  // keeps only its given-back record, in the data folder, so nothing of
  // kelto's stays beside it.
  void settle() const;

 private:
  SettingsBackups backups_;
  std::optional<std::filesystem::path> taken_;
  // What the try makes of the file, for kelto's record once it stands:
  // removed, given back as it was found (no record then), or this record.
  bool back_to_first_ = false;
  bool removing_ = false;
  bool keeps_own_ = false;
  std::optional<ConfigRecord> next_;
};

}  // namespace kelto

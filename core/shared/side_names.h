// The names of the files kelto puts beside another one: temporary files of
// a save, the user's file kept aside, backups, leftovers a kill may leave.
// Every kind is made by side_name and read back by side_of, so what a
// sweep or a recovery takes for kelto's own is exactly what a writer made,
// and files earlier builds left on disk keep their spelling.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::files {

namespace fs = std::filesystem;

// Every kind of side file, with its spelling. <name> is the file it serves
// (a file name, no folder); the other fields are those of SideParts.
enum class Side {
  kept,                 // the user's own file kept aside whole: "<name>.bak-<ms>"
  bad,                  // a stored file of kelto's that no longer parses: "<name>.bad-<ms>"
  broken,               // kelto's settings that no longer parse: "<name>.broken-<ms>"
  broken_temp,          // the temporary file of that copy: "<name>.broken-<ms>.tmp"
  temp,                 // a durable save's temporary file: "<name>.kelto-<pid>-<ms>.tmp"
  json_temp,            // a numbered save's: "<stem>.json.kelto-<pid>-<n>.tmp" (its
                        // extension replaced: <name> reads back as "<stem>.json")
  swap,                 // a judged swap's: "<name>.<pid>-<ms>-<n>.<read>-<made>.kelto-swap.tmp"
                        // (a name past 160 bytes stands as its head and a hash: swap_base)
  hook_temp,            // the hook program's copy on its way: "kelto-hook.tmp"
  agent_backup,         // an agent's file before a change: "<name>.kelto-backup-<ms>"
  agent_backup_linked,  // the same of a file reached through a link, kept in
                        // kelto's data folder: "<name>.<tag>.kelto-backup-<ms>"
                        // (<tag>: 8 hex digits of a hash of the file's path)
  agent_record,         // kelto's record of that file: "<name>.kelto-backup-record"
  agent_record_linked,  // "<name>.<tag>.kelto-backup-record"
  note_moved,           // what a note's name held, moved out: ".<name>.<tag>.kelto-tmp"
                        // (<tag>: 16 random hex digits, 32 from an earlier build)
  note_new,             // a note's new bytes: ".<name>.<tag>.kelto-new"
  note_older,           // a note's temporary file of an earlier build: "<name>.kelto-tmp"
                        // (<name> a note's, ending in ".md")
  update_new,           // the folder an update unpacks into: ".<name>.new-<tag>"
                        // (<tag>: six letters or digits, "XXXXXX" for mkdtemp)
  data_moving,          // the data folder's copy on its way: ".<name>-moving"
  data_moved,           // a former data folder set aside: ".<name>-moved"
  data_link,            // the link to take its name: ".<name>-link"
};
inline constexpr Side kSides[] = {
    Side::kept,          Side::bad,        Side::broken,       Side::broken_temp,  Side::temp,
    Side::json_temp,     Side::swap,       Side::hook_temp,    Side::agent_backup, Side::agent_backup_linked,
    Side::agent_record,  Side::agent_record_linked,            Side::note_moved,   Side::note_new,
    Side::note_older,    Side::update_new, Side::data_moving,  Side::data_moved,   Side::data_link,
};

// The fields of a side file's name, as its kind has them (the others stay
// as they are by default).
struct SideParts {
  uint64_t ms = 0;   // when it was made (milliseconds of the wall clock)
  pid_t pid = 0;     // its writer
  uint64_t n = 0;    // the writer's counter
  std::string read;  // swap: the hash of the file it read, or kNoFile
  std::string made;  // swap: the hash of the bytes it put in
  std::string tag;   // a random or hashed part (see the kinds)
  bool operator==(const SideParts&) const = default;
};

// Which fields each kind's name carries.
enum SideField : unsigned {
  kSideMs = 1,
  kSidePid = 2,
  kSideN = 4,
  kSideHashes = 8,  // read and made
  kSideTag = 16,
};
unsigned side_fields(Side kind);

// The hash a swap's name carries for the file it read where the name was
// free.
inline constexpr std::string_view kNoFile = "none";

// The name of the side file of `kind` for the file `name`.
std::string side_name(std::string_view name, Side kind, const SideParts& parts = {});

// What a side file's name says: the file it serves, its kind and fields;
// nothing for a name of no kind of side file (a user's "notes.bak-x",
// "a.kelto-swap.tmp.md"). A name that two kinds could have made is read as
// the one whose fields it fills most ("a.0badf00d.kelto-backup-1": the
// linked backup of "a"), and a numbered save's temporary file with a
// thirteen-digit counter reads as a durable save's.
struct SideOf {
  std::string name;
  Side kind;
  SideParts parts;
};
std::optional<SideOf> side_of(std::string_view file);

// The side files of `kind` beside the file `path` names (no link
// followed), the newest first: every name side_name makes of its name and
// that kind with any fields (`tag` given: only that tag).
std::vector<fs::path> side_files(const fs::path& path, Side kind, std::string_view tag = {});

// The part of a long name that the names of its swaps begin with: a name
// near the limit of 255 bytes leaves no room for the rest, so its head and
// a hash of the whole stand for it.
std::string swap_base(std::string_view name);

}  // namespace kelto::files

// What the parts of the judged swap share among themselves (the exchange,
// taking a name, the writers in use, the leftovers); not for callers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/fd.h"
#include "shared/files.h"

namespace kelto::files {

// The hash a swap's name carries for the file it read where the name was
// free.
constexpr std::string_view kNoFile = "none";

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

// The names of a swap's files: "<name>.<pid>-<ms>-<n>.<read>-<made>.kelto-swap.tmp".
std::string swap_base(const std::string& name);
std::string swap_name(const std::string& name, uint64_t ms, unsigned n, std::string_view read, std::string_view made);
// The names this process's swaps are using now.
void use_name(const std::string& n);
void release_name(const std::string& n);

// Whether bytes hash to `hash` (content_hash).
std::function<bool(std::string_view)> hashes_to(const std::string& hash);

// The folder that holds the file `target` names, opened to reach its
// names; `flush` says how a save there reaches the disk.
Result<Fd> folder_of(const std::filesystem::path& target, Flush* flush);

}  // namespace kelto::files

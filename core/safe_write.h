// Whole-file replacement that readers never see half done, and the PATH of
// the user's login shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/files.h"
#include "shared/result.h"

namespace kelto {

// Replaces `path` with `bytes` through a temporary sibling and one rename:
// a reader sees the old content or the new, never a mixture. Creates the
// folder with its parents. The temporary file never outlives a failure. A
// symbolic link stays a link and an existing file keeps its mode
// (files::replace_file). A failed flush of the folder after the rename
// answers an error marked in_place: the new content is there, only its
// surviving a power cut is unknown. `written`: see files::finish_save_at.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes,
                    std::optional<files::FileStamp>* written = nullptr);

// The temporary sibling that write_atomic uses for its n-th call: the
// extension becomes "json.kelto-<pid>-<n>.tmp".
std::filesystem::path atomic_temp_path(const std::filesystem::path& path, uint64_t n);

// A stored file that no longer parses is never overwritten: it is renamed
// to a free name "<name>.bad-<ms>" beside it first. Gives the new path, or
// the system's error (the caller then writes nothing in its place).
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// The name keep_aside gives `path` at `ms`, or at the next free millisecond.
std::filesystem::path bad_copy_path(const std::filesystem::path& path, uint64_t ms);

// The PATH that the user's login shell sets up, worked out by running the
// shell; once read, later calls answer the stored text. Empty when the
// shell cannot run, prints no marker line or runs out of time; such a
// failure is not kept: the first call after kLoginShellRetry runs the shell
// again, the calls before it answer empty at once.
std::string login_shell_path();

inline constexpr std::chrono::seconds kLoginShellRetry{60};

// login_shell_path at a given moment of the steady clock (tests step past
// the retry time with it).
std::string login_shell_path_at(std::chrono::steady_clock::time_point now);

// The shell login_shell_path runs: SHELL when set and valid UTF-8, else the
// user's login shell from the password database, else /bin/sh.
std::string default_login_shell();

// One uncached run of `shell` as login_shell_path does it.
std::string query_login_shell_path(const std::string& shell, std::chrono::milliseconds timeout);

// The value of the first "KELTO_PATH=" line of the shell's output.
std::string parse_login_shell_output(std::string_view out);

}  // namespace kelto

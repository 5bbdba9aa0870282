// The data folder, the agents' folders and path arithmetic. Both programs
// use the same rule so that they always meet in one folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

namespace fs = std::filesystem;

// Raw value of an environment variable, or nullopt-like empty + false.
bool env_get(const char* name, std::string* out);

// HOME as a path (empty when unset).
fs::path home_dir();

// The data folder, computed on every call: $KELTO_HOME (when not empty),
// else ~/Library/Application Support/kelto when that folder exists (a copy
// already in use keeps it), else $XDG_DATA_HOME/kelto, else
// ~/.local/share/kelto. An XDG variable that is empty or not absolute counts
// as unset.
fs::path data_dir();
// ~/Library/Application Support/kelto, where earlier versions kept the data.
fs::path former_data_dir();

// The file the app leaves beside the hook program copy (bin/kelto-hook in
// the data folder): its mark that the folder above is a data folder.
inline constexpr char HOOK_HOME_MARK[] = "kelto-hook.home";

// The data folder of a hook program copy: for `<folder>/bin/kelto-hook` with
// the app's mark beside it, `<folder>`; nothing for a program anywhere else
// (the build folder, the program shipped beside the app).
std::optional<fs::path> data_dir_of_hook_copy(const fs::path& program);

// From now on data_dir() answers `folder`, whatever the environment says.
// Only the hook program copy calls it: the command that starts it names
// the copy inside the folder of the app that installed it, while the
// terminal the agent runs in may carry another XDG_DATA_HOME or KELTO_HOME.
void pin_data_dir(fs::path folder);
// The web engine's cache: $XDG_CACHE_HOME/kelto, else ~/.cache/kelto; with
// $KELTO_HOME, "cache" inside it.
fs::path cache_dir();
fs::path claude_dir();
std::vector<fs::path> codex_homes();
std::vector<fs::path> vimo_codex_homes(const fs::path& home);

std::vector<std::string> expand_home(const std::vector<std::string>& entries, std::string_view home);
bool is_vimo_path(const fs::path& p);

// Component-wise equality: a/b, a//b, a/./b and a/b/ are equal; no file
// system access, so two paths to one folder through a link differ.
bool path_equal(const fs::path& a, const fs::path& b);

// Component-wise ordering (bytes within a component).
bool path_less(const fs::path& a, const fs::path& b);

// `path` is `folder` or lies below it. Trailing '/' of the folder count as
// absent: "/w/p/" names the folder /w/p itself, as the user means it. Plain
// text comparison, no file system access: a folder "/" holds every absolute
// path.
bool is_under(std::string_view path, std::string_view folder);

// The text after the last '/' of a path (all of it when it has none).
std::string_view last_path_component(std::string_view path);

// The file `excluded` in the data folder: the folders whose work the user
// keeps out of kelto, one per line.
fs::path excluded_list_path();

// The folders of `excluded`, each line trimmed, blank lines skipped; none
// when the file is missing or unreadable.
std::vector<std::string> read_excluded_list();

// A file name taken from outside input (an id, a date) that may become part
// of a path: letters, digits, '-', '_', '.', not "." or "..", not empty.
bool is_plain_name(std::string_view s);

}  // namespace kelto

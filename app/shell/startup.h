// Start-up steps that need no GUI.
#pragma once

#include <filesystem>
#include <string>

#include "shared/result.h"

namespace kelto::shell {

// A data folder of the former name (~/Library/Application Support/wrenfold)
// becomes ours, once, moved to where the data-folder rule points: only when
// KELTO_HOME is not set at all (any value, even empty, means the user chose
// a folder), only when ours does not exist yet (a link by its name counts as
// there). Every failure is passed over. Onto another file system the
// folder is copied under moving_copy_path(ours) and renamed to ours only
// when the whole copy is on the disk; the former folder goes only then.
// When no whole copy can be made, ours becomes a link to the former folder.
// Once ours holds the folder, kelto's commands in the agents' files start
// the hook program copy in ours (a file that cannot be rewritten is left as
// it is and named on standard error), the former name becomes a link to
// ours (for agents that read their settings before), and the lines the
// former event log got during a copy are appended to ours, each once. A
// record in ours says all that is not done yet: a start cut short on the
// way is finished by the next one.
void move_former_data_folder();

// Where a move across file systems builds its copy (".kelto-moving" beside
// ours), and where the former folder is set aside before it is removed
// (".wrenfold-moved" beside it): names no rule takes for a data folder.
std::filesystem::path moving_copy_path(const std::filesystem::path& ours);
std::filesystem::path moved_former_path(const std::filesystem::path& former);
// Where the link that takes the former name is made first where the file
// system cannot exchange two names (".wrenfold-link" beside it).
std::filesystem::path former_link_spare_path(const std::filesystem::path& former);

// The name that instances sharing one data folder meet under: two data
// folders, two independent instances; one folder reached through a link is
// still one folder.
std::string instance_key(const std::filesystem::path& data_folder);

// Where the single-instance lock and socket live: a folder only this user
// can enter (ours, not a link, no access for others). $XDG_RUNTIME_DIR when
// it is such a folder, else "kelto-<uid>" in $TMPDIR (or /tmp), else
// "kelto-run" in $XDG_CACHE_HOME (or ~/.cache), created 0700 when missing;
// a candidate that exists but is not private is passed over.
Result<std::filesystem::path> private_runtime_folder();

}  // namespace kelto::shell

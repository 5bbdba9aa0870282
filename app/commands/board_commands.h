// The pieces of the board and session commands that tests and benchmarks
// drive with their own folders and clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"

namespace kelto::commands {

namespace fs = std::filesystem;

// The folders whose files a session's log may be: Claude Code's `projects`
// and every Codex home's `sessions` and `archived_sessions`.
std::vector<fs::path> transcript_roots();

// The canonical transcript that `log` names, when its name and its real
// name end in `.jsonl` and it lies inside one of `roots`; else none.
std::optional<fs::path> confined_transcript(std::string_view log, const std::vector<fs::path>& roots);

// The last `keep` replies (Claude Code finished turns, Codex completed
// tasks) of a transcript's bytes, oldest first, trimmed and clipped.
std::vector<std::string> transcript_replies(std::string_view bytes, size_t keep);

// `session_tail` for an explicit set of allowed folders.
Json session_tail_of(std::string_view log, const std::vector<fs::path>& roots);

// `last_events` for an explicit clock and events folder.
Json last_events_at(uint64_t now, const fs::path& folder);

// Appends one acknowledgement line, creating the folder first.
Status append_ack(const fs::path& path, std::string_view agent, std::string_view session, uint64_t t);

}  // namespace kelto::commands

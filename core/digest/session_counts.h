// The figures of a day or a project that are plain sums over its sessions.
#pragma once

#include <span>

#include "digest/digest.h"

namespace kelto {

// Sets the counts of `m` that are sums over `sessions` (sessions, prompts,
// tool calls, tool errors, denials, files touched); the rest stays. The
// digest's metrics and a stored day made again count them alike.
void set_session_counts(Metrics& m, std::span<const SessionDigest* const> sessions);

}  // namespace kelto

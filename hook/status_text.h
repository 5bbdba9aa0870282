// The one-line status that kelto-hook prints under Claude Code's prompt when
// the user has no status-line command of their own: a short model label,
// the session's context use and the account's five-hour and weekly use.
#pragma once

#include <string>
#include <string_view>

#include "shared/json.h"
#include "shared/live.h"

namespace kelto::hook {

// The short label of a model id: "claude-opus-4-7[1m]" is "opus 4.7",
// "gpt-5.3-codex" is "gpt-5.3 codex".
std::string model_label(std::string_view id);

// A percentage rounded to a whole number, halves away from zero.
std::string whole_percent(double value);

// The status text from the status input and the live file as just written;
// the empty text when there is nothing to show.
std::string status_text(const json::Json& input, const Live& live);

}  // namespace kelto::hook

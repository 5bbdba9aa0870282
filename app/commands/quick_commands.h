// The quick commands' pure parts.
#pragma once

#include <cstdint>

#include "commands/dispatch.h"

namespace kelto::commands {

// {date, week_start} of the local day at `now` (ms) for a UTC offset.
Json today_at(uint64_t now, int64_t offset_seconds);

}  // namespace kelto::commands

// Work time in whole minutes.
#pragma once

#include <cstdint>

namespace kelto {

// Whole minutes of work time, rounded down: the one rounding of every work
// figure shown (a day, its projects and sessions, a summary's time blocks and
// blockers), so a block holding all of a day's requests says what the day says.
inline uint64_t work_minutes(uint64_t ms) { return ms / 60000; }

}  // namespace kelto

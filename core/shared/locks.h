// Locks shared by the threads of one process, one per name: made on first
// use and kept for the life of the process, so every thread that asks for
// a name waits on the same mutex.
#pragma once

#include <mutex>
#include <string_view>

namespace kelto {

std::mutex& keyed_mutex(std::string_view key);

}  // namespace kelto

#include "commands/summaries.h"

namespace kelto::commands {

std::atomic<uint64_t>& summaries_in_progress() {
  static std::atomic<uint64_t> count{0};
  return count;
}

}  // namespace kelto::commands

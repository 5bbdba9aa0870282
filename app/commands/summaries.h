// How many summaries are being made right now; the menu-bar icon spins while
// it is above zero.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelto::commands {

std::atomic<uint64_t>& summaries_in_progress();

// Holds one count for its lifetime, so the count comes down on every path,
// also when the work throws.
class SummaryInProgress {
 public:
  SummaryInProgress() { summaries_in_progress().fetch_add(1, std::memory_order_relaxed); }
  ~SummaryInProgress() { summaries_in_progress().fetch_sub(1, std::memory_order_relaxed); }
  SummaryInProgress(const SummaryInProgress&) = delete;
  SummaryInProgress& operator=(const SummaryInProgress&) = delete;
};

}  // namespace kelto::commands

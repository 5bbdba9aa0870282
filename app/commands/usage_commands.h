// Account limits: the pieces that tests and benchmarks drive with their own
// clock, offset, live file and Codex homes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "shared/live.h"

namespace kelto::commands {

namespace fs = std::filesystem;

// One account's rate-limit windows as the usage screen reads them.
struct AccountLimits {
  std::string agent;
  std::string label;
  std::optional<Window> five_hour;
  std::optional<Window> weekly;
  std::optional<Window> spend;  // Claude Code only
  uint64_t at = 0;              // when recorded, ms; 0 when unknown
};

Json account_limits_json(const AccountLimits& a);
Json account_limits_list_json(const std::vector<AccountLimits>& list);

// A Codex `primary` or `secondary` value: a window when `used_percent` is a
// number; `resets_at` in seconds when a non-negative integer.
std::optional<Window> read_codex_rate_window(const Json* value);

// The day folders ("YYYY/MM/DD") to look in for the last seven days, by
// UTC date and by local date, without repeats.
std::vector<std::string> codex_day_folders(uint64_t now, int64_t offset_seconds);

// The newest rate-limit line of a Codex home's recent session logs.
std::optional<Json> newest_rate_record(const fs::path& home, const std::vector<std::string>& day_folders);

// Claude Code first when its live file has limits, then each Codex home
// that has a record, in the order given.
std::vector<AccountLimits> account_limits(uint64_t now, int64_t offset_seconds, const Live& live,
                                          const std::vector<fs::path>& homes);

// The usage warm-up: after `delay`, the usage screen's first read (30 days
// to today) is computed once and dropped, so the stored reports are parsed
// and today's records made (and stored, as the command does) before the
// screen first opens. It never fails: any error is dropped with the result.
void warm_usage_report(std::chrono::milliseconds delay = std::chrono::seconds(20));

}  // namespace kelto::commands

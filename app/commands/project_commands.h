// The projects screen's view of the stored day reports: one row per project
// root, the days of one root, the blocker analytics of every project and the
// suggestions against blockers that keep coming back.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"
#include "reports/open_items.h"
#include "reports/reports.h"
#include "summary/health.h"

namespace kelto::commands {

// One row per project root of the reports (given by date, ascending): its
// totals and latest summary text; the latest day first, then the most
// minutes, then root order.
Json project_rows(std::span<const Report* const> reports);

// The days of `root`, newest first: the root of those bytes, or (unless
// `exact`) the one shown as that text.
Json project_day_list(std::span<const Report* const> reports, std::string_view root, bool exact);

// What the health checks need of the stored open items; views into `items`.
std::vector<IssueEntry> issue_entries(const std::vector<OpenItem>& items);

}  // namespace kelto::commands

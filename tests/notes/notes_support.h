// Fixtures of the note tests: the stored reports they render.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "notes/writer.h"
#include "support.h"

namespace kelto::test {

inline std::string fixture_text(const std::string& rel) { return read_file(fs::path(KELTO_TEST_DATA) / rel); }

template <class T>
T parsed(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? std::move(r).value() : T{};
}

// The rich day report of the report tests: one project with a related
// repository's commit by someone else, a summary with time blocks, a
// blocker, a diagram and observations.
inline Report golden_day_report() { return parsed(parse_report(fixture_text("reports/golden/day-2025-09-22.json"))); }
inline WeekReport golden_week_report() {
  return parsed(parse_week_report(fixture_text("reports/golden/week-2025-09-22.json")));
}
inline MonthReport golden_month_report() {
  return parsed(parse_month_report(fixture_text("notes/golden/month-2025-09.json")));
}

// Open items around 2025-09-22: closed that day by a summary, closed by the
// user (not the day's work), new that day (one of them already closed).
inline std::vector<OpenItem> golden_open_items() {
  auto item = [](const char* id, const char* project, const char* text, OpenKind kind, const char* since,
                 std::optional<std::string> closed_on, std::optional<std::string> closed_how) {
    return OpenItem{id, project, text, kind, since, std::move(closed_on), std::move(closed_how)};
  };
  return {
      item("o1", "web", "로그인 리다이렉트", OpenKind::waiting, "2025-09-20", "2025-09-22", "끝남"),
      item("o2", "api", "오래된 엔드포인트", OpenKind::waiting, "2025-09-19", "2025-09-22", "그만둠"),
      item("o3", "web", "손으로 닫은 일", OpenKind::waiting, "2025-09-21", "2025-09-22", "직접 닫음"),
      item("o4", "web", "배포 스크립트", OpenKind::waiting, "2025-09-22", std::nullopt, std::nullopt),
      item("o5", "web", "픽스처 누락", OpenKind::issue, "2025-09-22", "2025-09-22", std::nullopt),
      item("o6", "web", "아직 열린 옛 일", OpenKind::waiting, "2025-09-18", std::nullopt, std::nullopt),
  };
}

}  // namespace kelto::test

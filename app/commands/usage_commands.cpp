// The usage report of the span the page asks for, and the rate-limit
// windows of every account the system can see: Claude Code's from the live
// file, each Codex home's from the newest record in its session logs. The
// limits never fail: what cannot be read only leaves accounts or windows
// out.
#include "commands/usage_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include "commands/bodies.h"
#include "events.h"
#include "shared/allocator.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"
#include "summary/summary_usage.h"

namespace kelto::commands {

namespace {

constexpr uint64_t kDayMs = 86400000;
constexpr size_t kMaxTries = 5;
constexpr uint64_t kLogWindow = 524288;  // bytes of a session log's end

// A window whose reset has come is empty again until the agent says more.
// It keeps the time it reset at, now past: that is what tells a refilled
// window from one whose reset time the agent never gave (null, which stays
// unknown however much of it is used).
std::optional<Window> after_reset(std::optional<Window> w, uint64_t now) {
  if (w && w->resets_at && now >= *w->resets_at) return Window{0, w->resets_at};
  return w;
}

Json window_json(const std::optional<Window>& w) {
  if (!w) return Json(nullptr);
  Json j = Json::object();
  j["used_percent"] = std::isfinite(w->used_percent) ? Json(w->used_percent) : Json(nullptr);
  j["resets_at"] = json::or_null(w->resets_at);
  return j;
}

struct Candidate {
  fs::path path;
  int64_t mtime_ns = 0;
};

}  // namespace

Json account_limits_json(const AccountLimits& a) {
  Json j = Json::object();
  j["agent"] = a.agent;
  j["label"] = a.label;
  j["five_hour"] = window_json(a.five_hour);
  j["weekly"] = window_json(a.weekly);
  j["spend"] = window_json(a.spend);
  j["at"] = a.at;
  return j;
}

std::optional<Window> read_codex_rate_window(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const Json* used = json::member(*value, "used_percent");
  if (!used || !used->is_number()) return std::nullopt;
  Window w;
  w.used_percent = used->get<double>();
  const Json* resets = json::member(*value, "resets_at");
  if (resets) {
    // Seconds; one past what milliseconds can hold counts as no reset.
    auto secs = json::as_u64(*resets);
    if (secs && *secs <= std::numeric_limits<uint64_t>::max() / 1000) w.resets_at = *secs * 1000;
  }
  return w;
}

std::vector<std::string> codex_day_folders(uint64_t now, int64_t offset_seconds) {
  std::vector<std::string> days;
  std::set<std::string> seen;
  auto add = [&](int64_t t) {
    std::string d = ms_to_date(t < 0 ? 0 : static_cast<uint64_t>(t));
    if (seen.insert(d).second) days.push_back(d);
  };
  const int64_t n = static_cast<int64_t>(now);
  for (int64_t d = 0; d < 7; ++d) {
    add(n - d * static_cast<int64_t>(kDayMs));
    // Codex names its folders by the local date: east of UTC today's folder
    // would stay unseen until the UTC date turns.
    const int64_t then = n - d * static_cast<int64_t>(kDayMs);
    add(then + offset_at(then < 0 ? 0 : static_cast<uint64_t>(then), offset_seconds) * 1000);
  }
  for (auto& d : days) std::replace(d.begin(), d.end(), '-', '/');
  return days;
}

std::optional<Json> newest_rate_record(const fs::path& home, const std::vector<std::string>& day_folders) {
  std::vector<Candidate> candidates;
  for (const auto& day : day_folders) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(home / "sessions" / day, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (st.st_mtim.tv_sec < 0) continue;
      candidates.push_back({it->path(), ns});
    }
  }
  // Newest first; equal times in name order, so the answer never depends on
  // the order of a folder listing.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
    return a.path.native() > b.path.native();
  });
  for (size_t i = 0; i < candidates.size() && i < kMaxTries; ++i) {
    auto tail = files::read_tail(candidates[i].path, kLogWindow);
    if (!tail) continue;
    std::string text = text::lossy_utf8(tail->bytes);
    std::string_view all = text;
    size_t end = all.size();
    for (;;) {
      size_t lf = end == 0 ? std::string_view::npos : all.rfind('\n', end - 1);
      size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
      std::string_view line = all.substr(begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find("rate_limits") != std::string_view::npos) {
        auto parsed = json::parse_ordered(line);
        if (parsed) {
          const Json* payload = json::member(*parsed, "payload");
          const Json* type = payload ? json::member(*payload, "type") : nullptr;
          const Json* limits = payload ? json::member(*payload, "rate_limits") : nullptr;
          if (type && type->is_string() && *type == "token_count" && limits && limits->is_object())
            return std::move(*parsed);
        }
      }
      if (lf == std::string_view::npos) break;
      end = lf;
    }
  }
  return std::nullopt;
}

std::vector<AccountLimits> account_limits(uint64_t now, int64_t offset_seconds, const Live& live,
                                          const std::vector<fs::path>& homes) {
  std::vector<AccountLimits> out;
  if (live.limits) {
    const Limits& l = *live.limits;
    out.push_back({"claude", "Claude Code", after_reset(l.five_hour, now), after_reset(l.seven_day, now),
                   after_reset(l.spend, now), l.at});
  }
  size_t vimo_total = 0;
  for (const auto& h : homes) vimo_total += is_vimo_path(h);
  const auto days = codex_day_folders(now, offset_seconds);
  size_t vimo_seen = 0;
  for (const auto& home : homes) {
    std::string label = "Codex";
    if (is_vimo_path(home)) {
      ++vimo_seen;
      label = vimo_total == 1 ? "Codex (Vimo)" : "Codex (Vimo " + std::to_string(vimo_seen) + ")";
    }
    auto record = newest_rate_record(home, days);
    if (!record) continue;
    const Json& limits = *json::member(*json::member(*record, "payload"), "rate_limits");
    AccountLimits a{"codex", label, std::nullopt, std::nullopt, std::nullopt, 0};
    if (const Json* ts = json::member(*record, "timestamp"); ts && ts->is_string())
      a.at = parse_rfc3339_ms(ts->get<std::string>()).value_or(0);
    a.five_hour = after_reset(read_codex_rate_window(json::member(limits, "primary")), now);
    a.weekly = after_reset(read_codex_rate_window(json::member(limits, "secondary")), now);
    out.push_back(std::move(a));
  }
  return out;
}

Json account_limits_list_json(const std::vector<AccountLimits>& list) {
  Json out = Json::array();
  for (const auto& a : list) out.push_back(account_limits_json(a));
  return out;
}

Result<Json> usage_report(const Json& args) {
  auto report = aggregate_usage(arg_unsigned(args, "days"), arg_opt_text(args, "end"), local_zone());
  if (!report) return Error{report.error()};
  return write_usage_report(*report);
}

void warm_usage_report(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  allocator::HeavyJob heavy;
  try {
    (void)aggregate_usage(30, std::nullopt, local_zone());
  } catch (...) {
    // Nothing waits for the warm-up; the screen's own read reports errors.
  }
}

Result<Json> usage_limits(const Json&) {
  return account_limits_list_json(account_limits(now_ms(), local_zone(), read_live_file(), codex_homes()));
}

}  // namespace kelto::commands

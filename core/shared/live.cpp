/*
 * Reads and writes the live file. parse_live checks the whole text strictly through one reader per
 * level (limits, window, session), and any reader's nullopt fails the whole parse; load_live turns
 * every failure into an empty Live. serialize_live builds the object with write_window_entry and
 * finite_or_null, writing null where a value is absent or not finite, and write_live_file puts
 * that text in place through a temporary sibling with no flush to disk.
 */
#include "shared/live.h"

#include <cmath>

#include "shared/files.h"
#include "shared/paths.h"

namespace kelto {

fs::path live_file_path() { return data_dir() / "claude-live.json"; }
fs::path live_lock_path() { return data_dir() / "claude-live.lock"; }

namespace {

using json::Json;

// A required non-negative integer member.
bool required_u64(const Json& obj, std::string_view key, uint64_t* out) {
  // A missing member and one that as_u64 rejects both give false, and `out` is then left
  // untouched.
  const Json* m = json::member(obj, key);
  std::optional<uint64_t> v = m ? json::as_u64(*m) : std::nullopt;
  if (!v) return false;
  *out = *v;
  return true;
}

std::optional<Window> read_window(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Window w;
  const Json* used = json::member(v, "used_percent");
  std::optional<double> pct = used ? json::as_number(*used) : std::nullopt;
  // `used_percent` is the one required member of a window; without a number here the window, and
  // so the whole file, is refused.
  if (!pct) return std::nullopt;
  w.used_percent = *pct;
  if (!json::read_opt_u64(v, "resets_at", w.resets_at)) return std::nullopt;
  return w;
}

std::optional<Limits> read_limits(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Limits l;
  // `at` is required, while each of the three windows goes through read_opt with the same window
  // reader.
  if (!required_u64(v, "at", &l.at) ||
      !json::read_opt(v, "five_hour", l.five_hour, read_window) ||
      !json::read_opt(v, "seven_day", l.seven_day, read_window) || !json::read_opt(v, "spend", l.spend, read_window))
    return std::nullopt;
  return l;
}

std::optional<SessionLive> read_session(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  SessionLive s;
  if (!required_u64(v, "at", &s.at) ||
      !json::read_opt_text(v, "model", s.model) || !json::read_opt_number(v, "context_percent", s.context_percent))
    return std::nullopt;
  return s;
}

Json finite_or_null(const std::optional<double>& v) {
  // NaN and the infinities become null because JSON has no number for them.
  if (!v || !std::isfinite(*v)) return Json(nullptr);
  return Json(*v);
}

}  // namespace

std::optional<Live> parse_live(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  Live live;
  if (!json::read_opt(root, "limits", live.limits, read_limits)) return std::nullopt;
  // An absent `sessions` leaves the map empty, but one that is present and not an object fails the
  // whole file.
  if (const Json* sessions = json::member(root, "sessions")) {
    if (!sessions->is_object()) return std::nullopt;
    for (auto it = sessions->begin(); it != sessions->end(); ++it) {
      auto s = read_session(it.value());
      if (!s) return std::nullopt;
      // The std::map keeps the sessions in byte order of their ids, whatever order the text gave
      // them.
      live.sessions.emplace(it.key(), std::move(*s));
    }
  }
  return live;
}

Live load_live(const fs::path& path) {
  auto text = files::read_file(path);
  // An unreadable or missing file gives the same empty Live as an invalid one.
  if (!text) return Live{};
  auto live = parse_live(*text);
  return live ? std::move(*live) : Live{};
}

void write_window_entry(Json& obj, std::string_view key, const std::optional<Window>& w) {
  Json& slot = obj[std::string(key)];
  if (!w || !std::isfinite(w->used_percent)) {
    slot = nullptr;
    return;
  }
  slot = Json::object();
  slot["used_percent"] = w->used_percent;
  slot["resets_at"] = w->resets_at ? Json(*w->resets_at) : Json(nullptr);
}

std::string serialize_live(const Live& live) {
  Json root = Json::object();
  if (live.limits) {
    Json limits = Json::object();
    write_window_entry(limits, "five_hour", live.limits->five_hour);
    write_window_entry(limits, "seven_day", live.limits->seven_day);
    write_window_entry(limits, "spend", live.limits->spend);
    limits["at"] = live.limits->at;
    root["limits"] = std::move(limits);
  } else {
    root["limits"] = nullptr;
  }
  // `sessions` is always written, as `{}` when there are none.
  Json sessions = Json::object();
  for (const auto& [id, s] : live.sessions) {
    Json e = Json::object();
    e["model"] = s.model ? Json(*s.model) : Json(nullptr);
    e["context_percent"] = finite_or_null(s.context_percent);
    e["at"] = s.at;
    sessions[id] = std::move(e);
  }
  root["sessions"] = std::move(sessions);
  return json::dump_compact(root);
}

Status write_live_file(const fs::path& path, const Live& live) {
  // Rewritten on every agent event while the agent waits, and made whole
  // again by the next event: a flush to the disk would cost the agent time
  // and save nothing that lasts.
  return files::write_through_temp(path, files::temp_sibling(path), serialize_live(live), 0666, false,
                                   files::Sync::none);
}

}  // namespace kelto

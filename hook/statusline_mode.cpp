#include "statusline_mode.h"

#include <cmath>

#include "hook_mode.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/process.h"
#include "shared/time.h"
#include "status_text.h"

namespace kelto::hook {

using json::Json;

std::optional<std::string> find_project(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--project") continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Window> read_rate_window(const Json& value) {
  const Json* used = json::member(value, "used_percentage");
  std::optional<double> pct = used ? json::as_number(*used) : std::nullopt;
  if (!pct) return std::nullopt;
  Window w;
  w.used_percent = *pct;
  const Json* resets = json::member(value, "resets_at");
  if (std::optional<uint64_t> secs = resets ? json::as_u64(*resets) : std::nullopt) {
    uint64_t ms;
    // A time so far off that it has no millisecond value is no time at all.
    if (!__builtin_mul_overflow(*secs, uint64_t{1000}, &ms)) w.resets_at = ms;
  }
  return w;
}

void merge_status_input(Live& live, const Json& input, uint64_t now) {
  if (const Json* rl = json::member(input, "rate_limits"); rl && rl->is_object()) {
    auto window = [&](const char* key) -> std::optional<Window> {
      const Json* v = json::member(*rl, key);
      return v ? read_rate_window(*v) : std::nullopt;
    };
    Limits l{window("five_hour"), window("seven_day"), window("spend_limit"), now};
    // An input without any window says nothing about the limits: keep the
    // stored ones. With one, the others it lacks are gone.
    if (l.five_hour || l.seven_day || l.spend) live.limits = l;
  }
  const Json* sid = json::member(input, "session_id");
  if (const std::string* id = sid ? json::as_string(*sid) : nullptr) {
    SessionLive s;
    if (const Json* model = json::member(input, "model")) {
      const Json* mid = json::member(*model, "id");
      const Json* name = json::member(*model, "display_name");
      if (const std::string* t = mid ? json::as_string(*mid) : nullptr)
        s.model = *t;
      else if (const std::string* n = name ? json::as_string(*name) : nullptr)
        s.model = *n;
    }
    if (const Json* window = json::member(input, "context_window")) {
      const Json* used = json::member(*window, "used_percentage");
      if (used) s.context_percent = json::as_number(*used);
    }
    s.at = now;
    live.sessions[*id] = std::move(s);
  }
  std::erase_if(live.sessions, [now](const auto& entry) {
    uint64_t at = entry.second.at;
    uint64_t age = now > at ? now - at : 0;
    return age > kSessionKeepMs;
  });
}

std::optional<std::string> original_statusline_command(const Saved& saved, const std::optional<std::string>& project) {
  const Json* original = &saved.original;
  if (project) {
    auto it = saved.projects.find(*project);
    if (it == saved.projects.end()) return std::nullopt;
    original = &it->second.original;
  }
  const Json* command = json::member(*original, "command");
  if (const std::string* text = command ? json::as_string(*command) : nullptr) return *text;
  return std::nullopt;
}

namespace {

// Where a value of the status input sits, as far as the status line reads
// it. Everything else is left out while the text is read.
enum class Place : uint8_t { root, model, context_window, rate_limits, rate_window, leaf, dropped, list };

Place member_place(Place object, std::string_view key) {
  switch (object) {
    case Place::root:
      if (key == "session_id") return Place::leaf;
      if (key == "model") return Place::model;
      if (key == "context_window") return Place::context_window;
      if (key == "rate_limits") return Place::rate_limits;
      return Place::dropped;
    case Place::model:
      return key == "id" || key == "display_name" ? Place::leaf : Place::dropped;
    case Place::context_window:
      return key == "used_percentage" ? Place::leaf : Place::dropped;
    case Place::rate_limits:
      return key == "five_hour" || key == "seven_day" || key == "spend_limit" ? Place::rate_window : Place::dropped;
    case Place::rate_window:
      return key == "used_percentage" || key == "resets_at" ? Place::leaf : Place::dropped;
    default:
      return Place::dropped;
  }
}

}  // namespace

Json parse_status_input(std::string_view input) {
  // The input is read into a DOM of the members above only: an ordered
  // object inserts by a linear search, so the whole DOM of an object with
  // many keys costs quadratic time while the agent waits. Values the status
  // line never reads (what an array holds, unknown members) would answer
  // the same as absent ones; the members it reads keep nlohmann's own
  // answers, the last of a repeated key included.
  // By depth: the place of each open container, and of the value its last
  // key introduced. nlohmann reports every event's depth, also inside
  // containers it is leaving out (whose ends it does not report).
  std::vector<Place> open, pending;
  auto keep = [&](int depth_in, json::Json::parse_event_t event, Json& parsed) -> bool {
    using E = json::Json::parse_event_t;
    const size_t depth = depth_in > 0 ? static_cast<size_t>(depth_in) : 0;
    auto parent = [&] { return depth > 0 && depth <= open.size() ? open[depth - 1] : Place::dropped; };
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Place p = depth == 0 ? Place::root
                  : parent() == Place::list || depth > pending.size() ? Place::dropped
                                                                       : pending[depth - 1];
        // What an array holds is never read: it is kept empty.
        if (event == E::array_start && p != Place::dropped) p = Place::list;
        open.resize(depth);
        pending.resize(depth);
        open.push_back(p);
        pending.push_back(Place::dropped);
        return p != Place::dropped;
      }
      case E::key: {
        if (depth == 0 || depth > pending.size()) return false;
        const std::string* key = parsed.get_ptr<const std::string*>();
        pending[depth - 1] = key ? member_place(open[depth - 1], *key) : Place::dropped;
        return pending[depth - 1] != Place::dropped;
      }
      case E::value:
        return parent() != Place::list;
      case E::object_end:
      case E::array_end:
        return true;
    }
    return true;
  };
  auto parsed = json::parse_ordered(input, keep);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

std::optional<std::string> run_statusline(std::string_view input, const std::optional<std::string>& project,
                                          const Saved& saved) {
  Json in = parse_status_input(input);

  (void)files::create_dirs(data_dir(), 0777);
  Live live;
  {
    // Runs of different sessions overlap; without the lock a run that read
    // the file before another's rename would drop that run's session. Past
    // the wait the run goes on unlocked and the lost entry returns with
    // that session's next run.
    auto lock = files::lock_exclusive(live_lock_path(), kLiveLockWait);
    fs::path path = live_file_path();
    live = load_live(path);
    merge_status_input(live, in, now_ms());
    (void)write_live_file(path, live);
  }

  if (original_statusline_command(saved, project)) return std::nullopt;
  if (project) return std::nullopt;
  if (!saved.show_line) return std::nullopt;
  return status_text(in, live);
}

namespace {

// The user's own status line: their command through the shell (running it
// is the whole point), fed the same input, printing straight to our
// standard output. Its error output and exit status are dropped.
void run_user_command(const std::string& command, const std::string& input) {
  process::Options o;
  o.stdin_data = input;
  o.pass_stdout = true;
  o.discard_stderr = true;
  o.own_group = false;  // whatever stops the status line stops it too
  (void)process::run({"/bin/sh", "-c", command}, o);
}

}  // namespace

void statusline_main(const std::vector<std::string>& args) {
  std::optional<std::string> project = find_project(args);
  std::string input = read_stdin(kMaxInput);
  Saved saved = load_statusline_state();
  std::optional<std::string> line = run_statusline(input, project, saved);
  if (std::optional<std::string> command = original_statusline_command(saved, project)) {
    run_user_command(*command, input);
    return;
  }
  if (line && !line->empty()) (void)files::write_all(1, *line);
}

}  // namespace kelto::hook

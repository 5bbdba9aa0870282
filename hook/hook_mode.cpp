/*
 * Turns one agent hook call into one JSON line appended to the day's event log. hook_main scans
 * the arguments, reads standard input up to a limit, and records the time, the parent pid and the
 * agent's process. build_event_line then takes the known string members of the input's top-level
 * object and drops the event when its cwd lies under a folder of the excluded list. It also adds
 * terminal variables and the sorted key names. The line goes to a file named by the event's date
 * in the data folder's events directory.
 */
#include "hook_mode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include "shared/files.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"
#include "top_level_json.h"

namespace kelto::hook {

// The last occurrence of a flag wins, and a flag given last with no value clears it:
// {"--agent","x","--agent"} leaves has_agent false.
HookArgs scan_hook_args(const std::vector<std::string>& args) {
  HookArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--agent" || s == "--event") {
      bool agent = s == "--agent";
      bool& has = agent ? a.has_agent : a.has_event;
      std::string& val = agent ? a.agent : a.event;
      if (i + 1 < args.size()) {
        has = true;
        val = args[++i];
      } else {
        has = false;
        val.clear();
      }
    }
  }
  return a;
}

bool is_excluded(std::string_view cwd, std::string_view excluded_text) {
  text::LineCursor lines(excluded_text);
  while (auto folder = text::next_nonempty_line(lines))
    if (is_under(cwd, *folder)) return true;
  return false;
}

std::string read_stdin(size_t limit) {
  std::string buf;
  // The buffer starts at no more than 64 KiB, so a short input never allocates the whole limit; a
  // zero limit reads nothing.
  buf.resize(std::min<size_t>(limit, 64 * 1024));
  size_t got = 0;
  while (got < limit) {
    // A full buffer doubles, capped at the limit: with a 100 KiB limit it grows from 64 KiB to 100
    // KiB.
    if (got == buf.size()) buf.resize(std::min(limit, buf.size() * 2));
    ssize_t n = ::read(0, buf.data() + got, buf.size() - got);
    if (n < 0) {
      // An interrupted read is retried; any other error stops reading and keeps the bytes already
      // read.
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

namespace {

// Empty values and values longer than kMaxValue bytes count as absent.
bool qualifies(std::string_view v) { return !v.empty() && v.size() <= kMaxValue; }

// Keys are tried in order, so a session_id that is empty or too long falls through to thread_id.
const std::string* first_string_field(const std::map<std::string, std::string>& in,
                                      std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = in.find(k);
    if (it != in.end() && qualifies(it->second)) return &it->second;
  }
  return nullptr;
}

// A variable that is unset, empty, too long or not valid UTF-8 is left out.
bool env_value(const char* name, std::string* out) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  if (!qualifies(s) || !text::is_valid_utf8(s)) return false;
  *out = s;
  return true;
}

}  // namespace

std::string build_event_line(const HookArgs& args, std::string_view input, const EventContext& ctx,
                             const std::string* excluded_text) {
  // The last occurrence of a key holds its value; a non-string value hides
  // an earlier string of the same key.
  TopLevel top;
  std::map<std::string, std::string> strings;
  std::vector<std::string> keys;
  // Claude Code's Stop names the background work (subagents, shells) that
  // goes on after the turn: the session is not done while it runs.
  std::optional<size_t> background;
  // top.arrays is walked in step with the members and only advances on a matching index, so it
  // must be ordered by member index.
  if (scan_top_level(input, &top) && top.is_object) {
    auto array = top.arrays.begin();
    for (size_t i = 0; i < top.members.size(); ++i) {
      auto& [k, v] = top.members[i];
      const bool is_array = array != top.arrays.end() && array->first == i;
      // background holds the element count only when the last background_tasks is an array; a
      // later non-array value clears it.
      if (k == "background_tasks") background = is_array ? std::optional<size_t>(array->second) : std::nullopt;
      if (is_array) ++array;
      keys.push_back(k);
      if (v)
        strings[k] = std::move(*v);
      else
        strings.erase(k);
    }
  }
  const auto& in = strings;

  json::Json ev = json::Json::object();
  ev["v"] = 1;
  ev["t"] = ctx.t;
  ev["agent"] = args.agent;
  // The input's hook_event_name wins over --event, and "Unknown" is used when neither is given.
  if (const std::string* name = first_string_field(in, {"hook_event_name"}))
    ev["event"] = *name;
  else if (args.has_event)
    ev["event"] = args.event;
  else
    ev["event"] = "Unknown";

  struct Member {
    const char* out;
    std::initializer_list<const char*> in;
  };
  static const Member kMembers[] = {
      {"session", {"session_id", "thread_id"}},
      {"tool", {"tool_name"}},
      {"cwd", {"cwd"}},
      {"log", {"transcript_path", "rollout_path"}},
      {"tool_use", {"tool_use_id", "call_id"}},
      {"turn", {"turn_id"}},
      {"note", {"notification_type"}},
      {"subagent_id", {"agent_id"}},
      {"subagent_type", {"agent_type"}},
      {"why", {"source", "reason"}},
  };
  const std::string* cwd = nullptr;
  for (const auto& m : kMembers) {
    if (const std::string* v = first_string_field(in, m.in)) {
      ev[m.out] = *v;
      // cwd points into strings, which outlives the excluded check below.
      if (std::string_view(m.out) == "cwd") cwd = v;
    }
  }

  if (cwd) {
    std::string loaded;
    // With no text passed, the excluded file is read; an unreadable or non-UTF-8 file leaves
    // loaded empty, so nothing is excluded. Passed text that is not UTF-8 skips the check.
    if (!excluded_text) {
      auto r = files::read_file(excluded_list_path());
      if (r && text::is_valid_utf8(*r)) loaded = std::move(*r);
      excluded_text = &loaded;
    } else if (!text::is_valid_utf8(*excluded_text)) {
      excluded_text = nullptr;
    }
    // An excluded event returns the empty text before the remaining fields are added; hook_main
    // then writes nothing.
    if (excluded_text && is_excluded(*cwd, *excluded_text)) return std::string();
  }

  if (background) ev["background"] = *background;
  ev["ppid"] = ctx.ppid;
  // The hook's parent is mostly a shell that ends with the hook: the board
  // tells whether the session's agent still runs by the agent's own process.
  if (ctx.agent) {
    ev["agent_pid"] = ctx.agent->pid;
    ev["agent_start"] = ctx.agent->start;
  }

  json::Json term = json::Json::object();
  static const std::pair<const char*, const char*> kTerm[] = {
      {"program", "TERM_PROGRAM"},
      {"vimo_pane", "VIMO_PANE_KEY"},
      {"tmux_pane", "TMUX_PANE"},
      {"iterm_session", "ITERM_SESSION_ID"},
  };
  for (const auto& [key, var] : kTerm) {
    std::string v;
    if (env_value(var, &v)) term[key] = v;
  }
  if (!term.empty()) ev["term"] = std::move(term);

  // keys names every top-level member once, sorted, including members whose value was not a
  // string.
  if (!keys.empty()) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    ev["keys"] = keys;
  }

  std::string line = json::dump_compact(ev);
  line.push_back('\n');
  return line;
}

void hook_main(const std::vector<std::string>& args) {
  HookArgs a = scan_hook_args(args);
  // Without --agent, standard input is never read and nothing is written.
  if (!a.has_agent) return;
  std::string input = read_stdin(kMaxInput);
  EventContext ctx;
  ctx.t = now_ms();
  ctx.ppid = static_cast<uint32_t>(::getppid());
  ctx.agent = hook_agent_process(ctx.ppid);
  std::string line = build_event_line(a, input, ctx, nullptr);
  if (line.empty()) return;
  fs::path dir = data_dir() / "events";
  // Failures end silently, and the append's result is dropped, since hook mode never reports.
  if (!files::create_dirs(dir, 0777)) return;
  (void)files::append_line(dir / (ms_to_date(ctx.t) + ".jsonl"), line, 0666);
}

}  // namespace kelto::hook

#include "hook_mode.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "shared/files.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto::hook {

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
  buf.resize(std::min<size_t>(limit, 64 * 1024));
  size_t got = 0;
  while (got < limit) {
    if (got == buf.size()) buf.resize(std::min(limit, buf.size() * 2));
    ssize_t n = ::read(0, buf.data() + got, buf.size() - got);
    if (n < 0) {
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

// Keeps only what an event records of the input: the top-level keys and the
// top-level string values. Nested values are parsed (to validate) but never
// built, which keeps large tool inputs cheap.
class TopLevelSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, std::string> strings;  // top-level key -> string value
  std::vector<std::string> keys;               // in input order, may repeat
  bool is_object = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (depth_ == 1) strings[current_] = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object = true;
    if (depth_ == 1) strings.erase(current_);
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      keys.push_back(k);
      current_ = std::move(k);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) strings.erase(current_);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() {
    // A later duplicate key with a non-string value replaces the earlier one.
    if (depth_ == 1) strings.erase(current_);
    return true;
  }
  int depth_ = 0;
  std::string current_;
};

bool qualifies(std::string_view v) { return !v.empty() && v.size() <= kMaxValue; }

const std::string* first_string_field(const std::map<std::string, std::string>& in,
                                      std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = in.find(k);
    if (it != in.end() && qualifies(it->second)) return &it->second;
  }
  return nullptr;
}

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
  TopLevelSax sax;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(input.begin(), input.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    parsed = false;
  }
  if (!parsed || !sax.is_object) {
    sax.strings.clear();
    sax.keys.clear();
    sax.is_object = false;
  }
  const auto& in = sax.strings;

  json::Json ev = json::Json::object();
  ev["v"] = 1;
  ev["t"] = ctx.t;
  ev["agent"] = args.agent;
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
      if (std::string_view(m.out) == "cwd") cwd = v;
    }
  }

  if (cwd) {
    std::string loaded;
    if (!excluded_text) {
      auto r = files::read_file(excluded_list_path());
      if (r && text::is_valid_utf8(*r)) loaded = std::move(*r);
      excluded_text = &loaded;
    } else if (!text::is_valid_utf8(*excluded_text)) {
      excluded_text = nullptr;
    }
    if (excluded_text && is_excluded(*cwd, *excluded_text)) return std::string();
  }

  ev["ppid"] = ctx.ppid;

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

  if (!sax.keys.empty()) {
    std::vector<std::string> keys = sax.keys;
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
  if (!a.has_agent) return;
  std::string input = read_stdin(kMaxInput);
  EventContext ctx;
  ctx.t = now_ms();
  ctx.ppid = static_cast<uint32_t>(::getppid());
  std::string line = build_event_line(a, input, ctx, nullptr);
  if (line.empty()) return;
  fs::path dir = data_dir() / "events";
  if (!files::create_dirs(dir, 0777)) return;
  (void)files::append_line(dir / (ms_to_date(ctx.t) + ".jsonl"), line, 0666);
}

}  // namespace kelto::hook

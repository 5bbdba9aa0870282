#include "agents/install.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agents/settings_backups.h"
#include "shared/file_failure.h"
#include "shared/files.h"
#include "shared/json_splice.h"
#include "shared/paths.h"
#include "shared/process.h"
#include "shared/side_names.h"
#include "shared/statusline_state.h"
#include "shared/text.h"
#include "shared/user_file_change.h"

namespace kelto {

using json::Json;

namespace {

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.string()); }

bool exists_following_links(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The containers of kelto's entries in a value: "hooks" and "hooks.{event}".
std::vector<std::string> hook_containers(const Json& v) {
  std::vector<std::string> out;
  const Json* hooks = json::member(v, "hooks");
  if (!hooks || !hooks->is_object()) return out;
  out.push_back("hooks");
  for (auto it = hooks->begin(); it != hooks->end(); ++it) out.push_back("hooks." + it.key());
  return out;
}

// Whether a container of hook_containers holds an entry of kelto's.
bool holds_own_entry(const Json& v, const std::string& container) {
  const Json* hooks = json::member(v, "hooks");
  if (!hooks || !hooks->is_object()) return false;
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    if (container != "hooks" && container != "hooks." + it.key()) continue;
    if (it->is_array())
      for (const Json& g : *it)
        if (is_own_hook_group(g)) return true;
  }
  return false;
}

// The containers kelto added, after a change from `was` to `now`: those
// new now join; one that was there holding none of kelto's entries is the
// user's (made again after kelto's removal took it out). Those kelto's
// removal took out stay listed: a copy saved back may bring them again.
std::vector<std::string> containers_added(std::vector<std::string> added, const Json& was, const Json& now) {
  const auto before = hook_containers(was);
  auto in = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  std::erase_if(added, [&](const std::string& c) { return in(before, c) && !holds_own_entry(was, c); });
  for (const auto& c : hook_containers(now))
    if (!in(before, c) && !in(added, c)) added.push_back(c);
  return added;
}

bool is_link(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The containers kelto added to a file it has no record of, live or given
// back (changed by an earlier build, or its records lost), as `was`
// holds them: those the first backup lacks. Without one, none: kelto owns
// its entries, never the list they sit in. A copy saved back brings kelto's
// entries into the user's own empty "Stop": [] as into a list kelto once
// added, and nothing left tells the two apart.
std::vector<std::string> first_added(const SettingsBackups& backups, const Json& was) {
  std::vector<std::string> out;
  if (auto first = backups.first()) {
    const auto found = hook_containers(first->second);
    for (const auto& c : hook_containers(was))
      if (std::find(found.begin(), found.end(), c) == found.end()) out.push_back(c);
  }
  return out;
}

// Whether kelto added the container ("hooks", "hooks.Stop") of a file
// whose value is `was`.
std::function<bool(const std::string&)> kelto_added(const fs::path& path, const Json& was) {
  const SettingsBackups backups(path);
  auto r = backups.record();
  return [added = r ? r->added : first_added(backups, was)](const std::string& c) {
    return std::find(added.begin(), added.end(), c) != added.end();
  };
}

}  // namespace

// ---- Agent configuration files ------------------------------------------

fs::path claude_settings_path() { return claude_dir() / "settings.json"; }

Result<ConfigText> read_config_text(const fs::path& path, bool unreadable_as_missing,
                                    std::chrono::milliseconds max_wait) {
  ConfigText c;
  c.exists = exists_following_links(path);
  if (c.exists) {
    // An editor saving in place truncates the file and writes a moment
    // later: what is read between is not the user's text.
    auto r = files::read_settled(path, max_wait);
    std::string problem;
    if (!r && r.error() == files::describe_errno(ENOENT))
      c.exists = false;  // gone since it was seen: as missing
    else if (!r)
      problem = r.error();
    else if (!text::is_valid_utf8(*r))
      problem = files::describe_errno(EILSEQ);
    else
      c.text = std::move(*r);
    if (!problem.empty() && !unreadable_as_missing) return Error{problem};
    c.whole = problem.empty();
  }
  if (text::trim(c.text).empty()) {
    c.value = Json::object();
    return c;
  }
  auto parsed = json::parse_ordered(c.text);
  // Text that is not JSON may be a save under way that no lease or /proc
  // shows (a writer on the other side of a FUSE mount): it is read again for
  // a while, and only text that stays so is called invalid.
  const auto until = std::chrono::steady_clock::now() + std::min(max_wait, kConfigInvalidWait);
  while (!parsed && c.whole && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = files::read_settled(path, kConfigLeastWait);
    if (!again || *again == c.text || !text::is_valid_utf8(*again)) continue;
    c.text = std::move(*again);
    if (text::trim(c.text).empty()) {
      c.value = Json::object();
      return c;
    }
    parsed = json::parse_ordered(c.text);
  }
  if (parsed)
    c.value = std::move(*parsed);
  else
    c.parse_error = parsed.error();
  return c;
}

std::string not_valid_json_message(const fs::path& path, std::string_view parse_error) {
  return fmt::format("{}: 올바른 JSON이 아니어서 손대지 않았습니다. 파일의 문법을 고친 뒤 다시 해 주세요. 자세히: {}",
                     path_text(path), parse_error);
}

std::string config_shape_message(const fs::path& path, std::string_view member, bool array) {
  if (member.empty())
    return fmt::format(
        "{}: 맨 바깥이 JSON 객체가 아니어서 손대지 않았습니다. 내용 전체를 {{ }}로 감싼 객체로 고친 뒤 다시 해 주세요.",
        path_text(path));
  if (array)
    return fmt::format(
        "{}: \"{}\" 값이 배열이 아니어서 손대지 않았습니다. [ ] 배열로 고치거나 그 항목을 지운 뒤 다시 해 주세요.",
        path_text(path), member);
  return fmt::format(
      "{}: \"{}\" 값이 JSON 객체가 아니어서 손대지 않았습니다. {{ }} 객체로 고치거나 그 항목을 지운 뒤 다시 해 주세요.",
      path_text(path), member);
}

std::optional<Json> read_json_file(const fs::path& path) {
  auto r = files::read_file(path);
  if (!r || !text::is_valid_utf8(*r)) return std::nullopt;
  auto parsed = json::parse_ordered(*r);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::unique_lock<std::recursive_mutex> lock_agent_configs() {
  static std::recursive_mutex m;
  return std::unique_lock<std::recursive_mutex>(m);
}

std::string render_config(std::string_view old_text, const Json& value) {
  std::string out = json::dump_pretty(value);
  if (old_text.empty() || old_text.back() == '\n') out.push_back('\n');
  return out;
}

namespace {

// The edited value as the text to write: the one place it becomes bytes.
// Only what changed is written anew: the user's members keep their bytes.
Result<std::string> config_bytes(const fs::path& path, const ConfigText& read, const Json& value, ConfigWrite how) {
  return json::splice_into(read.text, value,
                           how == ConfigWrite::plain ? json::LastLineFeed::always : json::LastLineFeed::as_before,
                           path_text(path));
}

// What a change of an agent's file puts at its name for `value`.
Result<files::UserFileNew> config_next(const fs::path& path, const ConfigText& read, const Json& asked, ConfigWrite how,
                                       BackedUpChange* b) {
  // A file asked to go goes, but never through a link: the file a link
  // names is the user's (a dotfiles repository); it is emptied instead.
  const bool linked = is_link(path);
  if (asked.is_discarded() && !linked) return files::UserFileNew::removal();
  const Json& value = asked.is_discarded() ? Json::object() : asked;
  // A file taken for a missing one (not text) is never replaced: what it
  // holds cannot be told apart from a save made since.
  if (read.exists && !read.whole) return Error{files::describe_errno(EILSEQ)};
  auto spliced = config_bytes(path, read, value, how);
  if (!spliced) return Error{spliced.error()};
  if (!b) return files::UserFileNew(std::move(*spliced));
  // A record of the file given back tells only which lists kelto had added:
  // a copy saved back may bring kelto's entries into them again.
  auto record = b->backups().record();
  const Json* line = json::member(value, "statusLine");
  const bool keeps_own = holds_own_entry(value, "hooks") || (line && is_own_statusline(*line));
  const Json was = read.value ? *read.value : Json::object();
  auto added = containers_added(record ? record->added : first_added(b->backups(), was), was, value);
  if (record && record->given_back) record.reset();
  return b->next(read, linked, value, std::move(*spliced), record, keeps_own, std::move(added));
}

files::UserFileRead as_read(const ConfigText& read) {
  return read.exists ? files::UserFileRead(read.text) : std::nullopt;
}

}  // namespace

std::string config_kept_changing_message(const fs::path& path) {
  return fmt::format(
      "{} 파일을 고치는 동안 다른 프로그램이 계속 저장하고 있어 아무것도 바꾸지 않았습니다. 잠시 뒤에 다시 해 주세요.",
      path_text(path));
}

Status change_config(files::UserFileWriter writer, const fs::path& path, bool unreadable_as_missing,
                     const ConfigChange& change, ConfigWrite how, std::chrono::milliseconds max_wait) {
  if (how == ConfigWrite::look) {
    // A look only tells of a save of the user's that a killed change moved
    // out; it changes nothing.
    (void)files::recover_swaps_at(path, files::SwapLook::look);
    auto read = read_config_text(path, unreadable_as_missing, std::max(max_wait, kConfigLeastWait));
    if (!read) return files::explain_file_failure(path, files::FileOp::read, Error{read.error()});
    auto value = change(*read);
    if (!value) return Error{value.error(), value.in_place()};
    return {};
  }
  files::UserFileChange c{writer};
  c.path = path;
  std::optional<BackedUpChange> b;
  if (how == ConfigWrite::with_backup) b.emplace(path).attach(c);
  c.tries = kConfigTries;
  c.max_wait = max_wait;
  ConfigText last;
  c.read = [&](const fs::path&, std::chrono::milliseconds wait) -> Result<files::UserFileRead> {
    auto read = read_config_text(path, unreadable_as_missing, std::max(wait, kConfigLeastWait));
    if (!read) return Error{read.error()};
    last = std::move(*read);
    return as_read(last);
  };
  auto r = c.run([&](const files::UserFileRead&) -> Result<files::UserFileNew> {
    auto value = change(last);
    if (!value) return Error{value.error(), value.in_place()};
    if (!*value) return files::UserFileNew();
    auto next = config_next(path, last, **value, how, b ? &*b : nullptr);
    if (!next) return files::explain_file_failure(path, files::FileOp::change, Error{next.error()});
    return next;
  });
  if (!r) return Error{r.error(), r.in_place()};
  // A program that only holds the file open for writing is named as such:
  // waiting does not help until it closes it. Looked at once, so the words
  // are those of one moment.
  if (*r == files::UserFileAnswer::kept_changing)
    return err(c.held_open() ? files::kept_changing_text(c.writer, c.path, true) : config_kept_changing_message(path));
  if (*r == files::UserFileAnswer::changed && b) b->settle();
  return {};
}

std::optional<std::string> git_in_dir(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options o;
  // A query of a project folder; a hung git (a network file system, a lock)
  // must not hold the command for ever.
  o.timeout = std::chrono::seconds(30);
  auto r = process::run(argv, o);
  if (!r.success()) return std::nullopt;
  return std::string(text::trim(text::lossy_utf8(r.out)));
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string shell_word_for_path(const fs::path& path) {
  const std::string& raw = path.native();
  if (text::is_valid_utf8(raw)) return shell_quote(raw);
  // Only ASCII goes into the command: "\\", "%%" and "\ooo" are the escapes
  // printf's format takes in every POSIX shell. A format that begins with
  // "-" would be taken for an option: "./" in front names the same file.
  std::string format = !raw.empty() && raw.front() == '-' ? "./" : "";
  for (unsigned char c : raw) {
    if (c == '\\')
      format += "\\\\";
    else if (c == '%')
      format += "%%";
    else if (c < 0x20 || c >= 0x7f)
      format += fmt::format("\\{:03o}", c);
    else
      format.push_back(static_cast<char>(c));
  }
  return "\"$(printf " + shell_quote(format) + ")\"";
}

bool json_same(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_same(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number() && b.is_number() && a.is_number_float() != b.is_number_float()) return false;
  return a == b;
}

// ---- Hook program copy --------------------------------------------------

fs::path hook_program_path() { return data_dir() / "bin" / "kelto-hook"; }

Status mark_hook_copy() {
  fs::path mark = hook_program_path().parent_path() / HOOK_HOME_MARK;
  std::error_code ec;
  if (fs::is_regular_file(mark, ec)) return {};
  if (auto d = files::create_dirs(mark.parent_path()); !d) return d;
  return files::replace_file(mark, "kelto-hook here writes into the folder above this one.\n", 0644);
}

Result<bool> refresh_hook_program(const fs::path& source) {
  // Start-up and an install may refresh at once; they share one temporary
  // file name.
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  auto src = files::read_file(source);
  if (!src) return Error{src.error()};
  fs::path dst = hook_program_path();
  auto cur = files::read_file(dst);
  // The mark before the copy: a copy that runs writes into the folder it
  // was installed for from its first event on.
  if (auto marked = mark_hook_copy(); !marked) return Error{marked.error()};
  if (cur && *cur == *src) return false;
  auto d = files::create_dirs(dst.parent_path());
  if (!d) return Error{d.error()};
  // The copy appears only by the rename: an agent never starts a half
  // written program.
  auto w = files::write_through_temp(dst, dst.parent_path() / files::side_name("kelto-hook", files::Side::hook_temp),
                                     *src, 0755, true);
  if (!w) return Error{w.error()};
  return true;
}

// ---- Hook commands -----------------------------------------------------

const std::vector<std::string> CLAUDE_HOOK_EVENTS{
    "SessionStart",     "SessionEnd", "UserPromptSubmit", "PreToolUse",   "PostToolUse",
    "PostToolUseFailure", "PermissionRequest", "PermissionDenied", "Notification", "Stop",
    "StopFailure",      "SubagentStart", "SubagentStop",   "PreCompact",   "PostCompact"};
// Codex reads only the events it knows from hooks.json and passes over the
// rest, so a Codex without SessionEnd (it came later) runs the others as before.
const std::vector<std::string> CODEX_HOOK_EVENTS{"SessionStart",  "SessionEnd",    "UserPromptSubmit",
                                                 "PreToolUse",    "PermissionRequest", "PostToolUse",
                                                 "SubagentStart", "SubagentStop",  "Stop"};
const std::vector<std::string> FORMER_HOOK_MARKERS{std::string(kFormerHookMarker)};

const std::vector<std::string>& hook_events(Agent agent) {
  return agent == Agent::claude ? CLAUDE_HOOK_EVENTS : CODEX_HOOK_EVENTS;
}

std::string hook_command(Agent agent, std::string_view event, const fs::path& program) {
  std::string q = shell_word_for_path(program);
  return fmt::format("[ -x {} ] && {} --agent {} --event {} || true {}", q, q, agent_name(agent), event, HOOK_MARKER);
}

Json hook_group(Agent agent, std::string_view event, const fs::path& program) {
  Json entry = Json::object();
  entry["type"] = "command";
  entry["command"] = hook_command(agent, event, program);
  if (agent == Agent::claude) entry["timeout"] = 5;
  Json group = Json::object();
  group["hooks"] = Json::array({entry});
  return group;
}

bool is_own_hook_command(std::string_view command) {
  std::string_view t = text::trim_end(command);
  if (text::ends_with(t, HOOK_MARKER)) return true;
  for (const auto& m : FORMER_HOOK_MARKERS)
    if (text::ends_with(t, m)) return true;
  return false;
}

bool is_own_hook_group(const Json& group) {
  const Json* hooks = json::member(group, "hooks");
  if (!hooks || !hooks->is_array() || hooks->empty()) return false;
  for (const Json& entry : *hooks) {
    const Json* cmd = json::member(entry, "command");
    const std::string* s = cmd ? json::as_string(*cmd) : nullptr;
    if (s && is_own_hook_command(*s)) return true;
  }
  return false;
}

namespace {

bool is_own_hook_entry(const Json& entry) {
  const Json* cmd = json::member(entry, "command");
  const std::string* s = cmd ? json::as_string(*cmd) : nullptr;
  return s && is_own_hook_command(*s);
}

// Where kelto's entries of one event are: (group, entry) in file order.
std::vector<std::pair<size_t, size_t>> own_entries(const Json& groups) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t g = 0; g < groups.size(); ++g) {
    const Json* hooks = json::member(groups[g], "hooks");
    if (!hooks || !hooks->is_array()) continue;
    for (size_t e = 0; e < hooks->size(); ++e)
      if (is_own_hook_entry((*hooks)[e])) out.push_back({g, e});
  }
  return out;
}

// Takes kelto's entries at `at` (file order) out of their groups. A group
// goes only when nothing but kelto's entries was in it, the group kelto
// added; a user's entries beside kelto's, and the group's matcher, stay.
void take_out_entries(Json& groups, const std::vector<std::pair<size_t, size_t>>& at) {
  std::vector<size_t> emptied;
  for (size_t k = at.size(); k-- > 0;) {
    auto [g, e] = at[k];
    Json& hooks = groups[g]["hooks"];
    hooks.erase(hooks.begin() + static_cast<std::ptrdiff_t>(e));
    if (hooks.empty() && groups[g].size() == 1 && (emptied.empty() || emptied.back() != g)) emptied.push_back(g);
  }
  for (size_t g : emptied) groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(g));
}

// Takes out kelto's entries; a container left empty goes where kelto
// added it (kelto_added).
void remove_own_entries(Json& root, const std::function<bool(const std::string&)>& added_by_kelto,
                        HookChanges& changes) {
  if (!root.is_object()) return;
  auto h = root.find("hooks");
  if (h == root.end() || !h->is_object()) return;
  Json& hooks = *h;
  std::vector<std::string> emptied;
  for (auto it = hooks.begin(); it != hooks.end(); ++it) {
    Json& groups = it.value();
    if (!groups.is_array()) continue;
    auto own = own_entries(groups);
    if (own.empty()) continue;
    for (size_t k = 0; k < own.size(); ++k) changes.removed.push_back(it.key());
    take_out_entries(groups, own);
    if (groups.empty() && added_by_kelto("hooks." + it.key())) emptied.push_back(it.key());
  }
  for (const auto& k : emptied) hooks.erase(k);
  if (hooks.empty() && !changes.removed.empty() && added_by_kelto("hooks")) root.erase(h);
}

Status install_own_entries(Json& root, const fs::path& path, const HookEdit& edit, HookChanges& changes) {
  if (!root.is_object()) return err(config_shape_message(path, ""));
  if (!root.contains("hooks")) root["hooks"] = Json::object();
  Json& hooks = root["hooks"];
  if (!hooks.is_object()) return err(config_shape_message(path, "hooks"));
  for (const std::string& event : hook_events(edit.agent)) {
    Json group = hook_group(edit.agent, event, edit.program);
    if (!hooks.contains(event)) hooks[event] = Json::array();
    Json& groups = hooks[event];
    if (!groups.is_array()) return err(config_shape_message(path, "hooks." + event, true));
    auto own = own_entries(groups);
    if (own.empty()) {
      groups.push_back(std::move(group));
      changes.added.push_back(event);
      continue;
    }
    // kelto's first entry is brought up to date where it stands, in its
    // group beside the user's; any other of kelto's goes.
    const Json& entry = group["hooks"][0];
    Json& first = groups[own[0].first]["hooks"][own[0].second];
    if (!json_same(first, entry)) {
      first = entry;
      changes.updated.push_back(event);
    }
    for (size_t k = 1; k < own.size(); ++k) changes.removed.push_back(event);
    take_out_entries(groups, std::vector<std::pair<size_t, size_t>>(own.begin() + 1, own.end()));
  }
  return {};
}

}  // namespace

Result<HookChanges> apply_hook_config(const fs::path& path, const HookEdit& edit, bool dry_run) {
  auto lock = lock_agent_configs();
  HookChanges changes;
  auto change = [&](const ConfigText& read) -> Result<std::optional<Json>> {
    changes = HookChanges{};
    if (!read.value) return err(not_valid_json_message(path, read.parse_error));
    Json root = *read.value;
    if (edit.remove) {
      remove_own_entries(root, kelto_added(path, root), changes);
    } else {
      auto installed = install_own_entries(root, path, edit, changes);
      if (!installed) return Error{installed.error()};
    }
    if (dry_run || changes.empty()) return std::optional<Json>();
    return std::optional<Json>(std::move(root));
  };
  // A look answers the settings view: it takes the file as it is soon.
  const auto writer = edit.agent == Agent::claude ? files::UserFileWriter::claude_hooks
                                                  : files::UserFileWriter::codex_hooks;
  auto s = dry_run ? change_config(writer, path, false, change, ConfigWrite::look, kConfigLookWait)
                   : change_config(writer, path, false, change, ConfigWrite::with_backup, kConfigWriterWait);
  if (!s) return Error{s.error()};
  return changes;
}

std::vector<HookTarget> hook_config_targets() {
  std::vector<HookTarget> out{{Agent::claude, claude_settings_path()}};
  for (const auto& home : codex_homes()) out.push_back({Agent::codex, home / "hooks.json"});
  return out;
}

std::vector<HookStatus> hook_status(const fs::path& program) {
  std::vector<HookStatus> out;
  for (const auto& t : hook_config_targets()) {
    HookStatus s;
    s.agent = std::string(agent_name(t.agent));
    s.file = path_text(t.path);
    auto r = apply_hook_config(t.path, HookEdit{false, t.agent, program}, true);
    if (!r) {
      s.state = "error";
      s.detail = r.error();
    } else if (r->empty()) {
      s.state = "installed";
    } else if (r->added.size() == hook_events(t.agent).size()) {
      s.state = "missing";
    } else {
      s.state = "partial";
      s.detail = fmt::format("빠진 사건 {}, 바뀐 항목 {}", r->added.size(), r->updated.size());
    }
    if (t.agent == Agent::claude && s.state != "error")
      if (auto root = read_json_file(t.path); root && root->is_object())
        if (const Json* off = json::member(*root, "disableAllHooks"); off && off->is_boolean())
          s.all_hooks_off = off->get<bool>();
    out.push_back(std::move(s));
  }
  return out;
}

Json hook_status_json(const HookStatus& s) {
  Json o = Json::object();
  o["agent"] = s.agent;
  o["file"] = s.file;
  o["state"] = s.state;
  o["detail"] = s.detail ? Json(*s.detail) : Json(nullptr);
  o["all_hooks_off"] = s.all_hooks_off;
  return o;
}

}  // namespace kelto

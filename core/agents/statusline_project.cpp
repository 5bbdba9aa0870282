// Project status lines: a project's own status line in its
// .claude/settings.local.json wrapped by kelto's, the changed file kept out
// of git through the repository's info/exclude, and the list of projects
// that have a status line of their own.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "events.h"
#include "shared/files.h"
#include "shared/process.h"
#include "shared/statusline_state.h"
#include "shared/text.h"
#include "shared/user_file_change.h"
#include "agents/statusline.h"

namespace kelto {

using json::Json;

namespace {

constexpr std::string_view kLocalFile = ".claude/settings.local.json";

fs::path local_settings(const fs::path& folder) { return folder / ".claude" / "settings.local.json"; }
fs::path project_settings(const fs::path& folder) { return folder / ".claude" / "settings.json"; }

Json statusline_of(const std::optional<Json>& root) {
  const Json* v = root ? json::member(*root, "statusLine") : nullptr;
  return v ? *v : Json(nullptr);
}

bool has_string_command(const Json& line) {
  const Json* c = json::member(line, "command");
  return c && c->is_string();
}

std::string quoted(std::string_view folder) { return json::dump_compact(Json(std::string(folder))); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The non-empty components of an absolute path: "/a//b/" is {a, b}.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p.relative_path()) {
    if (!part.empty()) out.push_back(part.native());
  }
  return out;
}

// The rest of `folder` below `top`, by components; none when it does not
// lie below.
std::optional<std::vector<std::string>> below(const fs::path& folder, const fs::path& top) {
  auto f = components(folder), t = components(top);
  if (!folder.is_absolute() || !top.is_absolute() || f.size() < t.size() || !std::equal(t.begin(), t.end(), f.begin()))
    return std::nullopt;
  return std::vector<std::string>(f.begin() + static_cast<std::ptrdiff_t>(t.size()), f.end());
}

// Where the exclude file of the folder's repository is; relative answers
// are relative to the folder.
std::optional<fs::path> exclude_file(const fs::path& folder) {
  auto p = git_in_dir(folder, {"rev-parse", "--git-path", "info/exclude"});
  if (!p || p->empty()) return std::nullopt;
  fs::path file(*p);
  return file.is_absolute() ? file : folder / file;
}

// Changes the exclude file from a read made just before, through the one
// judged change of a user's file: git reads it at any moment, and the user
// (or a script) may add a line of their own meanwhile, which must stay.
// `edit` is given the file's text, or none where there is no file.
Status change_exclude(const fs::path& file,
                      const std::function<Result<files::UserFileNew>(const files::UserFileRead&)>& edit) {
  files::UserFileChange change{files::UserFileWriter::project_exclude};
  change.path = file;
  auto r = change.run(edit);
  if (!r) return Error{r.error(), r.in_place()};
  if (*r == files::UserFileAnswer::kept_changing) return err(change.kept_changing_message());
  return {};
}

// The marker lines, by what kelto did besides adding its two lines: made
// the file, or ended the user's last line with a line feed. Taking the
// lines out undoes that too, so the file comes back byte for byte.
constexpr std::string_view kMadeFileMarker = "# kelto statusline (made this file)";
constexpr std::string_view kAddedLineFeedMarker = "# kelto statusline (ended the line above)";

bool is_marker(std::string_view line) {
  return line == STATUSLINE_MARKER || line == kMadeFileMarker || line == kAddedLineFeedMarker;
}

struct ExcludeRemoval {
  std::string text;
  bool made_file = false;  // the file kelto made holds nothing else now
};

std::optional<ExcludeRemoval> remove_exclude_pair(std::string_view text, std::string_view pattern) {
  // Each line as [start, end of its line feed).
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    spans.emplace_back(i, end);
    i = end;
  }
  auto line = [&](size_t k) { return text::trim(text.substr(spans[k].first, spans[k].second - spans[k].first)); };
  ExcludeRemoval out;
  bool removed = false;
  for (size_t k = 0; k < spans.size(); ++k) {
    if (k + 1 < spans.size() && is_marker(line(k)) && line(k + 1) == pattern) {
      removed = true;
      // The line feed kelto ended the user's last line with goes while
      // nothing follows the pair.
      if (line(k) == kAddedLineFeedMarker && k + 2 == spans.size() && !out.text.empty() && out.text.back() == '\n')
        out.text.pop_back();
      out.made_file = out.made_file || line(k) == kMadeFileMarker;
      ++k;
      continue;
    }
    out.text.append(text.substr(spans[k].first, spans[k].second - spans[k].first));
  }
  if (!removed) return std::nullopt;
  out.made_file = out.made_file && out.text.empty();
  return out;
}

std::string with_exclude_lines(std::string_view text, std::string_view pattern, bool file_exists) {
  std::string out(text);
  std::string_view marker = file_exists ? STATUSLINE_MARKER : kMadeFileMarker;
  if (!out.empty() && out.back() != '\n') {
    out.push_back('\n');
    marker = kAddedLineFeedMarker;
  }
  out += fmt::format("{}\n{}\n", marker, pattern);
  return out;
}

bool has_pattern_line(std::string_view text, std::string_view pattern) {
  text::LineCursor lines(text);
  while (auto line = lines.next()) {
    if (text::trim(*line) == pattern) return true;
  }
  return false;
}

// Where the folder lies in a git work tree whose settings.local.json is not
// ignored yet: the exclude file and the line that ignores it. Asked of git
// before the settings are read; the exclude file itself is read only when it
// changes.
struct ExcludePlan {
  fs::path file;
  std::string pattern;
};

std::optional<ExcludePlan> plan_exclude(const fs::path& folder) {
  auto top = git_in_dir(folder, {"rev-parse", "--show-toplevel"});
  if (!top) return std::nullopt;
  process::Options o;
  o.timeout = std::chrono::seconds(30);
  auto ignored = process::run({"git", "-C", folder.native(), "check-ignore", "-q", std::string(kLocalFile)}, o);
  auto file = exclude_file(folder);
  if (!file) return std::nullopt;
  ExcludePlan plan{*file, exclude_pattern(folder, fs::path(*top))};
  // Ignored already. Linked worktrees of one repository share its exclude
  // file: where kelto's own lines for another of them ignore this file too,
  // this project relies on them as well, and they stay until neither does.
  if (ignored.success()) {
    auto text = files::read_file(plan.file);
    if (!text || !remove_exclude_pair(*text, plan.pattern)) return std::nullopt;
  }
  return plan;
}

Status exclude(const ExcludePlan& plan) {
  return change_exclude(plan.file, [&](const files::UserFileRead& read) -> Result<files::UserFileNew> {
    const std::string_view text = read ? std::string_view(*read) : std::string_view();
    if (has_pattern_line(text, plan.pattern)) return files::UserFileNew();
    return files::UserFileNew(with_exclude_lines(text, plan.pattern, read.has_value()));
  });
}

// The exclude file and the line of a project folder's repository.
std::optional<ExcludePlan> exclude_place(const fs::path& folder) {
  auto top = git_in_dir(folder, {"rev-parse", "--show-toplevel"});
  if (!top) return std::nullopt;
  auto file = exclude_file(folder);
  if (!file) return std::nullopt;
  return ExcludePlan{*file, exclude_pattern(folder, fs::path(*top))};
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Takes kelto's lines for `folder` out of its repository's exclude file,
// unless another wrapped project in `state` (a linked worktree of the same
// repository, sharing that file and that line) still relies on them. A
// folder that is gone has no repository left to change.
Status unexclude(const fs::path& folder, const Saved& state) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  auto place = exclude_place(folder);
  // git failed (killed, or the repository is damaged): the lines are still
  // there, and the caller must not count them as gone.
  if (!place)
    return err(fmt::format(
        "{}: 상태 줄은 되돌렸지만 git이 답하지 않아 저장소의 제외 목록(info/exclude)에서 kelto가 넣은 줄을 빼지 "
        "못했습니다. 이 프로젝트의 상태 줄을 다시 끄면 마저 뺍니다.",
        text::lossy_utf8(folder.native())));
  for (const auto& [other, wrap] : state.projects) {
    if (!wrap.excluded || other == folder.native()) continue;
    auto theirs = exclude_place(fs::path(other));
    if (theirs && theirs->pattern == place->pattern && same_file(theirs->file, place->file)) return {};
  }
  return change_exclude(place->file, [&](const files::UserFileRead& read) -> Result<files::UserFileNew> {
    if (!read) return files::UserFileNew();
    auto removed = remove_exclude_pair(*read, place->pattern);
    if (!removed) return files::UserFileNew();
    if (removed->made_file) return files::UserFileNew::removal();
    return files::UserFileNew(std::move(removed->text));
  });
}

}  // namespace

// ---- Project folders ----------------------------------------------------

Status check_project_folder(std::string_view folder, bool must_exist) {
  bool ok = !folder.empty() && folder.front() == '/' && text::is_valid_utf8(folder);
  for (size_t i = 0; ok && i < folder.size();) {
    size_t len = 1;
    if (is_control(text::decode_at(folder, i, &len))) ok = false;
    i += len;
  }
  if (ok) {
    for (const auto& part : fs::path(folder)) {
      if (part == "." || part == "..") ok = false;
    }
  }
  if (!ok)
    return err(fmt::format("{} is not an absolute folder path without \".\" or \"..\" parts or control characters",
                           quoted(folder)));
  if (must_exist) {
    struct stat st;
    if (::stat(std::string(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return err(fmt::format("{} is not an existing folder", quoted(folder)));
  }
  return {};
}

// ---- Lines in a repository's info/exclude -------------------------------

std::string exclude_pattern(const fs::path& folder, const fs::path& top) {
  auto rest = below(folder, top);
  if (!rest) {
    // git answers the top with links resolved; the folder may have been
    // named through one.
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (!ec) rest = below(real, top);
  }
  std::string path;
  if (rest) {
    for (const auto& part : *rest) path += text::lossy_utf8(part) + "/";
  }
  path += kLocalFile;
  // A folder name with a glob character must not turn the line into a
  // pattern for other files.
  std::string out = "/";
  for (char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> add_exclude_lines(std::string_view text, std::string_view pattern) {
  if (has_pattern_line(text, pattern)) return std::nullopt;
  return with_exclude_lines(text, pattern, true);
}

std::optional<std::string> remove_exclude_lines(std::string_view text, std::string_view pattern) {
  auto removed = remove_exclude_pair(text, pattern);
  if (!removed) return std::nullopt;
  return std::move(removed->text);
}

// ---- Project status lines -----------------------------------------------

Json statusline_project_json(const StatuslineProject& p) {
  Json o = Json::object();
  o["root"] = p.root;
  o["command"] = p.command;
  o["wrapped"] = p.wrapped;
  o["disconnected"] = p.disconnected;
  return o;
}

namespace {

// The working folders of one day file's Claude Code events. The settings
// view lists them on every opening, over a month of logs: a file is read
// again only when it changed, and a file that only grew is read from where
// the last reading stopped.
struct DayFolders {
  files::FileIdentity id;
  uint64_t size = 0;     // bytes read, the unfinished last line included
  int64_t mtime_ns = 0;  // when the whole file was read at that size; else -1
  uint64_t upto = 0;     // end of the last whole line taken into `folders`
  std::set<std::string, std::less<>> folders;
  std::optional<std::string> tail_folder;  // of an unfinished last line
};

std::mutex& day_folders_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, DayFolders>& day_folders_cache() {
  static std::map<std::string, DayFolders> cache;
  return cache;
}

size_t skip_json_space(std::string_view line, size_t i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  return i;
}

// memmem: the plain find of a string_view looks for the first byte and
// compares at every quote of the line.
size_t find_bytes(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

// Calls `f` with the text value of every member named `key` anywhere in a
// line that holds no backslash (nothing is escaped, so every quote opens or
// closes a string and a quoted key followed by a colon is a member), and
// with nothing for a member whose value is not a text.
template <class F>
void each_member_value(std::string_view line, std::string_view quoted_key, F f) {
  for (size_t at = find_bytes(line, quoted_key, 0); at != std::string_view::npos;
       at = find_bytes(line, quoted_key, at + 1)) {
    size_t i = skip_json_space(line, at + quoted_key.size());
    if (i >= line.size() || line[i] != ':') continue;  // a value, not a key
    i = skip_json_space(line, i + 1);
    if (i >= line.size() || line[i] != '"') {
      f(std::optional<std::string_view>());
      continue;
    }
    size_t end = line.find('"', i + 1);
    if (end == std::string_view::npos) return;
    f(std::optional<std::string_view>(line.substr(i + 1, end - i - 1)));
  }
}

// Whether a line could add a folder that `have` lacks. A month of logs is
// mostly events of folders already seen: those lines are passed over
// without the full parse. The line's own agent and cwd are among the
// members found, so a line passed over could never have added anything.
bool may_add_folder(std::string_view line, const std::set<std::string, std::less<>>& have) {
  if (std::memchr(line.data(), '\\', line.size())) return true;
  bool unseen = false, claude = false;
  each_member_value(line, "\"cwd\"", [&](std::optional<std::string_view> v) {
    if (v && have.find(*v) == have.end()) unseen = true;
  });
  if (!unseen) return false;
  each_member_value(line, "\"agent\"", [&](std::optional<std::string_view> v) {
    if (v && *v == "claude") claude = true;
  });
  return claude;
}

void take_claude_folders(std::string_view text, std::set<std::string, std::less<>>& into) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    if (!may_add_folder(line, into)) continue;
    auto e = parse_event_line(line);
    if (e && e->agent == "claude" && e->cwd) into.insert(std::move(*e->cwd));
  }
}

int64_t mtime_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Brings one file's entry up to date; false when the file cannot be read.
bool refresh_day_folders(const fs::path& file, DayFolders& entry) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  files::FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (entry.id == id && entry.size == size && entry.mtime_ns == mtime_of(st)) return true;
  if (!(entry.id == id) || size < entry.upto) entry = DayFolders{id};
  auto reader = files::BlockReader::open(file);
  if (!reader) return false;
  // In 1 MiB pieces through one buffer: a day file is read whole only the
  // first time, and never held whole.
  constexpr size_t kPiece = 1u << 20;
  std::string carry;
  uint64_t at = entry.upto;
  while (true) {
    auto piece = reader->read(at, kPiece);
    if (!piece) return false;
    if (piece->empty()) break;
    at += piece->size();
    std::string_view text = *piece;
    bool last = piece->size() < kPiece;
    size_t first = text.find('\n');
    if (first == std::string_view::npos) {
      carry.append(text);
      if (last) break;
      continue;
    }
    // The line begun in the piece before ends here.
    carry.append(text.substr(0, first + 1));
    take_claude_folders(carry, entry.folders);
    text.remove_prefix(first + 1);
    size_t whole = text.rfind('\n') + 1;  // 0 when no further line ends here
    take_claude_folders(text.substr(0, whole), entry.folders);
    carry.assign(text.substr(whole));
    entry.upto = at - carry.size();
    if (last) break;
  }
  std::set<std::string, std::less<>> tail;
  take_claude_folders(carry, tail);
  entry.tail_folder = tail.empty() ? std::nullopt : std::optional<std::string>(*tail.begin());
  entry.size = at;
  // Read past the size seen first: the file moved on meanwhile, and the next
  // call must look again.
  entry.mtime_ns = entry.size == size ? mtime_of(st) : -1;
  return true;
}

// The folders of Claude Code events in the day files of the last `days`
// UTC days, sorted, each once.
std::vector<std::string> claude_event_folders(uint64_t now, uint32_t days) {
  std::lock_guard<std::mutex> lock(day_folders_mutex());
  auto& cache = day_folders_cache();
  std::map<std::string, DayFolders> kept;
  std::set<std::string> all;
  for (const fs::path& file : event_day_files(now, days)) {
    DayFolders entry;
    if (auto it = cache.find(file.native()); it != cache.end()) entry = std::move(it->second);
    if (!refresh_day_folders(file, entry)) continue;
    all.insert(entry.folders.begin(), entry.folders.end());
    if (entry.tail_folder) all.insert(*entry.tail_folder);
    kept.emplace(file.native(), std::move(entry));
  }
  cache = std::move(kept);
  return std::vector<std::string>(all.begin(), all.end());
}

}  // namespace

std::vector<StatuslineProject> list_statusline_projects(uint64_t now) {
  std::vector<std::string> folders = claude_event_folders(now, 30);
  Saved state = load_statusline_state();
  for (const auto& [folder, wrap] : state.projects) folders.push_back(folder);

  std::vector<StatuslineProject> rows;
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    // A working folder comes from an agent event: a relative or odd one
    // would name files somewhere else.
    if (!seen.insert(folder).second || !check_project_folder(folder, false)) continue;
    fs::path dir(folder);
    Json local = statusline_of(read_json_file(local_settings(dir)));
    auto entry = state.projects.find(folder);
    StatuslineProject row;
    row.root = folder;
    if (is_own_statusline(local)) {
      row.wrapped = true;
      if (entry != state.projects.end()) {
        if (const Json* c = json::member(entry->second.original, "command"); c && c->is_string())
          row.command = c->get<std::string>();
      }
    } else {
      Json project = has_string_command(local) ? Json(nullptr) : statusline_of(read_json_file(project_settings(dir)));
      const Json& own = has_string_command(local) ? local : project;
      if (!has_string_command(own)) continue;
      row.command = own.at("command").get<std::string>();
      row.disconnected = entry != state.projects.end();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Status wrap_project_statusline(std::string_view folder_text) {
  if (auto s = check_project_folder(folder_text, true); !s) return s;
  auto lock = lock_agent_configs();
  fs::path folder(folder_text);
  fs::path local_path = local_settings(folder);
  // git is asked before the file is read: Claude Code saves the file when
  // the user allows a permission, and the read must be fresh when the
  // change is made from it.
  auto plan = plan_exclude(folder);
  Saved state;
  bool wrapped_now = false, excluded_before = false;
  auto s = change_then_record_what_stands([&] { return change_config(files::UserFileWriter::project_statusline,
      local_path, false,
      [&](const ConfigText& read) -> Result<std::optional<Json>> {
        if (read.exists && (!read.value || text::trim(read.text).empty()))
          return err(not_valid_json_message(local_path, !read.value ? read.parse_error : std::string("빈 파일입니다")));
        Json root = *read.value;
        if (root.is_null()) root = Json::object();
        if (!root.is_object()) return err(config_shape_message(local_path, ""));
        Json local_before = statusline_of(root);
        if (is_own_statusline(local_before)) {
          // Kelto's command with no record of the project (a copy read while
          // it was wrapped, saved back after its unwrap): the record comes
          // back, or the project's own line could never be given back.
          state = load_statusline_state();
          if (auto recorded = state.projects.find(std::string(folder_text)); recorded != state.projects.end()) {
            // Wrapped, and the lines it recorded are not in the exclude file
            // (a wrap killed between the two files): they go in now.
            excluded_before = recorded->second.excluded;
            return std::optional<Json>();
          }
          ProjectWrap adopted;
          if (auto r = state.released.find(std::string(folder_text)); r != state.released.end())
            adopted = r->second;
          else
            adopted.original = statusline_of(read_json_file(project_settings(folder)));
          // Lines an unwrap could not take out are still there to rely on.
          adopted.excluded = adopted.excluded && plan.has_value();
          state.released.erase(std::string(folder_text));
          state.projects[std::string(folder_text)] = std::move(adopted);
          if (auto saved = save_statusline_state(state); !saved) return Error{saved.error(), saved.in_place()};
          return std::optional<Json>();
        }
        Json own =
            has_string_command(local_before) ? local_before : statusline_of(read_json_file(project_settings(folder)));
        if (!has_string_command(own)) return err(fmt::format("{} has no status line of its own", folder_text));
        Json line = own;
        line["type"] = "command";
        line["command"] = project_statusline_command(folder_text);
        root["statusLine"] = std::move(line);
        state = load_statusline_state();
        ProjectWrap& wrap = state.projects[std::string(folder_text)];
        // A disconnected project wrapped anew: its file is ignored by the
        // lines its earlier wrap added, which the fresh entry must still
        // take out.
        wrap = ProjectWrap{own, local_before, !read.exists, plan.has_value() || wrap.excluded};
        state.released.erase(std::string(folder_text));
        // The state first: a file carrying our command while the project's
        // own line is stored nowhere would lose it.
        if (auto saved = save_statusline_state(state); !saved) return Error{saved.error(), saved.in_place()};
        wrapped_now = true;
        return std::optional<Json>(std::move(root));
      },
      ConfigWrite::plain); }, [&] { return is_own_statusline(statusline_of(read_json_file(local_path))); });
  if (!s) return s;
  // The exclude lines only after the state holds them: a failed save must
  // not leave lines that no unwrap would ever take out.
  if ((wrapped_now || excluded_before) && plan && !exclude(*plan).ok()) {
    state.projects[std::string(folder_text)].excluded = false;
    (void)save_statusline_state(state);
  } else if (excluded_before && !plan) {
    // The lines are in, but a wrap killed in their change may have left
    // what it moved off the name: judged now, as a change of the file would.
    if (auto file = exclude_file(folder)) (void)files::recover_swaps_at(*file, files::SwapLook::change);
  }
  return {};
}

Status unwrap_project_statusline(std::string_view folder_text) {
  // No existence check: the entry of a folder deleted since must still go.
  if (auto s = check_project_folder(folder_text, false); !s) return s;
  auto lock = lock_agent_configs();
  Saved state = load_statusline_state();
  const std::string key(folder_text);
  auto entry = state.projects.find(key);
  const bool recorded = entry != state.projects.end();
  // Without a record the file may still carry kelto's command (a copy saved
  // back after an unwrap): it is given back to the project's own line as
  // the unwrap left it, else to none of its own in this file.
  ProjectWrap wrap;
  if (recorded) {
    wrap = std::move(entry->second);
    state.projects.erase(entry);
  } else if (auto r = state.released.find(key); r != state.released.end()) {
    wrap = r->second;
  }

  fs::path folder(folder_text);
  fs::path local_path = local_settings(folder);
  // A file that no longer carries kelto's command is not touched; one that
  // is not valid JSON is not either, and if it holds kelto's command the
  // answer says so instead of a success.
  auto s = change_config(files::UserFileWriter::project_statusline,
      local_path, true,
      [&](const ConfigText& read) -> Result<std::optional<Json>> {
        if (!read.exists || text::trim(read.text).empty()) return std::optional<Json>();
        if (!read.value) {
          if (read.text.find(STATUSLINE_MARKER) != std::string::npos)
            return err(not_valid_json_message(local_path, read.parse_error));
          return std::optional<Json>();
        }
        Json root = *read.value;
        if (!is_own_statusline(statusline_of(root))) return std::optional<Json>();
        if (!wrap.local_before.is_null())
          root["statusLine"] = wrap.local_before;
        else
          remove_statusline_key(root);
        // The file kelto made, holding nothing else now: it goes.
        if (wrap.created_file && root.is_object() && root.empty())
          return std::optional<Json>(Json(json::Json::value_t::discarded));
        return std::optional<Json>(std::move(root));
      },
      ConfigWrite::plain);
  if (!s) return s;
  // A released project's `excluded` says its lines are still to be taken
  // out (an unwrap whose git failed): this unwrap finishes it.
  if (!recorded && !wrap.excluded) return {};
  Status lines = wrap.excluded ? unexclude(folder, state) : Status();
  wrap.excluded = !lines;
  if (!recorded && !lines) return lines;
  state.released[key] = wrap;
  if (auto saved = save_statusline_state(state); !saved) return saved;
  return lines;
}

Status set_project_statuslines(const std::vector<std::string>& folders, bool on, uint64_t now) {
  std::vector<std::string> todo = folders;
  if (todo.empty()) {
    for (const auto& row : list_statusline_projects(now)) {
      if (row.wrapped != on) todo.push_back(row.root);
    }
  }
  for (const auto& folder : todo) {
    auto s = on ? wrap_project_statusline(folder) : unwrap_project_statusline(folder);
    if (!s) return s;
  }
  return {};
}

}  // namespace kelto

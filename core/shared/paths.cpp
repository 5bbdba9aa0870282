#include "shared/paths.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "shared/files.h"
#include "shared/text.h"

namespace kelto {

bool env_get(const char* name, std::string* out) {
  const char* v = std::getenv(name);
  if (!v) return false;
  *out = v;
  return true;
}

fs::path home_dir() {
  std::string h;
  if (!env_get("HOME", &h)) return fs::path();
  return fs::path(h);
}

namespace {

// An XDG base folder variable: used only when it holds an absolute path, as
// the XDG rule says; an empty or relative value counts as unset.
bool xdg_base(const char* name, fs::path* out) {
  std::string v;
  if (!env_get(name, &v) || v.empty() || v.front() != '/') return false;
  *out = fs::path(v);
  return true;
}

}  // namespace

fs::path former_data_dir() { return home_dir() / "Library/Application Support" / "kelto"; }

namespace {

// Set once by the hook program before it reads anything; never in the app.
std::optional<fs::path>& pinned_data_dir() {
  static std::optional<fs::path> pinned;
  return pinned;
}

}  // namespace

void pin_data_dir(fs::path folder) { pinned_data_dir() = std::move(folder); }

std::optional<fs::path> data_dir_of_hook_copy(const fs::path& program) {
  if (!program.is_absolute() || program.filename() != "kelto-hook") return std::nullopt;
  fs::path bin = program.parent_path();
  // The shape alone would take /usr/bin/kelto-hook for a copy in /usr: the
  // mark says the app put it there.
  if (bin.filename() != "bin") return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(bin / HOOK_HOME_MARK, ec)) return std::nullopt;
  return bin.parent_path();
}

fs::path data_dir() {
  if (const auto& pinned = pinned_data_dir()) return *pinned;
  std::string v;
  // An empty value names no folder: it would put the data in whatever
  // folder the program was started from.
  if (env_get("KELTO_HOME", &v) && !v.empty()) return fs::path(v);
  fs::path home = home_dir();
  // A copy already in use keeps its folder: the hook commands written into
  // the agents' settings name the hook program inside it. Without a home the
  // test would depend on the working folder, so it is not made.
  if (!home.empty()) {
    std::error_code ec;
    fs::path former = former_data_dir();
    if (fs::is_directory(former, ec)) return former;
  }
  fs::path xdg;
  if (xdg_base("XDG_DATA_HOME", &xdg)) return xdg / "kelto";
  return home / ".local/share/kelto";
}

fs::path cache_dir() {
  std::string v;
  // A chosen data folder is a separate copy that may run beside another:
  // its web cache stays with it, as two engines must never share one.
  if (env_get("KELTO_HOME", &v) && !v.empty()) return fs::path(v) / "cache";
  fs::path xdg;
  if (xdg_base("XDG_CACHE_HOME", &xdg)) return xdg / "kelto";
  return home_dir() / ".cache/kelto";
}

fs::path claude_dir() { return home_dir() / ".claude"; }

std::vector<fs::path> vimo_codex_homes(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(home / "Library/Application Support/vimo/codex-accounts", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path() / "home");
  }
  return out;
}

std::vector<fs::path> codex_homes() {
  std::vector<fs::path> candidates;
  std::string v;
  if (env_get("CODEX_HOME", &v)) candidates.emplace_back(v);
  fs::path home = home_dir();
  candidates.push_back(home / ".codex");
  auto vimo = vimo_codex_homes(home);
  std::sort(vimo.begin(), vimo.end(),
            [](const fs::path& a, const fs::path& b) { return path_less(a, b); });
  candidates.insert(candidates.end(), vimo.begin(), vimo.end());

  // One home reached by two spellings (CODEX_HOME naming ~/.codex through a
  // symbolic link) is one home: read twice, each session would count twice.
  // The first spelling is kept, as the user wrote it.
  std::vector<fs::path> out;
  std::vector<fs::path> real;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::is_directory(c, ec)) continue;
    fs::path canonical = fs::canonical(c, ec);
    if (ec) canonical = c;
    bool dup = std::any_of(real.begin(), real.end(), [&](const fs::path& o) { return path_equal(o, canonical); });
    if (dup) continue;
    out.push_back(c);
    real.push_back(std::move(canonical));
  }
  return out;
}

std::vector<std::string> expand_home(const std::vector<std::string>& entries, std::string_view home) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string_view t = text::trim(e);
    if (t.empty()) continue;
    if (t.substr(0, 2) == "~/" && !home.empty()) {
      std::string s(home);
      s.push_back('/');
      s.append(t.substr(2));
      out.push_back(std::move(s));
    } else {
      out.emplace_back(t);
    }
  }
  return out;
}

bool is_vimo_path(const fs::path& p) { return text::lossy_utf8(p.native()).find("/vimo/") != std::string::npos; }

namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// The components of a path one at a time: empty ones dropped, and a "."
// except as the very first component of a relative path.
class ComponentWalk {
 public:
  explicit ComponentWalk(std::string_view s) : s_(s), absolute_(!s.empty() && s[0] == '/') {}
  bool absolute() const { return absolute_; }
  bool next(std::string_view& part) {
    while (i_ <= s_.size()) {
      size_t j = s_.find('/', i_);
      if (j == std::string_view::npos) j = s_.size();
      const std::string_view p = s_.substr(i_, j - i_);
      const bool keep = !p.empty() && (p != "." || (first_ && !absolute_ && i_ == 0));
      first_ = false;
      i_ = j + 1;
      if (keep) {
        part = p;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  bool absolute_;
  bool first_ = true;
  size_t i_ = 0;
};

Components split(std::string_view s) {
  Components c;
  ComponentWalk walk(s);
  c.absolute = walk.absolute();
  for (std::string_view part; walk.next(part);) c.parts.push_back(part);
  return c;
}

}  // namespace

bool path_equal(const fs::path& a, const fs::path& b) {
  Components x = split(a.native()), y = split(b.native());
  return x.absolute == y.absolute && x.parts == y.parts;
}

// Component by component without gathering them: sorting the transcripts
// of a report compares every path many times.
bool path_less(const fs::path& a, const fs::path& b) {
  ComponentWalk x(a.native()), y(b.native());
  if (x.absolute() != y.absolute()) return x.absolute();  // the root sorts first
  std::string_view p, q;
  for (;;) {
    const bool more_x = x.next(p), more_y = y.next(q);
    if (!more_x) return more_y;
    if (!more_y) return false;
    if (p != q) return p < q;
  }
}

bool is_under(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (path.substr(0, folder.size()) != folder) return false;
  // "/" strips to nothing and then holds every absolute path.
  return (path.size() == folder.size() && !folder.empty()) ||
         (path.size() > folder.size() && path[folder.size()] == '/');
}

std::string_view last_path_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

fs::path excluded_list_path() { return data_dir() / "excluded"; }

std::vector<std::string> read_excluded_list() {
  std::vector<std::string> out;
  auto text = files::read_file(excluded_list_path());
  if (!text) return out;
  text::LineCursor lines(*text);
  while (auto line = text::next_nonempty_line(lines)) out.emplace_back(*line);
  return out;
}

bool is_plain_name(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kelto

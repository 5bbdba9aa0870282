// Obsidian's own list of vaults (read only) and its link shapes.
#include <algorithm>

#include <fmt/format.h>

#include "notes/writer.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace kelto {

namespace {

// The last component of a folder path, trailing "/" and "/." set aside;
// none for the root or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view p) {
  // Loops because stripping slashes can expose a "." and stripping that can expose slashes again:
  // "a/b/./" becomes "a/b/.", then "a/b/", then "a/b".
  for (;;) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p == "." || text::ends_with(p, "/.")) {
      p.remove_suffix(1);
      continue;
    }
    break;
  }
  std::string_view name = last_path_component(p);
  // A bare "." or "/" ends up empty here, so neither gives a name.
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

}  // namespace

// Returns the first candidate that exists. If none does, it returns the first one anyway, an
// absolute XDG_CONFIG_HOME or else ~/.config.
fs::path obsidian_vaults_file() {
  const fs::path rel = fs::path("obsidian") / "obsidian.json";
  std::vector<fs::path> candidates;
  std::string xdg;
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (env_get("XDG_CONFIG_HOME", &xdg) && !xdg.empty() && xdg.front() == '/') candidates.push_back(fs::path(xdg) / rel);
  fs::path home = home_dir();
  candidates.push_back(home / ".config" / rel);
  candidates.push_back(home / ".var" / "app" / "md.obsidian.Obsidian" / "config" / rel);
  for (const fs::path& c : candidates) {
    std::error_code ec;
    // A failing exists() check counts as absent and moves on to the next candidate.
    if (fs::exists(c, ec)) return c;
  }
  return candidates.front();
}

// Keeps an entry only when its "path" is a string, has a usable last component and is a directory
// right now. The name is that component, made into valid UTF-8 with lossy_utf8.
std::optional<ObsidianVault> read_vault_entry(std::string_view id, const json::Json& value) {
  const json::Json* path = json::member(value, "path");
  const std::string* text = path ? json::as_string(*path) : nullptr;
  if (!text) return std::nullopt;
  auto name = last_component(*text);
  if (!name) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(fs::path(*text), ec)) return std::nullopt;
  return ObsidianVault{std::string(id), text::lossy_utf8(*name), *text};
}

VaultList list_obsidian_vaults(const fs::path& file) {
  VaultList out;
  auto bytes = read_text_file(file);
  // Each failure returns an empty list with a message, never an error.
  if (!bytes) {
    out.message = "Obsidian 볼트 목록이 없습니다";
    return out;
  }
  // Obsidian's file, not ours: a repeated key is its business.
  auto root = json::parse_ordered(*bytes);
  if (!root) {
    out.message = "Obsidian 볼트 목록을 읽지 못했습니다";
    return out;
  }
  const json::Json* vaults = json::member(*root, "vaults");
  if (!vaults || !vaults->is_object()) {
    out.message = "Obsidian 볼트 목록의 형식이 예상과 다릅니다";
    return out;
  }
  for (const auto& [id, value] : vaults->items())
    if (auto v = read_vault_entry(id, value)) out.vaults.push_back(std::move(*v));
  if (out.vaults.empty()) {
    out.message = "Obsidian 볼트를 찾지 못했습니다";
    return out;
  }
  // A stable sort by byte order, so vaults with equal names keep the order of the file.
  std::stable_sort(out.vaults.begin(), out.vaults.end(),
                   [](const ObsidianVault& a, const ObsidianVault& b) { return a.name < b.name; });
  return out;
}

// Leaves letters, digits and "-._~" as they are and writes every other byte as %XX in upper case:
// a space becomes "%20", and each byte of a UTF-8 character is encoded on its own.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string obsidian_vault_link(std::string_view vault_id) {
  return "obsidian://open?vault=" + percent_encode(vault_id);
}

std::string obsidian_note_link(std::string_view vault_id, std::string_view path_in_vault) {
  // Obsidian's file parameter has no ".md" suffix, so "notes/a.md" becomes file=notes%2Fa, with
  // the slash encoded as well.
  if (text::ends_with(path_in_vault, ".md")) path_in_vault.remove_suffix(3);
  return fmt::format("obsidian://open?vault={}&file={}", percent_encode(vault_id), percent_encode(path_in_vault));
}

namespace {

std::vector<std::string_view> plain_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The loop also runs at i == size, so a final part after the last "/" is kept. Empty and "."
  // parts are dropped: "a//./b/" gives {a, b}.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> path_below(std::string_view folder, std::string_view path) {
  bool folder_abs = !folder.empty() && folder.front() == '/';
  bool path_abs = !path.empty() && path.front() == '/';
  // An absolute path is never below a relative folder, and a relative path is never below an
  // absolute one.
  if (folder_abs != path_abs) return std::nullopt;
  // ".." is resolved by the text alone, so "Vault/../Other" is not inside.
  std::string f_text = fs::path(folder).lexically_normal().native();
  std::string p_text = fs::path(path).lexically_normal().native();
  auto f = plain_components(f_text);
  auto p = plain_components(p_text);
  // Comparing whole components keeps "/vault2/x" out of "/vault". Equal paths give an empty rest.
  if (p.size() < f.size() || !std::equal(f.begin(), f.end(), p.begin())) return std::nullopt;
  std::string rest;
  for (size_t i = f.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  return rest;
}

// Returns the first vault in list order whose path holds the folder. If vaults are nested, the
// earlier one wins.
const ObsidianVault* vault_holding(const std::vector<ObsidianVault>& vaults, std::string_view folder) {
  for (const auto& v : vaults)
    if (path_below(v.path, folder)) return &v;
  return nullptr;
}

}  // namespace kelto

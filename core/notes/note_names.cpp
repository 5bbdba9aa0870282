// Where each report's note goes: period keys, note names and paths, the
// mirror folder's key in mirror.json, and the folder made ready.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "notes/note_dir.h"
#include "notes/note_names.h"
#include "notes/writer.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

using namespace mirror_detail;

namespace {

// "name (kelto).md" up to "name (kelto 100).md".
constexpr uint64_t kBesideNames = 100;

// "2025-03-12 (kelto).md", "2025-03-12 (kelto 2).md", ...
std::string beside_name(const std::string& name, uint64_t n) {
  std::string_view stem = name, ext;
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = std::string_view(name).substr(0, dot);
    ext = std::string_view(name).substr(dot);
  }
  return n < 2 ? fmt::format("{} (kelto){}", stem, ext) : fmt::format("{} (kelto {}){}", stem, n, ext);
}

constexpr std::string_view kNoFolder = "폴더를 찾을 수 없습니다: {}";

}  // namespace

// ---------------------------------------------------------------------------
// Names and paths.

std::string period_key(PeriodKind kind, std::string_view key) {
  switch (kind) {
    case PeriodKind::day: return fmt::format("day:{}", key);
    case PeriodKind::week: return fmt::format("week:{}", key);
    case PeriodKind::month: return fmt::format("month:{}", key);
  }
  return std::string(key);
}

bool is_real_day(std::string_view key) {
  if (!is_day_key(key)) return false;
  auto again = add_days(key, 0);
  return again && *again == key;
}

bool is_real_month(std::string_view key) { return is_month_key(key) && is_real_day(fmt::format("{}-01", key)); }

std::string note_relative_path(std::string_view pattern, std::string_view name) {
  while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  if (pattern.empty()) return fmt::format("{}.md", name);
  return fmt::format("{}/{}.md", pattern, name);
}

std::optional<std::string> iso_week_label(std::string_view day) {
  // Only a real day names a note: the date reader itself lets a month 13
  // roll over into the next year.
  if (!is_real_day(day)) return std::nullopt;
  auto w = parse_local_day(day, 0);
  if (!w) return std::nullopt;
  auto d = static_cast<int64_t>(w->start / 86400000);
  // The week's Thursday (1970-01-01 was one) decides the ISO year.
  int64_t t = (d + 3 >= 0 ? (d + 3) / 7 : -((-(d + 3) + 6) / 7)) * 7;
  if (t < 0) return std::nullopt;
  int64_t year;
  uint32_t month, mday;
  civil_from_days(t, &year, &month, &mday);
  int64_t jan1 = days_from_date(year, 1, 1);
  return fmt::format("{}-W{:02}", year, (t - jan1) / 7 + 1);
}

std::optional<std::string> note_stem_for_period(bool is_week, std::string_view key) {
  if (is_week) return iso_week_label(key);
  return std::string(key);
}

std::vector<std::string> month_week_starts(std::string_view month) {
  std::vector<std::string> out;
  std::string first = fmt::format("{}-01", month);
  for (int64_t i = 0; i < 6; ++i) {
    auto day = add_days(first, 7 * i);
    if (!day) continue;
    auto monday = week_start(*day, 0);
    if (monday && text::starts_with(*monday, month)) out.push_back(*monday);
  }
  return out;
}

NoteSamples note_samples(const Settings& s, std::string_view today) {
  NoteSamples out;
  out.daily = note_relative_path(s.mirror_daily, today);
  auto monday = week_start(today, 0);
  auto week = monday ? iso_week_label(*monday) : std::nullopt;
  out.weekly = note_relative_path(s.mirror_weekly, week ? *week : std::string());
  out.monthly = note_relative_path(s.mirror_monthly, text::first_chars(today, 7));
  return out;
}

std::string canonical_path_key(const fs::path& folder) {
  std::error_code ec;
  fs::path c = fs::canonical(folder, ec);
  return path_text(ec ? folder : c);
}

Status ensure_mirror_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder, ec)) return files::create_dirs(folder);
  fs::path parent = folder.parent_path();
  // Only the last level is made: a missing parent usually means a drive or
  // a synced folder that is not there, and the notes must not land in a
  // look-alike tree.
  if (folder.empty() || parent.empty() || parent == folder || !fs::exists(parent, ec))
    return err(fmt::format(fmt::runtime(kNoFolder), path_text(folder)));
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return err(errno_text(errno));
  return {};
}

}  // namespace kelto

namespace kelto::mirror_detail {

namespace {

// The note's folder's part of its path, which the names beside it share,
// and its own name.
std::pair<std::string_view, std::string_view> split_note_path(std::string_view note_path) {
  while (!note_path.empty() && note_path.back() == '/') note_path.remove_suffix(1);
  size_t slash = note_path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), note_path};
  return {note_path.substr(0, slash + 1), note_path.substr(slash + 1)};
}

}  // namespace

bool is_beside_place(std::string_view note_path, std::string_view placed) {
  auto [prefix, own] = split_note_path(note_path);
  if (!text::starts_with(placed, prefix) || is_temporary_form(placed)) return false;
  std::string_view name = placed.substr(prefix.size());
  return is_plain_name(name) && name != own;
}

NoteNames note_names(std::string_view note_path, const std::string& name, const std::string* beside) {
  NoteNames n;
  n.note = std::string(note_path);
  n.own = name;
  n.prefix = std::string(split_note_path(note_path).first);
  // Where an earlier write put the note instead comes first, then its own
  // name, then the free names beside it.
  if (beside && is_beside_place(note_path, *beside) && beside->substr(n.prefix.size()) != name)
    n.names.push_back(beside->substr(n.prefix.size()));
  n.names.push_back(name);
  n.known = n.names.size();
  for (uint64_t i = 1; i <= kBesideNames; ++i) n.names.push_back(beside_name(name, i));
  return n;
}

}  // namespace kelto::mirror_detail

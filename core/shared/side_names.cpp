/*
 * Spells and reads the names of kelto's side files: temporaries, swaps, kept, bad and broken
 * copies, agent backups and records, and the notes', updater's and data folder's helpers, each
 * made from the name of the file it serves plus fields such as a pid, a millisecond stamp, a
 * counter, hashes or a tag. side_name builds a name from a Side kind and its SideParts, side_of
 * takes one folder entry apart, picking its parser by the entry's ending, and side_fields tells
 * which parts each kind uses. side_files joins them: it parses each entry beside a path, rebuilds
 * a name of the wanted kind for that path from the parsed parts and keeps only exact matches,
 * newest first. The parsers are strict (no leading zeros, fixed-length hex, bounded pids), so a
 * file that merely looks alike is not taken for one of these.
 */
#include "shared/side_names.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "shared/files.h"

namespace kelto::files {

namespace {

// side_of tests kSwapSuffix before kTmp: a swap name also ends in ".tmp" and would otherwise reach
// temp_of.
constexpr std::string_view kSwapSuffix = ".kelto-swap.tmp";
constexpr std::string_view kTmp = ".tmp";
constexpr std::string_view kTempMark = ".kelto-";
constexpr std::string_view kJson = ".json";
constexpr std::string_view kBackupMark = "kelto-backup-";
constexpr std::string_view kRecord = "record";
constexpr std::string_view kMovedSuffix = ".kelto-tmp";
constexpr std::string_view kNewSuffix = ".kelto-new";
constexpr std::string_view kHookTemp = "kelto-hook.tmp";
// A pid is at most 2^22 on Linux.
constexpr uint64_t kMostPid = uint64_t{1} << 22;

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool starts_with(std::string_view s, std::string_view start) { return s.substr(0, start.size()) == start; }

// A number as kelto spells one: digits, no leading zero, within 64 bits.
std::optional<uint64_t> number(std::string_view s) {
  // "0" passes but "007" does not, so each number has one spelling and a rebuilt name compares
  // equal to the parsed one; from_chars rejects a sign and reports overflow, so
  // "18446744073709551616" answers nothing.
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  uint64_t n = 0;
  auto [end, e] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (e != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<pid_t> pid_of(std::string_view s) {
  auto n = number(s);
  // Zero and anything above 4194304 are refused, so a large counter in a pid's place does not pass
  // as one.
  if (!n || *n == 0 || *n > kMostPid) return std::nullopt;
  return static_cast<pid_t>(*n);
}

bool is_hex(std::string_view s, size_t size) {
  return s.size() == size && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What mkdtemp puts in place of its six X.
bool is_alnum(std::string_view s, size_t size) {
  constexpr std::string_view kAlnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return s.size() == size && s.find_first_not_of(kAlnum) == std::string_view::npos;
}

// The name a side file serves: a file name of its own.
bool is_name(std::string_view s) { return !s.empty() && s != "." && s != ".."; }

std::optional<SideOf> of(std::string_view name, Side kind, SideParts parts = {}) {
  if (!is_name(name)) return std::nullopt;
  return SideOf{std::string(name), kind, std::move(parts)};
}

// "<name>.<pid>-<ms>-<n>.<read>-<made>.kelto-swap.tmp", read from its end:
// none of the fields holds a dot, the name may.
std::optional<SideOf> swap_of(std::string_view file) {
  // Only called when the file ends in kSwapSuffix. For "a.b.12-1700000000000-3.<16 hex>-<16
  // hex>.kelto-swap.tmp" the last dot splits off the hashes, the one before it
  // "12-1700000000000-3", and "a.b" is left as the name.
  std::string_view rest = file.substr(0, file.size() - kSwapSuffix.size());
  const size_t dot2 = rest.rfind('.');
  if (dot2 == std::string_view::npos) return std::nullopt;
  std::string_view hashes = rest.substr(dot2 + 1);
  rest = rest.substr(0, dot2);
  const size_t dot1 = rest.rfind('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  std::string_view who = rest.substr(dot1 + 1);
  // When there is no first dash the second search runs from the start, but the check below then
  // refuses the name anyway.
  const size_t d1 = who.find('-'), d2 = who.find('-', d1 == std::string_view::npos ? 0 : d1 + 1);
  const size_t dash = hashes.find('-');
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || dash == std::string_view::npos)
    return std::nullopt;
  auto pid = pid_of(who.substr(0, d1));
  auto ms = number(who.substr(d1 + 1, d2 - d1 - 1));
  auto n = number(who.substr(d2 + 1));
  std::string_view read = hashes.substr(0, dash), made = hashes.substr(dash + 1);
  // A third piece that holds another dash fails number, so "1-2-3-4" is no pid, ms and counter.
  if (!pid || !ms || !n || (read != kNoFile && !is_hex(read, 16)) || !is_hex(made, 16)) return std::nullopt;
  return of(rest.substr(0, dot1), Side::swap,
            SideParts{.ms = *ms, .pid = *pid, .n = *n, .read = std::string(read), .made = std::string(made)});
}

// "<name>.kelto-<pid>-<ms>.tmp" and "<stem>.json.kelto-<pid>-<n>.tmp": a
// name that merely ends in numbers and ".tmp" is no temporary file of ours.
std::optional<SideOf> temp_of(std::string_view file) {
  std::string_view rest = file.substr(0, file.size() - kTmp.size());
  const size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const size_t mark = rest.rfind(kTempMark, dash);
  // rfind finds a mark whose start is at or before the last dash; when that dash is the mark's
  // own, as in "x.kelto-5.tmp", there is no pid between them and the name is refused.
  if (mark == std::string_view::npos || mark + kTempMark.size() > dash) return std::nullopt;
  auto pid = pid_of(rest.substr(mark + kTempMark.size(), dash - mark - kTempMark.size()));
  std::string_view digits = rest.substr(dash + 1);
  auto n = number(digits);
  if (!pid || !n) return std::nullopt;
  std::string_view name = rest.substr(0, mark);
  // The milliseconds of its making are thirteen digits from 2001 to 2286.
  if (digits.size() == 13) return of(name, Side::temp, SideParts{.ms = *n, .pid = *pid});
  if (name.size() > kJson.size() && ends_with(name, kJson))
    return of(name, Side::json_temp, SideParts{.pid = *pid, .n = *n});
  return std::nullopt;
}

// "<name>.<word>-<ms>": the kept, bad and broken copies, and the agents'
// backups and records.
std::optional<SideOf> stamped_of(std::string_view file) {
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view name = file.substr(0, dot), last = file.substr(dot + 1);
  if (starts_with(last, kBackupMark)) {
    std::string_view rest = last.substr(kBackupMark.size());
    const bool record = rest == kRecord;
    auto ms = record ? std::optional<uint64_t>(0) : number(rest);
    if (!ms) return std::nullopt;
    SideParts parts{.ms = *ms};
    // Kept in kelto's data folder, a hash of the file's path beside its name.
    const size_t tag_dot = name.rfind('.');
    // "notes.md.1a2b3c4d.kelto-backup-1700000000000" gives name "notes.md" with tag "1a2b3c4d";
    // "record" in place of the stamp stores ms 0.
    if (tag_dot != std::string_view::npos && tag_dot > 0 && is_hex(name.substr(tag_dot + 1), 8)) {
      parts.tag = std::string(name.substr(tag_dot + 1));
      return of(name.substr(0, tag_dot), record ? Side::agent_record_linked : Side::agent_backup_linked,
                std::move(parts));
    }
    return of(name, record ? Side::agent_record : Side::agent_backup, std::move(parts));
  }
  // The first dash splits the word from the stamp, so "bak-12" is a kept copy and "bak-1-2" fails
  // number.
  const size_t dash = last.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view word = last.substr(0, dash);
  auto ms = number(last.substr(dash + 1));
  if (!ms) return std::nullopt;
  if (word == "bak") return of(name, Side::kept, {.ms = *ms});
  if (word == "bad") return of(name, Side::bad, {.ms = *ms});
  if (word == "broken") return of(name, Side::broken, {.ms = *ms});
  return std::nullopt;
}

// ".<name>.<tag>.kelto-tmp", ".<name>.<tag>.kelto-new", and the notes'
// temporary files of earlier builds, "<note>.md.kelto-tmp".
std::optional<SideOf> note_of(std::string_view file, bool moved) {
  std::string_view rest = file.substr(0, file.size() - (moved ? kMovedSuffix : kNewSuffix).size());
  if (starts_with(rest, ".")) {
    const size_t dot = rest.rfind('.');
    std::string_view tag = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // Without a dot tag is empty and fails is_hex, so the npos case never reaches the substr
    // below.
    if (dot > 0 && (is_hex(tag, 16) || is_hex(tag, 32)))
      return of(rest.substr(1, dot - 1), moved ? Side::note_moved : Side::note_new, {.tag = std::string(tag)});
  }
  // Tried when no tagged form matched, including a name that does not start with a dot.
  if (moved && rest.size() > 3 && ends_with(rest, ".md")) return of(rest, Side::note_older);
  return std::nullopt;
}

// The updater's and the data folder's: ".<name>.new-<tag>", ".<name>-moving".
std::optional<SideOf> hidden_of(std::string_view file) {
  // The caller passes only names that start with a dot; the updater's ".<name>.new-<6 alnum>" is
  // tried before the data folder's suffixes.
  std::string_view rest = file.substr(1);
  if (const size_t dot = rest.rfind('.'); dot != std::string_view::npos) {
    std::string_view last = rest.substr(dot + 1);
    if (starts_with(last, "new-") && is_alnum(last.substr(4), 6))
      return of(rest.substr(0, dot), Side::update_new, {.tag = std::string(last.substr(4))});
  }
  for (auto [end, kind] : {std::pair{std::string_view("-moving"), Side::data_moving},
                           std::pair{std::string_view("-moved"), Side::data_moved},
                           std::pair{std::string_view("-link"), Side::data_link}})
    if (ends_with(rest, end)) return of(rest.substr(0, rest.size() - end.size()), kind);
  return std::nullopt;
}

}  // namespace

// Bits of which SideParts fields a kind's name holds; side_files uses the tag bit to decide
// whether a caller's tag may replace the parsed one.
unsigned side_fields(Side kind) {
  switch (kind) {
    case Side::kept:
    case Side::bad:
    case Side::broken:
    case Side::broken_temp:
    case Side::agent_backup: return kSideMs;
    case Side::temp: return kSidePid | kSideMs;
    case Side::json_temp: return kSidePid | kSideN;
    case Side::swap: return kSidePid | kSideMs | kSideN | kSideHashes;
    case Side::agent_backup_linked: return kSideTag | kSideMs;
    case Side::agent_record_linked:
    case Side::note_moved:
    case Side::note_new:
    case Side::update_new: return kSideTag;
    case Side::hook_temp:
    case Side::agent_record:
    case Side::note_older:
    case Side::data_moving:
    case Side::data_moved:
    case Side::data_link: return 0;
  }
  return 0;
}

std::string swap_base(std::string_view name) {
  if (name.size() <= 160) return std::string(name);
  // Over 160 bytes the name is cut to 140 and followed by "~" and content_hash of the whole name,
  // so a swap of a long name reads back as that cut base, not the name itself.
  return fmt::format("{}~{}", name.substr(0, 140), content_hash(name));
}

std::string side_name(std::string_view name, Side kind, const SideParts& p) {
  const long pid = static_cast<long>(p.pid);
  switch (kind) {
    case Side::kept: return fmt::format("{}.bak-{}", name, p.ms);
    case Side::bad: return fmt::format("{}.bad-{}", name, p.ms);
    case Side::broken: return fmt::format("{}.broken-{}", name, p.ms);
    case Side::broken_temp: return fmt::format("{}.broken-{}.tmp", name, p.ms);
    case Side::temp: return fmt::format("{}.kelto-{}-{}.tmp", name, pid, p.ms);
    case Side::json_temp:
      // The extension is replaced, as a path's replace_extension does it.
      return fs::path(name).replace_extension(fmt::format("json.kelto-{}-{}.tmp", pid, p.n)).native();
    case Side::swap:
      return fmt::format("{}.{}-{}-{}.{}-{}{}", swap_base(name), pid, p.ms, p.n, p.read, p.made, kSwapSuffix);
    case Side::hook_temp: return fmt::format("{}{}", name, kTmp);
    case Side::agent_backup: return fmt::format("{}.{}{}", name, kBackupMark, p.ms);
    case Side::agent_backup_linked: return fmt::format("{}.{}.{}{}", name, p.tag, kBackupMark, p.ms);
    case Side::agent_record: return fmt::format("{}.{}{}", name, kBackupMark, kRecord);
    case Side::agent_record_linked: return fmt::format("{}.{}.{}{}", name, p.tag, kBackupMark, kRecord);
    case Side::note_moved: return fmt::format(".{}.{}{}", name, p.tag, kMovedSuffix);
    case Side::note_new: return fmt::format(".{}.{}{}", name, p.tag, kNewSuffix);
    case Side::note_older: return fmt::format("{}{}", name, kMovedSuffix);
    case Side::update_new: return fmt::format(".{}.new-{}", name, p.tag);
    case Side::data_moving: return fmt::format(".{}-moving", name);
    case Side::data_moved: return fmt::format(".{}-moved", name);
    case Side::data_link: return fmt::format(".{}-link", name);
  }
  return std::string(name);
}

std::optional<SideOf> side_of(std::string_view file) {
  // A slash or a NUL byte means this is no single entry of a folder.
  if (file.empty() || file.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return std::nullopt;
  if (ends_with(file, kSwapSuffix)) return swap_of(file);
  if (ends_with(file, kTmp)) {
    if (auto t = temp_of(file)) return t;
    if (file == kHookTemp) return of(file.substr(0, file.size() - kTmp.size()), Side::hook_temp);
    auto b = stamped_of(file.substr(0, file.size() - kTmp.size()));
    // Only a broken copy has a ".tmp" form; "x.bak-12.tmp" is refused.
    if (b && b->kind == Side::broken) return SideOf{std::move(b->name), Side::broken_temp, std::move(b->parts)};
    return std::nullopt;
  }
  if (ends_with(file, kMovedSuffix)) return note_of(file, true);
  if (ends_with(file, kNewSuffix)) return note_of(file, false);
  if (auto s = stamped_of(file)) return s;
  // file is not empty here, so front is in range.
  if (file.front() == '.') return hidden_of(file);
  return std::nullopt;
}

std::vector<fs::path> side_files(const fs::path& path, Side kind, std::string_view tag) {
  struct Found {
    SideParts parts;
    fs::path path;
  };
  std::vector<Found> found;
  fs::path parent = path.parent_path();
  // A bare file name is looked for in the current folder.
  if (parent.empty()) parent = ".";
  const std::string name = path.filename().native();
  std::error_code ec;
  // A folder that cannot be opened, or an error while listing it, ends the loop with what was
  // found so far, possibly nothing.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().native();
    auto side = side_of(file);
    if (!side) continue;
    // Its own fields made into a name of this kind for this file: a name
    // that two kinds could have made counts for either.
    SideParts parts = std::move(side->parts);
    // With a tag only entries of that tag match; with none, the tag read from the entry stands and
    // any tag matches.
    if (!tag.empty() && (side_fields(kind) & kSideTag)) parts.tag = std::string(tag);
    // Matching rebuilds from the caller's own name, not the parsed one:
    // "x.1a2b3c4d.kelto-backup-5" parses as a linked backup of "x", yet for a file named
    // "x.1a2b3c4d" it is also that file's plain backup, and a cut swap base or a json temporary's
    // ".json" name matches the same way.
    if (side_name(name, kind, parts) == file) found.push_back({std::move(parts), it->path()});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Newest stamp first, then the highest counter; equal fields fall back to the path in reverse
    // order, so the result does not depend on how the folder lists its entries.
    if (a.parts.ms != b.parts.ms) return a.parts.ms > b.parts.ms;
    if (a.parts.n != b.parts.n) return a.parts.n > b.parts.n;
    return a.path > b.path;
  });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

}  // namespace kelto::files

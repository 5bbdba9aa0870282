// Reports as Markdown notes: the day, week and month note texts, the front
// matter Obsidian reads as note properties, the mirror that writes the notes
// into the user's folder with its record in mirror.json, and Obsidian's own
// list of vaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report_locks.h"
#include "reports/open_items.h"
#include "reports/reports.h"
#include "settings.h"
#include "shared/agent.h"
#include "shared/result.h"

namespace kelto {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Note texts. Lines end with a line feed; " · " (U+00B7) separates items and
// U+2212 is the minus of line counts.

// 45 -> "45분", 120 -> "2시간", 135 -> "2시간 15분".
std::string format_minutes(uint64_t minutes);
// "커밋 3", or "커밋 3 · 내 커밋 2" when the user's share differs.
std::string format_commit_count(uint64_t commits, std::optional<uint64_t> mine);
// "$99.99" below 100 dollars, "$100" from there up.
std::string format_cost(double dollars);
// A token count as the app shows it: 999, 162K, 1000K, 1.23M, 12.3M, 2B.
std::string format_token_total(uint64_t total);
// A time block's share of `total` minutes in whole percent, halves up (the
// rule the screen uses too); a total of 0 counts as 1.
uint64_t block_share(uint64_t minutes, uint64_t total);

// A text written by the agent (or anyone else outside the program) as
// Markdown that shows exactly that text on one line and can make nothing
// else: no heading, list, quote, table cell, link, image, HTML, code,
// emphasis or Obsidian markup (wiki link, tag, comment, highlight, math).
// Lines are trimmed and joined by single spaces, empty ones dropped, as in
// the front matter.
std::string markdown_text(std::string_view text);

// The fence of a code block whose body is `body`: backticks, one more than
// the longest run inside it and at least three, so no line of the body can
// close it.
std::string code_fence(std::string_view body);

// `text` as an inline code span, on one line (joined as markdown_text
// joins lines): fenced by one backtick more than its longest run, with a
// space inside each fence when it starts or ends with a backtick, so no
// character of it ends the span or becomes markup.
std::string code_span(std::string_view text);

// The pieces the three notes share; each appends to `out`. Texts of the
// agent are escaped with markdown_text.
void render_time_and_blockers(std::string& out, const std::vector<TimeBlock>& time,
                              const std::vector<Blocker>& blockers, const std::vector<Visual>& visuals);
void render_bullet_list(std::string& out, std::string_view heading, const std::vector<std::string>& items);
void render_note_footer(std::string& out, const std::optional<std::string>& model, std::optional<Agent> provider);

// The day note over the report and the open items as stored (open.json).
// The items are only looked at when the report has a summary.
std::string render_day_note(const Report& r, const std::vector<OpenItem>& open_items);
// A week or month note; `links` (render_link_section of its days or weeks)
// stands before the footer, which ends every note.
std::string render_week_note(const WeekReport& r, std::string_view links = {});
std::string render_month_note(const MonthReport& r, std::string_view links = {});

// ---------------------------------------------------------------------------
// Front matter, link sections and free file names.

struct FrontMatter {
  std::string kind;  // "daily", "weekly" or "monthly"
  std::string date;  // the day, the week's Monday, or YYYY-MM
  std::string headline;
  std::vector<std::string> projects;
  uint64_t active_minutes = 0;
  std::optional<double> cost;  // dollars; none when not shown or unknown
  uint64_t generated = 0;      // ms
  bool operator==(const FrontMatter&) const = default;
};

// The YAML block and the callout after it.
std::string render_front_matter(const FrontMatter& fm);
// One line, double-quoted; control characters, C1 codes and the Unicode
// line and paragraph separators are escaped so YAML readers accept it.
std::string quote_yaml_text(std::string_view text);
// Week and month values from the report's day lines.
FrontMatter collect_front_matter(std::string_view kind, std::string_view date, std::string_view headline,
                                 const std::vector<DayLine>& days, bool show_cost, uint64_t generated);
// A day note's values from its report (which should have a summary).
FrontMatter day_front_matter(const Report& r, bool show_cost);
// "\n## heading\n\n[[a]] · [[b]]\n", or "" for no names.
std::string render_link_section(std::string_view heading, const std::vector<std::string>& names);

// The first of "stem.ext", "stem (1).ext", "stem (2).ext", ... in `folder` at
// which nothing exists yet. A stem or extension that would leave the folder
// ("/" or NUL inside, "." or "..") is refused.
Result<fs::path> free_file_name(const fs::path& folder, std::string_view stem, std::string_view ext);
// Creates the file at a free name and writes `bytes` into it. The file is
// created exclusively, so a name taken between the look and the create
// moves on to the next number; nothing is ever overwritten.
Result<fs::path> write_free_file(const fs::path& folder, std::string_view stem, std::string_view ext,
                                 std::string_view bytes);

// ---------------------------------------------------------------------------
// The note mirror: mirror.json in the data folder, and the notes.

struct MirrorState {
  std::map<std::string, std::string> files;  // older flat record: note path -> hash
  std::map<std::string, std::map<std::string, std::string>> roots;  // folder key -> note path -> hash
  // folder key -> note path -> the path kelto's note took instead, beside a
  // file of the user's that holds the note's own name. Written only when it
  // holds something; older readers pass over it.
  std::map<std::string, std::map<std::string, std::string>> beside;
  // folder key -> note path -> the hash of the note a write is about to
  // place, saved before it places anything and dropped when the note is
  // recorded: a file of the note's that holds it after a crash is kelto's.
  // Written only when it holds something; older readers pass over it.
  std::map<std::string, std::map<std::string, std::string>> intent;
  std::map<std::string, std::string> last;   // period key -> "written"
  // period key -> why its note was last not written, until a write of that
  // period succeeds: a success of another note does not mend it. Written
  // only when it holds something; older readers pass over it.
  std::map<std::string, std::string> failed;
  // The message of the most recent failed write that is still in `failed`
  // (or of any failed write, in a state written before `failed` was kept).
  std::optional<std::string> last_error;
  std::optional<uint64_t> last_saved;  // ms
  bool operator==(const MirrorState&) const = default;
};

fs::path mirror_state_path();
// mirror.lock beside the state file.
fs::path mirror_lock_path(const fs::path& state_path);

// Strict: not JSON, a key twice or a member of the wrong type fails.
Result<MirrorState> parse_mirror_state(std::string_view text);
// Two-space indented; `files`, `beside`, `intent` and `failed` only when
// they hold something.
std::string serialize_mirror_state(const MirrorState& s);
// The stored state; missing, unreadable or broken reads as empty.
MirrorState load_mirror_state(const fs::path& state_path);
MirrorState load_mirror_state();
// The stored state, or why it cannot be read now: a file that is there but
// does not read (a folder in its place, too many open files, no right to
// read it). Missing or broken reads as empty, as above.
Result<MirrorState> read_mirror_state(const fs::path& state_path);

// Clears last_error and the failed notes under the mirror lock (the mirror
// was disconnected). Does nothing when the lock cannot be had; a failed save
// is ignored.
void clear_mirror_error(const fs::path& state_path);

// Why mirror.lock cannot be taken now (a folder or something else that is
// no file in its place, no right to open it), which stops every note write
// before anything could be recorded; nothing when it can be, or is simply
// not there yet. Creates nothing.
std::optional<std::string> mirror_lock_problem(const fs::path& state_path);

// 64-bit FNV-1a of the bytes as 16 lowercase hexadecimal digits.
std::string note_content_hash(std::string_view bytes);

using PeriodKind = ReportKind;
// "day:2026-09-21", "week:2026-09-21" (the Monday), "month:2026-09".
std::string period_key(PeriodKind kind, std::string_view key);

// A real calendar day YYYY-MM-DD, and a real month YYYY-MM: the only keys
// that may become note names or front-matter dates.
bool is_real_day(std::string_view key);
bool is_real_month(std::string_view key);

// "daily/2026-09-21.md", or "2026-09-21.md" for an empty pattern.
std::string note_relative_path(std::string_view pattern, std::string_view name);
// The ISO week label ("2026-W53") of a day, or nothing for an invalid day.
std::optional<std::string> iso_week_label(std::string_view day);
// A week's note name is its ISO week label; a day's or month's the key.
std::optional<std::string> note_stem_for_period(bool is_week, std::string_view key);
// The Mondays inside a month, ascending.
std::vector<std::string> month_week_starts(std::string_view month);

// The three sample note paths the settings view shows for a day (`today`).
struct NoteSamples {
  std::string daily;
  std::string weekly;
  std::string monthly;
};
NoteSamples note_samples(const Settings& s, std::string_view today);

// The folder exists (or is created when only its last level is missing).
Status ensure_mirror_folder(const fs::path& folder);
// The folder's canonical path, or the text as given when it cannot be
// resolved.
std::string canonical_path_key(const fs::path& folder);

// Writes one note below `folder` at `note_path` and records its hash. No
// write ever leaves the folder or passes through a symbolic link, and no
// file is replaced unless it is absent or mirror.json records (or intends)
// for that path in that folder the hash of the bytes it still holds: any
// other file (the
// user's own, kelto's note the user edited, a link) is left byte for byte
// and the note goes beside it, "name (kelto).md" or "name (kelto 2).md" and
// so on, recorded so the next write finds it there. Answers the written
// file's path or the error text.
Result<std::string> write_mirror_note(const fs::path& state_path, const fs::path& folder, std::string_view note_path,
                                      std::string_view text);
// Records a write's outcome for a period in the state; failures of its own
// are silent.
void record_mirror_result(const fs::path& state_path, std::string_view key, const Result<std::string>& result);

// The note texts as mirrored: front matter, then the body with its link
// section before the footer. A week
// note links each day under `day_link` of its date (the date itself when
// not given); a month note links the names given.
std::string mirror_day_note_text(const Report& r, const std::vector<OpenItem>& open_items, bool show_cost);
std::string mirror_week_note_text(const WeekReport& r, bool show_cost,
                                  const std::function<std::string(const std::string&)>& day_link = {});
std::string mirror_month_note_text(const MonthReport& r, const std::vector<std::string>& week_stems, bool show_cost);

// Mirror one report when a mirror folder is set and the report has a
// summary; the outcome lands in mirror.json. The day note lists the day's
// open items from open.json. Answers a warning for the caller's answer when
// the note is written and recorded but the flush of its folder to the disk
// failed (it may not survive a power cut); nothing otherwise, failures
// included (those are told by the settings).
std::optional<std::string> mirror_day_report(const Report& r);
std::optional<std::string> mirror_week_report(const WeekReport& r);
std::optional<std::string> mirror_month_report(const MonthReport& r);

// (reports done, total), once with 0 before the first report and once
// after each.
using MirrorProgress = std::function<void(uint64_t done, uint64_t total)>;
// Rewrites the note of every stored report: days, then weeks, then months.
void mirror_all_reports(const MirrorProgress& progress);

// Notes recorded under the folder that still exist as regular files.
uint64_t count_existing_notes(const MirrorState& s, const fs::path& folder);
// Notes of the folder that went beside a file of the user's, still there.
uint64_t count_notes_beside(const MirrorState& s, const fs::path& folder);
// Temporary files of the mirror below `folder` that hold something other
// than kelto's own note: a save of the user's that a write cut short left
// there (a crash between moving it out of the note's name and putting it
// back, or a name taken meanwhile), which kelto never removes. Paths below
// the folder, in byte order.
std::vector<std::string> find_stranded_saves(const MirrorState& s, const fs::path& folder);
struct NotesElsewhere {
  std::string folder;  // the folder key
  uint64_t count = 0;
  bool operator==(const NotesElsewhere&) const = default;
};
// Every other recorded folder that still holds notes, in key order.
std::vector<NotesElsewhere> find_notes_elsewhere(const MirrorState& s, const fs::path& current_folder);

// What the settings view tells of the mirror, from mirror.json and the
// folder as they are now.
struct MirrorOverview {
  // The last failed write still failing, or why no note can be written now
  // (mirror.json or mirror.lock unusable).
  std::optional<std::string> last_error;
  uint64_t failed = 0;  // reports whose note is not written
  std::optional<uint64_t> last_saved;
  uint64_t notes = 0;   // the rest are for a mirror folder only
  // Notes of the folder at the paths of a layout since changed (the
  // folders of "폴더 구조 바꾸기"): left where they are, no longer written,
  // and not among `notes`.
  uint64_t left_behind = 0;
  uint64_t beside = 0;
  std::vector<std::string> stranded;
  std::vector<NotesElsewhere> elsewhere;
  // The note paths asked for, each where its note went beside a file of
  // the user's, as a write takes that place.
  std::vector<std::string> placed;
};
// `layout` holds the note folders in use (mirror_daily, mirror_weekly,
// mirror_monthly).
MirrorOverview read_mirror_overview(const fs::path& state_path, const std::optional<fs::path>& folder,
                                    std::vector<std::string> note_paths, const Settings& layout);

// ---------------------------------------------------------------------------
// Obsidian's vault list (read only).

struct ObsidianVault {
  std::string id;
  std::string name;  // the folder's last component
  std::string path;
  bool operator==(const ObsidianVault&) const = default;
};

struct VaultList {
  std::vector<ObsidianVault> vaults;
  std::optional<std::string> message;  // exactly when the list is empty
};

// $XDG_CONFIG_HOME/obsidian/obsidian.json, ~/.config/obsidian/obsidian.json,
// or the Flatpak install's file: the first that exists.
fs::path obsidian_vaults_file();
VaultList list_obsidian_vaults(const fs::path& file);
// One member of `vaults`: an object with a text `path` naming a folder that
// exists now and has a last component.
std::optional<ObsidianVault> read_vault_entry(std::string_view id, const json::Json& value);
// Letters, digits and "-._~" stay; every other byte becomes %XX.
std::string percent_encode(std::string_view text);
// obsidian://open?vault=... and obsidian://open?vault=...&file=... (the
// note's path inside the vault, ".md" dropped).
std::string obsidian_vault_link(std::string_view vault_id);
std::string obsidian_note_link(std::string_view vault_id, std::string_view path_in_vault);

// The rest of `path` below `folder`, compared by whole components ("" when
// they name the same folder), or nothing when `path` lies elsewhere. Empty
// and "." components are passed over (a trailing "/" or "//" changes
// nothing) and ".." is resolved on the text; an absolute path never lies
// below a relative folder or the other way round. No link is followed:
// these are the texts as stored.
std::optional<std::string> path_below(std::string_view folder, std::string_view path);
// The first vault, in the list's order, whose folder is `folder` itself or
// holds it.
const ObsidianVault* vault_holding(const std::vector<ObsidianVault>& vaults, std::string_view folder);

}  // namespace kelto

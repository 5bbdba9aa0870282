// Open items: the unfinished work and unsolved problems that the daily
// summaries carry from day to day in `open.json`, until a later summary or
// the user closes them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/reports.h"
#include "shared/json.h"
#include "shared/result.h"

namespace kelto {

enum class OpenKind { waiting, issue };

// One item. `open.json` holds a compact JSON array of them, in list order.
struct OpenItem {
  std::string id;       // "o1", "o2", ... unique in the list
  std::string project;  // as the summary wrote it
  std::string text;     // trimmed
  OpenKind kind = OpenKind::waiting;
  std::string since;  // YYYY-MM-DD of the summary that created it
  std::optional<std::string> closed_on;
  std::optional<std::string> closed_how;  // one of the kClosed texts
  bool operator==(const OpenItem&) const = default;
};

// How an item was closed.
inline constexpr std::string_view kClosedDone = "끝남";
inline constexpr std::string_view kClosedDropped = "그만둠";
inline constexpr std::string_view kClosedByHand = "직접 닫음";

// The Korean name of a kind: "대기" or "이슈".
std::string_view open_kind_label(OpenKind k);
// The stored name of a kind: "waiting" or "issue".
std::string_view open_kind_name(OpenKind k);

// The answer of close_open_item for an id no item has.
inline constexpr std::string_view kOpenItemNotFound = "그 일을 찾지 못했습니다";

// An item is open on `date` when it was created before that day and was not
// closed, or closed on that day or later.
bool is_open_on(const OpenItem& item, std::string_view date);

std::filesystem::path open_items_path();

// The stored text: strict (a key twice, a missing member, a kind other than
// the two fails the whole read); unknown keys are skipped.
Result<std::vector<OpenItem>> parse_open_items(std::string_view text);
std::string serialize_open_items(const std::vector<OpenItem>& items);
// The same list as a JSON value (the open-item commands answer with it).
json::Json open_items_json(const std::vector<OpenItem>& items);

// ---------------------------------------------------------------------------
// The list rules, pure.

// Appends one item of `date` unless `only_project` is given and differs from
// `project`, or the text is empty once trimmed. Its id is one above the
// largest "o<number>" of the list, open or closed ("o1" for none).
void add_open_item(std::vector<OpenItem>& items, std::string_view date, const std::optional<std::string>& only_project,
                   std::string_view project, std::string_view text, OpenKind kind);

// Adds the summary's work in progress and next steps (waiting) and its
// unsolved blockers (issue), of one project when `only_project` is given.
void add_open_items_from_summary(std::vector<OpenItem>& items, std::string_view date, const Summary& summary,
                                 const std::optional<std::string>& only_project);

// The change that day `date`'s completed summary makes: the items an
// earlier run for the same day added or closed are taken back, the
// summary's done and dropped items are closed, its new items added. A
// user's close is never undone: an item the user closed stays, and the day's
// items that stay closed are not added again.
void update_open_items(std::vector<OpenItem>& items, std::string_view date, const Summary& summary);

// The list rebuilt from stored day reports (sorted by date): for each
// project name, the items of the latest summary that mentions it.
std::vector<OpenItem> rebuild_open_items(const std::vector<ReportRef>& reports);

// ---------------------------------------------------------------------------
// The file. Every read-modify-write of `open.json` holds one lock: an
// in-process mutex together with an advisory lock on `open.lock` beside it,
// so a daily summary and a user's close never lose each other's change,
// from threads or from processes.

// The items. Never fails: a missing file is rebuilt from the stored reports
// and written; a file that does not parse is kept as "open.json.bad-<ms>"
// and replaced by the rebuild; a file that cannot be read gives the rebuild
// and is left alone.
std::vector<OpenItem> read_open_items();

// The same items, kept for the process while `open.json` keeps its stamp
// (identity, size, times to the nanosecond): a screen that only shows them
// parses the file once per change. Shared, not copied.
std::shared_ptr<const std::vector<OpenItem>> read_open_items_kept();
// Forgets the kept items (tests, benchmarks).
void clear_open_items_kept();

// Replaces the file (through write_atomic); the error text on failure.
Status write_open_items(const std::vector<OpenItem>& items);

// Reads, applies update_open_items for the day's summary and writes.
Status update_stored_open_items(std::string_view date, const Summary& summary);

// The user closes the first item with `id` on `today`; the whole new list,
// kOpenItemNotFound, or the write's error.
Result<std::vector<OpenItem>> close_open_item(std::string_view id, std::string_view today);

}  // namespace kelto

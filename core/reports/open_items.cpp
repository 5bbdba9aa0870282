// Open items carried from day to day, and the file that holds them.

#include "reports/open_items.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "safe_write.h"
#include "shared/files.h"
#include "shared/json_members.h"
#include "shared/paths.h"
#include "shared/stamp_json.h"
#include "shared/stamped.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto::json {

template <>
struct Members<OpenItem> {
  using O = OpenItem;
  static constexpr auto list() {
    return std::tuple{
        member("id", &O::id, Text{.required = true}),
        member("project", &O::project, Text{.required = true}),
        member("text", &O::text, Text{.required = true}),
        member("kind", &O::kind, Choice<OpenKind, 2>{{{{"waiting", OpenKind::waiting}, {"issue", OpenKind::issue}}}}),
        member("since", &O::since, Text{.required = true}),
        member("closed_on", &O::closed_on, Nullable{}),
        member("closed_how", &O::closed_how, Nullable{}),
    };
  }
};

}  // namespace kelto::json

namespace kelto {

namespace {

using json::Json;
using json::JsonView;
using json::Where;

// The number of an id "o<number>" ("o+7" counts as 7), if it is one.
std::optional<uint64_t> id_number(std::string_view id) {
  if (id.size() < 2 || id.front() != 'o') return std::nullopt;
  return text::parse_u64(id.substr(1));
}

// An item as the day's re-run compares it with what it would add.
using ItemKey = std::tuple<std::string, OpenKind, std::string>;

// add_open_items_from_summary, passing over the items `skip` holds.
void add_from_summary(std::vector<OpenItem>& items, std::string_view date, const Summary& summary,
                      const std::optional<std::string>& only_project, const std::set<ItemKey>& skip) {
  auto add = [&](const std::string& project, const std::string& text, OpenKind kind) {
    if (!skip.empty() && skip.count(ItemKey{project, kind, std::string(text::trim(text))})) return;
    add_open_item(items, date, only_project, project, text, kind);
  };
  for (const ProjectSummary& p : summary.projects) {
    for (const std::string& t : p.in_progress) add(p.name, t, OpenKind::waiting);
    for (const std::string& t : p.next) add(p.name, t, OpenKind::waiting);
  }
  for (const Blocker& b : summary.blockers)
    if (!b.resolved) add(b.project, b.title, OpenKind::issue);
}

// ---------------------------------------------------------------------------
// The lock around every read-modify-write of the file.

std::mutex g_open_items_mutex;

struct OpenItemsLock {
  std::unique_lock<std::mutex> in_process;
  files::FileLock across_processes;
};

Result<OpenItemsLock> lock_open_items() {
  std::unique_lock<std::mutex> held(g_open_items_mutex);
  fs::path path = open_items_path();
  auto made = files::create_dirs(path.parent_path());
  if (!made) return Error{made.error()};
  auto file = files::lock_exclusive(path.parent_path() / "open.lock");
  if (!file) return Error{file.error()};
  return OpenItemsLock{std::move(held), std::move(*file)};
}

Status write_locked(const std::vector<OpenItem>& items) {
  return write_atomic(open_items_path(), serialize_open_items(items));
}

// read_open_items with the lock held (`may_write`) or not. A file that is
// there but does not read sets `unreadable` to the error.
std::vector<OpenItem> read_locked(bool may_write, std::optional<std::string>* unreadable = nullptr) {
  fs::path path = open_items_path();
  auto text = files::read_file(path);
  if (text) {
    auto items = parse_open_items(*text);
    if (items) return std::move(items).value();
  }
  std::vector<OpenItem> rebuilt = rebuild_open_items(list_day_reports());
  if (!may_write) return rebuilt;
  if (text) {
    // The user's file, however damaged, is never lost: it is kept aside
    // before the rebuild takes its place, or the rebuild is not written.
    if (!keep_aside(path)) return rebuilt;
  } else {
    std::error_code ec;
    // A file that is there but does not read (a folder, an I/O error) is
    // left alone.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
      if (unreadable) *unreadable = text.error();
      return rebuilt;
    }
  }
  (void)write_locked(rebuilt);
  return rebuilt;
}

}  // namespace

std::string_view open_kind_label(OpenKind k) { return k == OpenKind::issue ? "이슈" : "대기"; }

std::string_view open_kind_name(OpenKind k) { return k == OpenKind::issue ? "issue" : "waiting"; }

bool is_open_on(const OpenItem& item, std::string_view date) {
  return item.since < date && (!item.closed_on || *item.closed_on >= date);
}

fs::path open_items_path() { return data_dir() / "open.json"; }

Result<std::vector<OpenItem>> parse_open_items(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return Error{v.error()};
  if (!v->is_array()) return err("expected an array");
  std::vector<OpenItem> out;
  out.reserve(v->size());
  try {
    size_t i = 0;
    for (const Json& e : *v) {
      Where at{nullptr, {}, i++};
      out.push_back(json::read_members<OpenItem>(JsonView(e), &at));
    }
  } catch (const json::RecordFailure& f) {
    return err(f.message);
  }
  return out;
}

Json open_items_json(const std::vector<OpenItem>& items) {
  json::TreeOut o;
  o.begin_array();
  for (const OpenItem& item : items) json::write_members(o, item);
  o.end_array();
  return o.take();
}

std::string serialize_open_items(const std::vector<OpenItem>& items) {
  return json::dump_compact(open_items_json(items));
}

void add_open_item(std::vector<OpenItem>& items, std::string_view date, const std::optional<std::string>& only_project,
                   std::string_view project, std::string_view text, OpenKind kind) {
  if (only_project && *only_project != project) return;
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return;
  std::optional<uint64_t> largest;
  for (const OpenItem& o : items) {
    if (auto n = id_number(o.id)) largest = std::max(largest.value_or(0), *n);
  }
  OpenItem o;
  if (!largest) {
    o.id = "o1";
  } else if (*largest < UINT64_MAX) {
    o.id = fmt::format("o{}", *largest + 1);
  } else {
    // No number lies above the largest: the first one free keeps ids unique.
    std::set<std::string_view> taken;
    for (const OpenItem& i : items) taken.insert(i.id);
    for (uint64_t n = 1;; ++n) {
      o.id = fmt::format("o{}", n);
      if (!taken.count(o.id)) break;
    }
  }
  o.project = std::string(project);
  o.text = std::string(trimmed);
  o.kind = kind;
  o.since = std::string(date);
  items.push_back(std::move(o));
}

void add_open_items_from_summary(std::vector<OpenItem>& items, std::string_view date, const Summary& summary,
                                 const std::optional<std::string>& only_project) {
  add_from_summary(items, date, summary, only_project, {});
}

void update_open_items(std::vector<OpenItem>& items, std::string_view date, const Summary& summary) {
  auto closed_by_summary_on_day = [&](const OpenItem& o) {
    return o.closed_on && *o.closed_on == date && o.closed_how != kClosedByHand;
  };
  // An earlier run for the day is taken back: the items it added that are
  // still open, or that it closed itself. Items of the day that the user
  // closed, or that a later day's summary closed, stay, and the same item
  // is not added a second time beside them.
  std::set<ItemKey> kept_closed;
  std::erase_if(items, [&](const OpenItem& o) {
    if (o.since != date) return false;
    if (!o.closed_on || closed_by_summary_on_day(o)) return true;
    kept_closed.insert(ItemKey{o.project, o.kind, o.text});
    return false;
  });
  for (OpenItem& o : items) {
    if (closed_by_summary_on_day(o)) {
      o.closed_on.reset();
      o.closed_how.reset();
    }
  }
  for (const OpenUpdate& u : summary.open_updates) {
    std::string_view how;
    if (u.status == "done") {
      how = kClosedDone;
    } else if (u.status == "dropped") {
      how = kClosedDropped;
    } else {
      continue;
    }
    for (OpenItem& o : items) {
      if (o.id == u.id && o.since < date && !o.closed_on) {
        o.closed_on = std::string(date);
        o.closed_how = std::string(how);
        break;
      }
    }
  }
  add_from_summary(items, date, summary, std::nullopt, kept_closed);
}

std::vector<OpenItem> rebuild_open_items(const std::vector<ReportRef>& reports) {
  // Each project name with the latest report whose summary mentions it.
  std::map<std::string, const Report*> latest;
  for (const ReportRef& r : reports) {
    if (!r || !r->summary) continue;
    for (const ProjectSummary& p : r->summary->projects) latest[p.name] = r.get();
  }
  std::vector<OpenItem> items;
  for (const auto& [name, report] : latest)
    add_open_items_from_summary(items, report->date, *report->summary, name);
  return items;
}

std::vector<OpenItem> read_open_items() {
  auto lock = lock_open_items();
  return read_locked(lock.ok());
}

namespace {

// The items of `open.json` at `path`, and the stamp they were read under.
struct KeptItems {
  std::string path;
  Stamped<std::shared_ptr<const std::vector<OpenItem>>> items;
};
std::mutex g_kept_mu;
std::optional<KeptItems> g_kept;

}  // namespace

std::shared_ptr<const std::vector<OpenItem>> read_open_items_kept() {
  const std::string path = open_items_path().string();
  // The stamp is taken before the read: a file replaced in between is kept
  // under the older stamp, so the next call reads it again.
  Stamped<std::shared_ptr<const std::vector<OpenItem>>> read;
  read.taken = json::stamp_moment();
  const std::optional<files::FileStamp> stamp = regular_file_stamp(path);
  if (stamp) {
    std::lock_guard lock(g_kept_mu);
    if (g_kept && g_kept->path == path && g_kept->items.still_holds(*stamp)) return g_kept->items.value;
  }
  read.value = std::make_shared<const std::vector<OpenItem>>(read_open_items());
  std::lock_guard lock(g_kept_mu);
  // A missing or odd file gives a rebuild that is not kept.
  g_kept.reset();
  if (stamp) {
    read.stamp = *stamp;
    g_kept = KeptItems{path, read};
  }
  return read.value;
}

void clear_open_items_kept() {
  std::lock_guard lock(g_kept_mu);
  g_kept.reset();
}

Status write_open_items(const std::vector<OpenItem>& items) {
  auto lock = lock_open_items();
  if (!lock) return Error{lock.error()};
  return write_locked(items);
}

Status update_stored_open_items(std::string_view date, const Summary& summary) {
  auto lock = lock_open_items();
  if (!lock) return Error{lock.error()};
  std::optional<std::string> unreadable;
  std::vector<OpenItem> items = read_locked(true, &unreadable);
  // Writing now would put a rebuild in place of items that are only out
  // of reach for the moment.
  if (unreadable) return Error{*unreadable};
  update_open_items(items, date, summary);
  return write_locked(items);
}

Result<std::vector<OpenItem>> close_open_item(std::string_view id, std::string_view today) {
  auto lock = lock_open_items();
  if (!lock) return Error{lock.error()};
  std::optional<std::string> unreadable;
  std::vector<OpenItem> items = read_locked(true, &unreadable);
  if (unreadable) return Error{*unreadable};
  auto it = std::find_if(items.begin(), items.end(), [&](const OpenItem& o) { return o.id == id; });
  if (it == items.end()) return err(std::string(kOpenItemNotFound));
  it->closed_on = std::string(today);
  it->closed_how = std::string(kClosedByHand);
  auto written = write_locked(items);
  if (!written) return Error{written.error()};
  return items;
}

}  // namespace kelto

// The folder `reports`: file names, loading, listing and saving.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "parallel.h"
#include "report_locks.h"
#include "reports/report_briefs.h"
#include "reports/reports.h"
#include "safe_write.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/side_names.h"
#include "shared/stamp_json.h"
#include "shared/stamped.h"
#include "stamped_cache.h"
#include "shared/text.h"

namespace kelto {

namespace {

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---------------------------------------------------------------------------
// Parsed day reports kept between listings.

using Stamp = files::FileStamp;
using files::stamp_of;

struct Parsed {
  ReportRef report;  // null: the file does not read or parse as a day report
  bool damaged = false;  // it reads but does not parse
};
// Taken: json::stamp_moment before the file was read.
using Kept = Stamped<Parsed>;

std::mutex g_cache_mu;
std::unordered_map<std::string, Kept> g_cache;
// Held from the cache lookup to the cache update of one listing: listings
// that start together (the projects screen asks three commands at once)
// parse a changed file once, the later ones finding the first one's parse.
std::mutex g_listing_mu;

// One folder entry to be listed, in folder order, with its stamp (as
// Kept's).
struct Candidate : StampTaken {
  std::string path;
  std::string stem;
  bool known = false;  // `report` came from the cache
  ReportRef report;
  bool damaged = false;
};

// A day report file read whole for parse_report_padded, with its stamp:
// opened without blocking (a pipe named like a report must not hang a
// listing), a regular file, and read through one descriptor so the bytes
// and the stamp describe the same file. Nothing when it cannot be read.
struct PaddedText {
  std::string buf;  // the file's bytes, then simdjson's padding
  size_t size = 0;
  Stamp stamp;
};

std::optional<PaddedText> read_padded(const std::string& path) {
  struct stat st;
  auto opened = files::open_regular(path, &st);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  PaddedText t;
  t.stamp = stamp_of(st);
  // One byte of room beyond the size lets the read that finds the end of
  // the file do so without growing the buffer.
  size_t cap = static_cast<size_t>(st.st_size) + 1;
  t.buf.resize(cap + simdjson::SIMDJSON_PADDING);
  bool failed = false;
  for (;;) {
    if (t.size == cap) {  // the file grew since fstat
      cap += 65536;
      t.buf.resize(cap + simdjson::SIMDJSON_PADDING);
    }
    ssize_t n = ::read(fd, t.buf.data() + t.size, cap - t.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    t.size += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return t;
}

// Reads and parses one candidate; its stamp becomes the one of the bytes
// parsed.
void parse_candidate(Candidate& c) {
  c.report = nullptr;
  c.damaged = false;
  c.taken = json::stamp_moment();
  auto text = read_padded(c.path);
  if (!text) return;
  c.stamp = text->stamp;
  auto r = parse_report_padded(text->buf.data(), text->size, true);
  if (r)
    c.report = std::make_shared<const Report>(std::move(r).value());
  else
    c.damaged = true;
}

// Parses the candidates the cache did not know, on several threads when
// there are many: a cold listing of a year of reports is mostly parsing.
void parse_all(std::vector<Candidate*>& todo) {
  parallel::for_each_index(todo.size(), [&](size_t i) { parse_candidate(*todo[i]); },
                           std::min<size_t>(8, (todo.size() + 7) / 8));
}

// ---------------------------------------------------------------------------
// Briefs kept between listings: in memory by path, in the cache file by the
// file's name (the file lives in the same data folder as the reports).

// Null: the file reads but does not parse as a day report.
using KeptBrief = Stamped<BriefRef>;

std::mutex g_brief_mu;
std::unordered_map<std::string, KeptBrief> g_briefs;
// As g_listing_mu, for brief listings; also makes this process write the
// cache file once at a time.
std::mutex g_brief_listing_mu;

void write_brief_entry(const KeptBrief& k, json::Json& j) {
  j["damaged"] = k.value == nullptr;
  if (!k.value) return;
  const DayBrief& b = *k.value;
  j["date"] = b.date;
  j["active_minutes"] = b.active_minutes;
  j["commits"] = b.commits;
  json::Json projects = json::Json::array();
  for (const auto& [project, minutes] : b.projects) projects.push_back(json::Json::array({project, minutes}));
  j["projects"] = std::move(projects);
  j["headline"] = json::or_null(b.headline);
}

bool read_brief_entry(const json::Json& j, KeptBrief& k) {
  bool damaged = false;
  if (!json::member(j, "damaged") || !json::read_bool(j, "damaged", damaged)) return false;
  if (damaged) return true;
  auto b = std::make_shared<DayBrief>();
  const json::Json* minutes = json::member(j, "active_minutes");
  const json::Json* commits = json::member(j, "commits");
  const json::Json* projects = json::member(j, "projects");
  const json::Json* headline = json::member(j, "headline");
  if (!json::member(j, "date") || !json::read_text(j, "date", b->date) || !minutes || !commits || !projects ||
      !projects->is_array() || !headline || !json::read_opt_text(j, "headline", b->headline))
    return false;
  auto m = json::as_u64(*minutes);
  auto c = json::as_u64(*commits);
  if (!m || !c) return false;
  b->active_minutes = *m;
  b->commits = *c;
  for (const json::Json& row : *projects) {
    if (!row.is_array() || row.size() != 2 || !row[0].is_string()) return false;
    auto pm = json::as_u64(row[1]);
    if (!pm) return false;
    b->projects.emplace_back(row[0].get<std::string>(), *pm);
  }
  k.value = std::move(b);
  return true;
}

// The briefs' cache file, entries by the report file's name (the file lives
// in the same data folder as the reports). Version 1 kept entries whose
// stamp was not settled, and no moment to tell them by: such a file is
// rebuilt.
const StampedCacheFile<KeptBrief> g_brief_file("report-briefs 2", {"files", "name", read_brief_entry, nullptr,
                                                                   write_brief_entry});

template <class T>
std::optional<T> load_file(const Result<fs::path>& path, Result<T> (*parse)(std::string_view)) {
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  auto r = parse(*text);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// A stored report that reads but does not parse (a byte cut, a hand edit)
// may hold the only copy of a summary: it goes aside before a save takes
// its place, and when it cannot go aside nothing is saved.
template <class T>
Status keep_damaged_aside(const fs::path& path, Result<T> (*parse)(std::string_view)) {
  auto text = read_text_file(path);
  if (text) {
    if (parse(*text)) return {};
  } else {
    std::error_code ec;
    // Missing, or not a file (a folder in its place): the save's own error
    // tells.
    if (!fs::is_regular_file(path, ec)) return {};
  }
  auto aside = keep_aside(path);
  if (!aside) return Error{aside.error()};
  return {};
}

template <class T>
Status save_file(const Result<fs::path>& path, const std::string& bytes, Result<T> (*parse)(std::string_view),
                 std::optional<files::FileStamp>* written = nullptr) {
  if (written) written->reset();
  if (!path) return Error{path.error()};
  auto made = files::create_dirs(path->parent_path(), 0700);
  if (!made) return made;
  if (auto kept = keep_damaged_aside(*path, parse); !kept) return kept;
  return write_atomic(*path, bytes, written);
}

}  // namespace

fs::path reports_dir() { return data_dir() / "reports"; }

bool is_day_key(std::string_view key) {
  return key.size() == 10 && digits(key.substr(0, 4)) && key[4] == '-' && digits(key.substr(5, 2)) && key[7] == '-' &&
         digits(key.substr(8, 2));
}

bool is_month_key(std::string_view key) {
  return key.size() == 7 && digits(key.substr(0, 4)) && key[4] == '-' && digits(key.substr(5, 2));
}

Result<fs::path> day_report_path(std::string_view date) {
  if (!is_day_key(date)) return err(std::string(kBadDateKey));
  return reports_dir() / (std::string(date) + ".json");
}

Result<fs::path> week_report_path(std::string_view monday) {
  if (!is_day_key(monday)) return err(std::string(kBadDateKey));
  return reports_dir() / ("week-" + std::string(monday) + ".json");
}

Result<fs::path> month_report_path(std::string_view month) {
  if (!is_month_key(month)) return err(std::string(kBadDateKey));
  return reports_dir() / ("month-" + std::string(month) + ".json");
}

Result<std::string> read_text_file(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return text;
  if (!text::is_valid_utf8(*text)) return err("stream did not contain valid UTF-8");
  return text;
}

std::optional<Report> load_day_report(std::string_view date) {
  // The parse checks the UTF-8 itself, so the text is not checked twice
  // (that check was most of a report's load); the answers are those of
  // read_text_file and parse_report.
  auto path = day_report_path(date);
  if (!path) return std::nullopt;
  auto text = read_padded(path->string());
  if (!text) return std::nullopt;
  auto r = parse_report_padded(text->buf.data(), text->size, true);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::optional<WeekReport> load_week_report(std::string_view monday) {
  return load_file<WeekReport>(week_report_path(monday), parse_week_report);
}

std::optional<MonthReport> load_month_report(std::string_view month) {
  return load_file<MonthReport>(month_report_path(month), parse_month_report);
}

std::vector<ReportFile> scan_reports_dir(std::vector<std::string>* kept_aside) {
  std::vector<ReportFile> named;
  DIR* dir = ::opendir(reports_dir().c_str());  // close-on-exec
  if (!dir) return named;
  const std::string prefix = reports_dir().string() + "/";
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!text::ends_with(name, ".json")) {
      if (auto side = kept_aside ? files::side_of(name) : std::nullopt;
          side && side->kind == files::Side::bad && text::ends_with(side->name, ".json"))
        kept_aside->push_back(text::lossy_utf8(std::string_view(side->name).substr(0, side->name.size() - 5)));
      continue;
    }
    named.push_back(ReportFile{std::string(name), prefix + e->d_name, {}});
  }
  // Each entry is looked at relative to the open folder, a block of them
  // per thread: a listing runs on every visit of the summary screen, and
  // most of a listing that parses nothing is these looks.
  const int fd = ::dirfd(dir);
  // Before any stamp: what a cache keeps by these stamps is trusted only
  // once they have settled (json::stamp_settled).
  const int64_t taken = json::stamp_moment();
  constexpr size_t kBlock = 64;
  std::vector<char> regular(named.size(), 0);
  parallel::for_each_index((named.size() + kBlock - 1) / kBlock, [&](size_t b) {
    for (size_t i = b * kBlock; i < std::min(named.size(), (b + 1) * kBlock); ++i) {
      struct stat st;
      if (::fstatat(fd, named[i].name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      named[i].stamp = stamp_of(st);
      named[i].taken = taken;
      regular[i] = 1;
    }
  });
  ::closedir(dir);
  std::vector<ReportFile> out;
  out.reserve(named.size());
  for (size_t i = 0; i < named.size(); ++i)
    if (regular[i]) out.push_back(std::move(named[i]));
  return out;
}

std::vector<NamedReport> list_day_report_files() { return list_day_report_files(scan_reports_dir()); }

std::vector<NamedReport> list_day_report_files(const std::vector<ReportFile>& files,
                                               std::vector<std::string>* damaged) {
  std::vector<Candidate> candidates;
  for (const ReportFile& f : files) {
    if (text::starts_with(f.name, "week-") || text::starts_with(f.name, "month-")) continue;
    Candidate c;
    c.stem = text::lossy_utf8(std::string_view(f.name).substr(0, f.name.size() - 5));
    c.path = f.path;
    c.stamp = f.stamp;
    candidates.push_back(std::move(c));
  }

  std::lock_guard listing(g_listing_mu);
  std::vector<Candidate*> todo;
  {
    std::lock_guard lock(g_cache_mu);
    for (Candidate& c : candidates) {
      auto hit = g_cache.find(c.path);
      if (hit != g_cache.end() && hit->second.still_holds(c.stamp)) {
        c.taken = hit->second.taken;
        c.report = hit->second.value.report;
        c.damaged = hit->second.value.damaged;
        c.known = true;
      } else {
        todo.push_back(&c);
      }
    }
  }
  parse_all(todo);
  {
    // Only the files of this listing stay: a deleted report frees its memory.
    std::lock_guard lock(g_cache_mu);
    // Nothing parsed and nothing gone: the cache holds exactly these already.
    if (!todo.empty() || g_cache.size() != candidates.size()) {
      std::unordered_map<std::string, Kept> kept;
      kept.reserve(candidates.size());
      for (const Candidate& c : candidates) kept.emplace(c.path, Kept{c, {c.report, c.damaged}});
      g_cache = std::move(kept);
    }
  }

  std::vector<NamedReport> out;
  out.reserve(candidates.size());
  if (damaged)
    for (const Candidate& c : candidates)
      if (c.damaged) damaged->push_back(c.stem);
  for (Candidate& c : candidates)
    if (c.report && !c.report->digest.projects.empty()) out.push_back({std::move(c.stem), std::move(c.report)});
  return out;
}

std::vector<ReportRef> list_day_reports() {
  std::vector<ReportRef> out;
  for (NamedReport& n : list_day_report_files()) out.push_back(std::move(n.report));
  std::stable_sort(out.begin(), out.end(), [](const ReportRef& a, const ReportRef& b) { return a->date < b->date; });
  return out;
}

DayBrief brief_of(const Report& r) {
  DayBrief b;
  b.date = r.date;
  b.active_minutes = r.digest.metrics.active_minutes;
  b.commits = r.digest.metrics.commits;
  b.projects.reserve(r.digest.projects.size());
  for (const ProjectDigest& p : r.digest.projects) b.projects.emplace_back(p.name, p.metrics.active_minutes);
  if (r.summary) b.headline = r.summary->headline;
  return b;
}

fs::path report_brief_cache_path() { return data_dir() / "report-briefs.cache"; }

std::vector<NamedBrief> list_day_brief_files(const std::vector<ReportFile>& files, std::vector<std::string>* damaged) {
  struct Entry {
    Candidate c;
    std::string name;
    bool found = false;  // from memory, the full reports or the cache file
    BriefRef brief;
  };
  std::vector<Entry> entries;
  for (const ReportFile& f : files) {
    if (text::starts_with(f.name, "week-") || text::starts_with(f.name, "month-")) continue;
    Entry e;
    e.name = f.name;
    e.c.stem = text::lossy_utf8(std::string_view(f.name).substr(0, f.name.size() - 5));
    e.c.path = f.path;
    e.c.stamp = f.stamp;
    entries.push_back(std::move(e));
  }

  std::lock_guard listing(g_brief_listing_mu);
  // Looked up in memory first, then among the full reports a listing of
  // them keeps, then in the cache file; only what none of them knows is
  // read and parsed.
  size_t missing = 0;
  bool unchanged = false;  // every file known in memory, none gone
  {
    std::lock_guard lock(g_brief_mu);
    size_t from_memory = 0;
    for (Entry& e : entries) {
      auto hit = g_briefs.find(e.c.path);
      if (hit == g_briefs.end() || !hit->second.still_holds(e.c.stamp)) continue;
      e.found = true;
      e.c.taken = hit->second.taken;
      e.brief = hit->second.value;
      e.c.known = true;  // known to this process: the file need not hear of it
      ++from_memory;
    }
    unchanged = from_memory == entries.size() && g_briefs.size() == entries.size();
  }
  {
    std::lock_guard lock(g_cache_mu);
    for (Entry& e : entries) {
      if (e.found) continue;
      auto hit = g_cache.find(e.c.path);
      if (hit == g_cache.end() || !hit->second.still_holds(e.c.stamp) ||
          (!hit->second.value.report && !hit->second.value.damaged))
        continue;
      e.found = true;
      e.c.taken = hit->second.taken;
      if (hit->second.value.report) e.brief = std::make_shared<const DayBrief>(brief_of(*hit->second.value.report));
    }
  }
  for (const Entry& e : entries) missing += !e.found;
  std::unordered_map<std::string, KeptBrief> on_disk;
  bool disk_read = false;
  size_t from_disk = 0;
  if (missing != 0) {
    on_disk = g_brief_file.load<std::unordered_map<std::string, KeptBrief>>(report_brief_cache_path());
    disk_read = true;
    for (Entry& e : entries) {
      if (e.found) continue;
      auto hit = on_disk.find(e.name);
      if (hit == on_disk.end() || !hit->second.still_holds(e.c.stamp)) continue;
      e.found = true;
      e.c.taken = hit->second.taken;
      e.c.known = true;
      e.brief = hit->second.value;
      ++from_disk;
    }
  }
  // A cold listing parses every file; one at a time per thread, each report
  // dropped once its brief is taken, so a year of reports never sits in
  // memory whole.
  std::vector<Entry*> todo;
  for (Entry& e : entries)
    if (!e.found) todo.push_back(&e);
  parallel::for_each_index(
      todo.size(),
      [&](size_t i) {
        Entry& e = *todo[i];
        parse_candidate(e.c);
        if (e.c.report) e.brief = std::make_shared<const DayBrief>(brief_of(*e.c.report));
        e.c.report = nullptr;
        // Read but not parsed: damaged. Not read at all: passed over and
        // asked again next time, like a missing file.
        e.found = e.brief || e.c.damaged;
      },
      std::min<size_t>(8, (todo.size() + 7) / 8));

  // Nothing new and nothing gone: memory and the file stay as they are.
  bool file_stale = false;
  if (!unchanged) {
    std::unordered_map<std::string, KeptBrief> kept;
    kept.reserve(entries.size());
    size_t learned = 0;  // entries the cache file does not hold yet
    for (const Entry& e : entries) {
      if (!e.found) continue;
      kept.emplace(e.c.path, KeptBrief{e.c, e.brief});
      // An entry read before its stamp settled stays out of the file.
      learned += !e.c.known && e.c.settled();
    }
    // The file is written when it would hold other entries than it does:
    // something was parsed, or a report file is gone.
    file_stale = learned != 0 || (disk_read ? from_disk != on_disk.size() : false);
    std::lock_guard lock(g_brief_mu);
    if (!disk_read && g_briefs.size() != kept.size()) file_stale = true;
    g_briefs = std::move(kept);
  }
  if (file_stale) {
    std::vector<std::pair<std::string_view, KeptBrief>> list;
    for (const Entry& e : entries)
      if (e.found) list.emplace_back(e.name, KeptBrief{e.c, e.brief});
    // A cache that cannot be written only costs the next listing its speed;
    // with no data folder there is no report to keep a brief of.
    std::error_code ec;
    if (fs::is_directory(data_dir(), ec)) (void)write_atomic(report_brief_cache_path(), g_brief_file.text(list));
  }

  std::vector<NamedBrief> out;
  out.reserve(entries.size());
  for (Entry& e : entries) {
    if (!e.found) continue;
    if (!e.brief) {
      if (damaged) damaged->push_back(e.c.stem);
      continue;
    }
    if (!e.brief->projects.empty()) out.push_back({std::move(e.c.stem), std::move(e.brief)});
  }
  return out;
}

std::vector<BriefRef> list_day_briefs() {
  std::vector<BriefRef> out;
  for (NamedBrief& n : list_day_brief_files(scan_reports_dir())) out.push_back(std::move(n.brief));
  std::stable_sort(out.begin(), out.end(), [](const BriefRef& a, const BriefRef& b) { return a->date < b->date; });
  return out;
}

void clear_brief_memory() {
  std::lock_guard lock(g_brief_mu);
  g_briefs.clear();
}

void clear_report_cache() {
  std::lock_guard lock(g_cache_mu);
  g_cache.clear();
}

Status ensure_dir(const fs::path& path) { return files::create_dirs(path, 0777); }

Status write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{files::describe_errno(errno)};
  Status s = files::write_all(fd, bytes);
  if (::close(fd) != 0 && s) return Error{files::describe_errno(errno)};
  return s;
}

Status save_day_report(const Report& r, std::optional<files::FileStamp>* written) {
  return save_file<Report>(day_report_path(r.date), serialize_report(r), parse_report, written);
}

Status save_week_report(const WeekReport& r) {
  return save_file<WeekReport>(week_report_path(r.week_start), serialize_week_report(r), parse_week_report);
}

Status save_month_report(const MonthReport& r) {
  return save_file<MonthReport>(month_report_path(r.month), serialize_month_report(r), parse_month_report);
}

std::vector<std::string> summarized_week_stems(
    const std::vector<std::string>& week_keys,
    const std::function<std::optional<std::string>(std::string_view)>& stem_of) {
  std::vector<std::string> out;
  for (const auto& key : week_keys) {
    auto w = load_week_report(key);
    if (!w || !w->summary) continue;
    if (auto stem = stem_of(key)) out.push_back(std::move(*stem));
  }
  return out;
}

}  // namespace kelto

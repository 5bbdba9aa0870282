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
#include "reports/report_locks.h"
#include "reports/reports.h"
#include "safe_write.h"
#include "shared/files.h"
#include "shared/locks.h"
#include "shared/paths.h"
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

struct Kept {
  Stamp stamp;
  ReportRef report;  // null: the file does not read or parse as a day report
  bool damaged = false;  // it reads but does not parse
};

std::mutex g_cache_mu;
std::unordered_map<std::string, Kept> g_cache;
// Held from the cache lookup to the cache update of one listing: listings
// that start together (the projects screen asks three commands at once)
// parse a changed file once, the later ones finding the first one's parse.
std::mutex g_listing_mu;

// One folder entry to be listed, in folder order.
struct Candidate {
  std::string path;
  std::string stem;
  Stamp stamp;
  bool known = false;  // `report` came from the cache
  ReportRef report;
  bool damaged = false;
};

// Reads and parses one candidate. The file is opened without blocking (a
// pipe named like a report must not hang the listing) and must still be a
// regular file; its own descriptor's stamp is kept, so the parse and the
// stamp describe the same file.
void parse_candidate(Candidate& c) {
  c.report = nullptr;
  c.damaged = false;
  struct stat st;
  auto opened = files::open_regular(c.path, &st);
  if (!opened) return;
  const int fd = *opened;
  c.stamp = stamp_of(st);
  // One byte of room beyond the size lets the read that finds the end of
  // the file do so without growing the buffer.
  std::string buf;
  size_t cap = static_cast<size_t>(st.st_size) + 1;
  buf.resize(cap + simdjson::SIMDJSON_PADDING);
  size_t got = 0;
  bool failed = false;
  for (;;) {
    if (got == cap) {  // the file grew since fstat
      cap += 65536;
      buf.resize(cap + simdjson::SIMDJSON_PADDING);
    }
    ssize_t n = ::read(fd, buf.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return;
  auto r = parse_report_padded(buf.data(), got, true);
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
Status save_file(const Result<fs::path>& path, const std::string& bytes, Result<T> (*parse)(std::string_view)) {
  if (!path) return Error{path.error()};
  auto made = files::create_dirs(path->parent_path(), 0700);
  if (!made) return made;
  if (auto kept = keep_damaged_aside(*path, parse); !kept) return kept;
  return write_atomic(*path, bytes);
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
  return load_file<Report>(day_report_path(date), parse_report);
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
      if (size_t at = name.find(".json.bad-"); kept_aside && at != std::string_view::npos)
        kept_aside->push_back(text::lossy_utf8(name.substr(0, at)));
      continue;
    }
    named.push_back(ReportFile{std::string(name), prefix + e->d_name, {}});
  }
  // Each entry is looked at relative to the open folder, a block of them
  // per thread: a listing runs on every visit of the summary screen, and
  // most of a listing that parses nothing is these looks.
  const int fd = ::dirfd(dir);
  constexpr size_t kBlock = 64;
  std::vector<char> regular(named.size(), 0);
  parallel::for_each_index((named.size() + kBlock - 1) / kBlock, [&](size_t b) {
    for (size_t i = b * kBlock; i < std::min(named.size(), (b + 1) * kBlock); ++i) {
      struct stat st;
      if (::fstatat(fd, named[i].name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      named[i].stamp = stamp_of(st);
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
      if (hit != g_cache.end() && hit->second.stamp == c.stamp) {
        c.report = hit->second.report;
        c.damaged = hit->second.damaged;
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
      for (const Candidate& c : candidates) kept.emplace(c.path, Kept{c.stamp, c.report, c.damaged});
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

Status save_day_report(const Report& r) {
  return save_file<Report>(day_report_path(r.date), serialize_report(r), parse_report);
}

Status save_week_report(const WeekReport& r) {
  return save_file<WeekReport>(week_report_path(r.week_start), serialize_week_report(r), parse_week_report);
}

Status save_month_report(const MonthReport& r) {
  return save_file<MonthReport>(month_report_path(r.month), serialize_month_report(r), parse_month_report);
}

std::unique_lock<std::mutex> lock_report_period(ReportKind period, std::string_view key) {
  std::string_view kind = period == ReportKind::day ? "day:" : period == ReportKind::week ? "week:" : "month:";
  return std::unique_lock<std::mutex>(keyed_mutex("report-" + std::string(kind) + std::string(key)));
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

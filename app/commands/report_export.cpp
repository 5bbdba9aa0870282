#include "commands/report_export.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "commands/bodies.h"
#include "notes/writer.h"
#include "reports/open_items.h"
#include "reports/reports.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"
#include "summary/summary.h"

namespace kelto::commands {

namespace fs = std::filesystem;

Status ShellHooks::print_main_to_pdf(PdfDone) { return err(std::string(kMainWindowGone)); }

namespace {

// YYYY-MM-DD naming a day of the calendar: 2026-02-30 is not one.
bool real_day(std::string_view date) {
  if (!is_day_key(date)) return false;
  auto y = text::parse_i64(date.substr(0, 4));
  auto m = text::parse_u32(date.substr(5, 2));
  auto d = text::parse_u32(date.substr(8, 2));
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return false;
  int64_t y2 = 0;
  uint32_t m2 = 0, d2 = 0;
  civil_from_days(days_from_date(*y, *m, *d), &y2, &m2, &d2);
  return y2 == *y && m2 == *m && d2 == *d;
}

// Where the one result of a print meets the worker that waits for it.
struct PdfChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> result;
  bool closed = false;  // every sending end is gone
};

// The sending end handed to the print job. Only its first result counts, so
// a print that reports twice cannot answer twice; dropped without a result,
// it closes the channel and the waiting worker stops at once.
class PdfSender {
 public:
  explicit PdfSender(std::shared_ptr<PdfChannel> ch) : ch_(std::move(ch)) {}
  PdfSender(const PdfSender&) = delete;
  PdfSender& operator=(const PdfSender&) = delete;
  ~PdfSender() {
    if (sent_.load()) return;
    std::lock_guard lock(ch_->mu);
    ch_->closed = true;
    ch_->cv.notify_all();
  }
  void send(Result<std::string> r) {
    if (sent_.exchange(true)) return;
    std::lock_guard lock(ch_->mu);
    ch_->result = std::move(r);
    ch_->cv.notify_all();
  }

 private:
  std::shared_ptr<PdfChannel> ch_;
  std::atomic<bool> sent_{false};
};

}  // namespace

Result<std::string> report_file_name(std::string_view kind, std::string_view date, int64_t offset_seconds) {
  if (kind == "day") {
    if (!real_day(date)) return err(std::string(kBadDateKey));
    return fmt::format("Kelto-{}", date);
  }
  if (kind == "week") {
    if (!real_day(date)) return err(std::string(kBadDateKey));
    auto monday = week_start(date, offset_seconds);
    if (!monday) return err(std::string(kBadDateKey));
    return fmt::format("Kelto-week-{}", *monday);
  }
  if (kind == "month") {
    std::string month;
    if (real_day(date)) {
      month = std::string(date.substr(0, 7));
    } else if (is_month_key(date) && real_day(std::string(date) + "-01")) {
      month = std::string(date);
    } else {
      return err(std::string(kBadDateKey));
    }
    return fmt::format("Kelto-month-{}", month);
  }
  return err(fmt::format("unknown report kind {}", text::lossy_utf8(kind)));
}

namespace {

// HOME, or with none (started by a service manager) the account's own home,
// never a folder relative to wherever the program was started from.
fs::path home_folder() {
  std::string v;
  if (env_get("HOME", &v) && !v.empty()) return fs::path(v);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return fs::path();
}

bool absolute_text(std::string_view s) { return !s.empty() && s.front() == '/'; }

// The folder is made when the desktop names one that is not there yet (a
// fresh account, a folder the user removed).
Status ensure_downloads(const fs::path& folder) {
  if (auto s = files::create_dirs(folder); !s)
    return err(fmt::format("다운로드 폴더를 만들지 못했습니다({}): {}", text::lossy_utf8(folder.native()),
                           korean_file_error(s.error())));
  return {};
}

std::string save_failed(std::string_view system_text) {
  return fmt::format("다운로드 폴더에 저장하지 못했습니다: {}", korean_file_error(system_text));
}

}  // namespace

fs::path download_dir_in_user_dirs(std::string_view text, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::string found;
  text::LineCursor lines(text);
  // The last line of the key counts, as in Qt's reading of the file.
  while (auto line = lines.next()) {
    if (!text::starts_with(*line, kKey)) continue;
    std::string_view v = line->substr(kKey.size());
    if (v.size() > 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    found = text::starts_with(v, "$HOME") ? home.native() + std::string(v.substr(5)) : std::string(v);
    while (found.size() > 1 && found.back() == '/') found.pop_back();
  }
  // A relative folder would land wherever the program happens to run.
  if (!absolute_text(found)) return fs::path();
  return fs::path(found);
}

fs::path downloads_dir() {
  std::string v;
  if (env_get("XDG_DOWNLOAD_DIR", &v) && absolute_text(v)) return fs::path(v);
  fs::path home = home_folder();
  if (home.empty()) return fs::path();
  std::string config;
  fs::path config_dir = env_get("XDG_CONFIG_HOME", &config) && absolute_text(config) ? fs::path(config) : home / ".config";
  if (auto dirs = files::read_file(config_dir / "user-dirs.dirs")) {
    if (fs::path d = download_dir_in_user_dirs(*dirs, home); !d.empty()) return d;
  }
  return home / "Downloads";
}

std::string korean_file_error(std::string_view system_text) {
  static const std::pair<int, std::string_view> kKnown[] = {
      {ENOENT, "경로의 폴더가 없습니다"},
      {EACCES, "권한이 없습니다"},
      {EPERM, "허용되지 않은 작업입니다"},
      {ENOSPC, "디스크에 남은 공간이 없습니다"},
      {EDQUOT, "디스크 사용 한도를 넘었습니다"},
      {EROFS, "읽기 전용 디스크입니다"},
      {ENOTDIR, "경로 중간에 폴더가 아닌 파일이 있습니다"},
      {EEXIST, "같은 이름의 파일이 이미 있습니다"},
      {EISDIR, "같은 이름의 폴더가 있습니다"},
      {ENAMETOOLONG, "경로가 너무 깁니다"},
      {ELOOP, "심볼릭 링크가 너무 여러 번 이어집니다"},
      {EIO, "디스크를 읽고 쓰는 중 오류가 났습니다"},
      {EMFILE, "열린 파일이 너무 많습니다"},
      {ENFILE, "열린 파일이 너무 많습니다"},
      {EFBIG, "파일이 너무 큽니다"},
  };
  // The file helpers answer the system's own text; it is matched back to
  // its error number here, where the user is going to read it.
  for (const auto& [e, korean] : kKnown)
    if (system_text == files::describe_errno(e)) return std::string(korean);
  return fmt::format("시스템 오류({})", system_text);
}

bool looks_like_pdf(std::string_view bytes) { return bytes.substr(0, 5) == "%PDF-"; }

Result<std::string> report_markdown(std::string_view kind, std::string_view date, int64_t offset_seconds) {
  // The records-only job: no agent runs, so the agent named is never used.
  DayReportRequest request{std::string(date), SummaryAgent{Agent::claude, std::nullopt}, false, true};
  if (kind == "day") {
    auto r = summarize_day(request, offset_seconds);
    if (!r) return Error{r.error()};
    return render_day_note(*r, read_open_items());
  }
  if (kind == "week") {
    auto r = summarize_week(request, offset_seconds);
    if (!r) return Error{r.error()};
    return render_week_note(*r);
  }
  if (kind == "month") {
    auto r = summarize_month(request, offset_seconds);
    if (!r) return Error{r.error()};
    return render_month_note(*r);
  }
  return err(fmt::format("unknown report kind {}", text::lossy_utf8(kind)));
}

Result<std::string> export_markdown_at(std::string_view kind, std::string_view date, int64_t offset_seconds) {
  // The name is checked first: a date that cannot name a file runs no job.
  auto stem = report_file_name(kind, date, offset_seconds);
  if (!stem) return Error{stem.error()};
  fs::path folder = downloads_dir();
  if (folder.empty()) return err(std::string(kNoDownloadsDir));
  auto md = report_markdown(kind, date, offset_seconds);
  if (!md) return Error{md.error()};
  if (auto s = ensure_downloads(folder); !s) return Error{s.error()};
  auto written = write_free_file(folder, *stem, "md", *md);
  if (!written) return err(save_failed(written.error()));
  return text::lossy_utf8(written->string());
}

Result<std::string> export_pdf_with(ShellHooks* shell, std::string_view kind, std::string_view date,
                                    int64_t offset_seconds, std::chrono::milliseconds wait) {
  auto stem = report_file_name(kind, date, offset_seconds);
  if (!stem) return Error{stem.error()};
  fs::path folder = downloads_dir();
  if (folder.empty()) return err(std::string(kNoDownloadsDir));
  if (auto name = free_file_name(folder, *stem, "pdf"); !name) return Error{name.error()};
  if (!shell) return err(std::string(kMainWindowGone));
  // Made before the print, so a folder that cannot be made costs no print.
  if (auto s = ensure_downloads(folder); !s) return Error{s.error()};

  auto channel = std::make_shared<PdfChannel>();
  auto sender = std::make_shared<PdfSender>(channel);
  {
    Status posted = shell->print_main_to_pdf([sender](Result<std::string> r) { sender->send(std::move(r)); });
    sender.reset();  // from here on only the print job holds a sending end
    if (!posted) return Error{posted.error()};
  }

  std::optional<Result<std::string>> got;
  {
    std::unique_lock lock(channel->mu);
    channel->cv.wait_for(lock, wait, [&] { return channel->result.has_value() || channel->closed; });
    got = std::move(channel->result);
  }
  if (!got) return err(std::string(kPdfTooLate));
  if (!*got) return Error{got->error()};
  // A print that ended without a file, or with something other than a PDF,
  // must not leave a file that looks like an export.
  if (!looks_like_pdf(**got)) return err(std::string(kPdfFailed));
  auto written = write_free_file(folder, *stem, "pdf", **got);
  if (!written) return err(save_failed(written.error()));
  return text::lossy_utf8(written->string());
}

Result<Json> export_markdown(const Json& args) {
  auto path = export_markdown_at(arg_text(args, "kind"), arg_text(args, "date"), local_zone());
  if (!path) return Error{path.error()};
  return Json(*path);
}

Result<Json> export_pdf(const Json& args) {
  auto path = export_pdf_with(shell_hooks(), arg_text(args, "kind"), arg_text(args, "date"), local_zone(),
                              std::chrono::seconds(60));
  if (!path) return Error{path.error()};
  return Json(*path);
}

}  // namespace kelto::commands

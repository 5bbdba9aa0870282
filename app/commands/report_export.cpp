#include "commands/report_export.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "commands/bodies.h"
#include "notes/writer.h"
#include "reports/open_items.h"
#include "reports/reports.h"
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

fs::path downloads_dir() {
  std::string v;
  if (env_get("XDG_DOWNLOAD_DIR", &v) && !v.empty()) return fs::path(v);
  if (env_get("HOME", &v) && !v.empty()) return fs::path(v) / "Downloads";
  // No HOME (started by a service manager): the account's own home, never
  // a folder relative to wherever the program was started from.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir) / "Downloads";
  return fs::path();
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
  auto written = write_free_file(folder, *stem, "md", *md);
  if (!written) return Error{written.error()};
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
  if (!written) return Error{written.error()};
  return text::lossy_utf8(written->string());
}

Result<Json> export_markdown(const Json& args) {
  auto path = export_markdown_at(arg_text(args, "kind"), arg_text(args, "date"), local_utc_offset());
  if (!path) return Error{path.error()};
  return Json(*path);
}

Result<Json> export_pdf(const Json& args) {
  auto path = export_pdf_with(shell_hooks(), arg_text(args, "kind"), arg_text(args, "date"), local_utc_offset(),
                              std::chrono::seconds(60));
  if (!path) return Error{path.error()};
  return Json(*path);
}

}  // namespace kelto::commands

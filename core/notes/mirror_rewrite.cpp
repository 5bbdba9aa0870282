// The full rewrite: every stored report's note, read ahead on other
// threads, written under the mirror lock one by one as a batch whose
// records are saved into mirror.json together with the intent of the
// notes that come next.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "notes/mirror_jobs.h"
#include "notes/writer.h"
#include "parallel.h"
#include "report_locks.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/stamp_json.h"
#include "shared/stamped.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

using namespace mirror_detail;

namespace {

// Whether the report of a period key is gone: its failed note can never be
// mended by writing it.
bool report_gone(std::string_view key) {
  Result<fs::path> file = err("");
  if (text::starts_with(key, "day:"))
    file = day_report_path(key.substr(4));
  else if (text::starts_with(key, "week:"))
    file = week_report_path(key.substr(5));
  else if (text::starts_with(key, "month:"))
    file = month_report_path(key.substr(6));
  std::error_code ec;
  return file && fs::symlink_status(*file, ec).type() == fs::file_type::not_found;
}

}  // namespace

namespace {

// The reports of a full rewrite, read and parsed on several threads ahead
// of the notes (on a thread of its own, so the first notes are written
// while later reports are still being read), each with its file's stamp
// taken before the read. Under the report's lock, take() answers the early
// read while the file still has that stamp and the stamp had settled when
// taken (json::stamp_settled), and reads it again otherwise: a report saved
// meanwhile is never mirrored from its older text, also where saves within
// one tick of the file system's clock repeat a stamp.
template <class R>
class Preloaded {
 public:
  Preloaded(const std::vector<std::string>& keys, Result<fs::path> (*path_of)(std::string_view),
            std::optional<R> (*load)(std::string_view))
      : keys_(keys), path_of_(path_of), load_(load), items_(keys.size()), ready_(keys.size(), 0) {
    try {
      reader_ = std::thread([this] { read_all(); });
    } catch (const std::system_error&) {
      read_all();  // no thread to spare: read them here
    }
  }
  Preloaded(const Preloaded&) = delete;
  Preloaded& operator=(const Preloaded&) = delete;
  ~Preloaded() {
    if (reader_.joinable()) reader_.join();
  }

  // The early read of report i, once it is there; nothing when there is
  // none (or take(i) has had it). For a look ahead only.
  const R* peek(size_t i) {
    wait_for(i);
    return items_[i] ? &items_[i]->value : nullptr;
  }

  // `early`: whether the answer is the early read (the one peek gave).
  std::optional<R> take(size_t i, bool& early) {
    wait_for(i);
    Item& it = items_[i];
    early = it && it->still_holds(stamp_of(i));
    if (early) return std::move(it->value);
    return load_(keys_[i]);
  }

 private:
  using Item = std::optional<Stamped<R>>;

  void wait_for(size_t i) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return ready_[i] != 0; });
  }

  void read_all() {
    parallel::for_each_index(keys_.size(), [&](size_t i) {
      // A read that fails leaves nothing early: take() reads it itself.
      try {
        const int64_t taken = json::stamp_moment();
        if (auto stamp = stamp_of(i))
          if (auto report = load_(keys_[i])) items_[i] = Stamped<R>{{*stamp, taken}, std::move(*report)};
      } catch (...) {
        items_[i].reset();
      }
      {
        std::lock_guard l(m_);
        ready_[i] = 1;
      }
      cv_.notify_all();
    });
  }

  std::optional<files::FileStamp> stamp_of(size_t i) const {
    auto path = path_of_(keys_[i]);
    return path ? regular_file_stamp(*path) : std::nullopt;
  }

  const std::vector<std::string>& keys_;
  Result<fs::path> (*path_of_)(std::string_view);
  std::optional<R> (*load_)(std::string_view);
  std::vector<Item> items_;
  std::vector<char> ready_;  // under m_
  std::mutex m_;
  std::condition_variable cv_;
  std::thread reader_;
};

}  // namespace

void mirror_all_reports(const MirrorProgress& progress) {
  std::vector<std::string> days, weeks, months;
  std::error_code ec;
  for (fs::directory_iterator it(reports_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = text::lossy_utf8(it->path().filename().native());
    if (name.size() < 10 || !text::ends_with(name, ".json")) continue;
    std::string_view stem = std::string_view(name).substr(0, name.size() - 5);
    if (text::starts_with(stem, "week-"))
      weeks.emplace_back(stem.substr(5));
    else if (text::starts_with(stem, "month-"))
      months.emplace_back(stem.substr(6));
    else if (name.size() == 15 && is_real_day(stem))
      days.emplace_back(stem);
  }
  std::sort(days.begin(), days.end());
  std::sort(weeks.begin(), weeks.end());
  std::sort(months.begin(), months.end());
  uint64_t total = days.size() + weeks.size() + months.size(), done = 0;
  auto step = [&] {
    if (progress) progress(done, total);
  };
  step();
  std::optional<std::vector<OpenItem>> open;  // read once for all day notes
  // The settings when the rewrite started, so all its notes follow one set.
  const Settings settings = load_settings();
  MirrorBatch batch(mirror_state_path(), settings.mirror_dir, MirrorBatch::kBatchNotes);
  Preloaded<Report> day_reports(days, day_report_path, load_day_report);
  Preloaded<WeekReport> week_reports(weeks, week_report_path, load_week_report);
  Preloaded<MonthReport> month_reports(months, month_report_path, load_month_report);
  // The note of the n-th report in the rewrite's order, from its early read.
  auto early_job = [&](size_t n) -> std::optional<NoteJob> {
    if (n < days.size()) {
      const Report* r = day_reports.peek(n);
      return r ? day_job(*r, settings, open) : std::nullopt;
    }
    n -= days.size();
    if (n < weeks.size()) {
      const WeekReport* r = week_reports.peek(n);
      return r ? week_job(*r, settings) : std::nullopt;
    }
    const MonthReport* r = month_reports.peek(n - weeks.size());
    return r ? month_job(*r, settings) : std::nullopt;
  };
  // `done` is the report being written; its note's intent is its own. A
  // day note's text made ahead is the one its write makes again from the
  // same early read (a day note links no other note): it is kept for it.
  size_t ahead = 0;
  std::vector<std::optional<std::string>> day_texts(days.size());
  batch.look_ahead([&](const JournalView& view) {
    std::vector<Intended> out;
    if (!batch.folder_key()) return out;
    const size_t until = std::min<size_t>(total, done + MirrorBatch::kBatchNotes);
    for (ahead = std::max<size_t>(ahead, done + 1); ahead < until; ++ahead) {
      auto job = early_job(ahead);
      if (!job || job->bad_period) continue;
      std::string text = job->text(view.link_names());
      out.push_back({job->note_path, note_content_hash(text)});
      if (ahead < days.size()) day_texts[ahead] = std::move(text);
    }
    return out;
  });
  // Each note is written under its report's lock, so a job saving a newer
  // report meanwhile writes its note after this one, never before.
  auto write_all = [&](ReportKind kind, const std::vector<std::string>& keys, auto& reports, auto make_job) {
    for (size_t i = 0; i < keys.size(); ++i) {
      {
        auto lock = lock_report_period(kind, keys[i]);
        bool early;
        if (auto r = reports.take(i, early)) write_job(make_job(*r, i, early), batch);
      }
      ++done;
      step();
    }
  };
  write_all(ReportKind::day, days, day_reports, [&](const Report& r, size_t i, bool early) {
    auto job = day_job(r, settings, open);
    if (job && early && day_texts[i])
      job->text = [text = std::move(*day_texts[i])](const LinkNames&) { return text; };
    day_texts[i].reset();
    return job;
  });
  write_all(ReportKind::week, weeks, week_reports,
            [&](const WeekReport& r, size_t, bool) { return week_job(r, settings); });
  write_all(ReportKind::month, months, month_reports,
            [&](const MonthReport& r, size_t, bool) { return month_job(r, settings); });
  batch.forget_failures(report_gone);
  batch.finish();
}

}  // namespace kelto

// The daily summary job, its digest, the usual figures, and the period locks
// that every job shares.

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "notes/writer.h"
#include "parallel.h"
#include "reports/report_briefs.h"
#include "reports/report_upgrade.h"
#include "reports/runner.h"
#include "reports/stored_day.h"
#include "reports/usage_recount.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/time.h"
#include "summary/summary_jobs.h"

namespace kelto {

namespace {

std::mutex g_pause_mutex;
summary_jobs::PausePoint g_pause;

// A day the jobs may name a file after and place in time.
bool is_job_day(std::string_view date, int64_t offset_seconds) {
  return is_day_key(date) && is_real_day(date) && parse_local_day(date, offset_seconds).has_value();
}

// The folders whose work the digest leaves out: the summary runs' own, then
// the user's list.
std::vector<std::string> excluded_dirs() {
  std::vector<std::string> out;
  // The summary runs themselves are agent sessions: their folder is never
  // the user's work.
  out.push_back(text::lossy_utf8(runner_dir().native()));
  for (auto& folder : read_excluded_list()) out.push_back(std::move(folder));
  return out;
}

constexpr std::string_view kTranscriptsGone =
    "이 날의 대화 기록이 이 컴퓨터에 더 이상 없어 다시 만들지 않았습니다. 저장된 보고서는 그대로 둡니다.";

// Stored days whose rebuild was refused because their transcripts are gone,
// by date and the stored report's stamp: asked again, they are reused at
// once instead of reading the day's transcripts every time.
std::mutex g_refused_mu;
std::set<std::pair<std::string, uint64_t>> g_refused;

bool rebuild_refused(const Report& r) {
  std::lock_guard l(g_refused_mu);
  return g_refused.count({r.date, r.generated_at}) != 0;
}

void refuse_rebuild(const Report& r) {
  std::lock_guard l(g_refused_mu);
  g_refused.insert({r.date, r.generated_at});
}

// The members every freshly assembled report gets.
Report fresh_records(std::string_view date, DayDigest digest) {
  Report r;
  r.date = std::string(date);
  r.digest = std::move(digest);
  r.usage_checked = true;
  r.turn_files_read = true;
  return r;
}

Result<Report> make_day_report(const DayReportRequest& request, int64_t offset_seconds,
                               summary_jobs::JobMemory& memory);

// The agent's summary of the day, or the failure text for summary_error.
Result<Summary> ask_for_summary(const DayReportRequest& request, const DayDigest& digest, int64_t offset_seconds) {
  summary_jobs::log_line(fmt::format("{}로 요약하는 중… (프로젝트 {}개)", agent_display_name(agent_name(request.agent.agent)),
                       digest.projects.size()));
  std::vector<OpenItem> open = read_open_items();
  std::string input = build_day_input(digest, compute_usual_minutes(request.date), open, offset_seconds);
  auto answer = ask_agent(request.agent, daily_instructions(), input);
  if (!answer) return Error{answer.error()};
  return read_day_answer(*answer, digest);
}

}  // namespace

namespace summary_jobs {

void set_pause_point(PausePoint pause) {
  std::lock_guard<std::mutex> g(g_pause_mutex);
  g_pause = std::move(pause);
}

void pause_at(std::string_view point) {
  PausePoint pause;
  {
    std::lock_guard<std::mutex> g(g_pause_mutex);
    pause = g_pause;
  }
  if (pause) pause(point);
}

Result<DayDigest> JobMemory::digest(std::string_view date, int64_t offset_seconds) {
  auto key = std::make_pair(std::string(date), offset_seconds);
  std::lock_guard l(mu_);
  auto it = digests_.find(key);
  if (it == digests_.end()) {
    it = digests_.emplace(std::move(key), build_day_digest(date, offset_seconds)).first;
    pause_at(fmt::format("day-digest {}", date));
  }
  if (!once) return it->second;
  Result<DayDigest> taken = std::move(it->second);
  digests_.erase(it);
  return taken;
}

void JobMemory::build_digests(const std::vector<std::string>& dates, int64_t offset_seconds) {
  std::vector<std::string> missing;
  {
    std::lock_guard l(mu_);
    for (const std::string& date : dates)
      if (!digests_.count({date, offset_seconds})) missing.push_back(date);
  }
  std::vector<std::optional<Result<DayDigest>>> built(missing.size());
  parallel::for_each_index(missing.size(), [&](size_t i) {
    built[i].emplace(build_day_digest(missing[i], offset_seconds));
    pause_at(fmt::format("day-digest {}", missing[i]));
  });
  std::lock_guard l(mu_);
  for (size_t i = 0; i < missing.size(); ++i) digests_.emplace(std::make_pair(missing[i], offset_seconds), std::move(*built[i]));
}

void JobMemory::forget(const std::string& date, int64_t offset_seconds) {
  auto key = std::make_pair(date, offset_seconds);
  std::lock_guard l(mu_);
  digests_.erase(key);
  records_.erase(key);
}

std::optional<Report> JobMemory::find_records(const std::string& date, int64_t offset_seconds) {
  std::lock_guard l(mu_);
  auto it = records_.find({date, offset_seconds});
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void JobMemory::keep_records(const std::string& date, int64_t offset_seconds, const Report& report) {
  if (once) return;
  std::lock_guard l(mu_);
  records_.emplace(std::make_pair(date, offset_seconds), report);
}

Result<Report> summarize_day(const DayReportRequest& request, int64_t offset_seconds, JobMemory& memory) {
  if (!request.records_only || request.refresh) return make_day_report(request, offset_seconds, memory);
  if (auto kept = memory.find_records(request.date, offset_seconds)) return std::move(*kept);
  auto made = make_day_report(request, offset_seconds, memory);
  if (made) memory.keep_records(request.date, offset_seconds, *made);
  return made;
}

}  // namespace summary_jobs

namespace {

// A stored report brought up to the current rules is saved through the
// store when a step changed it; a failed save is ignored (the next reuse
// tries again where a step is still due).
void upgrade_and_save(Report& stored, int64_t offset_seconds, const DayDigestBuilder& build) {
  if (upgrade_stored_report(stored, offset_seconds, build)) (void)save_day_report(stored);
}

Result<Report> make_day_report(const DayReportRequest& request, int64_t offset_seconds,
                               summary_jobs::JobMemory& memory) {
  using summary_jobs::pause_at;
  const std::string& date = request.date;
  if (!is_job_day(date, offset_seconds)) return Error{std::string(kBadDateKey)};
  const bool today = date == local_today(offset_seconds);
  DayDigestBuilder build = [&memory](std::string_view d, int64_t o) { return memory.digest(d, o); };

  // A stored report is reused as it is, brought up to the current rules;
  // the upgrade may rewrite the file, so it runs under the day's lock. One
  // whose records are due to be built again (records_rebuild_reason: made
  // before the day ended, or for another window of the day) takes the
  // records path below once, keeping its summary.
  bool rebuild = false;
  if (!request.refresh && !(request.records_only && today)) {
    auto lock = lock_report_period(ReportKind::day, date);
    if (auto stored = load_day_report(date); stored && (stored->summary || request.records_only)) {
      if (records_rebuild_reason(*stored, now_ms(), offset_seconds) == RecordsRebuild::none ||
          rebuild_refused(*stored)) {
        upgrade_and_save(*stored, offset_seconds, build);
        return std::move(*stored);
      }
      rebuild = true;
    }
  }

  auto built = memory.digest(date, offset_seconds);
  if (!built) return Error{built.error()};
  Report report = fresh_records(date, std::move(*built));
  const DayDigest& digest = report.digest;

  if (request.records_only || rebuild) {
    // From the re-read to the save nothing else may write the file: a
    // summary saved in between would be overwritten by the old one.
    auto lock = lock_report_period(ReportKind::day, date);
    if (auto usual = memory.usual ? memory.usual(date) : compute_usual_minutes(date))
      report.usual_minutes = usual->average_minutes;
    if (auto stored = load_day_report(date)) {
      // Records built without transcripts the agent has deleted or cut
      // would lose the day's work: those of the stored day (brought up to
      // the current rules first) stay, session by session; made for another
      // window of the day, the stored report stays as it is.
      if (lost_sessions(stored->digest, digest, excluded_dirs())) upgrade_and_save(*stored, offset_seconds, build);
      auto remade = remade_day(stored->digest, std::move(report.digest), excluded_dirs());
      if (!remade) {
        refuse_rebuild(*stored);
        return std::move(*stored);
      }
      report.digest = std::move(*remade);
      report.model = std::move(stored->model);
      report.provider = stored->provider;
      report.summary = std::move(stored->summary);
      report.summary_error = std::move(stored->summary_error);
      if (report.summary) carry_summary_ids(*report.summary, stored->digest, report.digest);
    }
    pause_at("day-records");
    report.generated_at = now_ms();
    if (memory.before_save) memory.before_save(report);
    pause_at(fmt::format("day-save {}", date));
    std::optional<files::FileStamp> written;
    Status saved = save_day_report(report, memory.after_save ? &written : nullptr);
    if (!saved_in_place(saved)) return Error{saved.error()};
    if (saved.in_place()) report.save_warning = saved.error();
    if (memory.after_save) memory.after_save(report, written);
    return report;
  }

  // Made again from fewer transcripts than the stored report was made from,
  // the report would lose the day's work and its summary: the user is told
  // and the file stays.
  {
    auto lock = lock_report_period(ReportKind::day, date);
    if (auto stored = load_day_report(date)) {
      if (lost_sessions(stored->digest, digest, excluded_dirs())) return Error{std::string(kTranscriptsGone)};
      report.digest = *remade_day(stored->digest, std::move(report.digest), excluded_dirs());
    }
  }

  if (!digest.projects.empty()) {
    report.model = report_model_name(request.agent.model);
    report.provider = request.agent.agent;
    auto summary = ask_for_summary(request, digest, offset_seconds);
    if (summary)
      report.summary = std::move(summary).value();
    else
      report.summary_error = summary.error();
    pause_at("day-agent-done");
  }

  // The agent may have run for minutes: the file is looked at again only
  // now, under the lock, so a summary stored meanwhile is never replaced by
  // a failure, and open items and the note follow the saved file. The
  // failure is saved beside the summary it kept, so that every read of the
  // day (the records of today read again, the day opened later) says the
  // last make failed, until the next make.
  auto lock = lock_report_period(ReportKind::day, date);
  bool kept_summary = false;
  if (!report.summary && report.summary_error) {
    if (auto stored = load_day_report(date); stored && stored->summary) {
      kept_summary = true;
      report.summary = std::move(stored->summary);
      carry_summary_ids(*report.summary, stored->digest, report.digest);
      report.model = std::move(stored->model);
      report.provider = stored->provider;
    }
  }
  if (auto usual = compute_usual_minutes(date)) report.usual_minutes = usual->average_minutes;
  report.generated_at = now_ms();
  // A save whose flush failed is in place all the same: what follows from
  // it (open items, the note) is made, or the day would stay without them
  // for good; the answer carries the warning.
  Status saved = save_day_report(report);
  if (!saved_in_place(saved)) return Error{saved.error()};
  if (saved.in_place()) report.save_warning = saved.error();
  if (kept_summary) return report;
  // Open items change only once the summary they come from is stored.
  if (report.summary) {
    if (auto written = update_stored_open_items(date, *report.summary); written.in_place()) {
      if (!report.save_warning) report.save_warning = written.error();
    } else if (!written) {
      summary_jobs::log_line(fmt::format("남은 일·막힘을 저장하지 못했습니다: {}", written.error()));
    }
  }
  if (auto warning = mirror_day_report(report); warning && !report.save_warning) report.save_warning = warning;
  return report;
}

}  // namespace

Result<Report> summarize_day(const DayReportRequest& request, int64_t offset_seconds) {
  summary_jobs::JobMemory memory;
  return summary_jobs::summarize_day(request, offset_seconds, memory);
}

Result<DayDigest> build_day_digest(std::string_view date, int64_t offset_seconds) {
  DigestSources sources;
  sources.claude_dirs.push_back(claude_dir());
  sources.excluded_dirs = excluded_dirs();
  auto digest = compute_day_digest(date, offset_seconds, sources);
  if (!digest) return Error{std::string(kBadDateKey)};
  return std::move(*digest);
}

std::optional<Usual> compute_usual_minutes(std::string_view date) {
  // Briefs, not whole reports: a year of stored days is read from a few
  // hundred KB kept beside them while the files are unchanged.
  return summary_jobs::usual_of_briefs(date, list_day_briefs());
}

namespace summary_jobs {

std::optional<Usual> usual_of_briefs(std::string_view date, const std::vector<BriefRef>& all) {
  std::vector<const DayBrief*> kept;
  for (auto it = all.rbegin(); it != all.rend() && kept.size() < 14; ++it)
    if ((*it)->date < date) kept.push_back(it->get());
  if (kept.size() < 3) return std::nullopt;
  Usual u;
  u.days = kept.size();
  uint64_t total = 0;
  for (const DayBrief* r : kept) {
    total += r->active_minutes;
    for (const auto& [name, minutes] : r->projects) {
      UsualProject& up = u.projects[name];
      up.minutes += minutes;
      up.days += 1;
    }
  }
  u.average_minutes = total / u.days;
  return u;
}

}  // namespace summary_jobs

std::string agent_display_name(std::string_view agent) {
  if (agent == "claude") return "Claude Code";
  if (agent == "codex") return "Codex";
  return std::string(agent);
}

std::string report_model_name(const std::optional<std::string>& model) { return model ? *model : "default"; }

}  // namespace kelto

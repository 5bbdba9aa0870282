// Kinds for stored blockers that have none: one agent run over all of them,
// the answers written back into the day reports.

#include <fmt/format.h>

#include <set>

#include "reports/runner.h"
#include "shared/text.h"
#include "summary/summary_jobs.h"

namespace kelto {

namespace {

struct WorkEntry {
  std::string date;
  size_t position = 0;  // in the report's blockers when the list was made
  Blocker blocker;
};

bool unclassified(const Blocker& b) { return text::trim(b.kind).empty(); }

bool same_blocker(const Blocker& a, const Blocker& b) {
  return a.title == b.title && a.signal == b.signal && a.cause == b.cause;
}

// The blocker of `blockers` that an entry still names: the one at its old
// position when it still matches, else the first other match; only one
// without a kind, and none already given one in this pass.
Blocker* still_unclassified(std::vector<Blocker>& blockers, const WorkEntry& e, std::set<size_t>& taken) {
  auto fits = [&](size_t i) {
    return !taken.count(i) && unclassified(blockers[i]) && same_blocker(blockers[i], e.blocker);
  };
  size_t found = blockers.size();
  if (e.position < blockers.size() && fits(e.position)) {
    found = e.position;
  } else {
    for (size_t i = 0; i < blockers.size(); ++i)
      if (fits(i)) {
        found = i;
        break;
      }
  }
  if (found == blockers.size()) return nullptr;
  taken.insert(found);
  return &blockers[found];
}

}  // namespace

Result<uint64_t> classify_blockers() {
  SummaryAgent agent = summary_agent(load_settings());
  std::vector<WorkEntry> work;
  std::string input;
  for (const ReportRef& r : list_day_reports()) {
    if (!r->summary) continue;
    const std::vector<Blocker>& blockers = r->summary->blockers;
    for (size_t i = 0; i < blockers.size(); ++i) {
      if (!unclassified(blockers[i])) continue;
      work.push_back({r->date, i, blockers[i]});
      input += fmt::format("[B{}] {} / {} / {}\n", work.size(), blockers[i].title, blockers[i].signal,
                           blockers[i].cause);
    }
  }
  if (work.empty()) return uint64_t{0};

  auto answer = ask_agent(agent, classification_instructions(), input);
  if (!answer) return Error{answer.error()};
  summary_jobs::pause_at("classify-agent-done");

  std::vector<std::string> kinds(work.size());
  if (answer->is_object()) {
    for (size_t i = 0; i < work.size(); ++i) {
      const json::Json* v = json::member(*answer, fmt::format("B{}", i + 1));
      if (v && v->is_string()) kinds[i] = std::string(text::trim(v->get_ref<const std::string&>()));
    }
  }

  // The agent may have run for minutes, and a day's summary may have been
  // made again meanwhile: each report is read again under its day's lock,
  // and a kind lands only on a blocker that is still there and still has
  // none.
  uint64_t labelled = 0;
  for (size_t i = 0; i < work.size();) {
    size_t end = i;
    while (end < work.size() && work[end].date == work[i].date) ++end;
    bool any = false;
    for (size_t k = i; k < end; ++k) any = any || !kinds[k].empty();
    if (any) {
      auto lock = lock_report_period(ReportKind::day, work[i].date);
      std::optional<Report> stored = load_day_report(work[i].date);
      if (stored && stored->summary) {
        std::set<size_t> taken;
        uint64_t set_here = 0;
        for (size_t k = i; k < end; ++k) {
          if (kinds[k].empty()) continue;
          if (Blocker* b = still_unclassified(stored->summary->blockers, work[k], taken)) {
            b->kind = kinds[k];
            ++set_here;
          }
        }
        if (set_here > 0) {
          if (auto saved = save_day_report(*stored); !saved) return Error{saved.error()};
          labelled += set_here;
        }
      }
    }
    i = end;
  }
  return labelled;
}

}  // namespace kelto

// A stored day report brought up to the current rules before it is reused:
// commit figures that older files lack, token use counted by an older rule,
// the files and root of each request, and costs from the current prices.
// The summary is never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/reports.h"
#include "reports/request_index.h"
#include "shared/result.h"

namespace kelto {

// Upgrades `report` in place through an ordered list of steps (commit
// figures, a recount of use counted by an older rule, the files of each
// request, prices), each run when the stored report says it is due; the
// day is built again from its transcripts at most once per call, and only
// for a step that needs it. A step that reads the transcripts runs at most
// once per file (repricing, once per change of the price table, and only
// when its costs moved by more than one factor). True when the report
// changed: the caller saves it (save_day_report), and where the save fails
// the next reuse tries again where a step is still due.
bool upgrade_stored_report(Report& report, int64_t offset_seconds, const DayDigestBuilder& build);

// Why a stored day report's records must be built again from the
// transcripts before it is reused. Each reason holds only until the rebuild:
// a rebuilt report no longer meets it, so a day is rebuilt once.
enum class RecordsRebuild {
  none,
  // The records were written before the day ended (a records call during
  // the day): the work after that write is missing from them.
  made_before_day_ended,
  // The records were made for another window of the day than the zone
  // gives its date now (another UTC offset: before a clock change was
  // taken into account, or in another zone), so an hour of them belongs to
  // the next or the previous day.
  other_window,
  // A request the agent had not answered when the records were written,
  // the last of its session, is called taken back only once its session has
  // gone a work break (kWorkGapMs) without a write: written sooner, its mark
  // rested on a wait that has ended since.
  wait_ended,
};

// The reason that applies to `report` at `now` (ms) in `zone` (a UTC
// offset or kZoneRules), or none.
RecordsRebuild records_rebuild_reason(const Report& report, uint64_t now, int64_t zone);

// Reads the commits of every project of the stored digest again, in the
// digest's window, and sets the commit figures of the projects and the day.
void refresh_report_commits(Report& report);

// Fills in the files and root of each stored request from a fresh digest,
// matching requests by session and start. Does nothing when
// `turn_files_read` is set; sets it (true when any request matched). The
// caller saves the report.
void backfill_turn_usage(Report& report, int64_t offset_seconds, const DayDigestBuilder& build);

// A stored summary taken onto a fresh digest of its day. Request ids are
// numbered across the day by start time, so they shift when the day's set
// of requests changes (a folder excluded, a session found late): each id of
// the time blocks and blockers moves to the id its request (the same
// session and start) has in `to`; ids whose request is gone are dropped,
// ids `from` does not hold stay as they are.
void carry_summary_ids(Summary& summary, const DayDigest& from, const DayDigest& to);

}  // namespace kelto

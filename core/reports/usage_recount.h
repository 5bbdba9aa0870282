// A stored day's token use counted again from its transcripts, by the
// current counting rule, without losing what the stored day knew of use
// whose files are gone since.
#pragma once

#include <string>
#include <vector>

#include "digest/digest.h"

namespace kelto {

class RequestIndex;

// Takes the recount `fresh` (indexed by `fresh_index`) into `stored`. A
// stored session takes its recount where that holds at least what was
// stored of it, model by model and token kind by token kind; else one of
// its files is gone (Claude Code deletes old transcripts one by one, a
// subagent's before a resumed parent's) and the session keeps its stored
// figures whole, since a stored session cannot tell which of its tokens came
// from its own file and which from its subagents'. The day's other use (no
// listed session's: temporary folders, sessions that only spent tokens) is
// taken from the recount when it holds at least the stored, else kept as
// stored. Every sum (the day, its agents, its projects) is that side's with
// each session's part moved to what the session keeps, so the sums still
// add up. A day stored before use was counted once per message (rule 0)
// counted some messages more than once: there a session present in the
// recount takes it whatever it holds.
void recount_day_usage(DayDigest& stored, const DayDigest& fresh, const RequestIndex& fresh_index);

// Whether records built from `fresh` would lose what `stored` holds outside
// the `excluded` folders: a session missing (the agent deleted its
// transcript: Claude Code keeps them 30 days), or, in the same window and
// counted by the same kind of rule, a session or the day's unlisted use
// holding less than was stored (a file of it deleted, a subagent's before
// its parent's). When the two windows differ, a stored session without a
// request inside the fresh window is rightly missing (it belongs to the
// neighbouring day).
bool lost_sessions(const DayDigest& stored, const DayDigest& fresh, const std::vector<std::string>& excluded);

}  // namespace kelto

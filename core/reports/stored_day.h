// A stored day against what the files and git say now. Every path that
// makes a stored day again (the upgrade's commit re-read and recount, the
// rebuild of a day stored before its end) keeps or takes each commit and
// each session by the rules here: nothing stored goes down or away unless
// the same thing is read again in another form, and what is on disk now is
// added.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "digest/digest.h"

namespace kelto {

// A stored project's commits taken onto `read`, git's commits of the same
// repositories in the day's window now (each with its `repo`). A commit git
// gives stands for the stored one it is: the same hash (either abbreviated
// further), or, history rewritten with its dates kept (a rebase, an amend,
// a filter-branch), the same author, author date and subject, or the same
// patch. Stored commits whose work git now gives as one squashed commit stay
// as they were, and the squashed commit goes: the day's work was those
// commits. Every other stored commit stays (its branch deleted unmerged, the
// repository moved or gone): the day's work was done whatever the
// repository holds today. Patches are asked of git only where a stored
// commit and one of git's are both left without a match. Ordered by time.
// `where` names the repositories git is asked about for patches.
std::vector<Commit> keep_or_take_commits(const ProjectDigest& where, const std::vector<Commit>& stored,
                                         std::vector<Commit> read);

// The commits of `stored` read from git again in the day's window (each of
// its repositories, its own and the related ones), taken by
// keep_or_take_commits.
std::vector<Commit> reread_commits(const ProjectDigest& stored, uint64_t start, uint64_t end);

// The commit figures of every project and of the day, from their commits.
void set_day_commit_figures(DayDigest& d);

// A stored day's records made again from `fresh`, a digest of the same day
// built now, outside the `excluded` folders (the rebuild of a day stored
// before its end, a records call of today, a make of the summary). Where
// `fresh` holds every stored session (lost_sessions), the day is `fresh`,
// with each stored commit git no longer gives in any form kept
// (keep_or_take_commits). Where it lost one (a file of it deleted or cut),
// the stored records stay, each session keeping its stored use or taking its
// recount on its own (recount_day_usage, which adds the use of sessions new
// to the day), with the commits by the same rule. None where the stored day
// stays as it is: `fresh` lost a session and was built for another window
// of the day (the two cannot be matched session by session), or it lost one
// and every session and commit keeps what was stored.
std::optional<DayDigest> remade_day(const DayDigest& stored, DayDigest fresh, const std::vector<std::string>& excluded);

}  // namespace kelto

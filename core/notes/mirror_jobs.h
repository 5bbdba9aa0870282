// One report's note: its period key, path and text, and its write. Not for
// use outside core/notes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "notes/mirror_write.h"
#include "notes/writer.h"

namespace kelto::mirror_detail {

// One report's note: its period key, and the period when it is no real
// date, or else the note's path and how its text is made. What it refers
// to must outlive it.
struct NoteJob {
  std::string key;
  std::optional<std::string> bad_period;
  std::string note_path;
  NoteText text;
};

// `open` is read only when a note's text is made: reading open.json may
// rebuild it.
std::optional<NoteJob> day_job(const Report& r, const Settings& settings, std::optional<std::vector<OpenItem>>& open);
std::optional<NoteJob> week_job(const WeekReport& r, const Settings& settings);
std::optional<NoteJob> month_job(const MonthReport& r, const Settings& settings);
// One report's note written in `batch`, its outcome recorded there. Answers
// the note's warning: written, but its flush to the disk failed.
std::optional<std::string> write_job(const std::optional<NoteJob>& job, MirrorBatch& batch);

}  // namespace kelto::mirror_detail

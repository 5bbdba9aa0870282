// The full rewrite's batch of records. Not for use outside core/notes.
#pragma once

#include <string>
#include <string_view>

#include "notes/mirror_write.h"

namespace kelto::mirror_detail {

// The records of a full rewrite, saved into mirror.json together.
class MirrorBatch;
// A note of a full rewrite, its record left with the batch.
void write_note_batched(MirrorBatch& batch, const fs::path& folder, std::string_view key, const std::string& note_path,
                        const NoteText& make_text);
// A report of a full rewrite that names no note, and why.
void add_failure(MirrorBatch& batch, const std::string& key, const std::string& why);

}  // namespace kelto::mirror_detail

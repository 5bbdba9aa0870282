// mirror.json for the notes of one folder, and the owner rule.
#include "notes/mirror_journal.h"

#include "shared/text.h"

namespace kelto::mirror_detail {

namespace {

// "NAME (kelto).md", "NAME (kelto 7).md" -> "NAME.md"; nothing for any
// other name.
std::optional<std::string> own_name_of_beside(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = path.substr(dir.size());
  size_t open = name.rfind(" (kelto");
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = name.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(open + 7, close - open - 7);
  if (!digits.empty() && (digits.front() != ' ' || digits.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return std::nullopt;
  std::string rest(name.substr(close + 1));
  if (!rest.empty() && rest.front() != '.') return std::nullopt;
  return std::string(dir) + std::string(name.substr(0, open)) + rest;
}

}  // namespace

Result<MirrorJournal> MirrorJournal::open(const fs::path& state_path, std::string folder_key) {
  auto lock = take_mirror_lock(state_path);
  if (!lock) return Error{lock.error()};
  auto loaded = load_state(*lock, state_path);
  if (!loaded) return Error{loaded.error()};
  migrate_files(*loaded, folder_key);
  return MirrorJournal(std::move(*lock), state_path, std::make_unique<MirrorState>(std::move(*loaded)),
                       std::move(folder_key));
}

bool MirrorJournal::owns(const std::string& note, const std::string& path, std::string_view bytes) const {
  const std::string h = note_content_hash(bytes);
  const std::string* r = recorded(path);
  if (r && *r == h) return true;
  auto meant = intended(note);
  return meant && *meant == h;
}

const std::string* MirrorJournal::recorded(const std::string& path) const {
  if (is_temporary_form(path)) return nullptr;
  const auto* notes = find_in(r_->roots, folder_);
  return notes ? find_in(*notes, path) : nullptr;
}

const std::string* MirrorJournal::beside(const std::string& note) const {
  const auto* notes = find_in(r_->beside, folder_);
  const std::string* placed = notes ? find_in(*notes, note) : nullptr;
  return placed && !is_temporary_form(*placed) ? placed : nullptr;
}

std::optional<std::string> MirrorJournal::intended(const std::string& note) const {
  const auto* notes = find_in(r_->intent, folder_);
  const std::string* h = notes ? find_in(*notes, note) : nullptr;
  return h ? std::optional<std::string>(*h) : std::nullopt;
}

std::string MirrorJournal::note_at(const std::string& path) const {
  if (const auto* notes = find_in(r_->beside, folder_))
    for (const auto& [note, placed] : *notes)
      if (placed == path && !is_temporary_form(placed)) return note;
  if (auto own = own_name_of_beside(path)) return *own;
  return path;
}

LinkNames MirrorJournal::link_names() const {
  return [this](const std::string& note_path) {
    const std::string* placed = beside(note_path);
    std::string_view name = placed ? *placed : note_path;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (text::ends_with(name, ".md")) name.remove_suffix(3);
    return std::string(name);
  };
}

void MirrorJournal::intend(const std::string& note, const std::string& hash, const FoundNote& found) {
  // The note a crashed write had placed, found where it stands: recorded
  // there before the intent it was placed under is replaced.
  if (found) {
    s_->roots[folder_][found->first] = found->second;
    if (found->first != note) s_->beside[folder_][note] = found->first;
  }
  s_->intent[folder_][note] = hash;
}

void MirrorJournal::commit(const std::string& note, const Placement& placed, const std::string& hash,
                           const std::optional<std::string>& intended) {
  if (placed.adopted && intended) {
    s_->roots[folder_][*placed.adopted] = *intended;
    if (*placed.adopted != note) s_->beside[folder_][note] = *placed.adopted;
  }
  auto& notes = s_->roots[folder_];
  for (const std::string& gone : placed.disowned) notes.erase(gone);
  notes[placed.path] = hash;
  if (placed.path != note) {
    s_->beside[folder_][note] = placed.path;
  } else if (auto it = s_->beside.find(folder_); it != s_->beside.end()) {
    it->second.erase(note);
    if (it->second.empty()) s_->beside.erase(it);
  }
  drop_intent(note, hash);
  if (intended) drop_intent(note, *intended);
}

void MirrorJournal::outcome(std::string_view key, const Result<std::string>& result, uint64_t at_ms) {
  apply_result(*s_, key, result, at_ms);
}

void MirrorJournal::drop_intent(const std::string& note, const std::string& hash) {
  auto it = s_->intent.find(folder_);
  if (it == s_->intent.end()) return;
  auto n = it->second.find(note);
  if (n == it->second.end() || n->second != hash) return;
  it->second.erase(n);
  if (it->second.empty()) s_->intent.erase(it);
}

Status MirrorJournal::save() { return save_state(*lock_, path_, *s_); }

}  // namespace kelto::mirror_detail

#include "agents/settings_backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shared/files.h"
#include "shared/paths.h"
#include "shared/side_names.h"
#include "shared/text.h"
#include "shared/time.h"

namespace kelto {

using json::Json;
namespace fs = std::filesystem;
using files::Side;

namespace {

fs::path folder_of(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// When a backup was made: the time its name carries.
uint64_t made_at(const fs::path& backup) {
  auto side = files::side_of(backup.filename().native());
  return side ? side->parts.ms : 0;
}

// Copies `bytes` to a new file `dst` with `mode`, never over another.
Status write_new_file(const fs::path& dst, std::string_view bytes, mode_t mode) {
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Error{files::describe_errno(errno)};
  Status s;
  if (::fchmod(fd, mode) != 0) s = Error{files::describe_errno(errno)};
  if (s) s = files::write_all(fd, bytes);
  if (::close(fd) != 0 && s) s = Error{files::describe_errno(errno)};
  if (!s) ::unlink(dst.c_str());
  return s;
}

// The side files of `kind` of `name` in `folder`, oldest first.
std::vector<fs::path> oldest_first(const fs::path& folder, const std::string& name, Side kind, const std::string& tag) {
  auto out = files::side_files(folder / name, kind, tag);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

SettingsBackups::SettingsBackups(const fs::path& path) : target_(files::follow_links(path)) {
  name_ = text::lossy_utf8(target_.filename().string());
  const fs::path folder = folder_of(target_);
  std::error_code ec;
  fs::path asked = fs::absolute(folder_of(path), ec).lexically_normal();
  if (!asked.has_filename()) asked = asked.parent_path();
  const fs::path real = fs::weakly_canonical(folder, ec);
  data_tag_ = files::content_hash((real / name_).native()).substr(0, 8);
  if (target_ == path && !ec && real == asked) {
    folder_ = folder;
    return;
  }
  folder_ = data_dir() / "backups";
  tag_ = data_tag_;
  former_folder_ = folder;
}

fs::path SettingsBackups::at(uint64_t ms) const {
  return folder_ / files::side_name(name_, tag_.empty() ? Side::agent_backup : Side::agent_backup_linked,
                                    {.ms = ms, .tag = tag_});
}

std::vector<fs::path> SettingsBackups::all() const {
  return oldest_first(folder_, name_, tag_.empty() ? Side::agent_backup : Side::agent_backup_linked, tag_);
}

std::vector<fs::path> SettingsBackups::former() const {
  if (!former_folder_) return {};
  return oldest_first(*former_folder_, name_, Side::agent_backup, {});
}

void SettingsBackups::take_over_former() const {
  // The first of them is still the user's file before kelto's first
  // change: they keep their times, and none stays behind as an untracked
  // file in the user's repository.
  for (const fs::path& old : former()) {
    auto bytes = files::read_file(old);
    auto mode = files::file_mode(old);
    if (!bytes || !mode) continue;
    if (auto d = files::create_dirs(folder_, 0700); !d) return;
    const fs::path dst = at(made_at(old));
    auto there = files::read_file(dst);
    if ((there && *there == *bytes) || (!there && write_new_file(dst, *bytes, *mode))) ::unlink(old.c_str());
  }
}

Result<fs::path> SettingsBackups::copy(const fs::path& src) const {
  auto bytes = files::read_file(src);
  if (!bytes) return Error{bytes.error()};
  auto mode = files::file_mode(src);
  if (!mode) return Error{mode.error()};
  if (auto d = files::create_dirs(folder_, 0700); !d) return Error{d.error()};
  // Backups are ordered by the time in their names: a new one is named
  // after the newest there, even where pruning freed an earlier name in the
  // same millisecond or the clock went back, or pruning would take it for
  // an old one and remove the newest backup.
  uint64_t ms = now_ms();
  if (auto backups = all(); !backups.empty()) ms = std::max(ms, made_at(backups.back()) + 1);
  for (int tries = 0; tries < 1000; ++tries, ++ms) {
    fs::path dst = at(ms);
    auto w = write_new_file(dst, *bytes, *mode);
    if (!w && w.error() == files::describe_errno(EEXIST)) continue;
    if (!w) return Error{w.error()};
    return dst;
  }
  return Error{files::describe_errno(EEXIST)};
}

void SettingsBackups::prune(bool every) const {
  const std::vector<fs::path> backups = all();
  for (size_t i = 0; i < backups.size(); ++i) {
    const bool keep = !every && (i == 0 || i + kKeptBackups >= backups.size());
    if (!keep) ::unlink(backups[i].c_str());
  }
}

std::optional<std::pair<std::string, Json>> SettingsBackups::first() const {
  const auto backups = all();
  const auto earlier = former();
  std::optional<fs::path> oldest;
  if (!backups.empty()) oldest = backups.front();
  if (!earlier.empty() && (!oldest || made_at(earlier.front()) < made_at(*oldest))) oldest = earlier.front();
  if (!oldest) return std::nullopt;
  auto text = files::read_file(*oldest);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto value = json::parse_ordered(*text);
  if (!value) return std::nullopt;
  return std::pair<std::string, Json>(std::move(*text), std::move(*value));
}

fs::path SettingsBackups::record_path() const {
  // Named as the backups are but for the time: it is gone with the folder,
  // never taken for the record of another file made there.
  return folder_ / files::side_name(name_, tag_.empty() ? Side::agent_record : Side::agent_record_linked, {.tag = tag_});
}

fs::path SettingsBackups::given_back_path() const {
  // In the data folder, named as a linked file's record is: the user's
  // folder keeps nothing of kelto's once kelto gave the file back.
  return data_dir() / "backups" / files::side_name(name_, Side::agent_record_linked, {.tag = data_tag_});
}

namespace {

std::optional<ConfigRecord> read_record(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  auto v = json::parse_strict(*text);
  if (!v || !v->is_object()) return std::nullopt;
  ConfigRecord r;
  const Json* wrote = json::member(*v, "wrote");
  const Json* added = json::member(*v, "added");
  const Json* given_back = json::member(*v, "given_back");
  if (!wrote || !wrote->is_string() || !json::read_bool(*v, "made", r.made) ||
      !json::read_bool(*v, "untouched", r.untouched) || (added && !added->is_array()) ||
      (given_back && !given_back->is_boolean()))
    return std::nullopt;
  r.wrote = wrote->get<std::string>();
  if (added)
    for (const Json& a : *added)
      if (a.is_string()) r.added.push_back(a.get<std::string>());
  r.given_back = given_back && given_back->get<bool>();
  return r;
}

}  // namespace

std::optional<ConfigRecord> SettingsBackups::record() const {
  if (auto r = read_record(record_path())) return r;
  if (given_back_path() == record_path()) return std::nullopt;
  auto r = read_record(given_back_path());
  if (r && r->given_back) return r;
  return std::nullopt;
}

void SettingsBackups::save_record(const ConfigRecord& r) const {
  Json v = Json::object();
  v["made"] = r.made;
  v["wrote"] = r.wrote;
  v["untouched"] = r.untouched;
  v["added"] = r.added;
  if (r.given_back) v["given_back"] = true;
  const fs::path path = r.given_back ? given_back_path() : record_path();
  const fs::path other = r.given_back ? record_path() : given_back_path();
  if (auto d = files::create_dirs(path.parent_path(), 0700); !d) return;
  if (!files::replace_file(path, json::dump_pretty(v) + "\n", 0600)) return;
  if (other != path) ::unlink(other.c_str());
}

void SettingsBackups::drop_record() const {
  ::unlink(record_path().c_str());
  ::unlink(given_back_path().c_str());
}

BackedUpChange::BackedUpChange(const fs::path& path) : backups_(path) {}

void BackedUpChange::attach(files::UserFileChange& c) {
  c.keep = files::KeepReplaced::copy;
  c.back_up = [this](const fs::path& target) -> Result<bool> {
    // Before anything is written: without a backup the file is not touched.
    taken_.reset();
    backups_.take_over_former();
    auto taken = backups_.copy(target);
    // Gone for a moment (a rename save landing on FUSE): read again.
    if (!taken && taken.error() == files::describe_errno(ENOENT)) return false;
    if (!taken) return Error{taken.error()};
    taken_ = std::move(*taken);
    return true;
  };
  c.settle_backup = [this](bool stands) {
    // Nothing changed, and what came of the try is known: the file read is
    // back at the name, or a save of the user's stands there, newer. The
    // try leaves no copy behind.
    if (!stands && taken_) ::unlink(taken_->c_str());
    taken_.reset();
    if (stands) backups_.prune(back_to_first_);
  };
}

files::UserFileNew BackedUpChange::next(const ConfigText& read, bool linked, const Json& value, std::string bytes,
                                        const std::optional<ConfigRecord>& record, bool keeps_own,
                                        std::vector<std::string> added) {
  // The file holds what kelto last wrote. Without a record, an earlier
  // build's file: it wrote its value in the pretty form.
  const bool pretty = read.exists && read.value && read.text == render_config(read.text, *read.value);
  const bool as_kelto_wrote = read.exists && (record ? files::content_hash(read.text) == record->wrote : pretty);
  // ... and nobody saved it between kelto's changes since the first.
  const bool untouched = record ? record->untouched && as_kelto_wrote
                                : pretty || (!read.exists || backups_.all().empty());
  const bool made = !read.exists || (record && record->made);
  removing_ = false;
  back_to_first_ = false;
  keeps_own_ = keeps_own;
  next_ = ConfigRecord{made, files::content_hash(bytes), untouched, std::move(added)};
  // The file kelto made, holding nothing now: it goes, only while it holds
  // what kelto wrote and never through a link.
  if (made && read.exists && as_kelto_wrote && !linked && value.is_object() && value.empty()) {
    removing_ = true;
    return files::UserFileNew::removal();
  }
  // The same settings as before kelto's first change, on a file nobody but
  // kelto saved since: the user's own text comes back. Otherwise the
  // user's text as it is now, kelto's members taken out.
  auto first = made ? std::nullopt : backups_.first();
  if (first && untouched && json_same(first->second, value)) {
    bytes = std::move(first->first);
    back_to_first_ = true;
    next_->wrote = files::content_hash(bytes);
  }
  return files::UserFileNew(std::move(bytes));
}

void BackedUpChange::settle() const {
  if (removing_) backups_.take_over_former();
  if (removing_ || back_to_first_) backups_.prune(true);
  // Given back, the record is kept only for the lists kelto had added:
  // without one it would tell nothing.
  if (!next_ || (!keeps_own_ && next_->added.empty())) return backups_.drop_record();
  ConfigRecord r = *next_;
  if (!keeps_own_) r = ConfigRecord{.added = std::move(r.added), .given_back = true};
  backups_.save_record(r);
}

}  // namespace kelto

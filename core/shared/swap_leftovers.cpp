// Leftovers of swaps whose writer is gone (a kill between an exchange and
// its judgement): named by one scheme that says whose each is and what it
// read and made, judged by their bytes, recovered, or told as stranded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "shared/fd.h"
#include "shared/files.h"
#include "shared/files_parts.h"
#include "shared/swap_parts.h"
#include "shared/time.h"

namespace kelto::files {

namespace {

// The names this process's swaps are using now: a leftover of our own pid
// at one of them is a swap under way; at any other it was left behind.
struct InUse {
  std::mutex m;
  std::set<std::string> names;
};

InUse& in_use() {
  static InUse u;
  return u;
}

bool name_in_use(const std::string& n) {
  std::lock_guard l(in_use().m);
  return in_use().names.count(n) != 0;
}

struct Leftover {
  std::string file;
  SideParts mark;  // its writer, what it read (kNoFile: no file) and made
  std::string hash;
  int64_t mtime = 0;
  Held held;
};

// What a leftover of a swap is, now that its writer is gone.
enum class Verdict {
  ours,      // kelto's own: the new bytes (whole, or none yet), a second
             // name of the file at the name, or the same bytes as it
  dropped,   // the file that was read, and the change made from it stands
  put_back,  // a save of the user's (or the file read) where the name is free
  replaces,  // a save of the user's that the bytes at the name replaced
  stranded,  // a file of the user's that cannot go back: told, never removed
};

Verdict judge(int dir, const std::string& name, const Held& at_name, bool name_free, const Leftover& l) {
  const std::string& b = *l.held.bytes;
  if (b.empty() || l.hash == l.mark.made || is_same_file(dir, name, l.held.fd.get()) ||
      (at_name.bytes && *at_name.bytes == b))
    return Verdict::ours;
  if (name_free) return Verdict::put_back;
  // The file as kelto read it, with something else at the name (kelto's
  // change, or a save of the user's made since): older than what stands.
  if (l.hash == l.mark.read) return Verdict::dropped;
  const bool name_made = at_name.bytes && content_hash(*at_name.bytes) == l.mark.made;
  return name_made ? Verdict::replaces : Verdict::stranded;
}

// `own_left`: a leftover of this process at a name none of its swaps uses
// now counts as left behind (to be told); otherwise any of a live writer
// is a swap under way.
// The names in the folder `dir` that have the form of a leftover, of
// either scheme.
std::vector<std::string> list_leftover_names(int dir);

// `listed`: the folder's leftover names as listed already (a scan), or
// none to list them now.
std::vector<Leftover> leftovers_of(int dir, const std::string& name, bool own_left,
                                   const std::vector<std::string>* listed = nullptr) {
  std::vector<Leftover> found;
  std::vector<std::string> here;
  if (!listed) {
    here = list_leftover_names(dir);
    listed = &here;
  }
  const std::string base = swap_base(name);
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  for (const std::string& file : *listed) {
    auto side = side_of(file);
    if (!side || side->kind != Side::swap || side->name != base) continue;
    const SideParts& mark = side->parts;
    Held h = hold(dir, file, UINT64_MAX);
    struct stat st;
    if (!h.bytes || ::fstat(h.fd.get(), &st) != 0 || st.st_uid != me) continue;
    // A swap under way, or a save into the file not done yet.
    if (own_left && mark.pid == self ? name_in_use(file) : detail::may_be_writing(mark.pid, st.st_mtim.tv_sec))
      continue;
    if (may_be_written(h.fd.get())) continue;
    const std::string hash = content_hash(*h.bytes);
    found.push_back({file, std::move(side->parts), hash, st.st_mtim.tv_sec, std::move(h)});
  }
  return found;
}

// Leftovers of an earlier build's change of a note, still on users' disks
// (Side::note_moved may hold whatever the name held, Side::note_new only
// ever the new bytes). Their names say nothing of what they hold: they are
// judged by their bytes and the caller's rule of what is kelto's.
struct EarlierLeftover {
  std::string file;
  std::string name;       // the name it served
  bool only_new = false;  // a note_new
};

std::optional<EarlierLeftover> parse_earlier(std::string_view file) {
  auto side = side_of(file);
  if (!side || (side->kind != Side::note_moved && side->kind != Side::note_new)) return std::nullopt;
  return EarlierLeftover{std::string(file), std::move(side->name), side->kind == Side::note_new};
}

std::vector<std::string> list_leftover_names(int dir) {
  std::vector<std::string> out;
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = listing.ok() ? ::fdopendir(listing.get()) : nullptr;
  if (!d) return out;
  listing.release();
  while (struct dirent* e = ::readdir(d)) {
    auto side = side_of(e->d_name);
    if (side && (side->kind == Side::swap || side->kind == Side::note_moved || side->kind == Side::note_new))
      out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

// Whether an earlier leftover, held as `h`, holds nothing of the user's:
// no bytes (a write killed before its bytes went in), bytes kelto may
// replace, a second name of the file at the name, or the same bytes as it.
bool earlier_removable(int dir, const std::string& name, const Held& h, std::string_view b, const Judge& kelto,
                       uint64_t max) {
  if (b.empty() || kelto(b) || is_same_file(dir, name, h.fd.get())) return true;
  Held at = hold(dir, name, max);
  return at.regular && at.bytes && *at.bytes == b;
}

const std::vector<std::string>& listed_in(int dir, LeftoverScan* scan, std::vector<std::string>& here) {
  if (scan) return scan->names(dir);
  here = list_leftover_names(dir);
  return here;
}

}  // namespace

void use_name(const std::string& n) {
  std::lock_guard l(in_use().m);
  in_use().names.insert(n);
}

void release_name(const std::string& n) {
  std::lock_guard l(in_use().m);
  in_use().names.erase(n);
}

size_t recover_swaps(int dir, const std::string& name, SwapLook look, const std::vector<std::string>* listed) {
  std::vector<Leftover> found = leftovers_of(dir, name, false, listed);
  if (found.empty()) return 0;
  size_t put_back = 0;
  struct stat st;
  // A look never fills a free name: the user may have removed the file.
  if (look == SwapLook::change && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    // Killed with the live file moved aside: the newest save of the user's
    // goes back, else the file as it was read. Nothing is replaced.
    const Leftover* best = nullptr;
    auto users = [](const Leftover& l) { return l.hash != l.mark.read; };
    for (const Leftover& l : found)
      if (!l.held.bytes->empty() && l.hash != l.mark.made &&
          (!best || users(l) > users(*best) || (users(l) == users(*best) && l.mtime > best->mtime)))
        best = &l;
    if (best && take_free_name(dir, best->file, name) == 0) {
      put_back += users(*best);
      found.erase(found.begin() + (best - found.data()));
    }
  }
  Held at_name = hold(dir, name, UINT64_MAX);
  const bool name_free = !at_name.fd.ok();
  for (Leftover& l : found) {
    switch (judge(dir, name, at_name, name_free, l)) {
      case Verdict::ours:
      case Verdict::dropped:
        (void)remove_if_unwritten(dir, l.file, l.held.fd.get(), [&](std::string_view b) { return b == *l.held.bytes; });
        break;
      case Verdict::put_back:
      case Verdict::stranded:
        break;
      case Verdict::replaces: {
        // A look never swaps anything in: the save waits for the next
        // change, told until then.
        if (look == SwapLook::look) break;
        Incoming in{l.held.fd.get(), l.file, *l.held.bytes};
        const uint64_t ms = now_ms();
        unsigned next = 500;
        AsideName aside = [&]() -> std::string {
          for (int tries = 0; tries < 64; ++tries) {
            std::string a = side_name(name, Side::swap,
                                      {.ms = ms, .pid = ::getpid(), .n = ++next, .read = l.mark.made, .made = l.hash});
            struct stat a_st;
            if (::fstatat(dir, a.c_str(), &a_st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return a;
          }
          return {};
        };
        auto r = exchange_judged(dir, name, in, hashes_to(l.mark.made), aside);
        if (r && r->placed) {
          ++put_back;
          at_name = hold(dir, name, UINT64_MAX);
        }
        break;
      }
    }
  }
  return put_back;
}

std::vector<std::string> stranded_swaps(int dir, const std::string& name, const std::vector<std::string>* listed) {
  std::vector<std::string> out;
  std::vector<Leftover> found = leftovers_of(dir, name, true, listed);
  if (found.empty()) return out;
  Held at_name = hold(dir, name, UINT64_MAX);
  const bool name_free = !at_name.fd.ok();
  for (const Leftover& l : found) {
    const Verdict v = judge(dir, name, at_name, name_free, l);
    // Only what is newer than what kelto read is a save of the user's.
    if (v == Verdict::put_back && l.hash == l.mark.read) continue;
    if (v != Verdict::ours && v != Verdict::dropped) out.push_back(l.file);
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string>& LeftoverScan::names(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0) {
    static const std::vector<std::string> none;
    return none;
  }
  auto [it, fresh] = by_folder_.try_emplace({st.st_dev, st.st_ino});
  if (fresh) it->second = list_leftover_names(dir);
  return it->second;
}

void recover_leftovers(const NameIn& at, const Judge& replaceable, LeftoverScan* scan, uint64_t max_bytes,
                       const Judge& meant) {
  std::vector<std::string> here;
  const std::vector<std::string>& listed = listed_in(at.dir, scan, here);
  if (listed.empty()) return;
  (void)recover_swaps(at.dir, at.name, SwapLook::change, &listed);
  if (!replaceable) return;
  for (const std::string& file : listed) {
    auto l = parse_earlier(file);
    if (!l || l->name != at.name) continue;
    // A link or folder at such a name is nobody's leftover; a file is held
    // open while it is judged, and removed only while nobody may write
    // into it.
    Held h = hold(at.dir, file, max_bytes);
    if (!h.regular || !h.bytes) continue;
    auto removable = [&](std::string_view b) { return earlier_removable(at.dir, at.name, h, b, replaceable, max_bytes); };
    if (removable(*h.bytes)) {
      (void)remove_if_unwritten(at.dir, file, h.fd.get(), removable, max_bytes);
      continue;
    }
    // A save of the user's that the change had moved out of the name: back
    // to the name while it is free, or in place of the bytes the killed
    // change meant to put there; otherwise it stays, told as stranded. A
    // ".kelto-new" never held anything moved out.
    if (l->only_new) continue;
    struct stat st;
    if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) (void)take_free_name(at.dir, file, at.name);
      continue;
    }
    if (!meant) continue;
    Held now = hold(at.dir, at.name, max_bytes);
    if (!now.regular || !now.bytes || !meant(*now.bytes)) continue;
    Incoming in{h.fd.get(), file, *h.bytes};
    const std::string read = content_hash(*now.bytes), made = content_hash(*h.bytes);
    const uint64_t ms = now_ms();
    unsigned next = 700;
    AsideName aside = [&]() -> std::string {
      for (int tries = 0; tries < 64; ++tries) {
        std::string a =
            side_name(at.name, Side::swap, {.ms = ms, .pid = ::getpid(), .n = ++next, .read = read, .made = made});
        struct stat a_st;
        if (::fstatat(at.dir, a.c_str(), &a_st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return a;
      }
      return {};
    };
    (void)exchange_judged(at.dir, at.name, in, meant, aside, max_bytes);
  }
}

std::vector<std::string> stranded_leftovers(const NameIn& at, const Judge& replaceable, LeftoverScan* scan,
                                            uint64_t max_bytes) {
  std::vector<std::string> here;
  const std::vector<std::string>& listed = listed_in(at.dir, scan, here);
  std::vector<std::string> out = stranded_swaps(at.dir, at.name, &listed);
  for (const std::string& file : listed) {
    auto l = parse_earlier(file);
    // Whatever its name, a file that holds no bytes of kelto's is told.
    if (!l || l->name != at.name) continue;
    const Judge kelto = replaceable ? replaceable : Judge([](std::string_view) { return false; });
    Held h = hold(at.dir, file, max_bytes);
    if (h.regular && h.bytes && !earlier_removable(at.dir, at.name, h, *h.bytes, kelto, max_bytes)) out.push_back(file);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> names_with_leftovers(int dir, LeftoverScan* scan) {
  std::vector<std::string> here;
  std::vector<std::string> out;
  for (const std::string& file : listed_in(dir, scan, here))
    if (auto side = side_of(file)) out.push_back(std::move(side->name));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

size_t recover_swaps_at(const fs::path& path, SwapLook look) {
  const fs::path target = follow_links(path);
  auto folder = folder_of(target, nullptr);
  if (!folder) return 0;
  return recover_swaps(folder->get(), target.filename().native(), look);
}

std::vector<fs::path> stranded_swaps_at(const fs::path& path) {
  const fs::path target = follow_links(path);
  std::vector<fs::path> out;
  auto folder = folder_of(target, nullptr);
  if (!folder) return out;
  fs::path parent = target.parent_path();
  for (const auto& n : stranded_swaps(folder->get(), target.filename().native())) out.push_back(parent / n);
  return out;
}

}  // namespace kelto::files

// An editor racing the note mirror: each round kelto rewrites a note it
// wrote before while an editor saves the same note at a random moment
// inside the rewrite, in place (open, truncate, write), by a rename over
// it, or by removing and creating it. A save is lost when the note's name
// does not hold it once both are done (nor a temporary file the settings
// tell of). Baseline, in the same run: the same race against a writer that
// reads the note once more right before renaming its new one over it, the
// way the mirror used to replace a note where names cannot be exchanged.
//
// Run it on a folder of the file system to try (a FUSE mount such as
// bindfs, which takes the mirror's path for folders that cannot exchange
// names): bench_mirror_race [folder] [rounds per way of saving]. Without a
// folder it races in the scratch folder (a local disk: the exchange).
//
// Goal: no save lost by the mirror.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "notes/writer.h"
#include "shared/files.h"

namespace fs = std::filesystem;
using namespace kelto;

namespace {

using Clock = std::chrono::steady_clock;

enum class Save { in_place, by_rename, delete_create };
constexpr Save kSaves[] = {Save::in_place, Save::by_rename, Save::delete_create};
const char* save_name(Save s) {
  return s == Save::in_place ? "in place" : s == Save::by_rename ? "by rename" : "delete + create";
}

void put_file(const fs::path& p, const std::string& text, int flags) {
  int fd = ::open(p.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return;  // an editor that fails to save reports it; the user saves again
  (void)files::write_all(fd, text);
  ::close(fd);
}

void save_as_editor(const fs::path& p, const std::string& text, Save how) {
  if (how == Save::in_place) return put_file(p, text, O_CREAT | O_TRUNC);
  if (how == Save::delete_create) {
    ::unlink(p.c_str());
    return put_file(p, text, O_CREAT | O_TRUNC);
  }
  fs::path mine = p.parent_path() / (".editor-" + p.filename().string());
  put_file(mine, text, O_CREAT | O_TRUNC);
  ::rename(mine.c_str(), p.c_str());
}

std::string read(const fs::path& p) {
  auto r = files::read_file(p);
  return r ? *r : std::string();
}

// The baseline writer: a temporary file, one more read of the note, a rename.
void replace_after_reading(const fs::path& note, const std::string& expected, const std::string& text) {
  fs::path tmp = note.parent_path() / ("." + note.filename().string() + ".baseline-tmp");
  put_file(tmp, text, O_CREAT | O_TRUNC);
  if (read(note) != expected) {
    ::unlink(tmp.c_str());
    return;
  }
  ::rename(tmp.c_str(), note.c_str());
}

struct Tally {
  uint64_t rounds = 0, lost = 0, told = 0;
  double write_ms = 0;
};

// One round on the note `rel`: `writer` rewrites it while the editor saves
// `delay` after the rewrite starts.
template <class Writer>
void race(const fs::path& folder, const fs::path& state, const std::string& rel, Save how,
          std::chrono::microseconds delay, Tally& t, Writer&& writer) {
  const fs::path note = folder / rel;
  const std::string edit = "the user's edit of " + rel + "\n";
  std::atomic<bool> go{false};
  std::thread editor([&] {
    while (!go.load(std::memory_order_acquire)) {
    }
    auto until = Clock::now() + delay;
    while (Clock::now() < until) {
    }
    save_as_editor(note, edit, how);
  });
  auto t0 = Clock::now();
  go.store(true, std::memory_order_release);
  writer();
  t.write_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  editor.join();
  ++t.rounds;
  if (read(note) == edit) return;
  bool kept = false;
  for (const std::string& p : find_stranded_saves(load_mirror_state(state), folder))
    if (read(folder / p) == edit) kept = true;
  if (kept)
    ++t.told;
  else
    ++t.lost;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = fs::path(KELTO_BENCH_SCRATCH) / "mirror-race";
  fs::path folder = argc > 1 ? fs::path(argv[1]) / "kelto-race" : scratch / "vault";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 240;
  fs::remove_all(scratch / "home");
  fs::remove_all(folder);
  fs::create_directories(folder / "daily");
  ::setenv("KELTO_HOME", (scratch / "home").c_str(), 1);
  const fs::path state = scratch / "home" / "mirror.json";
  const std::string first(1800, 'a'), second(1800, 'b');

  // How long one rewrite takes here: the editor's moments are spread over it.
  double rewrite_us = 0;
  for (int i = 0; i < 20; ++i) {
    std::string rel = fmt::format("daily/probe-{}.md", i);
    (void)write_mirror_note(state, folder, rel, first);
    auto t0 = Clock::now();
    (void)write_mirror_note(state, folder, rel, second);
    rewrite_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  rewrite_us /= 20;
  const auto spread = std::chrono::microseconds(static_cast<int64_t>(std::max(10.0, rewrite_us * 1.2)));

  std::mt19937_64 rng(55);
  Tally mirror[3], baseline[3];
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < rounds; ++i) {
      auto delay = std::chrono::microseconds(rng() % static_cast<uint64_t>(spread.count()));
      std::string rel = fmt::format("daily/{}-{}.md", s, i);
      (void)write_mirror_note(state, folder, rel, first);
      race(folder, state, rel, kSaves[s], delay, mirror[s],
           [&] { (void)write_mirror_note(state, folder, rel, second); });
      std::string base = fmt::format("daily/base-{}-{}.md", s, i);
      save_as_editor(folder / base, first, Save::by_rename);
      race(folder, state, base, kSaves[s], delay, baseline[s],
           [&] { replace_after_reading(folder / base, first, second); });
    }
  }
  std::printf("folder %s; a rewrite takes %.1f us; editor saves spread over the first %lld us\n", folder.c_str(),
              rewrite_us, static_cast<long long>(spread.count()));
  uint64_t lost = 0, base_lost = 0;
  for (int s = 0; s < 3; ++s) {
    std::printf("%-16s mirror: %3llu of %3llu saves lost, %llu kept at a temporary name and told (%.3f ms a rewrite)"
                " | re-read then rename: %3llu lost\n",
                save_name(kSaves[s]), static_cast<unsigned long long>(mirror[s].lost),
                static_cast<unsigned long long>(mirror[s].rounds), static_cast<unsigned long long>(mirror[s].told),
                mirror[s].write_ms / static_cast<double>(mirror[s].rounds ? mirror[s].rounds : 1),
                static_cast<unsigned long long>(baseline[s].lost));
    lost += mirror[s].lost;
    base_lost += baseline[s].lost;
  }
  std::printf("saves lost: mirror %llu, re-read then rename %llu (goal: mirror 0)\n",
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(base_lost));

  // Where a file system has no hard links either, the note takes a free
  // name by an exclusive create and a write: an editor writing into that
  // file between the two is overwritten. That window, against the one of
  // the re-read then rename (from the read's start to the rename's end).
  std::vector<double> create_write, read_rename;
  for (int i = 0; i < 400; ++i) {
    fs::path p = folder / "daily" / fmt::format("window-{}.md", i);
    auto t0 = Clock::now();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    (void)files::write_all(fd, second);
    create_write.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ::close(fd);
    fs::path tmp = folder / "daily" / fmt::format(".window-{}.tmp", i);
    put_file(tmp, first, O_CREAT | O_TRUNC);
    t0 = Clock::now();
    (void)read(p);
    ::rename(tmp.c_str(), p.c_str());
    read_rename.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  auto at = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  std::printf("window without links (exclusive create to written): median %.1f us, p99 %.1f us; "
              "re-read then rename: median %.1f us, p99 %.1f us; ratio of medians %.2f\n",
              at(create_write, 0.5), at(create_write, 0.99), at(read_rename, 0.5), at(read_rename, 0.99),
              at(create_write, 0.5) / at(read_rename, 0.5));
  fs::remove_all(folder);
  return 0;
}

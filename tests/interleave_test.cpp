// Every writer kelto has of a user's file (the agents' settings, a project's
// settings, the notes, the desktop's launcher and login entry), with one save of the user's put after each of the
// writer's system calls in turn: every call that opens the file or changes
// a folder, seen through the stand-ins of tests/shared/syscall_stand_ins.h.
// The user saves as editors do (in place in two chunks, by rename, by
// delete and create, as vim when the name vanished, to a temporary file
// renamed in after the old one is removed, with the old one kept as
// "NAME~"), or changes only the file's mode, or a second writer saves back
// the copy it read before kelto's change, on the build folder
// (which exchanges two names) and on a bindfs mount (which cannot). After
// each run the user's last save is at the name or in a file kelto names to
// the user, kelto's change is there or was reported as not made, and a
// reader never found the name empty, nor missing but on bindfs (counted).
//
// CI takes every other step; KELTO_INTERLEAVE_ALL=1 takes every one (see
// the README).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/install.h"
#include "agents/statusline.h"
#include "notes/notes_support.h"
#include "notes/writer.h"
#include "platform/autostart.h"
#include "reports/reports.h"
#include "saver_processes.h"
#include "settings.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/statusline_state.h"
#include "shared/syscall_stand_ins.h"
#include "shared/time.h"
#include "shared/user_file_change.h"
#include "shared/process.h"
#include "support.h"

using namespace kelto;
namespace fs = std::filesystem;
namespace syscalls = kelto::test::syscalls;
using json::Json;

namespace {

// ---- One run's files ------------------------------------------------------

// The files of one run: the user's home (the agents' settings, a project)
// and the vault at the test's place, kelto's own folder on the build
// folder.
struct Files {
  fs::path home, back_home;  // as written, and as the mount passes it on
  fs::path kelto;            // KELTO_HOME
  fs::path project() const { return home / "project"; }
  fs::path vault() const { return home / "vault" / "notes"; }
  fs::path back_vault() const { return back_home / "vault" / "notes"; }
  fs::path mirror_state() const { return kelto / "mirror.json"; }
};

constexpr const char* kHookProgram = "/k/bin/kelto-hook";
constexpr const char* kNote = "daily/2026-09-21.md";
// The note of a rewrite the user edits: the middle one of three.
constexpr const char* kRewrittenNote = "daily/2025-01-02.md";
constexpr int kRewrittenDays = 3;

std::optional<std::string> error_of(const Status& s) {
  return s ? std::nullopt : std::optional<std::string>(s.error());
}
template <class T>
std::optional<std::string> error_of(const Result<T>& r) {
  return r ? std::nullopt : std::optional<std::string>(r.error());
}

std::optional<Json> json_of(const std::string& text) {
  auto v = json::parse_ordered(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// The members of a settings file that are the user's: all but those kelto
// changes.
std::optional<Json> users_members(const std::string& text) {
  auto v = json_of(text);
  if (!v) return std::nullopt;
  v->erase("hooks");
  v->erase("statusLine");
  return v;
}

size_t own_groups(const Json& root) {
  size_t n = 0;
  const Json* hooks = json::member(root, "hooks");
  if (!hooks || !hooks->is_object()) return 0;
  for (const auto& [event, groups] : hooks->items())
    if (groups.is_array())
      for (const Json& g : groups) n += is_own_hook_group(g);
  return n;
}

std::string statusline_command(const Json& root) {
  const Json* line = json::member(root, "statusLine");
  const Json* c = line ? json::member(*line, "command") : nullptr;
  return c && c->is_string() ? c->get<std::string>() : std::string();
}

// ---- The writers ------------------------------------------------------------

struct Writer {
  const char* name;
  bool note;  // a note of the mirror, else a settings file
  // The file the user saves, below the run's home.
  fs::path (*target)(const Files&);
  // Makes the files as they are before the write (no stand-in at work).
  void (*prepare)(const Files&);
  // The write itself: its error, or none when it says it made its change.
  std::optional<std::string> (*write)(const Files&);
  // Whether `text` carries the write's change.
  bool (*changed)(const Files&, const std::string& text);
  // A file of lines (the exclude file), else JSON or a note.
  bool lines = false;
  // One of the desktop's entries: a file of the user's goes aside whole.
  bool desktop = false;
  // What the file holds before the write is kelto's own (a note kelto
  // wrote, kelto's entry): a copy of it saved back is not the user's.
  bool keltos_before = false;
};

fs::path claude_settings(const Files& f) { return f.home / ".claude" / "settings.json"; }
fs::path codex_hooks(const Files& f) { return f.home / ".codex" / "hooks.json"; }
fs::path project_local(const Files& f) { return f.project() / ".claude" / "settings.local.json"; }
fs::path project_exclude(const Files& f) { return f.project() / ".git" / "info" / "exclude"; }
fs::path the_note(const Files& f) { return f.vault() / kNote; }
fs::path rewritten_note(const Files& f) { return f.vault() / kRewrittenNote; }

const std::string kUsersSettings =
    "{\n\t\"model\": \"opus\",\n\t\"permissions\": {\"allow\": [\"Bash(ls)\"]},\n\t\"mine\": 0\n}\n";

Result<HookChanges> hooks(const fs::path& file, Agent agent, bool remove) {
  return apply_hook_config(file, HookEdit{remove, agent, kHookProgram}, false);
}

bool hooks_in(const std::string& text, Agent agent) {
  auto v = json_of(text);
  return v && own_groups(*v) == hook_events(agent).size();
}
bool no_hooks_in(const std::string& text) {
  auto v = json_of(text);
  return v && own_groups(*v) == 0;
}

void prepare_claude(const Files& f) { test::write_file(claude_settings(f), kUsersSettings); }
void prepare_codex(const Files& f) { test::write_file(codex_hooks(f), kUsersSettings); }
void prepare_project(const Files& f) {
  test::write_file(f.project() / ".claude" / "settings.json",
                   "{\n  \"statusLine\": {\"type\": \"command\", \"command\": \"echo mine\"}\n}\n");
  test::write_file(project_local(f), kUsersSettings);
}

void prepare_repository(const Files& f) {
  prepare_project(f);
  process::Options o;
  o.timeout = std::chrono::seconds(30);
  ASSERT_TRUE(process::run({"git", "init", "-q", f.project().string()}, o).success());
  test::write_file(project_exclude(f), "# git ls-files --others --exclude-from=.git/info/exclude\n");
}

void store_days(const Files& f, const std::string& headline) {
  Report r = test::golden_day_report();
  std::string date = "2025-01-01";
  for (int i = 0; i < kRewrittenDays; ++i, date = *add_days(date, 1)) {
    r.date = date;
    r.summary->headline = fmt::format("{} {}", headline, i);
    test::write_file(f.kelto / "reports" / (date + ".json"), serialize_report(r));
  }
}

// The desktop's entries in the run's home, for a program moved from kOldProgram.
constexpr const char* kProgram = "/k/bin/kelto";
constexpr const char* kOldProgram = "/old/bin/kelto";
fs::path launcher(const Files& f) { return f.home / ".local/share/applications/kelto.desktop"; }
fs::path autostart(const Files& f) { return f.home / ".config/autostart/kelto.desktop"; }
const std::string kUsersEntry = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/home/u/bin/kelto --mine\n";

Result<std::string> launcher_for(std::string_view program) {
  static const std::string shipped = test::read_file(fs::path(KELTO_TEST_DATA) / "../app/desktop/kelto.desktop");
  return platform::launcher_entry_from(shipped, program);
}

void prepare_entry(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  test::write_file(file, text);
}

const Writer kWriters[] = {
    {"claude_hooks_on", false, claude_settings, prepare_claude,
     [](const Files& f) { return error_of(hooks(claude_settings(f), Agent::claude, false)); },
     [](const Files&, const std::string& t) { return hooks_in(t, Agent::claude); }},
    {"claude_hooks_off", false, claude_settings,
     [](const Files& f) {
       prepare_claude(f);
       ASSERT_TRUE(hooks(claude_settings(f), Agent::claude, false).ok());
     },
     [](const Files& f) { return error_of(hooks(claude_settings(f), Agent::claude, true)); },
     [](const Files&, const std::string& t) { return no_hooks_in(t); }},
    {"codex_hooks_on", false, codex_hooks, prepare_codex,
     [](const Files& f) { return error_of(hooks(codex_hooks(f), Agent::codex, false)); },
     [](const Files&, const std::string& t) { return hooks_in(t, Agent::codex); }},
    {"codex_hooks_off", false, codex_hooks,
     [](const Files& f) {
       prepare_codex(f);
       ASSERT_TRUE(hooks(codex_hooks(f), Agent::codex, false).ok());
     },
     [](const Files& f) { return error_of(hooks(codex_hooks(f), Agent::codex, true)); },
     [](const Files&, const std::string& t) { return no_hooks_in(t); }},
    {"user_statusline_on", false, claude_settings, prepare_claude,
     [](const Files&) { return error_of(switch_user_statusline(true, true)); },
     [](const Files&, const std::string& t) {
       auto v = json_of(t);
       return v && statusline_command(*v) == user_statusline_command();
     }},
    {"user_statusline_off", false, claude_settings,
     [](const Files& f) {
       prepare_claude(f);
       ASSERT_TRUE(switch_user_statusline(true, true).ok());
     },
     [](const Files&) { return error_of(switch_user_statusline(false, true)); },
     [](const Files&, const std::string& t) {
       auto v = json_of(t);
       return v && !json::member(*v, "statusLine");
     }},
    {"project_statusline_on", false, project_local, prepare_project,
     [](const Files& f) { return error_of(wrap_project_statusline(f.project().string())); },
     [](const Files& f, const std::string& t) {
       auto v = json_of(t);
       return v && statusline_command(*v) == project_statusline_command(f.project().string());
     }},
    {"project_statusline_off", false, project_local,
     [](const Files& f) {
       prepare_project(f);
       ASSERT_TRUE(wrap_project_statusline(f.project().string()).ok());
     },
     [](const Files& f) { return error_of(unwrap_project_statusline(f.project().string())); },
     [](const Files&, const std::string& t) {
       auto v = json_of(t);
       return v && !json::member(*v, "statusLine");
     }},
    {"project_exclude_on", false, project_exclude, prepare_repository,
     [](const Files& f) { return error_of(wrap_project_statusline(f.project().string())); },
     [](const Files&, const std::string& t) { return t.find(STATUSLINE_MARKER) != std::string::npos; }, true},
    {"project_exclude_off", false, project_exclude,
     [](const Files& f) {
       prepare_repository(f);
       ASSERT_TRUE(wrap_project_statusline(f.project().string()).ok());
     },
     [](const Files& f) { return error_of(unwrap_project_statusline(f.project().string())); },
     [](const Files&, const std::string& t) { return t.find(STATUSLINE_MARKER) == std::string::npos; }, true},
    {"note_write", true, the_note,
     [](const Files& f) {
       fs::create_directories(f.vault() / "daily");
       auto r = write_mirror_note(f.mirror_state(), f.vault(), kNote, "first\n");
       ASSERT_TRUE(r.ok()) << r.error();
     },
     [](const Files& f) { return error_of(write_mirror_note(f.mirror_state(), f.vault(), kNote, "second\n")); },
     [](const Files&, const std::string& t) { return t == "second\n"; }},
    {"notes_rewrite", true, rewritten_note,
     [](const Files& f) {
       fs::create_directories(f.vault());
       Settings s;
       s.mirror_dir = f.vault().string();
       test::write_file(f.kelto / "settings.json", serialize_settings(s));
       store_days(f, "첫");
       mirror_all_reports(nullptr);
       store_days(f, "둘");
     },
     [](const Files& f) -> std::optional<std::string> {
       mirror_all_reports(nullptr);
       MirrorState s = load_mirror_state(f.mirror_state());
       auto failed = s.failed.find("day:2025-01-02");
       if (failed != s.failed.end()) return failed->second;
       return std::nullopt;
     },
     [](const Files&, const std::string& t) { return t.find("둘 1") != std::string::npos; }},
    {"launcher_install", false, launcher, [](const Files& f) { prepare_entry(launcher(f), kUsersEntry); },
     [](const Files& f) {
       return error_of(platform::place_desktop_file(files::UserFileWriter::launcher, launcher(f),
                                                    *launcher_for(kProgram), launcher_for));
     },
     [](const Files&, const std::string& t) { return t == *launcher_for(kProgram); }, false, true},
    {"launcher_follow", false, launcher, [](const Files& f) { prepare_entry(launcher(f), *launcher_for(kOldProgram)); },
     [](const Files& f) {
       return error_of(
           platform::follow_desktop_file(files::UserFileWriter::launcher, launcher(f), kProgram, launcher_for));
     },
     // Followed, or a save of the user's that kelto leaves alone.
     [](const Files&, const std::string& t) { return t != *launcher_for(kOldProgram); }, false, true, true},
    {"autostart_on", false, autostart, [](const Files& f) { prepare_entry(autostart(f), kUsersEntry); },
     [](const Files& f) { return error_of(platform::autostart_enable_at(autostart(f), kProgram)); },
     [](const Files&, const std::string& t) { return t == *platform::autostart_entry(kProgram); }, false, true},
    {"autostart_off", false, autostart,
     [](const Files& f) {
       prepare_entry(autostart(f), kUsersEntry);
       ASSERT_TRUE(platform::autostart_enable_at(autostart(f), kProgram).ok());
     },
     [](const Files& f) { return error_of(platform::autostart_disable_at(autostart(f))); },
     [](const Files&, const std::string& t) { return !platform::is_own_entry(t); }, false, true, true},
};

// ---- The user's saves -------------------------------------------------------

enum class Save {
  in_place_two_chunks,
  by_rename,
  delete_create,
  vim_create,
  temp_delete_rename,
  rename_to_tilde,
  chmod,
  stale_copy
};
constexpr Save kSaves[] = {Save::in_place_two_chunks, Save::by_rename,       Save::delete_create,
                           Save::vim_create,          Save::temp_delete_rename, Save::rename_to_tilde,
                           Save::chmod,               Save::stale_copy};

const char* save_name(Save s) {
  switch (s) {
    case Save::in_place_two_chunks: return "in_place_two_chunks";
    case Save::by_rename: return "by_rename";
    case Save::delete_create: return "delete_create";
    case Save::vim_create: return "vim_create";
    case Save::temp_delete_rename: return "temp_delete_rename";
    case Save::rename_to_tilde: return "rename_to_tilde";
    case Save::chmod: return "chmod";
    case Save::stale_copy: return "stale_copy";
  }
  return "";
}

std::optional<std::string> read_if_there(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return test::read_file(p);
}

// An editor that saves in place and takes a while about it: a process of
// its own truncates the file and writes the first half of the text, and the
// rest once told to (at kelto's next call) or 50 ms later, whichever comes
// first. It holds none of kelto's descriptors.
class TwoChunkSave {
 public:
  void start(const fs::path& path, const std::string& text) {
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const std::string first = text.substr(0, text.size() / 2), rest = text.substr(text.size() / 2);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int r = ::fcntl(ready[1], F_DUPFD, 1000), g = ::fcntl(go[0], F_DUPFD, 1000);
      ::syscall(SYS_close_range, 3u, 999u, 0u);
      ::syscall(SYS_close_range, static_cast<unsigned>(std::max(r, g) + 1), ~0u, 0u);
      const int fd = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (fd < 0) ::_exit(2);
      if (::write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size())) ::_exit(3);
      char one = 1;
      if (::write(r, &one, 1) != 1) ::_exit(4);
      struct pollfd p {g, POLLIN, 0};
      (void)::poll(&p, 1, 50);
      if (::write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) ::_exit(5);
      ::_exit(::close(fd) == 0 ? 0 : 6);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char one = 0;
    EXPECT_EQ(::read(ready[0], &one, 1), 1) << "the editor did not start its save";
    ::close(ready[0]);
  }
  // Lets it write the rest and waits for it.
  void finish() {
    if (pid_ <= 0) return;
    char one = 1;
    (void)::write(go_, &one, 1);
    ::close(go_);
    EXPECT_EQ(test::wait_saver(pid_), 0) << "the editor's save failed";
    pid_ = -1;
  }
  ~TwoChunkSave() { finish(); }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

void write_whole(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// ---- One run ----------------------------------------------------------------

// The run's files as the home of the user and of kelto.
void enter_run(const Files& f) {
  test::set_env("HOME", f.home.string());
  test::set_env("KELTO_HOME", f.kelto.string());
  test::set_env("CODEX_HOME", (f.home / ".codex").string());
  fs::create_directories(f.home);
  fs::create_directories(f.kelto);
}

// The user's save from what the editor loaded before kelto began: one
// more line of a note, the user's own members of the settings changed.
std::string users_save(const Writer& w, const std::string& loaded) {
  if (w.note) return loaded + "내 메모\n";
  if (w.desktop) return loaded + "X-Mine=1\n";
  if (w.lines) return loaded + "build/\n";
  auto v = json_of(loaded);
  if (!v) return loaded;
  (*v)["model"] = "sonnet";
  (*v)["mine"] = 1;
  return json::dump_pretty(*v) + "\n";
}

// The files kelto names to the user as holding a save of theirs: the
// notes' and the settings' stranded saves, which the settings view lists.
std::vector<fs::path> named_to_user_of(const Writer& w, const Files& f, const fs::path& target) {
  std::vector<fs::path> out;
  if (w.desktop) {
    // Kept aside whole beside the entry, or stranded by a swap.
    out = files::side_files(target, files::Side::kept);
    for (fs::path& p : files::stranded_swaps_at(target)) out.push_back(std::move(p));
    return out;
  }
  if (!w.note) return files::stranded_swaps_at(target);
  for (const std::string& p : find_stranded_saves(load_mirror_state(f.mirror_state()), f.vault()))
    out.push_back(f.vault() / p);
  return out;
}

// Whether `text` holds the user's save `users`.
bool holds_save(const Writer& w, const std::string& users, const std::string& text) {
  if (w.note || w.desktop) return text == users;
  if (w.lines) {
    // Every line of the user's in their save is there; kelto's own two
    // lines come and go with its change.
    for (size_t at = 0; at < users.size();) {
      const size_t nl = users.find('\n', at);
      const size_t end = nl == std::string::npos ? users.size() : nl + 1;
      const std::string line = users.substr(at, end - at);
      at = end;
      const bool keltos = line.find(STATUSLINE_MARKER) != std::string::npos ||
                          (line.front() == '/' && line.find("settings.local.json\n") != std::string::npos);
      if (keltos) continue;
      if (text.find(line) == std::string::npos) return false;
    }
    return true;
  }
  auto mine = users_members(text), want = users_members(users);
  return mine && want && *mine == *want;
}

// Where kelto's change may stand: the name, or for a note the name beside a
// file of the user's.
std::vector<fs::path> change_places_of(const Writer& w, const fs::path& target) {
  std::vector<fs::path> out{target};
  if (w.note) {
    fs::path beside = target;
    beside.replace_filename(target.stem().string() + " (kelto).md");
    out.push_back(beside);
  }
  return out;
}

struct Call {
  std::string call, path;
};

// Whether a call is one of the writer's steps: a file opened to be read
// (the file the user saves), any file created, renamed, linked or removed, a
// mode or an extended attribute set.
bool is_step(const char* call, const char* path, int flags, const std::string& target_name) {
  const std::string_view c(call);
  if (c == "open" || c == "openat") {
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return true;
    if (flags & O_DIRECTORY) return false;
    return fs::path(path).filename() == target_name;
  }
  return true;
}

// What one run found wrong, and how many steps the writer took.
struct RunResult {
  int steps = 0;
  bool saved = false;  // the user's save happened
  int name_free = 0;   // steps at which a reader found the name missing (no exchange)
  std::vector<std::string> faults;
};

class Interleaving {
 public:
  Interleaving(const Writer& w, Save how, bool exchange, int k, const Files& f) : w_(w), how_(how), exchange_(exchange), k_(k), f_(f) {}

  RunResult go() {
    enter_run(f_);
    w_.prepare(f_);
    if (::testing::Test::HasFatalFailure()) return std::move(result_);
    target_ = w_.target(f_);
    before_ = test::read_file(target_);
    users_ = users_save(w_, before_);

    syscalls::reset();
    syscalls::on_call = [this](const char* call, int, const char* path, int flags) {
      std::lock_guard l(m_);
      if (!is_step(call, path, flags, target_.filename().string())) return;
      ++result_.steps;
      look_as_reader(call, path);
      chunks_.finish();
      if (result_.steps == k_) save(call, path);
    };
    const std::optional<std::string> error = w_.write(f_);
    syscalls::reset();
    chunks_.finish();
    // The step after the last: a save once the writer is done.
    if (result_.steps + 1 == k_) {
      save("(after the write)", "");
      chunks_.finish();
    }
    judge(error);
    return std::move(result_);
  }

 private:
  void fault(const std::string& what) {
    result_.faults.push_back(fmt::format("{}, save {} after step {} ({}): {}", w_.name, save_name(how_), k_, step_,
                                         what));
  }

  // A reader never finds the name empty, and on a folder with the exchange
  // never missing: there every replacement can be one step. Without it
  // (bindfs) the name is free for one call of the swap: counted, not a fault.
  void look_as_reader(const char* call, const char* path) {
    if (saw_gap_) return;
    struct stat st;
    const bool there = ::stat(target_.c_str(), &st) == 0;
    if (there && st.st_size > 0) return;
    if (!there && !exchange_) {
      ++result_.name_free;
      return;
    }
    // vim's save where the name had vanished leaves an empty file: the
    // user's, not kelto's.
    if (there && users_emptied_) return;
    saw_gap_ = true;
    result_.faults.push_back(fmt::format("{}, save {} after step {}: at step {} ({} {}) a reader found the name {}",
                                         w_.name, save_name(how_), k_, result_.steps, call,
                                         fs::path(path).filename().string(), there ? "empty" : "missing"));
  }

  void save(const char* call, const char* path) {
    step_ = fmt::format("{} {}", call, fs::path(path).filename().string());
    result_.saved = true;
    const auto at_name = read_if_there(target_);
    // The user saved over kelto's change: it may then be gone.
    saved_over_change_ = at_name && w_.changed(f_, *at_name);
    switch (how_) {
      case Save::in_place_two_chunks:
        chunks_.start(target_, users_);
        break;
      case Save::by_rename: {
        const fs::path swp = target_.parent_path() / ("." + target_.filename().string() + ".swp");
        write_whole(swp, users_);
        EXPECT_EQ(::rename(swp.c_str(), target_.c_str()), 0) << std::strerror(errno);
        break;
      }
      case Save::delete_create:
        (void)::unlink(target_.c_str());
        write_whole(target_, users_);
        break;
      case Save::temp_delete_rename: {
        // Written aside, the old file removed, the new one renamed in.
        const fs::path tmp = target_.parent_path() / (target_.filename().string() + ".tmp");
        write_whole(tmp, users_);
        (void)::unlink(target_.c_str());
        EXPECT_EQ(::rename(tmp.c_str(), target_.c_str()), 0) << std::strerror(errno);
        break;
      }
      case Save::rename_to_tilde: {
        // The old file kept as "NAME~", the new one made at the name.
        const fs::path tilde = target_.parent_path() / (target_.filename().string() + "~");
        (void)::rename(target_.c_str(), tilde.c_str());
        write_whole(target_, users_);
        break;
      }
      case Save::stale_copy: {
        // A second writer (a sync tool, another editor) that read the file
        // before kelto's change saves that copy back, whole, by rename.
        users_ = before_;
        const fs::path copy = target_.parent_path() / ("." + target_.filename().string() + ".sync");
        write_whole(copy, before_);
        EXPECT_EQ(::rename(copy.c_str(), target_.c_str()), 0) << std::strerror(errno);
        break;
      }
      case Save::chmod:
        // Only the mode changes: the bytes stay as loaded.
        users_ = before_;
        chmodded_ = ::chmod(target_.c_str(), 0600) == 0;
        break;
      case Save::vim_create:
        // vim with backupcopy=yes copies the file aside, then opens the
        // name to write into it; where the name had vanished meanwhile, it
        // gets a new empty file and writes nothing: the user's last save
        // on the disk is then the one before.
        if (at_name) {
          write_whole(target_.parent_path() / (target_.filename().string() + "~"), *at_name);
          write_whole(target_, users_);
        } else {
          write_whole(target_, "");
          users_emptied_ = true;
          users_ = before_;
        }
        break;
    }
  }

  std::vector<fs::path> named_to_user() const { return named_to_user_of(w_, f_, target_); }
  bool holds_users(const std::string& text) const { return holds_save(w_, users_, text); }
  std::vector<fs::path> change_places() const { return change_places_of(w_, target_); }

  std::string what_is_there() const {
    std::string out;
    for (const auto& e : fs::directory_iterator(back(target_.parent_path()))) {
      if (!e.is_regular_file()) continue;
      std::string text = test::read_file(e.path());
      if (text.size() > 60) text = text.substr(0, 60) + "…";
      for (char& c : text)
        if (c == '\n' || c == '\t') c = ' ';
      out += fmt::format("\n    {} [{}]", e.path().filename().string(), text);
    }
    return out;
  }

  // The same file as the mount passes it on, without its caches between.
  fs::path back(const fs::path& p) const { return f_.back_home / p.lexically_relative(f_.home); }

  void judge(const std::optional<std::string>& error) {
    if (!result_.saved) return;
    const auto at_name = read_if_there(back(target_));
    // A note kelto wrote before is kelto's: only a save of the user's is
    // theirs to keep.
    const bool users_at_stake = !((w_.note || w_.keltos_before) && users_ == before_);
    if (users_at_stake) {
      bool kept = at_name && holds_users(*at_name);
      for (const fs::path& p : named_to_user()) kept = kept || holds_users(test::read_file(back(p)));
      if (!kept) fault("the user's save is neither at the name nor in a file kelto names" + what_is_there());
    }
    // A settings file's mode set by the user during the change stands; a
    // user's entry goes aside with its mode.
    if (chmodded_ && !w_.note && !(w_.desktop && !w_.keltos_before)) {
      struct stat st;
      if (::stat(back(target_).c_str(), &st) == 0 && (st.st_mode & 07777) != 0600)
        fault(fmt::format("the user's chmod was undone: mode {:o}", st.st_mode & 07777) + what_is_there());
    }
    if (error) return;  // reported as not made
    bool made = saved_over_change_;
    for (const fs::path& p : change_places()) {
      auto text = read_if_there(back(p));
      made = made || (text && w_.changed(f_, *text));
    }
    if (!made) fault("the change was reported as made and is not there" + what_is_there());
  }

  const Writer& w_;
  Save how_;
  bool exchange_;
  int k_;
  Files f_;
  fs::path target_;
  std::string before_, users_, step_;
  bool saved_over_change_ = false, saw_gap_ = false, chmodded_ = false, users_emptied_ = false;
  TwoChunkSave chunks_;
  std::mutex m_;
  RunResult result_;
};

// ---- The table --------------------------------------------------------------

struct Case {
  const Writer* writer;
  Save save;
  bool fuse;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.writer->name << ", " << save_name(c.save) << ", " << (c.fuse ? "bindfs" : "build folder");
}

const Writer* writer(const char* name) {
  for (const Writer& w : kWriters)
    if (std::string_view(w.name) == name) return &w;
  return nullptr;
}

// The writers of the test for each of kelto's writers of a user's file,
// from the one list they all are in: a writer added there and not here
// does not build.
std::vector<const Writer*> writers_of(files::UserFileWriter of) {
  using W = files::UserFileWriter;
  switch (of) {
    case W::claude_hooks: return {writer("claude_hooks_on"), writer("claude_hooks_off")};
    case W::codex_hooks: return {writer("codex_hooks_on"), writer("codex_hooks_off")};
    case W::user_statusline: return {writer("user_statusline_on"), writer("user_statusline_off")};
    case W::project_statusline: return {writer("project_statusline_on"), writer("project_statusline_off")};
    case W::project_exclude: return {writer("project_exclude_on"), writer("project_exclude_off")};
    case W::notes: return {writer("note_write"), writer("notes_rewrite")};
    case W::launcher: return {writer("launcher_install"), writer("launcher_follow")};
    case W::autostart: return {writer("autostart_on"), writer("autostart_off")};
  }
  return {};
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (files::UserFileWriter of : files::kUserFileWriters)
    for (const Writer* w : writers_of(of))
      for (bool fuse : {false, true})
        for (Save s : kSaves) out.push_back({w, s, fuse});
  return out;
}

std::string case_name(const ::testing::TestParamInfo<Case>& c) {
  return fmt::format("{}_{}_{}", c.param.writer->name, save_name(c.param.save), c.param.fuse ? "bindfs" : "build_folder");
}

// The cases that lose a save of the user's with today's exchange, each with
// what goes wrong, found with every step taken (KELTO_INTERLEAVE_ALL=1).
// They run and are skipped with their faults while they fail; one that
// passes at every step fails, to be taken off the list.
struct KnownFault {
  const char* test;
  const char* why;
};
// None left: the one judged exchange keeps every save at every step.
const KnownFault kKnownFaults[] = {{nullptr, nullptr}};

const KnownFault* known_fault(const std::string& test) {
  for (const KnownFault& k : kKnownFaults)
    if (k.test && test == k.test) return &k;
  return nullptr;
}

bool run_everything() {
  const char* all = std::getenv("KELTO_INTERLEAVE_ALL");
  return all && std::string(all) == "1";
}

class Interleave : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // An editor that finished on its own has closed its end of the pipe
    // that would tell it to.
    ::signal(SIGPIPE, SIG_IGN);
    root_ = test::scratch_dir_for_mounts();
    dir_ = back_ = root_ / "src";
    fs::create_directories(dir_);
    if (GetParam().fuse) {
      mount_.emplace(root_ / "src", root_ / "mnt");
      if (mount_->skip_reason) GTEST_SKIP() << *mount_->skip_reason;
      dir_ = root_ / "mnt";
    }
  }
  void TearDown() override {
    syscalls::reset();
    mount_.reset();
  }

  Files files_for(int k) const {
    const std::string run = fmt::format("run-{}", k);
    return Files{dir_ / run / "home", back_ / run / "home", root_ / "kelto" / run};
  }

  fs::path root_, dir_, back_;
  std::optional<test::BindfsMount> mount_;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(EveryWriter, Interleave, ::testing::ValuesIn(all_cases()), case_name);

// The user's save after each step of the writer in turn, and once after it
// returned. CI takes every other step (and every one from the last but one
// on); KELTO_INTERLEAVE_ALL=1 takes all.
TEST_P(Interleave, TheUsersSaveAfterAnyStepIsKept) {
  const Case& c = GetParam();
  // How many steps the writer takes with nobody else at work.
  int steps = 0;
  {
    Files f = files_for(0);
    Interleaving bare(*c.writer, c.save, !c.fuse, -1, f);
    steps = bare.go().steps;
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(steps, 0) << "the stand-ins saw none of the writer's steps";
    fs::remove_all(f.home);
  }
  const bool all = run_everything();
  std::vector<std::string> faults;
  int runs = 0, name_free = 0;
  // A save may make the writer take more steps (a try again): k runs on
  // until no save happens.
  for (int k = 1;; ++k) {
    if (!all && k % 2 == 0 && k < steps) continue;
    Files f = files_for(k);
    Interleaving run(*c.writer, c.save, !c.fuse, k, f);
    RunResult r = run.go();
    ASSERT_FALSE(HasFatalFailure()) << "step " << k;
    if (!r.saved) break;
    ++runs;
    name_free += r.name_free;
    faults.insert(faults.end(), r.faults.begin(), r.faults.end());
    if (r.faults.empty()) fs::remove_all(f.home);
  }
  const std::string name = case_name({c, 0});
  RecordProperty("interleavings", runs);
  RecordProperty("name_free", name_free);
  std::printf("[ interleavings ] %s: %d, %zu faults, name found missing at %d steps\n", name.c_str(), runs,
              faults.size(), name_free);
  std::string listed;
  for (const auto& f : faults) listed += "\n  " + f;
  if (const KnownFault* known = known_fault(name)) {
    if (!faults.empty())
      GTEST_SKIP() << "fails with today's exchange (" << known->why << "): " << faults.size() << " of " << runs
                   << " interleavings:" << listed;
    if (!all) GTEST_SKIP() << "no fault in the steps CI takes; KELTO_INTERLEAVE_ALL=1 tells whether it is mended";
    FAIL() << name << " no longer loses anything: take it off kKnownFaults";
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << runs << " interleavings lost something:" << listed;
}

// ---- A kill of kelto between its steps --------------------------------------

namespace {

// The writer, run in a child of its own, killed (SIGKILL) at its step `k`:
// whether it was, or finished first.
bool killed_at_step(const Writer& w, const Files& f, const std::string& target_name, int k) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int steps = 0;
    syscalls::on_call = [&](const char* call, int, const char* path, int flags) {
      if (is_step(call, path, flags, target_name) && ++steps == k) ::kill(::getpid(), SIGKILL);
    };
    (void)w.write(f);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The leftovers of kelto's in the file's folder that nothing names to the
// user: a try's swap files and temporary files, not its backups.
std::vector<std::string> disowned(const fs::path& folder, const std::vector<fs::path>& named) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    const bool keltos = name.find(".kelto-") != std::string::npos && name.find(".kelto-backup-") == std::string::npos;
    if (!keltos) continue;
    bool is_named = false;
    for (const fs::path& p : named) is_named = is_named || p.filename() == e.path().filename();
    if (!is_named) out.push_back(name);
  }
  return out;
}

class KilledMidway : public Interleave {};

std::vector<Case> kill_cases() {
  std::vector<Case> out;
  for (files::UserFileWriter of : files::kUserFileWriters)
    for (const Writer* w : writers_of(of))
      for (bool fuse : {false, true}) out.push_back({w, Save::by_rename, fuse});
  return out;
}

std::string kill_case_name(const ::testing::TestParamInfo<Case>& c) {
  return fmt::format("{}_{}", c.param.writer->name, c.param.fuse ? "bindfs" : "build_folder");
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(EveryWriter, KilledMidway, ::testing::ValuesIn(kill_cases()), kill_case_name);

// kelto killed at each step of a writer in turn; then the user edits what
// they find at the name and saves it, and kelto makes the change again.
// Nothing of the user's edit is lost, the change stands or is reported as
// not made, and no leftover of the killed try stays unnamed. CI takes every
// third step; KELTO_INTERLEAVE_ALL=1 takes all.
TEST_P(KilledMidway, TheUsersEditAfterAKillAndTheNextChangeLoseNothing) {
  const Writer& w = *GetParam().writer;
  const bool all = run_everything();
  std::vector<std::string> faults;
  int runs = 0;
  for (int k = 1;; ++k) {
    if (!all && k % 3 != 1) continue;
    Files f = files_for(k);
    enter_run(f);
    w.prepare(f);
    ASSERT_FALSE(HasFatalFailure()) << "step " << k;
    const fs::path target = w.target(f);
    const std::string before = test::read_file(target);
    if (!killed_at_step(w, f, target.filename().string(), k)) break;
    ++runs;
    const auto back = [&](const fs::path& p) { return f.back_home / p.lexically_relative(f.home); };
    const auto found = read_if_there(target);
    const std::string users = users_save(w, found.value_or(before));
    const fs::path swp = target.parent_path() / ("." + target.filename().string() + ".swp");
    write_whole(swp, users);
    ASSERT_EQ(::rename(swp.c_str(), target.c_str()), 0) << std::strerror(errno);
    const std::optional<std::string> error = w.write(f);
    const std::string run = fmt::format("killed at step {} (found {}), next change {}", k,
                                        found ? "the file" : "no file", error ? "failed: " + *error : "made");
    const auto named = named_to_user_of(w, f, target);
    const auto at_name = read_if_there(back(target));
    bool kept = at_name && holds_save(w, users, *at_name);
    for (const fs::path& p : named) kept = kept || holds_save(w, users, test::read_file(back(p)));
    if (!kept) faults.push_back(run + ": the user's edit is neither at the name nor in a file kelto names");
    bool made = false;
    for (const fs::path& p : change_places_of(w, target)) {
      auto text = read_if_there(back(p));
      made = made || (text && w.changed(f, *text));
    }
    if (!error && !made) faults.push_back(run + ": the change was reported as made and is not there");
    for (const std::string& name : disowned(back(target.parent_path()), named))
      faults.push_back(run + ": left unnamed: " + name);
  }
  std::printf("[ kills ] %s: %d\n", kill_case_name({GetParam(), 0}).c_str(), runs);
  EXPECT_GT(runs, 0) << "the writer was never killed";
  std::string listed;
  for (const auto& fault : faults) listed += "\n  " + fault;
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << runs << " kills lost something:" << listed;
}

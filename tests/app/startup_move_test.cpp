// The former data folder moved onto another file system, where rename
// answers EXDEV: stand-ins for rename and renameat2, in front of the C
// library's, answer as such a file system does (and can make the finished
// copy's rename fail, standing for any copy that cannot be made whole),
// since the tests cannot mount a second one. The same stand-ins (with
// symlink and unlink) look at the former name at every step of a move, and
// end a start at a chosen step as a kill would.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "agents/install.h"
#include "agents/statusline.h"
#include "shared/json.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/syscall_stand_ins.h"
#include "shell/startup.h"
#include "support.h"

namespace {

std::atomic<bool> g_cross_device{false};  // the former folder lies on another file system
std::atomic<bool> g_swap_fails{false};    // the finished copy cannot take our name
// Lines an agent's hook writes into the former folder while it is copied:
// appended when the finished copy is about to take our name.
std::function<void()> g_during_copy;
// The start is killed right after the copy took our name (between the two
// renames), or right before the record of the move is removed (after the
// lines were carried over).
std::atomic<bool> g_die_after_swap{false};
std::atomic<bool> g_die_before_record_goes{false};

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Runs before each step of a move that changes a name (a rename of either
// kind, a link made, a file removed), while set: the call's name and its
// paths (the second one empty for a removal).
std::function<void(std::string_view call, std::string_view a, std::string_view b)> g_each_step;

void step(std::string_view call, std::string_view a, std::string_view b = {}) {
  static thread_local bool inside = false;
  if (!g_each_step || inside) return;
  inside = true;
  g_each_step(call, a, b);
  inside = false;
}

// Renames of either kind that would cross from the former folder's file
// system to ours, refused as that file system does.
void on_other_file_system(bool on) {
  g_cross_device = on;
  kelto::test::syscalls::before_rename = nullptr;
  if (on)
    kelto::test::syscalls::before_rename = [](int, const char* from, const char* to, unsigned) {
      return ends_with(from, "/wrenfold") && !ends_with(to, "-moved") ? EXDEV : 0;
    };
}

}  // namespace

extern "C" int symlink(const char* target, const char* path) {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "symlink"));
  step("symlink", path);
  return real(target, path);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  kelto::test::syscalls::run_on_call("rename", AT_FDCWD, to, 0);
  step("rename", from, to);
  if (g_cross_device && ends_with(from, "/wrenfold") && !ends_with(to, "-moved")) {
    errno = EXDEV;
    return -1;
  }
  if (g_swap_fails && ends_with(from, "/.kelto-moving")) {
    errno = EIO;
    return -1;
  }
  if (ends_with(from, "/.kelto-moving") && g_during_copy) g_during_copy();
  int r = real(from, to);
  if (r == 0 && g_die_after_swap && ends_with(from, "/.kelto-moving")) ::_exit(0);
  return r;
}

extern "C" int unlink(const char* path) {
  static auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unlink"));
  kelto::test::syscalls::run_on_call("unlink", AT_FDCWD, path, 0);
  step("unlink", path);
  if (g_die_before_record_goes && ends_with(path, "/kelto/.kelto-move")) ::_exit(0);
  return real(path);
}

namespace kelto {
namespace {

namespace fs = std::filesystem;

struct Home {
  fs::path home, former, ours;
};

// A home folder of its own, no chosen data folder: the former folder's place
// and the one the rule names now.
Home fresh_home() {
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  ::unsetenv("KELTO_HOME");
  ::unsetenv("XDG_DATA_HOME");
  return {home, home / "Library/Application Support/wrenfold", home / ".local/share/kelto"};
}

TEST(StartupFolderMove, AcrossFileSystemsTheFormerFolderIsCopiedWholeThenSwapped) {
  const auto [home, former, ours] = fresh_home();
  test::write_file(former / "settings.json", R"({"provider":"claude"})");
  test::write_file(former / "reports/2026-01-05.json", "{\"v\":1}");
  fs::permissions(former / "reports/2026-01-05.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(former / "events");
  fs::create_symlink("reports/2026-01-05.json", former / "latest");
  auto old_time = fs::last_write_time(former / "settings.json") - std::chrono::hours(48);
  fs::last_write_time(former / "settings.json", old_time);
  // Half a copy from a start that was cut short.
  test::write_file(shell::moving_copy_path(ours) / "settings.json", "{");
  EXPECT_EQ(shell::moving_copy_path(ours), home / ".local/share/.kelto-moving");

  // Every file, its mode and time, the link as a link, the empty folder; the
  // former folder is gone (its name leads to ours), and so is the half copy.
  on_other_file_system(true);
  shell::move_former_data_folder();
  on_other_file_system(false);
  EXPECT_FALSE(fs::is_symlink(ours));
  EXPECT_EQ(test::read_file(ours / "settings.json"), R"({"provider":"claude"})");
  EXPECT_EQ(test::read_file(ours / "reports/2026-01-05.json"), "{\"v\":1}");
  EXPECT_EQ(fs::status(ours / "reports/2026-01-05.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::last_write_time(ours / "settings.json"), old_time);
  EXPECT_TRUE(fs::is_symlink(ours / "latest"));
  EXPECT_EQ(fs::read_symlink(ours / "latest"), "reports/2026-01-05.json");
  EXPECT_TRUE(fs::is_directory(ours / "events"));
  EXPECT_TRUE(fs::is_symlink(former));
  EXPECT_EQ(fs::read_symlink(former), ours);
  EXPECT_FALSE(fs::exists(shell::moved_former_path(former)));
  EXPECT_FALSE(fs::exists(shell::moving_copy_path(ours)));
  EXPECT_EQ(data_dir(), ours);
}

// No whole copy can be made (here: it cannot take our name): no half copy
// stays, the former folder is whole, and the app goes on with it through a
// link by our name instead of starting empty beside it.
TEST(StartupFolderMove, AcrossFileSystemsWithoutAWholeCopyTheFormerFolderStaysInUse) {
  const auto [home, former, ours] = fresh_home();
  test::write_file(former / "settings.json", R"({"provider":"claude"})");
  on_other_file_system(true);
  g_swap_fails = true;
  shell::move_former_data_folder();
  on_other_file_system(false);
  g_swap_fails = false;
  EXPECT_FALSE(fs::exists(shell::moving_copy_path(ours)));
  EXPECT_EQ(test::read_file(former / "settings.json"), R"({"provider":"claude"})");
  ASSERT_TRUE(fs::is_symlink(ours));
  EXPECT_EQ(fs::read_symlink(ours), former);
  EXPECT_EQ(data_dir(), ours);
  EXPECT_EQ(test::read_file(data_dir() / "settings.json"), R"({"provider":"claude"})");
  // And that stays: the next start finds ours there.
  shell::move_former_data_folder();
  EXPECT_TRUE(fs::is_directory(former));
  EXPECT_TRUE(fs::is_symlink(ours));
}

// Cut short after the copy became ours, while the former folder was being
// emptied: the rest is removed at the next start, and ours is left alone.
TEST(StartupFolderMove, AFormerFolderSetAsideIsRemovedAtTheNextStart) {
  const auto [home, former, ours] = fresh_home();
  test::write_file(ours / "settings.json", "{}");
  test::write_file(shell::moved_former_path(former) / "reports/x.json", "x");
  shell::move_former_data_folder();
  EXPECT_FALSE(fs::exists(shell::moved_former_path(former)));
  EXPECT_EQ(test::read_file(ours / "settings.json"), "{}");
}


// ---- The agents' commands follow the folder ------------------------------

// A user's settings with kelto's hooks and status lines installed for the
// copy of the hook program in the former folder, as the former app left
// them: the user's own entries around ours.
struct Agents {
  fs::path claude, codex, bad_codex, project, project_file;
  std::string bad_text;
};

Agents install_for_former(const Home& h) {
  Agents a;
  const fs::path program = h.former / "bin/kelto-hook";
  fs::create_directories(program.parent_path());
  fs::copy_file(KELTO_HOOK_BIN, program);
  test::write_file(program.parent_path() / HOOK_HOME_MARK, "");
  a.claude = h.home / ".claude/settings.json";
  a.codex = h.home / ".codex/hooks.json";
  test::write_file(a.claude, R"({
  "model": "opus",
  "hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}]
  },
  "statusLine": {"type": "command", "command": "placeholder", "padding": 0}
})");
  test::write_file(a.codex, "{}");
  EXPECT_TRUE(apply_hook_config(a.claude, HookEdit{false, Agent::claude, program}, false).ok());
  EXPECT_TRUE(apply_hook_config(a.codex, HookEdit{false, Agent::codex, program}, false).ok());
  json::Json root = *json::parse_ordered(test::read_file(a.claude));
  root["statusLine"]["command"] = user_statusline_command(program);
  test::write_file(a.claude, json::dump_pretty(root) + "\n");
  // A second Codex home whose file no longer parses: left as it is.
  a.bad_codex = h.home / "codex-b/hooks.json";
  a.bad_text = "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"command\": " + json::dump_compact(json::Json(hook_command(Agent::codex, "Stop", program))) + "}]}";
  test::write_file(a.bad_codex, a.bad_text);
  test::set_env("CODEX_HOME", (h.home / "codex-b").string());
  // A project whose own status line kelto wraps.
  a.project = h.home / "work/p";
  a.project_file = a.project / ".claude/settings.local.json";
  json::Json local = json::Json::object();
  local["statusLine"] = json::Json::object();
  local["statusLine"]["type"] = "command";
  local["statusLine"]["command"] = project_statusline_command(a.project.string(), program);
  test::write_file(a.project_file, json::dump_pretty(local) + "\n");
  for (const fs::path& dir : {a.claude.parent_path(), a.codex.parent_path()})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".kelto-backup-") != std::string::npos) fs::remove(e.path());
  test::write_file(h.former / "statusline.json",
                   R"({"enabled": true, "original": null, "show_line": true, "projects": {)" +
                       json::dump_compact(json::Json(a.project.string())) +
                       R"(: {"original": {"type": "command", "command": "mine"}, "local_before": null, "created_file": true, "excluded": false}}})");
  return a;
}

// Every command of kelto's in the files starts the copy in ours; the user's
// entries, the file that does not parse and the user's status line stay.
void expect_commands_follow(const Home& h, const Agents& a) {
  const fs::path program = h.ours / "bin/kelto-hook";
  for (const auto& s : hook_status(program)) {
    if (s.file == a.bad_codex.string()) {
      EXPECT_EQ(s.state, "error");
    } else {
      EXPECT_EQ(s.state, "installed") << s.file << " " << s.detail.value_or("");
    }
  }
  json::Json claude = *json::parse_ordered(test::read_file(a.claude));
  EXPECT_EQ(claude["model"], "opus");
  EXPECT_EQ(claude["hooks"]["Stop"][0]["hooks"][0]["command"], "notify-send done");
  EXPECT_EQ(claude["statusLine"]["command"], user_statusline_command(program));
  EXPECT_EQ(claude["statusLine"]["padding"], 0);
  json::Json local = *json::parse_ordered(test::read_file(a.project_file));
  EXPECT_EQ(local["statusLine"]["command"], project_statusline_command(a.project.string(), program));
  EXPECT_EQ(test::read_file(a.bad_codex), a.bad_text);
  // Backed up as an install does.
  bool backed_up = false;
  for (const auto& e : fs::directory_iterator(a.claude.parent_path()))
    backed_up = backed_up || e.path().filename().string().rfind("settings.json.kelto-backup-", 0) == 0;
  EXPECT_TRUE(backed_up);
}

size_t lines_in(const fs::path& file) { return fs::exists(file) ? test::lines_of(test::read_file(file)).size() : 0; }

TEST(StartupFolderMove, TheAgentsCommandsFollowTheFolderAndEventsLandInIt) {
  const Home h = fresh_home();
  const Agents a = install_for_former(h);
  test::write_file(h.former / "events/2026-01-05.jsonl", "{\"v\":1,\"t\":1}\n");
  shell::move_former_data_folder();
  ASSERT_EQ(test::read_file(h.ours / "events/2026-01-05.jsonl"), "{\"v\":1,\"t\":1}\n");
  expect_commands_follow(h, a);

  // Every rewritten hook command writes into ours.
  json::Json claude = *json::parse_ordered(test::read_file(a.claude));
  size_t lines = 0;
  for (const auto& e : fs::directory_iterator(h.ours / "events")) lines += lines_in(e.path());
  for (const char* event : {"Stop", "PreToolUse"}) {
    const json::Json& groups = claude["hooks"][event];
    const std::string command = groups[groups.size() - 1]["hooks"][0]["command"].get<std::string>();
    auto r = test::run_shell(command, R"({"session_id":"s-1"})");
    ASSERT_TRUE(r.success()) << r.err;
    size_t now = 0;
    for (const auto& e : fs::directory_iterator(h.ours / "events")) now += lines_in(e.path());
    EXPECT_EQ(now, ++lines) << command;
  }
  // The former name leads to ours: a command an agent read before the
  // rewrite, or one in the file that could not be rewritten, still lands.
  ASSERT_TRUE(fs::is_symlink(h.former));
  EXPECT_EQ(fs::canonical(h.former), fs::canonical(h.ours));
  auto r = test::run_shell(hook_command(Agent::codex, "Stop", h.former / "bin/kelto-hook"), R"({"session_id":"s-2"})");
  ASSERT_TRUE(r.success()) << r.err;
  size_t now = 0;
  for (const auto& e : fs::directory_iterator(h.ours / "events")) now += lines_in(e.path());
  EXPECT_EQ(now, lines + 1);
  // The next start leaves everything as it is.
  const std::string settings = test::read_file(a.claude);
  shell::move_former_data_folder();
  EXPECT_EQ(test::read_file(a.claude), settings);
  EXPECT_TRUE(fs::is_symlink(h.former));
  EXPECT_FALSE(fs::exists(h.ours / ".kelto-move"));
}

// Across file systems, lines the former folder's event log got while it was
// copied are in ours afterwards, each once: in a file the copy took (after
// what it took) and in a file that began after it.
TEST(StartupFolderMove, EventsWrittenDuringTheCopyAreCarriedOverOnce) {
  const Home h = fresh_home();
  const Agents a = install_for_former(h);
  const std::string before = "{\"v\":1,\"t\":1}\n{\"v\":1,\"t\":2}\n";
  test::write_file(h.former / "events/2026-01-05.jsonl", before);
  g_during_copy = [&] {
    ASSERT_TRUE(files::append_line(h.former / "events/2026-01-05.jsonl", "{\"v\":1,\"t\":3}\n").ok());
    ASSERT_TRUE(files::append_line(h.former / "events/2026-01-06.jsonl", "{\"v\":1,\"t\":4}\n").ok());
  };
  on_other_file_system(true);
  shell::move_former_data_folder();
  on_other_file_system(false);
  g_during_copy = nullptr;
  EXPECT_EQ(test::read_file(h.ours / "events/2026-01-05.jsonl"), before + "{\"v\":1,\"t\":3}\n");
  EXPECT_EQ(test::read_file(h.ours / "events/2026-01-06.jsonl"), "{\"v\":1,\"t\":4}\n");
  expect_commands_follow(h, a);
  EXPECT_TRUE(fs::is_symlink(h.former));
  EXPECT_FALSE(fs::exists(shell::moved_former_path(h.former)));
  EXPECT_FALSE(fs::exists(h.ours / ".kelto-move"));
}

// Runs one start in a child process that the stand-ins above end at the
// chosen moment, as a kill would.
void start_killed(std::atomic<bool>& when) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    when = true;
    on_other_file_system(true);
    shell::move_former_data_folder();
    ::_exit(3);  // not killed: the moment never came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the start was not cut short where it should be";
}

// A start killed between the copy taking our name and the former folder
// going, or after the lines were carried but before the move was marked
// done: the next start finishes the move, with every line once.
TEST(StartupFolderMove, AMoveCutShortIsFinishedAtTheNextStart) {
  for (std::atomic<bool>* when : {&g_die_after_swap, &g_die_before_record_goes}) {
    SCOPED_TRACE(when == &g_die_after_swap ? "killed after the swap" : "killed before the record goes");
    const Home h = fresh_home();
    const Agents a = install_for_former(h);
    const std::string before = "{\"v\":1,\"t\":1}\n";
    test::write_file(h.former / "events/2026-01-05.jsonl", before);
    g_during_copy = [&] {
      ASSERT_TRUE(files::append_line(h.former / "events/2026-01-05.jsonl", "{\"v\":1,\"t\":2}\n").ok());
    };
    start_killed(*when);
    g_during_copy = nullptr;
    ASSERT_TRUE(fs::exists(h.ours / ".kelto-move"));
    // Between the two starts the former folder's hook goes on writing.
    if (!fs::is_symlink(h.former)) {
      ASSERT_TRUE(files::append_line(h.former / "events/2026-01-05.jsonl", "{\"v\":1,\"t\":3}\n").ok());
    }

    shell::move_former_data_folder();
    std::string expected = before + "{\"v\":1,\"t\":2}\n";
    if (when == &g_die_after_swap) expected += "{\"v\":1,\"t\":3}\n";
    EXPECT_EQ(test::read_file(h.ours / "events/2026-01-05.jsonl"), expected);
    expect_commands_follow(h, a);
    EXPECT_TRUE(fs::is_symlink(h.former));
    EXPECT_FALSE(fs::exists(shell::moved_former_path(h.former)));
    EXPECT_FALSE(fs::exists(h.ours / ".kelto-move"));
    g_die_after_swap = false;
    g_die_before_record_goes = false;
  }
}

// ---- The former name while the folder moves on one file system -----------

// How the file system renames: two names exchanged in one step, or only
// plain renames (a FUSE mount and others).
struct Renames {
  const char* name;
  bool plain;
};
constexpr Renames kRenames[] = {{"names exchanged", false}, {"plain renames only", true}};

// Every rename, link made and file removed runs `each` first; with
// `plain`, a rename with flags is refused as such a file system does.
void watch_steps(bool plain, std::function<void(std::string_view, std::string_view, std::string_view)> each) {
  g_each_step = std::move(each);
  test::syscalls::before_rename = [plain](int, const char* from, const char* to, unsigned flags) {
    step("rename", from, to);
    return plain && flags ? EINVAL : 0;
  };
  test::syscalls::before_unlink = [](const char* path) { step("unlink", path); };
}

void stop_watching() {
  g_each_step = nullptr;
  test::syscalls::reset();
}

// An agent that read its settings before the move fires a hook.
void fire_former_hook(const Home& h, const std::string& session) {
  auto r = test::run_shell(hook_command(Agent::codex, "Stop", h.former / "bin/kelto-hook"),
                           "{\"session_id\":\"" + session + "\"}");
  EXPECT_TRUE(r.success()) << r.err;
}

size_t event_lines(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder / "events", ec), end; !ec && it != end; it.increment(ec)) n += lines_in(it->path());
  return n;
}

// At every step of the move the hook program is found by the former name:
// on a file system that exchanges names there is no moment without it; on
// one of plain renames, only the one between the folder's rename and that
// of the link made beforehand, with nothing between them.
TEST(StartupFolderMove, TheFormerNameLeadsToTheHookProgramAtEveryStep) {
  for (const Renames& r : kRenames) {
    SCOPED_TRACE(r.name);
    const Home h = fresh_home();
    const Agents a = install_for_former(h);
    test::write_file(h.former / "events/2026-01-05.jsonl", "{\"v\":1,\"t\":1}\n");
    const fs::path program = h.former / "bin/kelto-hook";
    const std::string spare = shell::former_link_spare_path(h.former).string();
    int steps = 0;
    std::vector<std::string> missing;
    watch_steps(r.plain, [&](std::string_view call, std::string_view from, std::string_view to) {
      ++steps;
      if (::access(program.c_str(), X_OK) == 0) return;
      if (r.plain && call == "rename" && from == spare && to == h.former.string()) return;
      missing.push_back(std::string(call) + " " + std::string(from) + " " + std::string(to));
    });
    shell::move_former_data_folder();
    stop_watching();
    EXPECT_GT(steps, 3);
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
    EXPECT_TRUE(fs::is_symlink(h.former));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(h.ours)));
    expect_commands_follow(h, a);
    EXPECT_EQ(test::read_file(h.ours / "events/2026-01-05.jsonl"), "{\"v\":1,\"t\":1}\n");
    EXPECT_FALSE(fs::exists(h.ours / ".kelto-move"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(shell::former_link_spare_path(h.former))));
  }
}

// A start killed before any one step of the move, or not at all: until the
// next start an agent's hook still lands (where names are exchanged; with
// plain renames the moment between the two renames may drop it), and the
// next start finds the move finished or finishes it: the commands name
// ours, the former name leads to ours, nothing half made is left, and every
// event line is in ours once.
TEST(StartupFolderMove, AStartKilledAtAnyStepIsFinishedByTheNext) {
  for (const Renames& r : kRenames) {
    for (int kill_at = 1;; ++kill_at) {
      SCOPED_TRACE(std::string(r.name) + ", killed before step " + std::to_string(kill_at));
      const Home h = fresh_home();
      const Agents a = install_for_former(h);
      test::write_file(h.former / "events/2026-01-05.jsonl", "{\"v\":1,\"t\":1}\n");
      std::fflush(nullptr);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int steps = 0;
        watch_steps(r.plain, [&](std::string_view, std::string_view, std::string_view) {
          if (++steps == kill_at) ::_exit(0);
        });
        shell::move_former_data_folder();
        ::_exit(3);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      const bool finished = WEXITSTATUS(status) == 3;
      size_t lines = 1;
      if (!r.plain) {
        fire_former_hook(h, "between");
        ++lines;
        // Wherever it went, it is in one folder or the other.
        EXPECT_EQ(event_lines(fs::is_symlink(h.former) || !fs::exists(h.former) ? h.ours : h.former), lines);
      }

      shell::move_former_data_folder();
      EXPECT_TRUE(fs::is_symlink(h.former));
      EXPECT_EQ(fs::canonical(h.former), fs::canonical(h.ours));
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(h.ours)));
      expect_commands_follow(h, a);
      EXPECT_FALSE(fs::exists(h.ours / ".kelto-move"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(shell::former_link_spare_path(h.former))));
      EXPECT_FALSE(fs::exists(fs::symlink_status(shell::moved_former_path(h.former))));
      fire_former_hook(h, "after");
      EXPECT_EQ(event_lines(h.ours), ++lines);
      if (finished || ::testing::Test::HasFatalFailure()) break;
      ASSERT_LT(kill_at, 60) << "the move never ran to its end";
    }
  }
}

// Agents' hooks fire all through moves, each started by the command read
// before the move: no event is dropped.
TEST(StartupFolderMove, HooksFiringThroughTheMoveLoseNoEvent) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const Home h = fresh_home();
    const Agents a = install_for_former(h);
    std::atomic<int> fired{0};
    std::atomic<bool> moved{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
      writers.emplace_back([&, w] {
        // Until each has fired twice after the move.
        for (int n = 0, after = 0; after < 2; ++n) {
          const bool was_moved = moved;
          fire_former_hook(h, "s-" + std::to_string(w) + "-" + std::to_string(n));
          ++fired;
          after += was_moved;
        }
      });
    while (fired < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shell::move_former_data_folder();
    moved = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(event_lines(h.ours), static_cast<size_t>(fired));
    EXPECT_TRUE(fs::is_symlink(h.former));
  }
}

// Lines that a hook started before a swap across file systems wrote into
// the former folder set aside after the lines were carried over: the next
// start carries them, each once, before the folder goes, whether the start
// before was cut short with its record still there or had finished and a
// late hook made the folder anew.
TEST(StartupFolderMove, LinesWrittenIntoTheFolderSetAsideAreCarriedBeforeItGoes) {
  for (bool record : {true, false}) {
    SCOPED_TRACE(record ? "record still there" : "move finished");
    const Home h = fresh_home();
    const std::string copied = "{\"v\":1,\"t\":1}\n", carried = "{\"v\":1,\"t\":2}\n", late = "{\"v\":1,\"t\":3}\n";
    test::write_file(h.ours / "settings.json", "{}");
    test::write_file(h.ours / "events/2026-01-05.jsonl", copied + carried);
    fs::create_directories(h.former.parent_path());
    fs::create_symlink(h.ours, h.former);
    const fs::path moved = shell::moved_former_path(h.former);
    if (record) {
      test::write_file(h.ours / ".kelto-move", std::to_string(copied.size()) + " 2026-01-05.jsonl\n");
      test::write_file(moved / "events/2026-01-05.jsonl", copied + carried + late);
    } else {
      test::write_file(moved / "events/2026-01-05.jsonl", late);
    }
    test::write_file(moved / "events/2026-01-06.jsonl", late);
    for (int start = 0; start < 2; ++start) {
      shell::move_former_data_folder();
      EXPECT_EQ(test::read_file(h.ours / "events/2026-01-05.jsonl"), copied + carried + late);
      EXPECT_EQ(test::read_file(h.ours / "events/2026-01-06.jsonl"), late);
      EXPECT_FALSE(fs::exists(moved));
      EXPECT_FALSE(fs::exists(h.ours / ".kelto-move"));
    }
  }
}

// A hook that opened a file of the former folder set aside and stalled in
// its write, holding its lock longer than a start waits for it: its line
// comes later, into that file. The folder stays until the line is there,
// and the next start carries it over, once, before the folder goes.
TEST(StartupFolderMove, AHookStalledInItsWriteLosesNoLine) {
  const Home h = fresh_home();
  const std::string copied = "{\"v\":1,\"t\":1}\n", late = "{\"v\":1,\"t\":2}\n", stalled = "{\"v\":1,\"t\":3}\n";
  test::write_file(h.ours / "settings.json", "{}");
  test::write_file(h.ours / "events/2026-01-05.jsonl", copied);
  fs::create_directories(h.former.parent_path());
  fs::create_symlink(h.ours, h.former);
  const fs::path moved = shell::moved_former_path(h.former);
  const fs::path file = moved / "events/2026-01-05.jsonl";
  test::write_file(file, copied + late);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  pid_t hook = ::fork();
  ASSERT_GE(hook, 0);
  if (hook == 0) {
    // As the hook appends: its lock, then (here after a stall) its line.
    ::close(ready[0]);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(3);
    ::usleep(1500 * 1000);
    if (::write(fd, stalled.data(), stalled.size()) != static_cast<ssize_t>(stalled.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(ready[1]);
  char one = 0;
  ASSERT_EQ(::read(ready[0], &one, 1), 1);
  ::close(ready[0]);
  shell::move_former_data_folder();
  int status = 0;
  // (On a slow machine the hook may have finished by now: its line was
  // carried then, and the folder may go.)
  if (::waitpid(hook, &status, WNOHANG) == 0) {
    EXPECT_TRUE(fs::exists(file)) << "the folder went with a hook still in the middle of its line";
    EXPECT_EQ(test::wait_exit(hook), 0);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  shell::move_former_data_folder();
  EXPECT_EQ(test::read_file(h.ours / "events/2026-01-05.jsonl"), copied + late + stalled);
  EXPECT_FALSE(fs::exists(moved));
}

}  // namespace
}  // namespace kelto

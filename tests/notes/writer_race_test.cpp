// How a note reaches its name when something else is at work in the vault:
// an editor that saves the moment kelto writes the note, a file system
// with the plain rename only, and a user's files whose names look like
// temporary ones. The editor is a stand-in that saves from inside the
// system calls of the write (tests/shared/syscall_stand_ins.h), so every
// race happens at the same step on every run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "notes/writer.h"
#include "shared/syscall_stand_ins.h"
#include "support.h"

using namespace kelto;
namespace syscalls = kelto::test::syscalls;

namespace {

struct Vault {
  fs::path root = test::scratch_dir();
  fs::path state = root / "home" / "mirror.json";
  fs::path mirror = root / "vault" / "notes";
  fs::path daily = mirror / "daily";
  std::string note = "daily/2026-09-21.md";

  Vault() {
    syscalls::reset();
    fs::create_directories(daily);
  }
  ~Vault() { syscalls::reset(); }

  Result<std::string> write(const std::string& text) const { return write_mirror_note(state, mirror, note, text); }
  fs::path at(const std::string& name) const { return daily / name; }
  std::string read(const std::string& name) const { return test::read_file(at(name)); }
  std::vector<std::string> names() const { return test::names_in(daily); }
  // Whether `dir` is the note's folder.
  bool is_daily(int dir) const {
    struct stat a, b;
    return ::fstat(dir, &a) == 0 && ::stat(daily.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
};

// How the stand-in editor saves: into the file at the name (Obsidian,
// which creates it when it is gone), through a file of its own renamed over
// the name (many other editors), or by removing the name and creating it
// anew.
enum class Save { in_place, by_rename, delete_create };

const char* save_name(Save s) {
  return s == Save::in_place ? "in place" : s == Save::by_rename ? "by rename" : "delete and create";
}

void save_as_editor(const fs::path& p, const std::string& text, Save how) {
  if (how != Save::by_rename) {
    if (how == Save::delete_create) ::unlink(p.c_str());  // gone already is fine
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  } else {
    fs::path mine = p.parent_path() / ".editor-save";
    test::write_file(mine, text);
    ASSERT_EQ(::rename(mine.c_str(), p.c_str()), 0) << std::strerror(errno);
  }
}

// The ways a folder can be: what the kernel offers on a local disk, the
// same without nameless temporary files (O_TMPFILE), a FUSE pass-through
// such as bindfs (no rename flags, no O_TMPFILE, hard links work), and a
// file system with the plain rename only (no links either).
enum class Fs { local, no_tmpfile, fuse_links, plain_rename };

void set_up(Fs fs_kind) {
  if (fs_kind == Fs::no_tmpfile) syscalls::no_tmpfile = true;
  if (fs_kind == Fs::fuse_links) syscalls::plain_rename_with_links();
  if (fs_kind == Fs::plain_rename) syscalls::plain_rename_only();
}

const char* fs_name(Fs f) {
  switch (f) {
    case Fs::local: return "local";
    case Fs::no_tmpfile: return "no O_TMPFILE";
    case Fs::fuse_links: return "plain rename, hard links";
    case Fs::plain_rename: return "plain rename only";
  }
  return "";
}

}  // namespace

// The user types in the note while a report job rewrites it; the editor
// saves the moment the job's temporary file appears, after the job looked
// at the note. The edit stays at the note's name and the new note goes
// beside it, whatever the file system offers and however the editor saves.
TEST(MirrorRace, AnEditSavedWhileTheNoteIsRewrittenIsKept) {
  for (Fs f : {Fs::local, Fs::no_tmpfile, Fs::fuse_links, Fs::plain_rename}) {
    for (Save how : {Save::in_place, Save::by_rename, Save::delete_create}) {
      SCOPED_TRACE(fs_name(f));
      SCOPED_TRACE(save_name(how));
      Vault v;
      ASSERT_TRUE(v.write("first").ok());
      set_up(f);
      int saves = 0;
      syscalls::after_create = [&](int dir, const char* name, int) {
        if (saves == 0 && v.is_daily(dir) && std::string(name) != "2026-09-21.md") {
          ++saves;
          save_as_editor(v.at("2026-09-21.md"), "the user's edit", how);
        }
      };
      auto r = v.write("second");
      syscalls::reset();
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(saves, 1);
      EXPECT_EQ(*r, v.at("2026-09-21 (kelto).md").string());
      EXPECT_EQ(v.read("2026-09-21.md"), "the user's edit");
      EXPECT_EQ(v.read("2026-09-21 (kelto).md"), "second");
      EXPECT_EQ(v.names(), (std::vector<std::string>{"2026-09-21 (kelto).md", "2026-09-21.md"}));
      // The edited note is the user's now: the next write goes beside again.
      ASSERT_TRUE(v.write("third").ok());
      EXPECT_EQ(v.read("2026-09-21.md"), "the user's edit");
      EXPECT_EQ(v.read("2026-09-21 (kelto).md"), "third");
    }
  }
}

// Saves that land inside the replacement itself: one just before the
// exchange of names (caught by what the exchange moved out), and one more
// in the instant the new note stood at the name, before the user's file
// went back. The newest save is at the name, the note beside, and nothing
// else is left in the folder.
TEST(MirrorRace, SavesAroundTheExchangeLeaveTheNewestAtTheName) {
  for (Save how : {Save::in_place, Save::by_rename}) {
    SCOPED_TRACE(how == Save::in_place ? "in place" : "by rename");
    Vault v;
    ASSERT_TRUE(v.write("first").ok());
    int exchanges = 0;
    syscalls::before_rename = [&](int, const char*, const char* to, unsigned flags) {
      if (flags == RENAME_EXCHANGE && std::string(to) == "2026-09-21.md") {
        ++exchanges;
        if (exchanges == 1) save_as_editor(v.at("2026-09-21.md"), "edit 1", Save::in_place);
        if (exchanges == 2) save_as_editor(v.at("2026-09-21.md"), "edit 2", how);
      }
      return 0;
    };
    auto r = v.write("second");
    syscalls::reset();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(exchanges, 3);
    EXPECT_EQ(v.read("2026-09-21.md"), "edit 2");
    EXPECT_EQ(v.read("2026-09-21 (kelto).md"), "second");
    EXPECT_EQ(v.names(), (std::vector<std::string>{"2026-09-21 (kelto).md", "2026-09-21.md"}));
  }
}

// A link put at the note's name while the note is replaced (after the
// look, before the exchange), naming a file that holds the very bytes
// mirror.json recorded for the note: the link is the user's, never
// followed. It stays at the name, the file it names keeps its bytes, and
// the note goes beside; on every file system.
TEST(MirrorRace, ALinkPutAtTheNotesNameDuringTheChangeIsNeverFollowed) {
  for (Fs f : {Fs::local, Fs::no_tmpfile, Fs::fuse_links, Fs::plain_rename}) {
    SCOPED_TRACE(fs_name(f));
    Vault v;
    ASSERT_TRUE(v.write("first").ok());
    const fs::path outside = v.root / "outside.md";
    test::write_file(outside, "first");
    set_up(f);
    bool linked = false;
    auto plant = [&] {
      if (linked) return;
      linked = true;
      fs::remove(v.at("2026-09-21.md"));
      fs::create_symlink(outside, v.at("2026-09-21.md"));
    };
    // The first step of the replacement that touches the folder.
    syscalls::after_create = [&](int dir, const char*, int) {
      if (v.is_daily(dir)) plant();
    };
    syscalls::before_link = [&](const char*, const char*, int) {
      plant();
      return 0;
    };
    auto r = v.write("second");
    syscalls::reset();
    ASSERT_TRUE(linked);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, v.at("2026-09-21 (kelto).md").string());
    EXPECT_TRUE(fs::is_symlink(v.at("2026-09-21.md")));
    EXPECT_EQ(test::read_file(outside), "first");
    EXPECT_EQ(v.read("2026-09-21 (kelto).md"), "second");
    EXPECT_EQ(v.names(), (std::vector<std::string>{"2026-09-21 (kelto).md", "2026-09-21.md"}));
  }
}

// With nobody else at work the replacement is one exchange and leaves
// nothing behind; the note's former bytes are gone.
TEST(MirrorRace, AnUntouchedNoteIsReplacedInPlace) {
  for (Fs f : {Fs::local, Fs::no_tmpfile, Fs::fuse_links, Fs::plain_rename}) {
    SCOPED_TRACE(fs_name(f));
    Vault v;
    set_up(f);
    ASSERT_TRUE(v.write("first").ok());
    auto r = v.write("second");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, v.at("2026-09-21.md").string());
    EXPECT_EQ(v.read("2026-09-21.md"), "second");
    EXPECT_EQ(v.names(), std::vector<std::string>{"2026-09-21.md"});
  }
}

// A vault on a file system that offers only the plain rename (renameat2's
// flags answer EINVAL, hard links EPERM, O_TMPFILE EOPNOTSUPP: FUSE
// pass-throughs, sshfs, cloud mounts) still gets its notes, and a file of
// the user's at a note's name is still never replaced.
TEST(MirrorFileSystems, PlainRenameOnlyStillWritesNotesAndKeepsTheUsersFiles) {
  Vault v;
  test::write_file(v.at("2026-09-22.md"), "the user's own");
  syscalls::plain_rename_only();
  auto fresh = v.write("new note");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(v.read("2026-09-21.md"), "new note");

  auto beside = write_mirror_note(v.state, v.mirror, "daily/2026-09-22.md", "kelto's");
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_EQ(*beside, v.at("2026-09-22 (kelto).md").string());
  EXPECT_EQ(v.read("2026-09-22.md"), "the user's own");
  EXPECT_EQ(v.read("2026-09-22 (kelto).md"), "kelto's");
  EXPECT_EQ(v.names(), (std::vector<std::string>{"2026-09-21.md", "2026-09-22 (kelto).md", "2026-09-22.md"}));
}

// A name that merely looks like a temporary one is the user's: a file, a
// link to a file elsewhere, a folder. None is removed, followed or in the
// way, on any file system.
TEST(MirrorTemp, FilesAtTemporaryLookingNamesAreTheUsers) {
  for (Fs f : {Fs::local, Fs::no_tmpfile, Fs::fuse_links, Fs::plain_rename}) {
    SCOPED_TRACE(fs_name(f));
    Vault v;
    fs::path victim = v.root / "victim.txt";
    test::write_file(victim, "victim");
    test::write_file(v.at("2026-09-21.md.kelto-tmp"), "the user's draft");
    fs::create_symlink(victim, v.at("2026-09-21 (kelto).md.kelto-tmp"));
    fs::create_directories(v.at(".2026-09-21.md.kelto-tmp"));
    const std::vector<std::string> before = v.names();
    set_up(f);
    ASSERT_TRUE(v.write("first").ok());
    ASSERT_TRUE(v.write("second").ok());
    syscalls::reset();
    EXPECT_EQ(v.read("2026-09-21.md"), "second");
    EXPECT_EQ(v.read("2026-09-21.md.kelto-tmp"), "the user's draft");
    EXPECT_EQ(test::read_file(victim), "victim");
    EXPECT_TRUE(fs::is_symlink(v.at("2026-09-21 (kelto).md.kelto-tmp")));
    std::vector<std::string> want = before;
    want.push_back("2026-09-21.md");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(v.names(), want);
  }
}

// The replacement's less likely turns: the note removed between the look
// and the exchange takes its name again; a swap back that the system
// refuses leaves the user's save whole at the temporary name, and the
// write says which, instead of removing it.
TEST(MirrorRace, AReplacementThatCannotFinishLosesNothing) {
  {
    Vault v;
    ASSERT_TRUE(v.write("first").ok());
    syscalls::before_rename = [&](int, const char*, const char* to, unsigned flags) {
      if (flags == RENAME_EXCHANGE && std::string(to) == "2026-09-21.md") fs::remove(v.at("2026-09-21.md"));
      return 0;
    };
    auto r = v.write("second");
    syscalls::reset();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, v.at("2026-09-21.md").string());
    EXPECT_EQ(v.names(), std::vector<std::string>{"2026-09-21.md"});
    EXPECT_EQ(v.read("2026-09-21.md"), "second");
  }
  {
    Vault v;
    ASSERT_TRUE(v.write("first").ok());
    int exchanges = 0;
    syscalls::before_rename = [&](int, const char*, const char* to, unsigned flags) {
      if (flags != RENAME_EXCHANGE || std::string(to) != "2026-09-21.md") return 0;
      if (++exchanges == 1) save_as_editor(v.at("2026-09-21.md"), "the user's edit", Save::in_place);
      return exchanges == 2 ? EIO : 0;
    };
    auto r = v.write("second");
    syscalls::reset();
    ASSERT_FALSE(r.ok());
    std::vector<std::string> names = v.names();
    ASSERT_EQ(names.size(), 2u);
    const std::string& aside = names[1];  // "2026-09-21.md.<pid>-<ms>-<n>.<read>-<made>.kelto-swap.tmp"
    EXPECT_EQ(aside.rfind("2026-09-21.md.", 0), 0u) << aside;
    EXPECT_NE(r.error().find(aside), std::string::npos) << r.error();
    EXPECT_EQ(v.read(aside), "the user's edit");
    EXPECT_EQ(v.read("2026-09-21.md"), "second");
  }
}

// A file system that cannot exchange names (a FUSE pass-through with or
// without hard links): the editor saves right before the k-th call of the
// replacement that touches the note's name (a rename from or to it, a link
// to it; calls the file system refuses included), for every k the
// replacement makes. Each save is kept at the note's name, the new note
// goes beside, and nothing else is left in the folder.
TEST(MirrorRace, WithoutExchangeAnEditSavedAtAnyStepOfTheReplacementIsKept) {
  const std::string own = "2026-09-21.md";
  for (Fs f : {Fs::fuse_links, Fs::plain_rename}) {
    for (Save how : {Save::in_place, Save::by_rename, Save::delete_create}) {
      for (int k = 1;; ++k) {
        SCOPED_TRACE(fs_name(f));
        SCOPED_TRACE(save_name(how));
        SCOPED_TRACE(k);
        Vault v;
        ASSERT_TRUE(v.write("first").ok());
        set_up(f);
        const bool links = f == Fs::fuse_links;
        int calls = 0;
        bool saved = false;
        auto touch = [&](bool at_name) {
          if (at_name && ++calls == k) {
            save_as_editor(v.at(own), "the user's edit", how);
            saved = true;
          }
        };
        syscalls::before_rename = [&](int, const char* from, const char* to, unsigned flags) {
          touch(own == from || own == to);
          return flags ? EINVAL : 0;
        };
        syscalls::before_link = [&](const char*, const char* to, int) {
          touch(own == to);
          return links ? 0 : EPERM;
        };
        auto r = v.write("second");
        syscalls::reset();
        if (!saved) {
          ASSERT_GT(k, 2);  // the replacement touches the name more than once
          break;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(v.read(own), "the user's edit");
        EXPECT_EQ(v.read("2026-09-21 (kelto).md"), "second");
        EXPECT_EQ(v.names(), (std::vector<std::string>{"2026-09-21 (kelto).md", own}));
      }
    }
  }
}

namespace {

// A write of the note that dies (as by a power cut or kill -9: no
// destructor, no clean-up) at the moment `arm` sets up through the
// stand-ins, run in a child process; the parent goes on with what it left.
void crash_while_writing(const Vault& v, const std::string& text, const std::function<void()>& arm) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    arm();
    (void)v.write(text);
    ::_exit(0);  // the moment never came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9) << "the write did not reach the moment of the crash";
}

[[noreturn]] void die() { ::_exit(9); }

// A temporary file of the write: the change's own swap file, or the side
// name a removal moves the file to before it judges it.
bool write_temp(const std::string& n) {
  return n.find(".kelto-swap.tmp") != std::string::npos || n.find(".bak-") != std::string::npos;
}

}  // namespace

// A crash at each step of a note's write, on each kind of file system, and
// the next write of the note. What the crash left is judged by what it
// holds: kelto's own bytes are removed, a note kelto had put in place
// without recording it is its own and is written over at its name, not
// beside; a save of the user's goes back to its name (the note beside),
// and until then, or where it cannot, the settings tell of it.
TEST(MirrorCrash, TheNextWriteFinishesWhatACrashLeft) {
  const std::string own = "2026-09-21.md";
  const std::string beside = "2026-09-21 (kelto).md";
  struct Case {
    const char* what;
    Fs fs;
    bool first_written;  // the note was written once before the crash
    // Set up in the child: the editor's save and the moment of the crash.
    std::function<void(const Vault&)> arm;
    std::vector<std::string> stranded;  // what the settings tell of after the crash
    std::string at_name;                // after the next write
    bool note_beside;
  };
  // The note created exclusively at its name, the crash half way through
  // its bytes.
  const auto half_written_in_place = [&](const Vault& v) {
    syscalls::after_create = [&](int, const char* name, int) {
      if (own != name) return;
      test::write_file(v.at(own), std::string("second, half").substr(0, 6));
      die();
    };
  };
  const std::vector<Case> cases = {
      {"bytes written, nothing moved yet", Fs::fuse_links, true,
       [&](const Vault&) {
         syscalls::before_rename = [&](int, const char* from, const char*, unsigned flags) {
           if (flags) return EINVAL;
           if (own == from) die();
           return 0;
         };
       },
       {}, "third", false},
      {"note moved aside, the name free", Fs::fuse_links, true,
       [&](const Vault&) {
         syscalls::before_rename = [](int, const char*, const char*, unsigned flags) { return flags ? EINVAL : 0; };
         syscalls::before_link = [&](const char*, const char* to, int) -> int {
           if (own == to) die();
           return 0;
         };
       },
       {}, "third", false},
      {"the user's save moved aside, not put back yet", Fs::fuse_links, true,
       [&](const Vault& v) {
         syscalls::before_rename = [&](int, const char* from, const char*, unsigned flags) {
           if (flags) return EINVAL;
           if (own == from) save_as_editor(v.at(own), "the user's edit", Save::in_place);
           return 0;
         };
         syscalls::before_link = [&](const char*, const char* to, int) -> int {
           if (own == to) die();
           return 0;
         };
       },
       {"the user's edit"}, "the user's edit", true},
      {"new note linked, the old one not removed yet", Fs::fuse_links, true,
       [&](const Vault&) {
         syscalls::before_rename = [](int, const char*, const char*, unsigned flags) { return flags ? EINVAL : 0; };
         syscalls::before_unlink = [&](const char* name) {
           if (write_temp(name)) die();
         };
       },
       {}, "third", false},
      {"exchanged, not judged yet", Fs::local, true,
       [&](const Vault&) {
         syscalls::before_unlink = [&](const char* name) {
           if (write_temp(name)) die();
         };
       },
       {}, "third", false},
      {"the user's save exchanged out, not swapped back yet", Fs::local, true,
       [&](const Vault& v) {
         int exchanges = 0;
         syscalls::before_rename = [&, exchanges](int, const char*, const char* to, unsigned flags) mutable {
           if (flags != RENAME_EXCHANGE || own != to) return 0;
           if (++exchanges == 1) save_as_editor(v.at(own), "the user's edit", Save::in_place);
           if (exchanges == 2) die();
           return 0;
         };
       },
       {"the user's edit"}, "the user's edit", true},
      // Nothing tells the start of a note from a file of the user's: it is
      // kept, and the note goes beside it.
      {"a new note created in place, half written", Fs::plain_rename, false, half_written_in_place, {}, "second",
       true},
      {"a note replaced in place, half written", Fs::plain_rename, true, half_written_in_place, {}, "second", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(fs_name(c.fs));
    Vault v;
    if (c.first_written) {
      ASSERT_TRUE(v.write("first").ok());
    }
    crash_while_writing(v, "second, half written", [&] {
      set_up(c.fs);
      c.arm(v);
    });
    // Until the next write the settings tell of a save of the user's that
    // only a temporary name holds.
    std::vector<std::string> stranded;
    for (const std::string& path : find_stranded_saves(load_mirror_state(v.state), v.mirror))
      stranded.push_back(test::read_file(v.mirror / path));
    EXPECT_EQ(stranded, c.stranded);

    set_up(c.fs);
    auto r = v.write("third");
    syscalls::reset();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(v.read(own), c.at_name);
    std::vector<std::string> want = {own};
    if (c.note_beside) {
      want.insert(want.begin(), beside);
      EXPECT_EQ(v.read(beside), "third");
    }
    EXPECT_EQ(v.names(), want);
    EXPECT_TRUE(find_stranded_saves(load_mirror_state(v.state), v.mirror).empty());
  }
}

// A save of the user's that a crash of an older version left at a
// temporary name of the time (".NAME.<16 hex>.kelto-tmp", which says
// nothing of what it held, or ".NAME.<32 hex>.kelto-tmp", a hash before
// the random digits, which nothing trusts now) is told, and never touched,
// while the note's name is taken; kelto's own note at such a name is
// neither told nor kept.
TEST(MirrorCrash, AnOlderVersionsLeftoverWithTheUsersSaveIsToldAndKept) {
  for (const std::string hex : {"0123456789abcdef", "00000000000000000123456789abcdef"}) {
    SCOPED_TRACE(hex);
    const std::string users = ".2026-09-21.md." + hex + ".kelto-tmp";
    Vault v;
    ASSERT_TRUE(v.write("first").ok());
    test::write_file(v.at(users), "the user's edit");
    test::write_file(v.at(".2026-09-21.md.fedcba9876543210.kelto-tmp"), "first");
    EXPECT_EQ(find_stranded_saves(load_mirror_state(v.state), v.mirror), std::vector<std::string>{"daily/" + users});
    ASSERT_TRUE(v.write("second").ok());
    EXPECT_EQ(v.read("2026-09-21.md"), "second");
    EXPECT_EQ(v.read(users), "the user's edit");
    EXPECT_EQ(v.names(), (std::vector<std::string>{users, "2026-09-21.md"}));
    EXPECT_EQ(find_stranded_saves(load_mirror_state(v.state), v.mirror), std::vector<std::string>{"daily/" + users});
  }
}

namespace {

// A write of the note run in a child process that dies (as by kill -9) at
// the k-th step that changes a folder: right before a rename, a link or a
// removal reaches the system, or right after a file is created, mirror.json's
// own saves included. Whether the write got that far.
bool killed_at_step(const Vault& v, const std::string& text, Fs fs_kind, int k) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    set_up(fs_kind);
    auto rename_fs = syscalls::before_rename;
    auto link_fs = syscalls::before_link;
    int steps = 0;
    auto step = [&] {
      if (++steps == k) die();
    };
    syscalls::before_rename = [&, rename_fs](int dir, const char* from, const char* to, unsigned flags) {
      step();
      return rename_fs ? rename_fs(dir, from, to, flags) : 0;
    };
    syscalls::before_link = [&, link_fs](const char* from, const char* to, int flags) {
      step();
      return link_fs ? link_fs(from, to, flags) : 0;
    };
    syscalls::before_unlink = [&](const char*) { step(); };
    syscalls::after_create = [&](int, const char*, int) { step(); };
    (void)v.write(text);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  return WEXITSTATUS(status) == 9;
}

using AtName = std::optional<std::string>;
// What the user leaves at the note's name after the kill, from what is
// there; nothing when they leave it alone.
struct AfterKill {
  const char* what;
  std::function<AtName(const AtName& at_name)> users;
};

// A write of "second note\n" killed at each of its steps, on each kind of
// file system, over a new note and over one written before; then `after`.
// The next write of a new text takes the name where kelto's own note (or
// nothing) is there and never writes beside it; a file of the user's stays
// byte for byte, with the note beside; nothing is left at a temporary name.
void kill_at_every_step(const std::vector<AfterKill>& afters) {
  const std::string own = "2026-09-21.md";
  const std::string beside = "2026-09-21 (kelto).md";
  const std::string first = "first note\n", second = "second note\n", third = "third note\n";
  for (Fs f : {Fs::local, Fs::no_tmpfile, Fs::fuse_links, Fs::plain_rename}) {
    for (bool first_written : {false, true}) {
      for (const AfterKill& after : afters) {
        for (int k = 1;; ++k) {
          SCOPED_TRACE(fs_name(f));
          SCOPED_TRACE(first_written ? "over a note written before" : "a new note");
          SCOPED_TRACE(after.what);
          SCOPED_TRACE(k);
          Vault v;
          if (first_written) {
            ASSERT_TRUE(v.write(first).ok());
          }
          if (!killed_at_step(v, second, f, k)) {
            ASSERT_GT(k, 3);  // the write has steps to be killed at
            break;
          }
          // No save of the user's was moved: nothing a kill left is told as one.
          EXPECT_TRUE(find_stranded_saves(load_mirror_state(v.state), v.mirror).empty());
          AtName at;
          if (fs::exists(v.at(own))) at = v.read(own);
          const AtName users = after.users(at);
          if (users) save_as_editor(v.at(own), *users, Save::by_rename);
          // The one case nothing can tell from a file of the user's: where
          // the folder can neither link nor rename without replacing, a
          // new note is created at its free name and then written, and a
          // kill in between leaves it empty. It is kept; the note goes
          // beside it.
          const bool empty_in_place = f == Fs::plain_rename && !users && at && at->empty();

          set_up(f);
          auto r = v.write(third);
          syscalls::reset();
          ASSERT_TRUE(r.ok()) << r.error();
          if (users || empty_in_place) {
            EXPECT_EQ(v.read(own), users ? *users : *at);
            EXPECT_EQ(v.read(beside), third);
            EXPECT_EQ(v.names(), (std::vector<std::string>{beside, own}));
          } else {
            EXPECT_EQ(v.read(own), third);
            EXPECT_EQ(v.names(), std::vector<std::string>{own});
          }
          EXPECT_TRUE(find_stranded_saves(load_mirror_state(v.state), v.mirror).empty());
          // The next write after that goes where this one went.
          ASSERT_TRUE(v.write("fourth\n").ok());
          EXPECT_EQ(v.read(users || empty_in_place ? beside : own), "fourth\n");
        }
      }
    }
  }
}

}  // namespace

// Killed between placing the note and recording it, or at any other step:
// the note kelto placed is its own at the next write, and an edit the user
// made to it after the kill makes it theirs.
TEST(MirrorCrash, AKillAtAnyStepLeavesNoNoteOfKeltosDisowned) {
  kill_at_every_step({
      {"nothing", [](const AtName&) { return AtName(); }},
      {"an edit", [](const AtName& at) { return AtName(at.value_or("") + "내 메모\n"); }},
  });
}

// What a killed write left never makes a file of the user's at the name
// kelto's: not an empty daily note (as Obsidian makes one without a
// template), not what was there with its tail cut, not kelto's bytes less
// the last newline.
TEST(MirrorCrash, AKillAtAnyStepTakesNoFileOfTheUsers) {
  const auto or_second = [](const AtName& at) { return at && !at->empty() ? *at : std::string("second note\n"); };
  kill_at_every_step({
      {"an empty daily note", [](const AtName&) { return AtName(""); }},
      {"the tail cut", [&](const AtName& at) { return AtName(or_second(at).substr(0, or_second(at).size() / 2)); }},
      {"kelto's bytes less the last newline",
       [&](const AtName& at) {
         std::string t = or_second(at);
         t.pop_back();
         return AtName(t);
       }},
  });
}

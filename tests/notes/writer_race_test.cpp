// How a note reaches its name when something else is at work in the vault:
// an editor that saves the moment kelto writes the note, a file system
// with the plain rename only, and a user's files whose names look like
// temporary ones. The editor is a stand-in that saves from inside the
// system calls of the write (tests/shared/syscall_stand_ins.h), so every
// race happens at the same step on every run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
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

// How the stand-in editor saves: into the file it has open (Obsidian), or
// through a file of its own renamed over the name (many other editors).
enum class Save { in_place, by_rename };

void save_as_editor(const fs::path& p, const std::string& text, Save how) {
  if (how == Save::in_place) {
    int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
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
// same without nameless temporary files (O_TMPFILE), and a file system
// with the plain rename only.
enum class Fs { local, no_tmpfile, plain_rename };

void set_up(Fs fs_kind) {
  if (fs_kind == Fs::no_tmpfile) syscalls::no_tmpfile = true;
  if (fs_kind == Fs::plain_rename) syscalls::plain_rename_only();
}

const char* fs_name(Fs f) { return f == Fs::local ? "local" : f == Fs::no_tmpfile ? "no O_TMPFILE" : "plain rename"; }

}  // namespace

// The user types in the note while a report job rewrites it; the editor
// saves the moment the job's temporary file appears, after the job looked
// at the note. The edit stays at the note's name and the new note goes
// beside it, whatever the file system offers and however the editor saves.
TEST(MirrorRace, AnEditSavedWhileTheNoteIsRewrittenIsKept) {
  for (Fs f : {Fs::local, Fs::no_tmpfile, Fs::plain_rename}) {
    for (Save how : {Save::in_place, Save::by_rename}) {
      SCOPED_TRACE(fs_name(f));
      SCOPED_TRACE(how == Save::in_place ? "in place" : "by rename");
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

// With nobody else at work the replacement is one exchange and leaves
// nothing behind; the note's former bytes are gone.
TEST(MirrorRace, AnUntouchedNoteIsReplacedInPlace) {
  for (Fs f : {Fs::local, Fs::no_tmpfile, Fs::plain_rename}) {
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
  for (Fs f : {Fs::local, Fs::no_tmpfile, Fs::plain_rename}) {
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
    const std::string& aside = names[0];  // ".2026-09-21.md.<random>.kelto-tmp"
    EXPECT_EQ(aside.rfind(".2026-09-21.md.", 0), 0u) << aside;
    EXPECT_NE(r.error().find(aside), std::string::npos) << r.error();
    EXPECT_EQ(v.read(aside), "the user's edit");
    EXPECT_EQ(v.read("2026-09-21.md"), "second");
  }
}

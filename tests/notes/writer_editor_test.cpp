// A real editor, another process, saving the note while kelto replaces it:
// in place with a pause between the truncation and the write, by deleting
// the note and creating it anew, and by appending to the file it holds
// open. The editor's steps are ordered against kelto's system calls
// through the stand-ins (tests/shared/syscall_stand_ins.h): each step is
// done by the child process, and kelto's call waits for its answer. On the
// build folder's own file system, and on a FUSE pass-through (bindfs) that
// cannot exchange two names, where the machine has one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "notes/writer.h"
#include "shared/syscall_stand_ins.h"
#include "support.h"

using namespace kelto;
namespace syscalls = kelto::test::syscalls;

namespace {

// The editor: a child process that does one step when told and answers
// once it is done. Steps that write carry their text.
class Editor {
 public:
  explicit Editor(const fs::path& note) {
    if (::pipe(to_) != 0 || ::pipe(from_) != 0) return;
    const std::string path = note.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_[1]);
      ::close(from_[0]);
      serve(path.c_str());
    }
    ::close(to_[0]);
    ::close(from_[1]);
  }
  ~Editor() {
    ::close(to_[1]);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    ::close(from_[0]);
  }
  bool ok() const { return pid_ > 0; }

  // Opens the note as it is, emptying it (an in-place save begun).
  void open_truncating() { ask('t'); }
  // Opens the note to add to its end.
  void open_appending() { ask('a'); }
  // Writes into the file it has open, and closes it.
  void write(const std::string& text) { ask('w', text); }
  // A whole save in place: open, truncate, write, close.
  void save_in_place(const std::string& text) { ask('s', text); }
  // Removes the note and creates it anew with `text`.
  void delete_and_create(const std::string& text) { ask('d', text); }

 private:
  void ask(char op, const std::string& text = "") {
    char head[5] = {op};
    auto n = static_cast<uint32_t>(text.size());
    std::memcpy(head + 1, &n, 4);
    ASSERT_EQ(::write(to_[1], head, 5), 5);
    ASSERT_EQ(::write(to_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    char answer = 0;
    ASSERT_EQ(::read(from_[0], &answer, 1), 1);
    ASSERT_EQ(answer, '+') << "the editor's step " << op << " failed";
  }

  static bool read_full(int fd, char* buf, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, buf, n);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // Only system calls from here: the child of a test binary.
  [[noreturn]] void serve(const char* path) {
    static char text[1 << 16];
    int held = -1;
    for (;;) {
      char head[5];
      if (!read_full(to_[0], head, 5)) ::_exit(0);
      uint32_t n;
      std::memcpy(&n, head + 1, 4);
      if (n > sizeof text || !read_full(to_[0], text, n)) ::_exit(1);
      bool done = false;
      switch (head[0]) {
        case 't': done = (held = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666)) >= 0; break;
        case 'a': done = (held = ::open(path, O_WRONLY | O_APPEND)) >= 0; break;
        case 'w': done = ::write(held, text, n) == static_cast<ssize_t>(n) && ::close(held) == 0; break;
        case 's': {
          int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
          done = fd >= 0 && ::write(fd, text, n) == static_cast<ssize_t>(n) && ::close(fd) == 0;
          break;
        }
        case 'd': {
          int fd = ::unlink(path) == 0 ? ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666) : -1;
          done = fd >= 0 && ::write(fd, text, n) == static_cast<ssize_t>(n) && ::close(fd) == 0;
          break;
        }
      }
      char answer = done ? '+' : '-';
      if (::write(from_[1], &answer, 1) != 1) ::_exit(1);
    }
  }

  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A FUSE pass-through of `from` at `at` (bindfs), unmounted at the end;
// `why` tells why there is none.
struct FuseMount {
  fs::path at;
  std::string why;
  FuseMount(const fs::path& from, const fs::path& to) {
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0) {
      why = "bindfs is not installed";
      return;
    }
    fs::create_directories(from);
    fs::create_directories(to);
    std::string cmd = "bindfs --no-allow-other '" + from.string() + "' '" + to.string() + "' 2>/dev/null";
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || std::system(cmd.c_str()) != 0) {
      why = "no FUSE mount can be made here";
      return;
    }
    at = to;
  }
  ~FuseMount() {
    if (!at.empty()) (void)std::system(("fusermount -u '" + at.string() + "' 2>/dev/null").c_str());
  }
};

// Every file of the folder with its bytes, as "name: bytes".
std::vector<std::string> folder_bytes(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& n : test::names_in(dir)) out.push_back(n + ": " + test::read_file(dir / n));
  return out;
}

bool holds(const fs::path& dir, const std::string& bytes) {
  for (const std::string& n : test::names_in(dir))
    if (test::read_file(dir / n) == bytes) return true;
  return false;
}

struct EditorCase {
  const char* name;
  // Arms the stand-ins (and runs editor steps) around kelto's write of
  // "second\n" over its own note "first\n"; `after` runs once it returns.
  std::function<void(Editor&)> before;
  std::function<void(Editor&)> after;
  // What the user's last save left, found somewhere in the folder.
  const char* last_save;
};

// The n-th exchange of two names that reaches the note's name.
std::function<int(int, const char*, const char*, unsigned)> at_exchange(
    const std::vector<std::function<void()>>& steps) {
  auto count = std::make_shared<size_t>(0);
  return [steps, count](int, const char*, const char* to, unsigned flags) {
    if (flags == RENAME_EXCHANGE && std::string(to) == "2026-09-21.md" && *count < steps.size()) steps[(*count)++]();
    return 0;
  };
}

// `root`: where the vault is; `disk`: the same folder as the disk holds it
// (below a FUSE mount, the kernel may answer a read from its cache of the
// file's size for a moment, so the bytes are looked at below it).
void run_cases(const fs::path& root, const fs::path& disk, const std::vector<EditorCase>& cases) {
  for (const EditorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = root / "home" / "mirror.json";
    const fs::path mirror = root / "vault" / c.name;
    const fs::path daily = mirror / "daily";
    const fs::path note = daily / "2026-09-21.md";
    fs::create_directories(daily);
    const fs::path seen = disk / "vault" / c.name / "daily";
    syscalls::reset();
    ASSERT_TRUE(write_mirror_note(state, mirror, "daily/2026-09-21.md", "first\n").ok());
    Editor editor(note);
    ASSERT_TRUE(editor.ok());
    c.before(editor);
    auto r = write_mirror_note(state, mirror, "daily/2026-09-21.md", "second\n");
    syscalls::reset();
    c.after(editor);
    SCOPED_TRACE(r ? *r : r.error());
    const auto files = folder_bytes(seen);
    EXPECT_TRUE(holds(seen, c.last_save)) << ::testing::PrintToString(files);
    // The note itself is somewhere too, unless the user's saves took its
    // file (and the write said so).
    if (r) {
      EXPECT_TRUE(holds(seen, "second\n")) << ::testing::PrintToString(files);
    }
    // A last save left away from the note's name is told in the settings.
    if (test::read_file(seen / "2026-09-21.md") != c.last_save) {
      bool told = false;
      for (const std::string& s : find_stranded_saves(load_mirror_state(state), mirror))
        told = told || test::read_file(disk / "vault" / c.name / s) == c.last_save;
      EXPECT_TRUE(told) << ::testing::PrintToString(files);
    }
  }
}

}  // namespace

// On a file system that exchanges names: the editor's save lands between
// the exchanges of the replacement. Its last save is in the folder after
// each, and where it is not at the note's name, the settings list it.
TEST(MirrorEditor, AnEditorsLastSaveIsAlwaysInTheFolder) {
  const fs::path root = test::scratch_dir();
  run_cases(root, root,
            {
                {"in place, paused between truncation and write",
                 [](Editor& e) {
                   // A save before the first exchange makes the note the
                   // user's, one before the second goes into kelto's new
                   // file at the name, and the third opens the older save
                   // back at the name and waits.
                   syscalls::before_rename = at_exchange({[&e] { e.save_in_place("edit 1\n"); },
                                                          [&e] { e.save_in_place("edit 2\n"); },
                                                          [&e] { e.open_truncating(); }});
                 },
                 [](Editor& e) { e.write("edit 3\n"); }, "edit 3\n"},
                {"deleted and created anew",
                 [](Editor& e) {
                   syscalls::before_rename = at_exchange({[&e] { e.save_in_place("edit 1\n"); },
                                                          [&e] { e.save_in_place("edit 2\n"); },
                                                          [&e] { e.delete_and_create("edit 3\n"); }});
                 },
                 [](Editor&) {}, "edit 3\n"},
                {"appended to the open note",
                 [](Editor& e) { e.open_appending(); },
                 [](Editor& e) { e.write("appended\n"); }, "first\nappended\n"},
            });
}

// The same editor on a FUSE pass-through that refuses to exchange names:
// the note's former file is moved aside, judged and removed while the
// editor may still hold it open.
TEST(MirrorEditor, WithoutExchangeAnEditorsLastSaveIsAlwaysInTheFolder) {
  const fs::path root = test::scratch_dir();
  FuseMount fuse(root / "disk", root / "fuse");
  if (fuse.at.empty()) GTEST_SKIP() << fuse.why;
  run_cases(fuse.at, root / "disk",
            {
                {"in place, paused between truncation and write",
                 [](Editor& e) {
                   syscalls::before_rename = [&e, done = false](int, const char* from, const char*,
                                                                unsigned flags) mutable {
                     if (!done && flags == 0 && std::string(from) == "2026-09-21.md") {
                       done = true;
                       e.open_truncating();
                     }
                     return 0;
                   };
                 },
                 [](Editor& e) { e.write("edit\n"); }, "edit\n"},
                {"deleted and created anew",
                 [](Editor& e) {
                   syscalls::before_rename = [&e, done = false](int, const char* from, const char*,
                                                                unsigned flags) mutable {
                     if (!done && flags == 0 && std::string(from) == "2026-09-21.md") {
                       done = true;
                       e.delete_and_create("edit\n");
                     }
                     return 0;
                   };
                 },
                 [](Editor&) {}, "edit\n"},
                {"appended to the open note",
                 [](Editor& e) { e.open_appending(); },
                 [](Editor& e) { e.write("appended\n"); }, "first\nappended\n"},
            });
}

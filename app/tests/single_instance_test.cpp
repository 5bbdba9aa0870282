// The single-instance lock: claimed in a folder only this user can enter,
// so a name another user put in the shared temporary folder stops nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <QCoreApplication>

#include "platform/single_instance.h"

using namespace kelto;
namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::path(KELTO_TEST_SCRATCH) / (std::string("single_instance.") + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

// Without a runtime folder the lock once went straight into the temporary
// folder under a name anyone could predict: whatever stood there (another
// user's file, here a folder, which even root cannot open as the lock)
// made kelto give up as "already running".
TEST(SingleInstance, NamesSquattedInTheTemporaryFolderStopNothing) {
  int argc = 1;
  char name[] = "kelto_app_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  fs::path dir = scratch();
  fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  const QString key = QStringLiteral("kelto-00112233aabbccdd");
  std::string uid = std::to_string(::getuid());
  // The names the lock and socket once had, taken.
  fs::create_directories(tmp / (key.toStdString() + "-" + uid + ".lock"));
  fs::create_directories(tmp / (key.toStdString() + "-" + uid + ".sock"));
  // And the private folder's name too, by another user.
  std::ofstream(tmp / ("kelto-" + uid)).put('x');
  (void)::chown((tmp / ("kelto-" + uid)).c_str(), 65534, 65534);

  platform::SingleInstance first(key);
  ASSERT_TRUE(first.problem().isEmpty()) << first.problem().toStdString();
  ASSERT_TRUE(first.claim());
  struct stat st;
  fs::path lock = first.lock_path().toStdString();
  ASSERT_EQ(::lstat(lock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(lock.parent_path(), dir / "home/.cache/kelto-run");

  // The same key is still one instance.
  platform::SingleInstance second(key);
  EXPECT_FALSE(second.claim());
  first.release();
}

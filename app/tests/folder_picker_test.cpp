// The folder picker against a small desktop portal on a private session bus
// (dbus-daemon started by the test): what it asks the portal, what it makes
// of the answer, and Qt's dialog, in Korean, when no portal can choose a
// folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QUrl>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bus_name.h"
#include "platform/folder_picker.h"
#include "private_bus.h"

using namespace kelto;
using platform::FolderPicker;

namespace {

namespace fs = std::filesystem;
using test::wait_until;

// The dialog test needs widgets, so the shared test application is used as a QApplication.
QApplication& gui_app() { return static_cast<QApplication&>(test::test_app()); }

// A fresh folder of this test under the build folder.
fs::path scratch() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Named after the running test so no two tests share a folder, and emptied first so nothing from
  // an earlier run is left in it.
  fs::path dir = fs::path(KELTO_TEST_SCRATCH) / (std::string("folder_picker.") + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The portal's FileChooser as a desktop serves it: a version property, and
// OpenFile answering its Response on the request object named by the
// caller's token.
class FakePortal : public QDBusVirtualObject {
 public:
  // Answered to every Get; the tests use 4 as new enough to choose folders and 2 as too old, which
  // sends the picker to Qt's dialog.
  uint version = 4;
  // Response code sent with every OpenFile answer; the test sets 1 for a cancelled pick and the
  // uris are still sent.
  uint code = 0;
  QStringList uris;
  int opened = 0;
  QString window, title;
  QVariantMap options;

  explicit FakePortal(QDBusConnection bus) : bus_(bus) {}
  ~FakePortal() override { bus_.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop")); }
  bool start() {
    return bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), this) &&
           test::own_name(bus_, QStringLiteral("org.freedesktop.portal.Desktop"));
  }
  QString introspect(const QString&) const override { return QString(); }
  // Get is answered with version whatever property was asked for; any member other than Get and
  // OpenFile returns false and is left unhandled.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
    QDBusConnection c = connection;
    if (m.member() == QStringLiteral("Get")) {
      c.send(m.createReply(QVariant::fromValue(QDBusVariant(version))));
      return true;
    }
    if (m.member() != QStringLiteral("OpenFile")) return false;
    ++opened;
    window = m.arguments().value(0).toString();
    title = m.arguments().value(1).toString();
    options = qdbus_cast<QVariantMap>(m.arguments().value(2));
    // The request path is built from the caller's unique name without its leading colon and with
    // dots turned to underscores: ":1.42" with token "t" gives .../request/1_42/t.
    QString sender = m.service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                       .arg(sender, options.value(QStringLiteral("handle_token")).toString());
    // The handle reply goes out before the Response signal on the same connection, so the caller
    // gets them in that order.
    c.send(m.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    QDBusMessage response =
        QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
    response << code << QVariantMap{{QStringLiteral("uris"), uris}};
    c.send(response);
    return true;
  }

 private:
  QDBusConnection bus_;
};

class PickerBus : public test::PrivateBus {
 protected:
  fs::path dir;

  void SetUp() override {
    PrivateBus::SetUp();
    // The scratch folder is made after the private bus is up, once per test.
    dir = scratch();
  }
  // One pick to its end: the folder, or none.
  std::optional<QString> pick(FolderPicker& picker, const QString& start) {
    bool over = false;
    std::optional<QString> got;
    // A null parent window: the portal should then get an empty window handle.
    picker.pick(nullptr, QStringLiteral("노트를 저장할 폴더"), start, [&](std::optional<QString> d) {
      over = true;
      got = std::move(d);
    });
    // If the callback never comes the expectation fails and the empty optional is returned.
    EXPECT_TRUE(wait_until([&] { return over; }));
    return got;
  }
};

}  // namespace

TEST_F(PickerBus, ThePortalChoosesTheFolder) {
  FakePortal portal(connect(QStringLiteral("portal")));
  ASSERT_TRUE(portal.start());
  FolderPicker picker(connect(QStringLiteral("app")));
  const QString chosen = QString::fromStdString((dir / "노트 모음").string());
  // Fully encoded, so the space and Korean letters reach the picker percent-encoded and must be
  // decoded back to chosen.
  portal.uris = {QUrl::fromLocalFile(chosen).toString(QUrl::FullyEncoded)};
  const QString start = QString::fromStdString(dir.string());

  EXPECT_EQ(pick(picker, start), chosen);
  EXPECT_EQ(picker.last_used(), FolderPicker::Used::portal);
  EXPECT_EQ(portal.opened, 1);
  EXPECT_EQ(portal.title, QStringLiteral("노트를 저장할 폴더"));
  EXPECT_EQ(portal.window, QString());  // no window to put it over
  EXPECT_EQ(portal.options.value(QStringLiteral("directory")).toBool(), true);
  EXPECT_EQ(portal.options.value(QStringLiteral("modal")).toBool(), true);
  QByteArray folder = start.toUtf8();
  // current_folder is sent as bytes ending in one zero byte, so the expected value is the UTF-8
  // path plus that byte.
  folder.append('\0');
  EXPECT_EQ(qdbus_cast<QByteArray>(portal.options.value(QStringLiteral("current_folder"))), folder);

  // Cancelled, or an answer that is not a folder on this computer: nothing.
  portal.code = 1;
  EXPECT_EQ(pick(picker, start), std::nullopt);
  portal.code = 0;
  portal.uris = {QStringLiteral("https://example.com/x")};
  EXPECT_EQ(pick(picker, start), std::nullopt);
  portal.uris = {};
  EXPECT_EQ(pick(picker, start), std::nullopt);
  // One OpenFile per pick, including the three that gave no folder.
  EXPECT_EQ(portal.opened, 4);
}

// Without a portal, or with one too old to choose folders, Qt's dialog opens
// at the start folder, in Korean.
TEST_F(PickerBus, QtDialogWhenNoPortalCanChooseAFolder) {
  ASSERT_TRUE(platform::install_qt_korean(gui_app())) << "Qt's Korean translation (qt6-translations-l10n) is needed";
  const QString start = QString::fromStdString(dir.string());
  struct Case {
    const char* name;
    bool portal;
    uint version;
  } cases[] = {{"no portal", false, 0}, {"version 2", true, 2}};
  for (const auto& c : cases) {
    std::unique_ptr<FakePortal> portal;
    if (c.portal) {
      portal = std::make_unique<FakePortal>(connect(QStringLiteral("portal")));
      portal->version = c.version;
      ASSERT_TRUE(portal->start());
    }
    FolderPicker picker(connect(QStringLiteral("app")));
    bool over = false;
    // Starts as "unset" so a callback that brings nullopt can be told from one that never ran.
    std::optional<QString> got = QStringLiteral("unset");
    picker.pick(nullptr, QStringLiteral("노트를 저장할 폴더"), start, [&](std::optional<QString> d) {
      over = true;
      got = std::move(d);
    });
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
      return dialog != nullptr;
    })) << c.name;
    EXPECT_EQ(picker.last_used(), FolderPicker::Used::qt) << c.name;
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("노트를 저장할 폴더"));
    EXPECT_EQ(QDir(dialog->directory()).absolutePath(), QDir(start).absolutePath()) << c.name;
    // Qt's own labels are the Korean ones.
    auto* look_in = dialog->findChild<QLabel*>(QStringLiteral("lookInLabel"));
    ASSERT_NE(look_in, nullptr);
    EXPECT_EQ(look_in->text(), QFileDialog::tr("Look in:"));
    // Equal to the translated text and unlike the English one, so the Korean catalogue is really
    // in use.
    EXPECT_NE(look_in->text(), QStringLiteral("Look in:")) << c.name;
    if (portal) {
      // A version 2 portal is never asked to open a chooser.
      EXPECT_EQ(portal->opened, 0) << c.name;
    }
    // Rejecting the dialog has to end the pick with no folder.
    dialog->reject();
    ASSERT_TRUE(wait_until([&] { return over; }));
    EXPECT_EQ(got, std::nullopt) << c.name;
  }
}

TEST(FolderPicker, StartsAtTheSettingOrHome) {
  const fs::path dir = scratch();
  ::setenv("HOME", (dir / "home").c_str(), 1);
  fs::create_directories(dir / "home" / "notes");
  // A plain file, not a folder, so naming it falls back to home.
  std::ofstream(dir / "file") << "x";
  const QString home = QString::fromStdString((dir / "home").string());
  struct Case {
    QString wanted, want;
  } cases[] = {
      {QString::fromStdString((dir / "home" / "notes").string()), home + QStringLiteral("/notes")},
      {QStringLiteral("~/notes"), home + QStringLiteral("/notes")},
      {QString::fromStdString((dir / "gone").string()), home},
      {QString::fromStdString((dir / "file").string()), home},
      {QStringLiteral("notes"), home},  // relative: never the working folder
      {QString(), home},
  };
  // An existing folder and "~/notes" are kept; a missing path, a file, a relative name and an
  // empty setting all give home.
  for (const auto& c : cases) EXPECT_EQ(platform::picker_start_folder(c.wanted), c.want) << c.wanted.toStdString();
}

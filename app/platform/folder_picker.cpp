/*
 * Opens a folder chooser and reports the choice once through a Done callback. pick reads the
 * FileChooser portal's version on the session bus; with no bus, an error, a timeout or a version
 * below 3 it opens a QFileDialog, else ask_portal sends OpenFile. A PortalRequest, a child of the
 * picker, subscribes to the Response signal before the call goes out, turns the first local file
 * URI into the result and deletes itself. If OpenFile fails, the request is abandoned so it can
 * never answer, and the Qt dialog takes over with the same callback.
 */
#include "platform/folder_picker.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>

namespace kelto::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kChooser = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
// The portal starts on demand; one that has not answered by then is taken
// as absent, so the user is never left without a dialog.
constexpr int kVersionWaitMs = 5000;
// Version 3 of the chooser brought the choice of folders; an older one
// would let the user pick a file.
constexpr uint kFolderVersion = 3;

}  // namespace

// One question to the portal: it answers with a Response signal on a request
// object named after our connection and a token of ours.
class PortalRequest : public QObject {
  Q_OBJECT
 public:
  // With the picker as parent, a request that never gets an answer is deleted along with the
  // picker.
  PortalRequest(QDBusConnection bus, FolderPicker::Done done, QObject* parent)
      : QObject(parent), bus_(bus), done_(std::move(done)) {}

  // Drops any earlier subscription first, so a moved path is never listened to twice; returns
  // whether the bus took the match.
  bool listen(const QString& path) {
    stop_listening();
    path_ = path;
    return bus_.connect(kService, path_, kRequest, QStringLiteral("Response"), this,
                        SLOT(response(uint, QVariantMap)));
  }
  const QString& path() const { return path_; }

  // The question could not be asked: nothing may come of it any more.
  void abandon() {
    done_ = nullptr;
    stop_listening();
    deleteLater();
  }

 public slots:
  // Only code 0 with a file: URL as the first URI yields a path; a cancel, another ending, an
  // empty list or a non-local URI all report none.
  void response(uint code, const QVariantMap& results) {
    if (!done_) return;
    std::optional<QString> chosen;
    // 0: chosen; 1: cancelled; 2: ended some other way.
    if (code == 0) {
      const QStringList uris = qdbus_cast<QStringList>(results.value(QStringLiteral("uris")));
      if (!uris.isEmpty()) {
        QUrl url(uris.first());
        if (url.isLocalFile()) chosen = url.toLocalFile();
      }
    }
    // Moving done_ out first means a repeated Response finds it empty, so the callback runs once;
    // deleteLater keeps this object alive while done runs.
    FolderPicker::Done done = std::move(done_);
    done_ = nullptr;
    stop_listening();
    deleteLater();
    done(chosen);
  }

 private:
  void stop_listening() {
    if (!path_.isEmpty())
      bus_.disconnect(kService, path_, kRequest, QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
    path_.clear();
  }

  QDBusConnection bus_;
  FolderPicker::Done done_;
  QString path_;
};

// With home /h, ~/Music becomes /h/Music; a relative, empty or missing path, a plain file, or a
// bare ~ falls back to home.
QString picker_start_folder(const QString& wanted) {
  QString path = wanted;
  if (path.startsWith(QStringLiteral("~/"))) path = QDir::homePath() + path.mid(1);
  if (!path.isEmpty() && QDir::isAbsolutePath(path) && QFileInfo(path).isDir()) return QDir::cleanPath(path);
  return QDir::homePath();
}

// On success the translator, parented to the app, lives as long as the app does; a failed load
// deletes it at once.
bool install_qt_korean(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  if (!translator->load(QLocale(QLocale::Korean, QLocale::SouthKorea), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

FolderPicker::FolderPicker(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(bus) {}

void FolderPicker::pick(QWidget* parent, const QString& title, const QString& start, Done done) {
  if (!bus_.isConnected()) {
    qt_dialog(parent, title, start, std::move(done));
    return;
  }
  QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kChooser << QStringLiteral("version");
  auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(get, kVersionWaitMs), this);
  // The window is held weakly, so one closed while the version call waits reaches the dialog as
  // null rather than dangling.
  QPointer<QWidget> window(parent);
  connect(call, &QDBusPendingCallWatcher::finished, this,
          [this, window, title, start, done = std::move(done)](QDBusPendingCallWatcher* w) mutable {
            w->deleteLater();
            QDBusPendingReply<QDBusVariant> version = *w;
            // An error reply, the timeout included, also picks Qt, as does a version that is not a
            // number, which converts to 0.
            if (version.isError() || version.value().variant().toUInt() < kFolderVersion)
              qt_dialog(window, title, start, std::move(done));
            else
              ask_portal(window, title, start, std::move(done));
          });
}

void FolderPicker::ask_portal(QWidget* parent, const QString& title, const QString& start, Done done) {
  // Tokens run kelto1, kelto2 and so on per picker; the unique name loses its colon and its dots
  // turn to underscores, so :1.42 with kelto1 gives .../request/1_42/kelto1.
  const QString token = QStringLiteral("kelto%1").arg(++next_token_);
  QString sender = bus_.baseService();
  if (sender.startsWith(QLatin1Char(':'))) sender.remove(0, 1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  // Listening before asking: the answer may come before the call returns.
  QPointer<PortalRequest> request = new PortalRequest(bus_, done, this);
  request->listen(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));

  // current_folder is sent as a NUL-terminated byte string in the file system's encoding.
  QByteArray folder = QFile::encodeName(start);
  folder.append('\0');
  QVariantMap options{
      {QStringLiteral("handle_token"), token},
      {QStringLiteral("modal"), true},
      {QStringLiteral("directory"), true},
      {QStringLiteral("current_folder"), folder},
  };
  // The dialog goes over our window where the desktop can be told which.
  QString window;
  // Only under X11 is a parent handle sent, as x11: followed by the top-level window id in hex;
  // elsewhere it stays empty.
  if (parent && QGuiApplication::platformName() == QStringLiteral("xcb"))
    window = QStringLiteral("x11:%1").arg(parent->window()->winId(), 0, 16);
  QDBusMessage open = QDBusMessage::createMethodCall(kService, kPath, kChooser, QStringLiteral("OpenFile"));
  open << window << title << options;
  auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(open), this);
  QPointer<QWidget> owner(parent);
  connect(call, &QDBusPendingCallWatcher::finished, this,
          [this, request, owner, title, start, done = std::move(done)](QDBusPendingCallWatcher* w) mutable {
            w->deleteLater();
            QDBusPendingReply<QDBusObjectPath> handle = *w;
            if (handle.isError()) {
              if (request) request->abandon();
              qt_dialog(owner, title, start, std::move(done));
              return;
            }
            used_ = Used::portal;
            // Older portals name the request object themselves.
            if (request && handle.value().path() != request->path()) request->listen(handle.value().path());
          });
}

void FolderPicker::qt_dialog(QWidget* parent, const QString& title, const QString& start, Done done) {
  used_ = Used::qt;
  // The dialog is window-modal through open() and deleted on close; the handler turns anything but
  // Accept with a selection into none.
  auto* dialog = new QFileDialog(parent, title, start);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("kelto-folder-picker"));
  connect(dialog, &QDialog::finished, this, [dialog, done = std::move(done)](int result) {
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty())
      done(files.first());
    else
      done(std::nullopt);
  });
  dialog->open();
}

}  // namespace kelto::platform

#include "folder_picker.moc"

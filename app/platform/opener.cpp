/*
 * Starts programs without a shell and shows paths in the file manager. start_program waits only
 * until the process has started; open_external runs xdg-open through it. reveal_in_file_manager
 * asks FileManager1 over D-Bus and opens the containing folder instead when the bus is down or the
 * call fails.
 */
#include "platform/opener.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QUrl>

#include "shell/reveal.h"

namespace kelto::platform {

Status start_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return err("실행할 프로그램이 없습니다");
  // The process has no parent: it deletes itself on finished, or is deleted here when it has not
  // started within 5 s.
  auto* proc = new QProcess();
  proc->setProgram(QString::fromStdString(argv.front()));
  QStringList args;
  for (size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  proc->setArguments(args);
  proc->setStandardInputFile(QProcess::nullDevice());
  proc->setStandardOutputFile(QProcess::nullDevice());
  proc->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(proc, &QProcess::finished, proc, &QObject::deleteLater);
  proc->start();
  if (!proc->waitForStarted(5000)) {
    std::string why = proc->errorString().toStdString();
    delete proc;
    return err(why);
  }
  return {};
}

Status open_external(const std::string& target) {
  if (target.empty() || target.front() == '-') return err("열 수 없는 대상입니다: " + target);
  return start_program({"xdg-open", target});
}

Status reveal_in_file_manager(const std::string& absolute_path) {
  shell::RevealTarget target = shell::reveal_target(absolute_path);
  QString path = QString::fromStdString(target.item);
  std::string folder = target.folder;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return open_external(folder);
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // ShowItems takes a list of file URLs and a startup id, left empty.
  call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
  // Asked without waiting: a file manager that is slow to start must not
  // freeze the windows.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
  // The watcher has no parent and deletes itself once the reply, an error or the 5 s timeout
  // arrives; on error the folder opens instead, its status dropped.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, folder] {
    if (watcher->isError()) (void)open_external(folder);
    watcher->deleteLater();
  });
  return {};
}

}  // namespace kelto::platform

// One running kelto per data folder: a second launch hands over to the
// first, which shows its main window, and exits.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace kelto::platform {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `key` names the data folder; the lock and the socket live in the
  // user's private runtime folder (shell::private_runtime_folder).
  explicit SingleInstance(const QString& key, QObject* parent = nullptr);

  // Why no instance can be claimed at all (no private folder for the lock);
  // empty when claim() can decide.
  const QString& problem() const { return problem_; }
  ~SingleInstance() override;

  // True when this process is the first; false when it has told the running
  // one to come forward (or could not reach it: then it must not start a
  // second copy either).
  bool claim();
  // Lets go of the lock and the socket before the process ends without
  // running destructors.
  void release();

  QString socket_path() const { return socket_path_; }
  QString lock_path() const { return lock_path_; }

 signals:
  void activated();

 private:
  QString problem_;
  QString lock_path_;
  QString socket_path_;
  int lock_fd_ = -1;
  QLocalServer* server_ = nullptr;
};

}  // namespace kelto::platform

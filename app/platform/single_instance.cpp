#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "shell/startup.h"

namespace kelto::platform {

SingleInstance::SingleInstance(const QString& key, QObject* parent) : QObject(parent) {
  // Only in a folder no other user can enter: there nobody else can hold
  // our lock's name, or answer on our socket.
  auto folder = shell::private_runtime_folder();
  if (!folder) {
    problem_ = QString::fromStdString(folder.error());
    return;
  }
  QString base = QString::fromStdString(folder->string()) + "/" + key;
  lock_path_ = base + ".lock";
  socket_path_ = base + ".sock";
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::claim() {
  if (!problem_.isEmpty()) return false;
  lock_fd_ = ::open(lock_path_.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    // Ours: a socket left by a copy that crashed is stale.
    QLocalServer::removeServer(socket_path_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* s = server_->nextPendingConnection()) {
        connect(s, &QLocalSocket::readyRead, this, [this, s] {
          if (s->readAll().contains("show")) emit activated();
          s->disconnectFromServer();
        });
        connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    server_->listen(socket_path_);
    return true;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  // The first copy may hold the lock but not listen yet: try for a moment.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 5000) {
    QLocalSocket s;
    s.connectToServer(socket_path_);
    if (s.waitForConnected(500)) {
      s.write("show\n");
      s.waitForBytesWritten(1000);
      s.waitForDisconnected(1000);
      return false;
    }
    QThread::msleep(100);
  }
  return false;
}

void SingleInstance::release() {
  if (server_) {
    server_->close();
    server_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace kelto::platform

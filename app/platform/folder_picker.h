// The folder picker: the desktop's own dialog through the XDG desktop portal
// (org.freedesktop.portal.FileChooser on the session bus) when one answers,
// else Qt's dialog, in Korean.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QCoreApplication;
class QWidget;

namespace kelto::platform {

// Where the picker opens: `wanted` when it is an absolute path of a folder
// that exists, else the home folder.
QString picker_start_folder(const QString& wanted);

// Loads Qt's own Korean translation (the dialog's buttons and labels) from
// Qt's translations folder; false when it is not installed.
bool install_qt_korean(QCoreApplication& app);

class FolderPicker : public QObject {
  Q_OBJECT
 public:
  // The chosen folder, or none when the user cancelled.
  using Done = std::function<void(std::optional<QString>)>;

  explicit FolderPicker(QDBusConnection bus, QObject* parent = nullptr);

  // Returns at once; `done` runs once, on this object's thread. `parent`
  // may be null (no window to put the dialog over).
  void pick(QWidget* parent, const QString& title, const QString& start, Done done);

  // Which dialog the last pick used (tests).
  enum class Used { none, portal, qt };
  Used last_used() const { return used_; }

 private:
  void ask_portal(QWidget* parent, const QString& title, const QString& start, Done done);
  void qt_dialog(QWidget* parent, const QString& title, const QString& start, Done done);

  QDBusConnection bus_;
  Used used_ = Used::none;
  unsigned next_token_ = 0;
};

}  // namespace kelto::platform

// The object a page reaches as `kelto` over the web channel: commands by
// name, the allowlisted desktop calls, and the shell's events.
#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>

#include "commands/dispatch.h"

class QThreadPool;
class QWebEnginePage;

namespace kelto {

// The worker pool of the commands that do not answer at once. Big enough
// that a board poll never queues behind reports that run for minutes.
QThreadPool* command_pool();

class Bridge : public QObject {
  Q_OBJECT
 public:
  // Answers later through this when a call takes long (the updater).
  using Later = std::function<void(const commands::Answer&)>;
  // The answer, or nothing when it will come through `later` instead.
  using NativeCall =
      std::function<std::optional<commands::Answer>(const QString& name, const commands::Json& args, Later later)>;

  Bridge(QString label, QWebEnginePage* page, NativeCall native_call, QObject* parent = nullptr);

  // One command: quick ones answer before this returns, the others on the
  // pool; either way through `reply` on the GUI thread.
  Q_INVOKABLE void invoke(int callId, const QString& name, const QString& argsJson);
  // One desktop call named "group.command", when allowed.
  Q_INVOKABLE void native(int callId, const QString& name, const QString& argsJson);

  const QString& label() const { return label_; }

 signals:
  void reply(int callId, bool ok, const QString& payload);
  void event(const QString& name, const QString& payloadJson);

 private:
  bool from_own_page() const;
  void answer(int call_id, const commands::Answer& a);

  QString label_;
  QWebEnginePage* page_;
  NativeCall native_call_;
};

}  // namespace kelto

/*
 * Receives a page's calls and answers each one by call id through reply on the GUI thread, after
 * confirming the page still shows the app's own URL. invoke runs quick and unknown commands inline
 * and the rest on the shared pool. native checks an allowlist and its argument text, then hands
 * off to native_call_. Deferred answers hold the bridge through a QPointer, so any that arrive
 * after the bridge is gone are dropped.
 */
#include "bridge.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QWebEnginePage>

#include <fmt/format.h>

#include "shell/native_calls.h"
#include "web.h"

namespace kelto {

// Made once, on the first call, and never deleted here; idle threads end after 60 s.
QThreadPool* command_pool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool();
    p->setMaxThreadCount(128);
    p->setExpiryTimeout(60000);
    return p;
  }();
  return pool;
}

Bridge::Bridge(QString label, QWebEnginePage* page, NativeCall native_call, QObject* parent)
    : QObject(parent), label_(std::move(label)), page_(page), native_call_(std::move(native_call)) {}

// Checked on each call, so a page that has navigated elsewhere loses access.
bool Bridge::from_own_page() const { return page_ && web::is_own_url(page_->url()); }

void Bridge::answer(int call_id, const commands::Answer& a) {
  emit reply(call_id, a.ok, QString::fromStdString(a.payload));
}

void Bridge::invoke(int callId, const QString& name, const QString& argsJson) {
  if (!from_own_page()) {
    answer(callId, commands::reject("이 페이지에서는 명령을 부를 수 없습니다"));
    return;
  }
  std::string n = name.toStdString();
  const commands::Command* cmd = commands::find_command(n);
  // Unknown names also run inline, because dispatch_text refuses them at once.
  if (!cmd || cmd->runs == commands::Runs::quick) {
    answer(callId, commands::dispatch_text(n, argsJson.toStdString()));
    return;
  }
  QPointer<Bridge> self(this);
  std::string args = argsJson.toStdString();
  command_pool()->start([self, callId, n = std::move(n), args = std::move(args)] {
    commands::Answer a = commands::dispatch_text(n, args);
    // Queued onto qApp so that reply is emitted on the GUI thread, never on the worker's.
    QMetaObject::invokeMethod(
        qApp, [self, callId, a = std::move(a)] {
          if (self) self->answer(callId, a);
        },
        Qt::QueuedConnection);
  });
}

void Bridge::native(int callId, const QString& name, const QString& argsJson) {
  if (!from_own_page()) {
    answer(callId, commands::reject("이 페이지에서는 명령을 부를 수 없습니다"));
    return;
  }
  std::string n = name.toStdString();
  if (!shell::native_call_allowed(n)) {
    answer(callId, commands::reject(fmt::format("허용되지 않은 호출입니다: {}", n)));
    return;
  }
  // Checked with big numbers as written, so a refusal shows them so.
  // Parsed here, on the GUI thread: bounded like a quick command's.
  auto args = commands::parse_call_args_as_written(argsJson.toStdString(), commands::kMaxQuickArgsTextBytes);
  // Size and depth refusals keep their own text; any other parse fault falls to the not-an-object
  // refusal below.
  if (!args && commands::refused_before_parse(args.error())) {
    answer(callId, commands::reject(fmt::format("호출 {}: {}", n, args.error())));
    return;
  }
  if (!args || !args->is_object()) {
    answer(callId, commands::reject(fmt::format("호출 {}: 인자가 JSON 객체가 아닙니다", n)));
    return;
  }
  QPointer<Bridge> self(this);
  Later later = [self, callId](const commands::Answer& a) {
    QMetaObject::invokeMethod(
        qApp, [self, callId, a] {
          if (self) self->answer(callId, a);
        },
        Qt::QueuedConnection);
  };
  // nullopt means the answer comes through later, which itself queues onto the GUI thread.
  if (auto a = native_call_(name, *args, std::move(later))) answer(callId, *a);
}

}  // namespace kelto

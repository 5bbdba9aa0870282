#include "shell_app.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QJsonDocument>
#include <QMarginsF>
#include <QMenu>
#include <QPageLayout>
#include <QPageSize>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWindow>

#include <fmt/format.h>

#include "board/board.h"
#include "commands/app_config.h"
#include "commands/report_export.h"
#include "commands/notify_commands.h"
#include "commands/scheduler.h"
#include "commands/usage_commands.h"
#include "commands/summaries.h"
#include "platform/autostart.h"
#include "platform/compositor.h"
#include "platform/desktop_entry.h"
#include "platform/opener.h"
#include "update_fetch.h"
#include "shared/json.h"
#include "shell/popover.h"
#include "web.h"

namespace kelto {

namespace {

using commands::Answer;
using commands::Json;

Answer value(const Json& v) { return Answer{true, v.dump()}; }

QString json_string(const QString& s) {
  return QString::fromStdString(Json(s.toStdString()).dump());
}

}  // namespace

ShellApp::ShellApp(std::function<void()> quit, QObject* parent) : QObject(parent), quit_(std::move(quit)) {}

ShellApp::~ShellApp() = default;

void ShellApp::start(bool window) {
  // Read before the pages load, so they open in the desktop's theme.
  appearance_ = new platform::Appearance(QDBusConnection::sessionBus(), this);
  platform::apply_scheme_palette(appearance_->scheme());
  popover_ = new PopoverWindow();
  main_ = new MainWindow();
  for (WebWindow* w : {static_cast<WebWindow*>(main_), static_cast<WebWindow*>(popover_)}) {
    attach_bridge(w);
    web::set_scheme(w->view()->page(), shell::scheme_json(appearance_->scheme()));
    w->view()->setUrl(web::page_url());
  }
  connect(appearance_, &platform::Appearance::changed, this, &ShellApp::apply_scheme);

  // Quitting must not need the tray: on a desktop without one (a plain X
  // session, some Wayland desktops) the menu's "종료" is out of reach, so
  // Ctrl+Q quits from the main window, and closing the main window quits
  // when no tray is there to bring it back.
  auto* quit_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), main_);
  quit_key->setContext(Qt::WindowShortcut);
  connect(quit_key, &QShortcut::activated, this, [this] { quit_(); });
  connect(main_, &WebWindow::hidden_by_close, this, [this] {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) quit_();
  });

  menu_ = new QMenu();
  // For trays that only open the menu (a StatusNotifier host may never pass
  // on the left click): the popover from the menu. Shown once the menu has
  // closed, so the menu's going does not take the focus from it.
  connect(menu_->addAction(QStringLiteral("작업 현황 보기")), &QAction::triggered, this,
          [this] { QTimer::singleShot(0, this, [this] { show_popover(); }); });
  // The window as the user left it: the screen they were on stays.
  connect(menu_->addAction(QStringLiteral("앱 열기")), &QAction::triggered, this,
          [this] { show_main(std::nullopt); });
  connect(menu_->addAction(QStringLiteral("오늘 요약")), &QAction::triggered, this,
          [this] { show_main(std::string("today")); });
  menu_->addSeparator();
  connect(menu_->addAction(QStringLiteral("종료")), &QAction::triggered, this, [this] { quit_(); });

  tray_ = new QSystemTrayIcon(this);
  tray_->setContextMenu(menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) toggle_popover();
  });
  sink_ = std::make_unique<platform::SystemTraySink>(tray_);
  presenter_ = std::make_unique<TrayPresenter>(*sink_, shell::tray_glyph(), dark_panel());
  presenter_->start();
  tray_->show();

  spin_timer_.setSingleShot(true);
  connect(&spin_timer_, &QTimer::timeout, this, &ShellApp::spin);
  spin();
  start_count_loop();

  notifier_ = new platform::Notifier(QDBusConnection::sessionBus(), this);
  notifier_->set_icon(platform::notification_icon());
  picker_ = new platform::FolderPicker(QDBusConnection::sessionBus(), this);
  connect(notifier_, &platform::Notifier::clicked, this, [](int kind, const QString& key) {
    if (kind < 0 || kind > 2) return;
    commands::on_notification_click(static_cast<ReportKind>(kind), key.toStdString());
  });
  start_scheduler();
  // Detached like the scheduler: it ends by itself after its one read.
  std::thread([] { commands::warm_usage_report(); }).detach();

  main_->place_first();
  if (window || !QSystemTrayIcon::isSystemTrayAvailable()) show_main(std::nullopt);
}

Bridge* ShellApp::attach_bridge(WebWindow* w) {
  auto* bridge = new Bridge(w->label(), w->view()->page(),
                            [this, w](const QString& name, const Json& args, Bridge::Later later) {
                              return native_call(w, name, args, std::move(later));
                            },
                            w);
  auto* channel = new QWebChannel(w);
  channel->registerObject(QStringLiteral("kelto"), bridge);
  w->view()->page()->setWebChannel(channel, QWebEngineScript::MainWorld);
  bridges_.insert(w->label(), bridge);
  return bridge;
}

void ShellApp::show_main(const std::optional<std::string>& screen) {
  if (popover_) popover_->hide();
  if (!main_) return;
  main_->show();
  if (main_->isMinimized()) main_->showNormal();
  main_->raise();
  main_->activateWindow();
  if (screen) send_event(QString(), QStringLiteral("navigate"), json_string(QString::fromStdString(*screen)));
}

Status ShellApp::on_gui_thread(const std::function<Status()>& work) {
  if (QThread::currentThread() == thread()) return work();
  Status result = err("앱이 응답하지 않습니다");
  QMetaObject::invokeMethod(this, [&] { result = work(); }, Qt::BlockingQueuedConnection);
  return result;
}

Status ShellApp::open_external(const std::string& target) {
  return on_gui_thread([&] { return platform::open_external(target); });
}

Status ShellApp::reveal(const std::string& absolute_path) {
  return on_gui_thread([&] { return platform::reveal_in_file_manager(absolute_path); });
}

Status ShellApp::start_program(const std::vector<std::string>& argv) {
  return on_gui_thread([&] { return platform::start_program(argv); });
}

void ShellApp::emit_event(const std::string& window, const std::string& name, const std::string& payload_json) {
  QPointer<ShellApp> self(this);
  QString w = QString::fromStdString(window), n = QString::fromStdString(name),
          p = QString::fromStdString(payload_json);
  QMetaObject::invokeMethod(
      this, [self, w, n, p] {
        if (self) self->send_event(w, n, p);
      },
      Qt::QueuedConnection);
}

void ShellApp::send_notification(const std::string& title, const std::string& body, ReportKind kind,
                                 const std::string& key) {
  QPointer<ShellApp> self(this);
  QString t = QString::fromStdString(title), b = QString::fromStdString(body), k = QString::fromStdString(key);
  int kind_number = static_cast<int>(kind);
  QMetaObject::invokeMethod(
      this, [self, t, b, k, kind_number] {
        if (self && self->notifier_) self->notifier_->show(t, b, kind_number, k);
      },
      Qt::QueuedConnection);
}

// Called on a worker thread: only `main_` (set once at start, never freed)
// is read here; everything else happens on the GUI thread.
Status ShellApp::print_main_to_pdf(PdfDone done) {
  if (!main_) return err(std::string(commands::kMainWindowGone));
  bool posted = QMetaObject::invokeMethod(
      this,
      [this, done = std::move(done)] {
        pdf_queue_.push_back(done);
        if (!printing_) start_next_print();
      },
      Qt::QueuedConnection);
  if (!posted) return err("인쇄 작업을 앱 창에 보내지 못했습니다");
  return {};
}

void ShellApp::start_next_print() {
  if (pdf_queue_.empty()) {
    printing_ = false;
    return;
  }
  printing_ = true;
  struct Job {
    PdfDone done;
    bool finished = false;
  };
  auto job = std::make_shared<Job>();
  job->done = std::move(pdf_queue_.front());
  pdf_queue_.pop_front();
  // One result per print, whichever comes first: the page's answer, or the
  // give-up a little after the waiting command has stopped listening, so a
  // print that never reports cannot hold up the next one.
  auto finish = [this, job](Result<std::string> r) {
    if (job->finished) return;
    job->finished = true;
    PdfDone done = std::move(job->done);
    job->done = nullptr;
    done(std::move(r));
    QTimer::singleShot(0, this, [this] { start_next_print(); });
  };
  QWebEnginePage* page = main_ && main_->view() ? main_->view()->page() : nullptr;
  if (!page) {
    finish(err(std::string(commands::kPdfNotStarted)));
    return;
  }
  QTimer::singleShot(std::chrono::seconds(65), this, [finish] { finish(err(std::string(commands::kPdfTooLate))); });
  // A4 portrait; 40 pt above and below, 44 pt at the sides.
  QPageLayout layout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(44, 40, 44, 40), QPageLayout::Point);
  page->printToPdf([finish](const QByteArray& pdf) { finish(std::string(pdf.constData(), pdf.size())); }, layout);
}

void ShellApp::toggle_popover() {
  if (!popover_) return;
  if (popover_->isVisible() || popover_->just_hidden()) {
    popover_->hide();
    return;
  }
  show_popover();
}

void ShellApp::show_popover() {
  if (!popover_) return;
  QPoint m = QCursor::pos();
  std::vector<shell::ScreenArea> screens;
  int primary = 0;
  const auto all = QGuiApplication::screens();
  for (int i = 0; i < all.size(); ++i) {
    QRect f = all[i]->geometry(), v = all[i]->availableGeometry();
    screens.push_back({{f.x(), f.y(), f.width(), f.height()}, {v.x(), v.y(), v.width(), v.height()}});
    if (all[i] == QGuiApplication::primaryScreen()) primary = i;
  }
  shell::Point p{m.x(), m.y()};
  shell::Rect r = shell::place_popover(p, shell::popover_screen(p, screens, primary));
  popover_->setGeometry(r.x, r.y, r.width, r.height);
  // Asked at every showing: a compositor may have started or stopped since.
  // Without one the page's clear rounded corners would show black.
  web::set_opaque(popover_->view()->page(), !platform::desktop_composites());
  popover_->show();
  popover_->raise();
  popover_->activateWindow();
  // The keys go to the page at once (Tab through its rows, Escape).
  popover_->view()->setFocus(Qt::PopupFocusReason);
  send_event(QString(), QStringLiteral("popover-shown"), QStringLiteral("null"));
}

void ShellApp::send_event(const QString& target, const QString& name, const QString& payload_json) {
  for (Bridge* b : bridges_)
    if (target.isEmpty() || b->label() == target) emit b->event(name, payload_json);
}

std::optional<Answer> ShellApp::native_call(WebWindow* w, const QString& name, const Json& args,
                                           Bridge::Later later) {
  // The updater talks to the network for seconds to minutes: off the GUI
  // thread, its progress sent to the asking window as it comes.
  if (name == "updater.check") {
    std::thread([later] {
      auto r = update_check();
      later(r ? value(*r) : commands::reject(r.error()));
    }).detach();
    return std::nullopt;
  }
  if (name == "updater.download_and_install") {
    QPointer<ShellApp> self(this);
    QString label = w->label();
    std::thread([self, label, later] {
      auto r = update_download_and_install([self, label](const Json& e) {
        QString payload = QString::fromStdString(json::dump_compact(e));
        QMetaObject::invokeMethod(
            qApp, [self, label, payload] {
              if (self) self->send_event(label, QStringLiteral("updater-progress"), payload);
            },
            Qt::QueuedConnection);
      });
      later(r ? value(nullptr) : commands::reject(r.error()));
    }).detach();
    return std::nullopt;
  }
  // The main window's own "종료", for desktops without a tray.
  if (name == "process.exit") {
    quit_();
    return value(nullptr);
  }
  if (name == "process.restart") {
    if (!restart_) return commands::reject("다시 시작할 수 없습니다");
    auto r = restart_();
    return r ? value(nullptr) : commands::reject(r.error());
  }
  if (name == "app.name") return value(std::string(commands::PRODUCT_NAME));
  if (name == "app.version") return value(std::string(commands::APP_VERSION));
  if (name == "app.identifier") return value(std::string(commands::APP_IDENTIFIER));
  if (name == "webview.set_webview_zoom") {
    const Json* v = json::member(args, "value");
    if (!v || !v->is_number() || !(v->get<double>() >= 0.25 && v->get<double>() <= 5.0))
      return commands::reject("호출 webview.set_webview_zoom: 인자 value는 0.25에서 5 사이의 숫자여야 합니다");
    w->view()->setZoomFactor(v->get<double>());
    return value(nullptr);
  }
  if (name == "window.start_dragging") {
    if (QWindow* h = w->windowHandle()) h->startSystemMove();
    return value(nullptr);
  }
  if (name == "window.is_visible") return value(w->isVisible());
  if (name == "window.is_focused") return value(w->isActiveWindow());
  if (name == "dialog.open") {
    using A = commands::ArgType;
    if (auto ok = commands::decode_call_args(
            "dialog.open", {{"directory", A::opt_boolean}, {"title", A::opt_text}, {"defaultPath", A::opt_text}}, args);
        !ok)
      return commands::reject(ok.error());
    if (!commands::arg_bool(args, "directory")) return commands::reject("폴더만 고를 수 있습니다");
    // End-to-end tests cannot reach a dialog on a virtual display: they name
    // the folder the picker answers instead. Never set outside tests.
    if (const char* picked = std::getenv("KELTO_TEST_PICKED_FOLDER"); picked && *picked)
      return value(Json(std::string(picked)));
    auto text_arg = [&](const char* key) {
      auto it = args.find(key);
      return it != args.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    };
    if (!picker_) return value(nullptr);
    // The page waits for the user's choice while the window goes on.
    picker_->pick(w, text_arg("title"), platform::picker_start_folder(text_arg("defaultPath")),
                  [later](std::optional<QString> dir) {
                    later(value(dir && !dir->isEmpty() ? Json(dir->toStdString()) : Json(nullptr)));
                  });
    return std::nullopt;
  }
  if (name == "autostart.is_enabled") {
    auto r = platform::autostart_is_enabled();
    return r ? value(*r) : commands::reject(r.error());
  }
  if (name == "autostart.enable" || name == "autostart.disable") {
    auto r = name == "autostart.enable" ? platform::autostart_enable() : platform::autostart_disable();
    return r ? value(nullptr) : commands::reject(r.error());
  }
  return commands::reject(fmt::format("아직 만들어지지 않은 호출입니다: {}", name.toStdString()));
}

void ShellApp::spin() {
  bool busy = commands::summaries_in_progress().load(std::memory_order_relaxed) > 0;
  auto step = clock_.tick(busy);
  presenter_->apply(step);
  spin_timer_.start(step.sleep_ms);
}

bool ShellApp::dark_panel() const {
  shell::Scheme s = appearance_ ? appearance_->scheme() : shell::Scheme::none;
  if (s != shell::Scheme::none) return s == shell::Scheme::dark;
  // No word from the desktop: its widget palette's text is light on a dark
  // theme.
  return QApplication::palette().color(QPalette::WindowText).lightness() > 128;
}

void ShellApp::apply_scheme(shell::Scheme scheme) {
  const std::string_view json = shell::scheme_json(scheme);
  for (WebWindow* w : {static_cast<WebWindow*>(main_), static_cast<WebWindow*>(popover_)})
    if (w) web::set_scheme(w->view()->page(), json);
  send_event(QString(), QStringLiteral("color-scheme"), QString::fromUtf8(json.data(), static_cast<qsizetype>(json.size())));
  platform::apply_scheme_palette(scheme);
  if (presenter_) presenter_->set_dark_panel(dark_panel());
}

void ShellApp::start_count_loop() {
  // Counting reads the board's files; it stays off the GUI thread, and its
  // result is handed over there. The thread is never joined: the process
  // ends without waiting for it.
  QPointer<ShellApp> self(this);
  std::thread([self] {
    for (;;) {
      uint64_t n = count_attention();
      QMetaObject::invokeMethod(
          qApp, [self, n] {
            if (self && self->presenter_) self->presenter_->set_waiting(n);
          },
          Qt::QueuedConnection);
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  }).detach();
}

// The thread is never joined: the process ends without waiting for a
// report that is being made.
void ShellApp::start_scheduler() { std::thread(commands::run_auto_summary_scheduler).detach(); }

}  // namespace kelto

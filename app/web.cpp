#include "web.h"

#include <QBuffer>
#include <QContextMenuEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include <cstdlib>
#include <optional>
#include <string>

#include "assets.h"
#include "platform/opener.h"
#include "shared/paths.h"
#include "shell/page_menu.h"

namespace kelto::web {

void register_scheme() {
  QWebEngineUrlScheme scheme(SCHEME);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl page_url() { return QUrl(QStringLiteral("kelto://app/index.html")); }

bool is_own_url(const QUrl& url) { return url.scheme() == SCHEME && url.host() == HOST && url.port() == -1; }

QByteArray content_security_policy() {
  QByteArray connect = "connect-src 'self'";
#ifdef KELTO_ANALYTICS_HOST
  connect += " " KELTO_ANALYTICS_HOST;
#endif
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self' data:; " +
         connect;
}

QByteArray with_policy(const QByteArray& html) {
  QByteArray meta =
      QByteArray("<meta http-equiv=\"Content-Security-Policy\" content=\"") + content_security_policy() + "\">";
  int head = html.indexOf("<head");
  if (head < 0) head = html.indexOf("<HEAD");
  int end = head < 0 ? -1 : html.indexOf('>', head);
  if (end < 0) return meta + html;
  QByteArray out = html;
  out.insert(end + 1, meta);
  return out;
}

void AssetHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!is_own_url(url) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = url.path();
  if (path.isEmpty() || path == "/") path = QStringLiteral("/index.html");
  const std::string key = path.toStdString();
  const assets::Asset* a = assets::find(key);
  if (!a) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(a->data), static_cast<qsizetype>(a->size));
  std::string_view type = assets::mime_type(key);
  if (type.starts_with("text/html")) bytes = with_policy(bytes);
  auto* buffer = new QBuffer(job);
  buffer->setData(bytes);
  job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), buffer);
}

Page::Page(QWebEngineProfile* p, QObject* parent) : QWebEnginePage(p, parent) {}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
  if (is_own_url(url)) return true;
  // A link the user clicked leaves for the browser; nothing else leaves.
  if (main_frame && type == NavigationTypeLinkClicked &&
      (url.scheme() == "https" || url.scheme() == "http" || url.scheme() == "mailto"))
    (void)platform::open_external(url.toString(QUrl::FullyEncoded).toStdString());
  return false;
}

namespace {

// Takes the first address a new window would load to the browser, then goes.
class OutgoingPage : public QWebEnginePage {
 public:
  OutgoingPage(QWebEngineProfile* p, QObject* parent) : QWebEnginePage(p, parent) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    if (url.scheme() == "https" || url.scheme() == "http" || url.scheme() == "mailto")
      (void)platform::open_external(url.toString(QUrl::FullyEncoded).toStdString());
    deleteLater();
    return false;
  }
};

}  // namespace

QWebEnginePage* Page::createWindow(WebWindowType) { return new OutgoingPage(profile(), this); }

namespace {

// One environment variable set for a scope and put back as it was.
class EnvFor {
 public:
  EnvFor(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvFor() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

QWebEngineProfile* profile() {
  static QWebEngineProfile* p = [] {
    // The engine itself first (its own profile is kept in memory only), so
    // its helper processes start with the environment as it is.
    (void)QWebEngineProfile::defaultProfile();
    QWebEngineProfile* prof;
    {
      // A named profile opens its preferences where the desktop's data
      // folder points (~/.local/share/Kelto/QtWebEngine/kelto) before its
      // storage path can be set, and leaves user_prefs.json there: for that
      // one call the desktop's data folder is a place in our cache folder.
      // Made once, on the main thread, before any thread of ours runs.
      EnvFor data("XDG_DATA_HOME", (cache_dir() / "webview-start").string());
      prof = new QWebEngineProfile(QStringLiteral("kelto"));
    }
    // Stored page data (local storage) with the rest of the data; the
    // cache, which can be thrown away, where the desktop keeps caches.
    prof->setPersistentStoragePath(QString::fromStdString((data_dir() / "webview").string()));
    prof->setCachePath(QString::fromStdString((cache_dir() / "webview").string()));
    prof->installUrlSchemeHandler(SCHEME, new AssetHandler(prof));
    return prof;
  }();
  return p;
}

namespace {

QString channel_script() {
  QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  f.open(QIODevice::ReadOnly);
  return QString::fromUtf8(f.readAll());
}

}  // namespace

void View::contextMenuEvent(QContextMenuEvent* e) {
  e->accept();
  QWebEngineContextMenuRequest* r = lastContextMenuRequest();
  if (!r) return;
  using F = QWebEngineContextMenuRequest::EditFlag;
  const auto flags = r->editFlags();
  shell::EditSpot spot{r->isContentEditable(), !r->selectedText().isEmpty(), flags.testFlag(F::CanCut),
                       flags.testFlag(F::CanCopy),      flags.testFlag(F::CanPaste),  flags.testFlag(F::CanSelectAll)};
  const auto items = shell::page_menu_items(spot);
  if (items.empty()) return;
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& item : items) {
    QWebEnginePage::WebAction act = QWebEnginePage::SelectAll;
    switch (item.action) {
      case shell::EditAction::cut: act = QWebEnginePage::Cut; break;
      case shell::EditAction::copy: act = QWebEnginePage::Copy; break;
      case shell::EditAction::paste: act = QWebEnginePage::Paste; break;
      case shell::EditAction::select_all: act = QWebEnginePage::SelectAll; break;
    }
    QAction* a = menu->addAction(QString::fromUtf8(item.label.data(), static_cast<qsizetype>(item.label.size())));
    a->setEnabled(item.enabled);
    QWebEnginePage* p = page();
    connect(a, &QAction::triggered, p, [p, act] { p->triggerAction(act); });
  }
  menu->popup(e->globalPos());
}

namespace {

// A script of ours that runs before the page's own at every load, in place
// of the one of the same name.
void put_script(QWebEnginePage* page, const QString& name, const QString& source) {
  for (const QWebEngineScript& old : page->scripts().find(name)) page->scripts().remove(old);
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

}  // namespace

void set_scheme(QWebEnginePage* page, std::string_view scheme_json) {
  put_script(page, QStringLiteral("kelto-scheme"),
             QStringLiteral("window.__KELTO_SCHEME__ = ") +
                 QString::fromUtf8(scheme_json.data(), static_cast<qsizetype>(scheme_json.size())) + QStringLiteral(";\n"));
}

void set_opaque(QWebEnginePage* page, bool opaque) {
  const QString toggle = QStringLiteral("document.documentElement.classList.toggle('opaque', %1)")
                             .arg(opaque ? QStringLiteral("true") : QStringLiteral("false"));
  // At document creation there is no <html> yet.
  put_script(page, QStringLiteral("kelto-opaque"),
             QStringLiteral("document.addEventListener('DOMContentLoaded', () => %1);\n").arg(toggle));
  page->runJavaScript(QStringLiteral("if (document.documentElement) ") + toggle + QStringLiteral(";"),
                      QWebEngineScript::MainWorld);
}

QWebEngineView* make_view(const QString& label, QWidget* parent) {
  auto* view = new View(parent);
  auto* page = new Page(profile(), view);
  QString label_json = QString::fromUtf8(QJsonDocument(QJsonArray{label}).toJson(QJsonDocument::Compact));
  put_script(page, QStringLiteral("kelto-bridge"),
             channel_script() + QStringLiteral("\nwindow.__KELTO_LABEL__ = ") + label_json + QStringLiteral("[0];\n"));
  // The page copies suggestion texts through the clipboard call;
  // JavascriptCanPaste stays off.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  view->setPage(page);
  return view;
}

}  // namespace kelto::web

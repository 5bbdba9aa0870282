// The page side of the shell: our own scheme, the embedded files served from
// it, the page that refuses to leave it, and the views of the two windows.
#pragma once

#include <string_view>

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

class QWebEngineProfile;
class QWidget;

namespace kelto::web {

inline constexpr char SCHEME[] = "kelto";
inline constexpr char HOST[] = "app";
// Scripts only from our own files; mermaid writes inline <style> into its
// drawings. A build with an analytics key may also reach that one host.
QByteArray content_security_policy();

// Before the application object exists.
void register_scheme();

QUrl page_url();
bool is_own_url(const QUrl& url);

// The content-security policy as a <meta> element at the top of <head>: Qt
// 6.4's scheme handlers cannot set response headers.
QByteArray with_policy(const QByteArray& html);

class AssetHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// A page that stays on our own scheme: a link elsewhere goes to the browser
// through the opener, every other navigation away is refused.
class Page : public QWebEnginePage {
  Q_OBJECT
 public:
  Page(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// A view of our page that behaves like an app's window, not a browser tab:
// its right-click menu has only the editing actions where there is text to
// edit or copy (shell/page_menu.h), and nothing elsewhere.
class View : public QWebEngineView {
  Q_OBJECT
 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override;
};

// The one profile of both windows, its storage in the data folder.
QWebEngineProfile* profile();

// The desktop's light or dark preference as the page reads it before its
// own scripts run (window.__KELTO_SCHEME__: "dark", "light" or null), for
// every later load of `page`; a page already shown hears the change as the
// event `color-scheme`.
void set_scheme(QWebEnginePage* page, std::string_view scheme_json);

// The class `opaque` on the page's <html>, now and on every later load:
// the page draws its panel square and solid, for a window that no
// compositor blends.
void set_opaque(QWebEnginePage* page, bool opaque);

// A view of our page for the window `label`, which the page reads as
// window.__KELTO_LABEL__ before its own scripts run.
QWebEngineView* make_view(const QString& label, QWidget* parent);

}  // namespace kelto::web

#include "update_fetch.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <fmt/format.h>

#include "commands/app_config.h"
#include "updater/updater.h"

namespace kelto {

using json::Json;

namespace {

constexpr qint64 MAX_MANIFEST = 1 << 20;
constexpr qint64 MAX_PACKAGE = 1ll << 30;

std::mutex g_offer_mutex;
std::optional<updater::Offer> g_offer;


// Every fetch is https; a redirect may not leave https either.
Result<QByteArray> fetch(const QString& url, qint64 limit, const std::function<void(const Json&)>& progress) {
  QUrl u(url);
  if (!u.isValid() || u.scheme() != QStringLiteral("https")) return err(fmt::format("https 주소가 아닙니다: {}", url.toStdString()));
  QNetworkAccessManager nam;
  QNetworkRequest req(u);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  req.setTransferTimeout(30000);
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  // Test servers' own authority, only where the build names no endpoint
  // (the same rule as the endpoint itself).
  if (const char* ca = std::getenv("KELTO_UPDATE_CA_FILE"); ca && !commands::update_settings_built_in())
    ssl.addCaCertificates(QString::fromLocal8Bit(ca));
  req.setSslConfiguration(ssl);
  QNetworkReply* reply = nam.get(req);
  QByteArray body;
  bool started = false, too_big = false;
  QEventLoop loop;
  auto start = [&] {
    if (started) return;
    started = true;
    if (!progress) return;
    QVariant len = reply->header(QNetworkRequest::ContentLengthHeader);
    progress(Json{{"event", "Started"},
                  {"data", {{"contentLength", len.isValid() ? Json(len.toLongLong()) : Json(nullptr)}}}});
  };
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) return;  // a redirect's or an error's body is not ours
    start();
    QByteArray chunk = reply->readAll();
    if (body.size() + chunk.size() > limit) {
      too_big = true;
      reply->abort();
      return;
    }
    body.append(chunk);
    if (progress && !chunk.isEmpty()) progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
  });
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (too_big) return err("받은 파일이 너무 큽니다");
  if (reply->error() != QNetworkReply::NoError) return err(reply->errorString().toStdString());
  if (status != 200) return err(fmt::format("서버가 {}로 답했습니다", status));
  QByteArray rest = reply->readAll();
  if (!rest.isEmpty()) {
    start();
    body.append(rest);
    if (progress) progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", rest.size()}}}});
  }
  // A body shorter than the length the server announced is a cut transfer.
  QVariant len = reply->header(QNetworkRequest::ContentLengthHeader);
  if (len.isValid() && len.toLongLong() != body.size()) return err("파일을 끝까지 받지 못했습니다");
  return body;
}

}  // namespace

Result<Json> update_check() {
  const auto& endpoints = commands::update_endpoints();
  if (endpoints.empty()) return err("이 빌드에는 업데이트 주소가 없습니다");
  auto body = fetch(QString::fromStdString(endpoints.front()), MAX_MANIFEST, nullptr);
  if (!body) return Error{body.error()};
  auto manifest = updater::parse_manifest(std::string_view(body->constData(), body->size()));
  if (!manifest) return Error{manifest.error()};
  auto offer = updater::offer_from(*manifest, commands::APP_VERSION);
  if (!offer) return Error{offer.error()};
  std::lock_guard lock(g_offer_mutex);
  g_offer = *offer;
  if (!*offer) return Json(nullptr);
  return Json{{"version", (*offer)->version}, {"notes", (*offer)->notes}};
}

Status update_download_and_install(const std::function<void(const Json&)>& progress) {
  std::optional<updater::Offer> offer;
  {
    std::lock_guard lock(g_offer_mutex);
    offer = g_offer;
  }
  if (!offer) return err("설치할 업데이트가 없습니다");
  // The key comes first: without one nothing is downloaded at all.
  auto key = updater::parse_public_key(commands::update_public_key());
  if (!key) return Error{key.error()};
  auto package = fetch(QString::fromStdString(offer->package.url), MAX_PACKAGE, progress);
  if (!package) return Error{package.error()};
  std::string_view bytes(package->constData(), package->size());
  if (auto v = updater::verify_signature(bytes, offer->package.signature, *key); !v) return v;
  auto r = updater::install_package(bytes, QCoreApplication::applicationDirPath().toStdString());
  if (!r) return r;
  if (progress) progress(Json{{"event", "Finished"}});
  return {};
}

}  // namespace kelto

#include "update_fetch.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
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

// The folder of the running program and its file name.
std::string program_folder() { return QCoreApplication::applicationDirPath().toStdString(); }
std::string program_name() { return QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString(); }

// Why this copy cannot replace itself, with where the package is, when it
// cannot; nothing when it can.
std::optional<std::string> cannot_update_here() {
  auto own = updater::own_install_files(program_folder(), program_name());
  if (own) return std::nullopt;
  auto address = commands::download_address(commands::update_endpoints());
  return fmt::format(
      "이 kelto는 스스로 업데이트할 수 없습니다: {}. 스스로 업데이트는 내려받은 패키지의 kelto 폴더를 풀어 둔 "
      "그대로 실행할 때만 됩니다. 새 버전은 {}에서 받으세요.",
      own.error(), address ? *address : std::string("업데이트 주소"));
}

}  // namespace

Result<Json> update_check() {
  const auto& endpoints = commands::update_endpoints();
  // Not a failure to reach anything: this copy was built without updates.
  if (endpoints.empty()) return Json{{"self_update", false}};
  auto body = fetch(QString::fromStdString(endpoints.front()), MAX_MANIFEST, nullptr);
  if (!body) return Error{body.error()};
  auto manifest = updater::parse_manifest(std::string_view(body->constData(), body->size()));
  if (!manifest) return Error{manifest.error()};
  auto offer = updater::offer_from(*manifest, commands::APP_VERSION);
  if (!offer) return Error{offer.error()};
  std::lock_guard lock(g_offer_mutex);
  g_offer = *offer;
  if (!*offer) return Json(nullptr);
  auto manual = cannot_update_here();
  return Json{{"version", (*offer)->version},
              {"notes", (*offer)->notes},
              {"manual", manual ? Json(*manual) : Json(nullptr)}};
}

Status update_download_and_install(const std::function<void(const Json&)>& progress) {
  std::optional<updater::Offer> offer;
  {
    std::lock_guard lock(g_offer_mutex);
    offer = g_offer;
  }
  if (!offer) return err("설치할 업데이트가 없습니다");
  // Where it cannot install, nothing is downloaded at all; nor without a key.
  if (auto manual = cannot_update_here()) return err(*manual);
  // The page shows the failure as it is: what went wrong first (the
  // download, the signature or the writing), then the detail.
  auto key = updater::parse_public_key(commands::update_public_key());
  if (!key) return err(fmt::format("{}: {}", kSignatureFailed, key.error()));
  auto package = fetch(QString::fromStdString(offer->package.url), MAX_PACKAGE, progress);
  if (!package) return err(fmt::format("{}: {}", kDownloadFailed, package.error()));
  std::string_view bytes(package->constData(), package->size());
  auto trusted = updater::verify_signature(bytes, offer->package.signature, *key);
  if (!trusted) return err(fmt::format("{}: {}", kSignatureFailed, trusted.error()));
  // The version the manifest offered is not signed; the one in the
  // signature is, and it must be that version and newer than this one.
  if (auto v = updater::check_signed_release(*trusted, offer->version, commands::APP_VERSION); !v)
    return err(fmt::format("{}: {}", kSignatureFailed, v.error()));
  auto r = updater::install_package(bytes, program_folder(), program_name());
  if (!r) return err(fmt::format("{}: {}", kInstallFailed, r.error()));
  if (progress) progress(Json{{"event", "Finished"}});
  return {};
}

}  // namespace kelto

/*
 * Builds the launcher and the icons from Qt resources compiled into the program, and installs them
 * below a user data prefix. resource() reads files under ":/desktop/". app_icon, launcher_entry,
 * install_desktop_files and notification_icon all read through it. Writes go through
 * place_desktop_file or follow_desktop_file, so only the app's own launcher is replaced and any
 * other file is kept beside it. notification_icon looks for an installed PNG along the XDG data
 * folders, then a cached copy, then falls back to the bare theme name.
 */
#include "platform/desktop_entry.h"

#include <QFile>
#include <QPixmap>

#include <fmt/format.h>

#include "platform/autostart.h"
#include "shared/files.h"
#include "shared/paths.h"

// Outside any namespace, as Qt asks: the resources live in a static library.
static void init_desktop_resources() { Q_INIT_RESOURCE(desktop); }

namespace kelto::platform {

namespace fs = std::filesystem;

namespace {

QByteArray resource(const QString& path) {
  // The static local runs init_desktop_resources once, before the first read. A resource that
  // cannot be opened comes back as an empty array, which callers treat as missing.
  static const bool once = (init_desktop_resources(), true);
  (void)once;
  QFile f(QStringLiteral(":/desktop/") + path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// For n = 48 this gives "icons/hicolor/48x48/apps/kelto.png". The same path serves as the resource
// name and as the install path below a prefix.
QString png_path(int n) { return QStringLiteral("icons/hicolor/%1x%1/apps/kelto.png").arg(n); }
const QString kSvgPath = QStringLiteral("icons/hicolor/scalable/apps/kelto.svg");

}  // namespace

const std::vector<int>& icon_sizes() {
  static const std::vector<int> sizes{16, 24, 32, 48, 64, 128, 256, 512};
  return sizes;
}

QIcon app_icon() {
  QIcon icon;
  for (int n : icon_sizes()) {
    QPixmap p;
    // A size whose data fails to load as PNG is skipped, so the icon can hold fewer than all the
    // shipped sizes.
    if (p.loadFromData(resource(png_path(n)), "PNG")) icon.addPixmap(p);
  }
  return icon;
}

fs::path user_data_home() {
  std::string xdg;
  if (env_get("XDG_DATA_HOME", &xdg) && !xdg.empty() && xdg.front() == '/') return fs::path(xdg);
  fs::path home = home_dir();
  return home.empty() ? fs::path() : home / ".local/share";
}

Result<std::string> launcher_entry(std::string_view program) {
  return launcher_entry_from(resource(QStringLiteral("kelto.desktop")).toStdString(), program);
}

fs::path launcher_file(const fs::path& prefix) { return prefix / "applications/kelto.desktop"; }

Status launcher_follow_program() {
  const fs::path prefix = user_data_home();
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // With no home or no readable /proc/self/exe there is nothing to follow, and that counts as
  // success.
  if (prefix.empty() || ec || exe.empty()) return {};
  return follow_desktop_file(files::UserFileWriter::launcher, launcher_file(prefix), exe.native(), launcher_entry);
}

Result<std::vector<fs::path>> install_desktop_files(const fs::path& prefix, std::string_view program) {
  auto entry = launcher_entry(program);
  if (!entry) return Error{entry.error()};
  std::vector<std::pair<fs::path, std::string>> files{{launcher_file(prefix), *entry}};
  for (int n : icon_sizes()) {
    QByteArray png = resource(png_path(n));
    files.emplace_back(prefix / png_path(n).toStdString(), png.toStdString());
  }
  QByteArray svg = resource(kSvgPath);
  files.emplace_back(prefix / kSvgPath.toStdString(), svg.toStdString());
  std::vector<fs::path> written;
  for (const auto& [path, bytes] : files) {
    // This check runs per file inside the loop, so files earlier in the list may already have been
    // written when it fails.
    if (bytes.empty()) return err(fmt::format("프로그램에 들어 있는 파일을 읽지 못했습니다: {}", path.filename().string()));
    if (auto s = files::create_dirs(path.parent_path()); !s) return Error{s.error()};
    // Our launcher for another program path is ours to replace; an icon that
    // differs from ours may be the user's and is kept.
    bool launcher = path.extension() == ".desktop";
    if (auto s = place_desktop_file(files::UserFileWriter::launcher, path, bytes,
                                    launcher ? EntryFor(launcher_entry) : EntryFor());
        !s)
      return Error{s.error()};
    written.push_back(path);
  }
  return written;
}

QString notification_icon() {
  std::vector<fs::path> roots{user_data_home()};
  std::string dirs;
  if (!env_get("XDG_DATA_DIRS", &dirs) || dirs.empty()) dirs = "/usr/local/share:/usr/share";
  // Using `<=` together with `end + 1` visits every field, including an empty last one after a
  // trailing colon. For example, "/a::b" yields "/a", "" and "b", and only the absolute "/a" is
  // kept.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string_view d(dirs.data() + start, end - start);
    if (!d.empty() && d.front() == '/') roots.emplace_back(std::string(d));
    start = end + 1;
  }
  // The installed file itself, not its name in the theme: some daemons
  // (dunst among them) do not look names up in the hicolor theme, while
  // every one shows an image named by its path.
  for (const auto& root : roots) {
    if (root.empty()) continue;
    // Sizes are tried in the order 128, 256, 64, 48, so 128 is preferred.
    for (int n : {128, 256, 64, 48}) {
      fs::path png = root / png_path(n).toStdString();
      std::error_code ec;
      if (fs::is_regular_file(png, ec)) return QString::fromStdString(png.string());
    }
  }
  fs::path copy = cache_dir() / "kelto.png";
  std::error_code ec;
  // An existing copy is reused as it is; its bytes are never compared with the resource.
  if (!fs::exists(copy, ec)) {
    QByteArray png = resource(png_path(128));
    // If the resource is missing, the folder cannot be made or the write fails, the theme name
    // "kelto" is returned instead of a path.
    if (png.isEmpty() || !files::create_dirs(copy.parent_path()) || !files::replace_file(copy, png.toStdString(), 0644))
      return QString::fromLatin1(DESKTOP_ID);
  }
  return QString::fromStdString(copy.string());
}

}  // namespace kelto::platform

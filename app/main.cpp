// kelto: the menu-bar application.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include "commands/app_config.h"
#include "commands/setup_commands.h"
#include "commands/shell_hooks.h"
#include "platform/autostart.h"
#include "platform/desktop_entry.h"
#include "platform/folder_picker.h"
#include "platform/single_instance.h"
#include "shared/allocator.h"
#include "shared/paths.h"
#include "shared/process.h"
#include "shell/startup.h"
#include "shell_app.h"
#include "web.h"

namespace {

int install_desktop() {
  using namespace kelto;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path prefix = platform::user_data_home();
  if (ec || prefix.empty()) {
    std::fprintf(stderr, "kelto: 이 프로그램이나 홈 폴더의 경로를 알 수 없어 실행기를 설치하지 못했습니다\n");
    return 1;
  }
  auto written = platform::install_desktop_files(prefix, exe.native());
  if (!written) {
    std::fprintf(stderr, "kelto: %s\n", written.error().c_str());
    return 1;
  }
  for (const auto& f : *written) std::printf("%s\n", f.c_str());
  return 0;
}

constexpr const char* kHelp =
    "사용법: kelto [--install-desktop | --help | --version]\n"
    "\n"
    "Claude Code와 Codex 세션을 지켜보고 날마다 작업 요약을 만드는 트레이 앱입니다.\n"
    "인자 없이 실행하면 트레이 아이콘과 창을 띄웁니다. 이미 실행 중이면 그 창을 앞으로 가져옵니다.\n"
    "\n"
    "  --install-desktop  앱 메뉴에 실행기와 아이콘을 설치하고, 쓴 파일을 보여 줍니다. 창은 열지 않습니다.\n"
    "  --help, -h         이 도움말을 보여 줍니다.\n"
    "  --version          버전을 보여 줍니다.\n"
    "\n"
    "데이터 폴더: $KELTO_HOME, 없으면 $XDG_DATA_HOME/kelto 또는 ~/.local/share/kelto\n";

// The window needs a display; without one Qt aborts with a core dump. A
// platform chosen by hand (QT_QPA_PLATFORM, -platform) is left to Qt.
bool display_missing(int argc, char** argv) {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "-platform" || a == "--platform" || a.rfind("-platform=", 0) == 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelto;
  // Before anything else runs: this may start the program over in place, so
  // nothing above it may have a lock, a thread or a window to lose.
  allocator::settle_at_start(argv);
  process::ignore_sigpipe();
  // The launcher and the icon for the user's application menu; no window.
  if (argc == 2 && std::string_view(argv[1]) == "--install-desktop") return install_desktop();
  // Answered without a display, like --install-desktop.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("kelto %.*s\n", static_cast<int>(commands::APP_VERSION.size()), commands::APP_VERSION.data());
    return 0;
  }
  if (display_missing(argc, argv)) {
    std::fprintf(stderr,
                 "kelto: 화면을 찾지 못해 창을 열 수 없습니다. 데스크톱 세션 안에서 실행해 주세요 "
                 "(DISPLAY도 WAYLAND_DISPLAY도 설정되어 있지 않습니다). 도움말: kelto --help\n");
    return 1;
  }
  web::register_scheme();

  // Every argument as given: QApplication takes its own (-platform, -style
  // ...) out of argv, and a restart must start the new version with them.
  QStringList started_with;
  for (int i = 1; i < argc; ++i) started_with << QString::fromLocal8Bit(argv[i]);

  // Qt's shader cache would go to ~/.cache/qtshadercache-*, outside the data
  // and cache folders.
  QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(commands::PRODUCT_NAME.data(), commands::PRODUCT_NAME.size()));
  QApplication::setApplicationVersion(QString::fromUtf8(commands::APP_VERSION.data(), commands::APP_VERSION.size()));
  QApplication::setQuitOnLastWindowClosed(false);
  // The title bar's, task bar's and Alt+Tab's icon, and the launcher the
  // desktop ties the windows to.
  QApplication::setWindowIcon(platform::app_icon());
  QGuiApplication::setDesktopFileName(QString::fromLatin1(platform::DESKTOP_ID));
  // Qt's own texts (the folder dialog's) in the app's language.
  platform::install_qt_korean(app);

  platform::SingleInstance instance(QString::fromStdString(shell::instance_key(data_dir())));
  if (!instance.problem().isEmpty()) {
    std::fprintf(stderr, "kelto: %s\n", instance.problem().toLocal8Bit().constData());
    return 1;
  }
  if (!instance.claim()) {
    std::fprintf(stderr, "kelto: already running; its window is brought forward\n");
    return 0;
  }

  shell::move_former_data_folder();
  commands::refresh_installed_hook_program();
  // After an upgrade to another path the login entry would start the old
  // program, which puts its old hook program back at every login.
  if (auto s = platform::autostart_follow_program(); !s)
    std::fprintf(stderr, "kelto: %s\n", s.error().c_str());
  // The application menu's launcher, made by --install-desktop, likewise.
  if (auto s = platform::launcher_follow_program(); !s)
    std::fprintf(stderr, "kelto: %s\n", s.error().c_str());

  // The web profile before any thread of ours starts: making it sets an
  // environment variable for a moment.
  (void)web::profile();

  // Leaving while worker threads may still run a command: no static
  // destructors under their feet, only what must be let go of.
  ShellApp shell([&instance] {
    std::fflush(nullptr);
    instance.release();
    std::_Exit(0);
  });
  // After an update the same path holds the new program. The lock is let go
  // first, so the new process becomes the running instance instead of
  // handing over to this one.
  shell.set_restart([&instance, &started_with]() -> Status {
    QString exe = QCoreApplication::applicationFilePath();
    const QStringList& args = started_with;
    if (!QFileInfo(exe).isExecutable()) return err("다시 시작할 프로그램을 찾지 못했습니다");
    std::fflush(nullptr);
    instance.release();
    if (!QProcess::startDetached(exe, args)) {
      instance.claim();
      return err("다시 시작하지 못했습니다");
    }
    std::_Exit(0);
  });
  commands::set_shell_hooks(&shell);
  QObject::connect(&instance, &platform::SingleInstance::activated, &shell,
                   [&shell] { shell.show_main(std::nullopt); });
  shell.start();
  int code = app.exec();
  std::fflush(nullptr);
  instance.release();
  std::_Exit(code);
}

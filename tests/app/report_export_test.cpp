// Export names and the PDF export against a fake shell: the checked date
// before it becomes a file name, free names that never overwrite, and the
// one result of a print however the print ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "commands/dispatch.h"
#include "commands/report_export.h"
#include "commands/shell_hooks.h"
#include "notes/writer.h"
#include "reports/open_items.h"
#include "reports/reports.h"
#include "support.h"

using namespace kelto;
using namespace kelto::commands;
namespace fs = std::filesystem;

namespace {

struct ExportEnv {
  fs::path dir, downloads;
  ExportEnv() {
    dir = fs::weakly_canonical(test::scratch_dir());
    test::set_env("HOME", (dir / "home").string());
    test::set_env("KELTO_HOME", (dir / "data").string());
    downloads = dir / "home" / "Downloads";
    fs::create_directories(downloads);
    ::unsetenv("XDG_DOWNLOAD_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
  }
};

// What the print does with the result it is handed.
enum class Print { pdf, twice, empty, not_pdf, not_started, dropped, never, refused };

struct FakePrinter : ShellHooks {
  Print how = Print::pdf;
  int posted = 0;
  PdfDone kept;  // a print that never reports holds on to its result
  std::thread late;
  ~FakePrinter() override {
    if (late.joinable()) late.join();
  }
  void show_main(const std::optional<std::string>&) override {}
  Status open_external(const std::string&) override { return {}; }
  Status reveal(const std::string&) override { return {}; }
  Status print_main_to_pdf(PdfDone done) override {
    ++posted;
    switch (how) {
      case Print::refused: return err("posting failed");
      case Print::never: kept = std::move(done); return {};
      case Print::dropped: return {};
      default: break;
    }
    // The answer comes from another thread, as the GUI thread's would.
    late = std::thread([this, done = std::move(done)] {
      switch (how) {
        case Print::pdf: done(std::string("%PDF-1.4\n%fake\n")); break;
        case Print::twice:
          done(std::string("%PDF-1.4\nfirst\n"));
          done(std::string("%PDF-1.4\nsecond\n"));
          break;
        case Print::empty: done(std::string()); break;
        case Print::not_pdf: done(std::string("<html>")); break;
        case Print::not_started: done(err(std::string(kPdfNotStarted))); break;
        default: break;
      }
    });
    return {};
  }
};

}  // namespace

TEST(ReportFileName, KindsAndCheckedDates) {
  struct Case {
    const char* kind;
    const char* date;
    const char* want;  // base name, or the refusal text
  } cases[] = {
      {"day", "2026-03-05", "Kelto-2026-03-05"},
      {"week", "2026-03-05", "Kelto-week-2026-03-02"},  // a Thursday: its Monday
      {"week", "2026-03-02", "Kelto-week-2026-03-02"},
      {"week", "2026-03-08", "Kelto-week-2026-03-02"},  // Sunday ends the week
      {"month", "2026-03-05", "Kelto-month-2026-03"},
      {"month", "2026-03", "Kelto-month-2026-03"},
      // A date that is not one never reaches a file name.
      {"day", "2026/03/05", "날짜 형식은 YYYY-MM-DD입니다"},
      {"day", "../../x", "날짜 형식은 YYYY-MM-DD입니다"},
      {"day", "2026-03-05/../../etc", "날짜 형식은 YYYY-MM-DD입니다"},
      {"day", "2026-02-30", "날짜 형식은 YYYY-MM-DD입니다"},
      {"day", "", "날짜 형식은 YYYY-MM-DD입니다"},
      {"week", "not a date", "날짜 형식은 YYYY-MM-DD입니다"},
      {"month", "2026-13", "날짜 형식은 YYYY-MM-DD입니다"},
      {"month", "2026-03/x", "날짜 형식은 YYYY-MM-DD입니다"},
      {"month", "2026-03-0", "날짜 형식은 YYYY-MM-DD입니다"},
      // The kind is exact.
      {"Day", "2026-03-05", "unknown report kind Day"},
      {" day", "2026-03-05", "unknown report kind  day"},
      {"year", "not a date", "unknown report kind year"},
  };
  for (const auto& c : cases) {
    auto got = report_file_name(c.kind, c.date, 0);
    std::string text = got ? *got : got.error();
    EXPECT_EQ(text, c.want) << c.kind << " " << c.date;
  }
  // The Monday is the local one.
  EXPECT_EQ(*report_file_name("week", "2026-03-02", 9 * 3600), "Kelto-week-2026-03-02");
}

TEST(ReportFileName, FreeNameSkipsTakenNames) {
  ExportEnv env;
  const fs::path& d = env.downloads;
  struct Case {
    std::vector<std::string> taken;
    const char* want;
  } cases[] = {
      {{}, "Kelto-2026-03-05.pdf"},
      {{"Kelto-2026-03-05.md"}, "Kelto-2026-03-05.pdf"},  // another extension is no clash
      {{"Kelto-2026-03-05.pdf"}, "Kelto-2026-03-05 (1).pdf"},
      {{"Kelto-2026-03-05.pdf", "Kelto-2026-03-05 (1).pdf"}, "Kelto-2026-03-05 (2).pdf"},
      {{"Kelto-2026-03-05.pdf", "Kelto-2026-03-05 (2).pdf"}, "Kelto-2026-03-05 (1).pdf"},
  };
  for (const auto& c : cases) {
    fs::remove_all(d);
    fs::create_directories(d);
    for (const auto& t : c.taken) test::write_file(d / t, "x");
    auto p = free_file_name(d, "Kelto-2026-03-05", "pdf");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->filename().string(), c.want);
  }
  // A taken name that is a folder is taken too.
  fs::remove_all(d);
  fs::create_directories(d / "Kelto-2026-03-05.pdf");
  EXPECT_EQ(free_file_name(d, "Kelto-2026-03-05", "pdf")->filename().string(), "Kelto-2026-03-05 (1).pdf");
  // A stem with "/" never names another folder.
  EXPECT_FALSE(free_file_name(d, "Kelto-2026/03/05", "pdf"));
}

TEST(DownloadsDir, EnvironmentThenHomeThenAccount) {
  ExportEnv env;
  test::set_env("XDG_DOWNLOAD_DIR", "/srv/downloads");
  EXPECT_EQ(downloads_dir(), fs::path("/srv/downloads"));
  test::set_env("XDG_DOWNLOAD_DIR", "");
  EXPECT_EQ(downloads_dir(), env.dir / "home" / "Downloads");
  ::unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(downloads_dir(), env.dir / "home" / "Downloads");
  // Without HOME, the account's home: never a relative folder.
  ::unsetenv("HOME");
  fs::path d = downloads_dir();
  EXPECT_TRUE(d.empty() || d.is_absolute()) << d;
  if (!d.empty()) {
    EXPECT_EQ(d.filename(), "Downloads");
  }
}

TEST(ExportPdf, PrintedBytesWrittenUnderFreeNames) {
  ExportEnv env;
  FakePrinter shell;
  auto first = export_pdf_with(&shell, "day", "2026-03-05", 0, std::chrono::seconds(10));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (env.downloads / "Kelto-2026-03-05.pdf").string());
  EXPECT_EQ(test::read_file(*first), "%PDF-1.4\n%fake\n");
  shell.late.join();
  // The second export of the same day keeps the first file.
  auto second = export_pdf_with(&shell, "day", "2026-03-05", 0, std::chrono::seconds(10));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (env.downloads / "Kelto-2026-03-05 (1).pdf").string());
  EXPECT_EQ(test::read_file(*first), "%PDF-1.4\n%fake\n");
  shell.late.join();
  // A print that reports twice answers and writes once.
  shell.how = Print::twice;
  auto third = export_pdf_with(&shell, "week", "2026-03-05", 0, std::chrono::seconds(10));
  ASSERT_TRUE(third) << third.error();
  shell.late.join();
  EXPECT_EQ(test::read_file(*third), "%PDF-1.4\nfirst\n");
  EXPECT_EQ(test::names_in(env.downloads),
            (std::vector<std::string>{"Kelto-2026-03-05 (1).pdf", "Kelto-2026-03-05.pdf", "Kelto-week-2026-03-02.pdf"}));
}

TEST(ExportPdf, FailuresAnswerTheirTextAndLeaveNoFile) {
  ExportEnv env;
  struct Case {
    Print how;
    const char* want;
  } cases[] = {
      {Print::empty, "PDF를 만들지 못했습니다"},
      {Print::not_pdf, "PDF를 만들지 못했습니다"},
      {Print::not_started, "인쇄를 시작하지 못했습니다"},
      {Print::refused, "posting failed"},
      // Dropped without a result: no need to wait out the time limit.
      {Print::dropped, "PDF가 제때 만들어지지 않았습니다"},
  };
  for (const auto& c : cases) {
    FakePrinter shell;
    shell.how = c.how;
    auto t0 = std::chrono::steady_clock::now();
    auto got = export_pdf_with(&shell, "day", "2026-03-05", 0, std::chrono::seconds(30));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_TRUE(test::names_in(env.downloads).empty());
  }
}

TEST(ExportPdf, NoAnswerInTimeAndALateAnswerIsDropped) {
  ExportEnv env;
  FakePrinter shell;
  shell.how = Print::never;
  auto got = export_pdf_with(&shell, "day", "2026-03-05", 0, std::chrono::milliseconds(200));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "PDF가 제때 만들어지지 않았습니다");
  shell.kept(std::string("%PDF-1.4\nlate\n"));  // nobody listens any more
  EXPECT_TRUE(test::names_in(env.downloads).empty());
}

TEST(ExportPdf, RefusedBeforeThePrint) {
  ExportEnv env;
  FakePrinter shell;
  // A bad date or kind is refused before the window is looked for.
  EXPECT_EQ(export_pdf_with(&shell, "week", "soon", 0, std::chrono::seconds(1)).error(), "날짜 형식은 YYYY-MM-DD입니다");
  EXPECT_EQ(export_pdf_with(&shell, "Week", "2026-03-05", 0, std::chrono::seconds(1)).error(),
            "unknown report kind Week");
  EXPECT_EQ(shell.posted, 0);
  // No shell (no window) and the default shell hook answer the same text.
  EXPECT_EQ(export_pdf_with(nullptr, "day", "2026-03-05", 0, std::chrono::seconds(1)).error(),
            "메인 창이 없어 PDF를 만들지 못했습니다");
  struct NoPrint : ShellHooks {
    void show_main(const std::optional<std::string>&) override {}
    Status open_external(const std::string&) override { return {}; }
    Status reveal(const std::string&) override { return {}; }
  } plain;
  EXPECT_EQ(export_pdf_with(&plain, "day", "2026-03-05", 0, std::chrono::seconds(1)).error(),
            "메인 창이 없어 PDF를 만들지 못했습니다");
  // A Downloads folder that is missing is made.
  fs::remove_all(env.downloads);
  auto got = export_pdf_with(&shell, "day", "2026-03-05", 0, std::chrono::seconds(10));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (env.downloads / "Kelto-2026-03-05.pdf").string());
  shell.late.join();
  // One that cannot be made is told in Korean, before anything is printed.
  fs::remove_all(env.downloads);
  test::write_file(env.downloads, "not a folder");
  const int posted = shell.posted;
  got = export_pdf_with(&shell, "day", "2026-03-05", 0, std::chrono::seconds(10));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "다운로드 폴더를 만들지 못했습니다(" + env.downloads.string() + "): 같은 이름의 파일이 이미 있습니다");
  EXPECT_EQ(shell.posted, posted);
  EXPECT_EQ(test::read_file(env.downloads), "not a folder");
}

TEST(ExportPdf, CommandPathWithoutAWindow) {
  ExportEnv env;
  set_shell_hooks(nullptr);
  auto a = dispatch("export_pdf", Json{{"kind", "day"}, {"date", "2026-03-05"}});
  EXPECT_EQ(a.payload, "메인 창이 없어 PDF를 만들지 못했습니다");
  a = dispatch("export_pdf", Json{{"kind", "day"}});
  EXPECT_EQ(a.payload, "명령 export_pdf: 인자 date 없음");
}

TEST(ExportMarkdown, NoteOfTheStoredReportUnderFreeNames) {
  ExportEnv env;
  Report r;
  r.date = "2026-03-05";
  r.digest.date = r.date;
  ProjectDigest p;
  p.name = "web";
  p.root = "/w/web";
  p.metrics.active_minutes = 42;
  r.digest.projects.push_back(p);
  r.summary = Summary{};
  r.summary->headline = "로그인 고침";
  r.turn_files_read = true;
  r.usage_checked = true;
  // The day's tokens as the app shows them: 310,500 is "311K" there.
  Usage usage;
  usage.tokens.input = 10500;
  usage.tokens.cache_read = 300000;
  r.digest.metrics.usage = usage;
  ASSERT_TRUE(save_day_report(r));

  Answer first = dispatch("export_markdown", Json{{"kind", "day"}, {"date", "2026-03-05"}});
  ASSERT_TRUE(first.ok) << first.payload;
  Answer second = dispatch("export_markdown", Json{{"kind", "day"}, {"date", "2026-03-05"}});
  ASSERT_TRUE(second.ok) << second.payload;
  EXPECT_EQ(first.payload, Json((env.downloads / "Kelto-2026-03-05.md").string()).dump());
  EXPECT_EQ(second.payload, Json((env.downloads / "Kelto-2026-03-05 (1).md").string()).dump());
  // The note's body as the renderer gives it, without the mirror's front matter.
  auto stored = load_day_report("2026-03-05");
  ASSERT_TRUE(stored);
  const std::string note = test::read_file(env.downloads / "Kelto-2026-03-05.md");
  EXPECT_EQ(note, render_day_note(*stored, read_open_items()));
  EXPECT_NE(note.find("로그인 고침"), std::string::npos);
  EXPECT_NE(note.find(" · 토큰 311K · "), std::string::npos) << note;
  EXPECT_NE(note.rfind("---", 0), 0u);
  EXPECT_EQ(test::read_file(env.downloads / "Kelto-2026-03-05 (1).md"), note);

  // A month named by a full date; the file takes only its month.
  Answer month = dispatch("export_markdown", Json{{"kind", "month"}, {"date", "2026-03-05"}});
  ASSERT_TRUE(month.ok) << month.payload;
  EXPECT_EQ(month.payload, Json((env.downloads / "Kelto-month-2026-03.md").string()).dump());
}

TEST(ExportMarkdown, RefusalsWriteNothing) {
  ExportEnv env;
  struct Case {
    const char* kind;
    const char* date;
    const char* want;
  } cases[] = {
      {"Day", "2026-03-05", "unknown report kind Day"},
      {"day", "2026/03/05", "날짜 형식은 YYYY-MM-DD입니다"},
      {"week", "../x", "날짜 형식은 YYYY-MM-DD입니다"},
  };
  for (const auto& c : cases) {
    Answer a = dispatch("export_markdown", Json{{"kind", c.kind}, {"date", c.date}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.want) << c.kind << " " << c.date;
  }
  // No report was made or read for them.
  EXPECT_FALSE(fs::exists(env.dir / "data" / "reports"));
  EXPECT_TRUE(test::names_in(env.downloads).empty());
  // A download folder that cannot be made: told in Korean, the file in its
  // place left as it was.
  fs::remove_all(env.downloads);
  test::write_file(env.dir / "home" / "Downloads", "mine");
  Answer a = dispatch("export_markdown", Json{{"kind", "day"}, {"date", "2020-01-01"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "다운로드 폴더를 만들지 못했습니다(" + env.downloads.string() + "): 같은 이름의 파일이 이미 있습니다");
  EXPECT_EQ(test::read_file(env.downloads), "mine");
  fs::remove(env.downloads);
  test::write_file(env.dir / "home" / "file", "mine");
  test::set_env("XDG_DOWNLOAD_DIR", (env.dir / "home" / "file" / "Downloads").string());
  a = dispatch("export_markdown", Json{{"kind", "day"}, {"date", "2020-01-01"}});
  EXPECT_EQ(a.payload, "다운로드 폴더를 만들지 못했습니다(" + (env.dir / "home" / "file" / "Downloads").string() +
                           "): 경로 중간에 폴더가 아닌 파일이 있습니다");
}

// A Korean desktop names its download folder in user-dirs.dirs; with only
// that folder configured and not made yet, the export makes it and writes
// there, and no English ~/Downloads appears.
TEST(ExportMarkdown, IntoTheDesktopsDownloadFolder) {
  ExportEnv env;
  fs::remove_all(env.downloads);
  const fs::path home = env.dir / "home";
  test::write_file(home / ".config" / "user-dirs.dirs",
                   "# This file is written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n"
                   "XDG_DOWNLOAD_DIR=\"$HOME/다운로드\"\n");
  EXPECT_EQ(downloads_dir(), home / "다운로드");
  Answer a = dispatch("export_markdown", Json{{"kind", "day"}, {"date", "2026-03-05"}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, Json((home / "다운로드" / "Kelto-2026-03-05.md").string()).dump());
  EXPECT_TRUE(fs::is_regular_file(home / "다운로드" / "Kelto-2026-03-05.md"));
  EXPECT_FALSE(fs::exists(env.downloads));

  FakePrinter shell;
  auto pdf = export_pdf_with(&shell, "month", "2026-03-05", 0, std::chrono::seconds(10));
  ASSERT_TRUE(pdf) << pdf.error();
  shell.late.join();
  EXPECT_EQ(*pdf, (home / "다운로드" / "Kelto-month-2026-03.pdf").string());
}

TEST(DownloadsDir, UserDirsFileAsTheDesktopWritesIt) {
  const fs::path home = "/home/민지";
  struct Case {
    const char* text;
    const char* want;  // empty: the file names no usable folder
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/다운로드\"\n", "/home/민지/다운로드"},
      {"XDG_DOWNLOAD_DIR=\"/srv/내려받기/\"\r\n", "/srv/내려받기"},
      {"XDG_DOWNLOAD_DIR=/plain\n", "/plain"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/민지"},  // turned off: the home folder itself
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/민지/b"},  // the last one
      {"XDG_DOWNLOAD_DIR=\"다운로드\"\n", ""},  // relative: would follow the working folder
      {"XDG_DOWNLOAD_DIR=\"\"\n", ""},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/x\"\n XDG_DOWNLOAD_DIR=\"/y\"\nXDG_MUSIC_DIR=\"/m\"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(download_dir_in_user_dirs(c.text, home), fs::path(c.want)) << c.text;

  // Where the file is looked for: $XDG_CONFIG_HOME, else ~/.config; an
  // exported XDG_DOWNLOAD_DIR comes first.
  ExportEnv env;
  const fs::path h = env.dir / "home";
  test::write_file(h / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/다운로드\"\n");
  test::write_file(env.dir / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  EXPECT_EQ(downloads_dir(), h / "다운로드");
  test::set_env("XDG_CONFIG_HOME", (env.dir / "cfg").string());
  EXPECT_EQ(downloads_dir(), h / "Téléchargements");
  test::set_env("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ(downloads_dir(), h / "다운로드");
  test::set_env("XDG_DOWNLOAD_DIR", "/srv/downloads");
  EXPECT_EQ(downloads_dir(), fs::path("/srv/downloads"));
  test::set_env("XDG_DOWNLOAD_DIR", "relative");
  EXPECT_EQ(downloads_dir(), h / "다운로드");
}

TEST(ExportErrors, SystemTextsInKorean) {
  EXPECT_EQ(korean_file_error(std::strerror(ENOSPC)), "디스크에 남은 공간이 없습니다");
  EXPECT_EQ(korean_file_error(std::strerror(EACCES)), "권한이 없습니다");
  EXPECT_EQ(korean_file_error(std::strerror(EROFS)), "읽기 전용 디스크입니다");
  EXPECT_EQ(korean_file_error("something new"), "시스템 오류(something new)");
}

TEST(ClassifyBlockers, NothingToClassifyAnswersZeroWithoutTheAgent) {
  ExportEnv env;
  // An agent that would fail if it were run.
  test::set_env("KELTO_CLAUDE_BIN", (env.dir / "no-such-agent").string());
  EXPECT_EQ(dispatch("classify_blockers", Json::object()).payload, "0");
  Report r;
  r.date = "2026-03-05";
  r.digest.date = r.date;
  ProjectDigest p;
  p.name = "web";
  p.root = "/w/web";
  r.digest.projects.push_back(p);
  r.summary = Summary{};
  Blocker b;
  b.title = "테스트 실패";
  b.kind = "test_fail";
  r.summary->blockers.push_back(b);
  ASSERT_TRUE(save_day_report(r));
  EXPECT_EQ(dispatch("classify_blockers", Json::object()).payload, "0");
  // A kind of spaces counts as none: now the agent is asked, and its
  // failure is the answer.
  r.summary->blockers[0].kind = "  ";
  ASSERT_TRUE(save_day_report(r));
  Answer a = dispatch("classify_blockers", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.payload.empty());
}

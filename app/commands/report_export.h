// Saving the report the main window shows into the Downloads folder, as its
// Markdown note or as a PDF print of the page.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "commands/shell_hooks.h"

namespace kelto::commands {

inline constexpr std::string_view kMainWindowGone = "메인 창이 없어 PDF를 만들지 못했습니다";
inline constexpr std::string_view kPdfTooLate = "PDF가 제때 만들어지지 않았습니다";
inline constexpr std::string_view kPdfNotStarted = "인쇄를 시작하지 못했습니다";
inline constexpr std::string_view kPdfFailed = "PDF를 만들지 못했습니다";
inline constexpr std::string_view kNoDownloadsDir = "다운로드 폴더를 찾지 못했습니다";

// The export's base name without extension: "Kelto-{date}", "Kelto-week-{Monday}"
// or "Kelto-month-{YYYY-MM}". The date must be a real YYYY-MM-DD day (a month
// export also takes YYYY-MM) before any of it becomes part of a file name;
// otherwise "날짜 형식은 YYYY-MM-DD입니다". Another kind: "unknown report kind {kind}".
Result<std::string> report_file_name(std::string_view kind, std::string_view date, int64_t offset_seconds);

// The desktop's download folder: $XDG_DOWNLOAD_DIR when set, else the line
// XDG_DOWNLOAD_DIR of user-dirs.dirs in $XDG_CONFIG_HOME (~/.config), read
// as Qt reads it ("$HOME/다운로드" on a Korean desktop), else Downloads in the
// home folder (HOME, or the password database when HOME is unset). Only an
// absolute folder counts. Empty only when no home is known. Reads that one
// file, creates nothing.
std::filesystem::path downloads_dir();

// The folder of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with
// "$HOME" standing for `home`; empty when no line names an absolute one.
std::filesystem::path download_dir_in_user_dirs(std::string_view text, const std::filesystem::path& home);

// A failure of the system while saving an export, told in Korean: the
// system's error text becomes its Korean description.
std::string korean_file_error(std::string_view system_text);

// The Markdown note of a day, week or month, from the records-only job (no
// agent runs), exactly as the note renderer gives it.
Result<std::string> report_markdown(std::string_view kind, std::string_view date, int64_t offset_seconds);

// The Markdown export: the note written under a free name in the Downloads
// folder, created exclusively so nothing is overwritten. The path written.
Result<std::string> export_markdown_at(std::string_view kind, std::string_view date, int64_t offset_seconds);

// True for bytes that can be a PDF file: non-empty and starting "%PDF-".
bool looks_like_pdf(std::string_view bytes);

// The PDF export with the wait given: posts the print through the shell,
// waits for its one result, and writes the bytes under a free name in the
// Downloads folder. The path written, or the export's refusal texts.
Result<std::string> export_pdf_with(ShellHooks* shell, std::string_view kind, std::string_view date,
                                    int64_t offset_seconds, std::chrono::milliseconds wait);

}  // namespace kelto::commands

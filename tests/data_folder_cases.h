// The data-folder rule as a table, run in both programs: in-process through
// kelto_shared, and through the built kelto-hook, which must write where the
// app reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelto::test {

struct DataFolderCase {
  const char* what;
  std::optional<std::string> kelto_home;     // nullopt: unset
  std::optional<std::string> xdg_data_home;  // nullopt: unset; "@" stands for <home>
  bool former_exists;                        // ~/Library/Application Support/kelto is a folder
  std::string expected;                      // "@" stands for <home>
};

inline std::vector<DataFolderCase> data_folder_cases() {
  return {
      {"nothing set: the XDG default", std::nullopt, std::nullopt, false, "@/.local/share/kelto"},
      {"XDG_DATA_HOME absolute", std::nullopt, "@/xdg", false, "@/xdg/kelto"},
      {"XDG_DATA_HOME empty counts as unset", std::nullopt, "", false, "@/.local/share/kelto"},
      {"XDG_DATA_HOME relative counts as unset", std::nullopt, "rel/xdg", false, "@/.local/share/kelto"},
      {"a former folder in use is kept", std::nullopt, "@/xdg", true, "@/Library/Application Support/kelto"},
      {"KELTO_HOME wins over everything", "@/mine", "@/xdg", true, "@/mine"},
      {"KELTO_HOME empty counts as unset", "", "@/xdg", false, "@/xdg/kelto"},
  };
}

// "@" at the start of `text` replaced by `home`.
inline std::string at_home(const std::string& text, const std::filesystem::path& home) {
  return text.rfind('@', 0) == 0 ? home.string() + text.substr(1) : text;
}

}  // namespace kelto::test

/*
 * Turns the portal's colour-scheme number or the GTK theme settings into a Scheme and renders a
 * Scheme as JSON text. The GTK path tries GTK_THEME, then the gsettings value, then a settings.ini
 * text, matching "dark" in any case.
 */
#include "shell/appearance.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "shared/text.h"

namespace kelto::shell {

namespace {

bool names_dark(std::string_view theme) {
  std::string lower(theme);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("dark") != std::string::npos;
}

// Trims, then peels any run of quotes from both ends and trims again, so gsettings' 'Adwaita-dark'
// becomes Adwaita-dark.
std::string_view strip(std::string_view s) {
  s = text::trim(s);
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return text::trim(s);
}

}  // namespace

Scheme scheme_from_portal(uint32_t value) {
  if (value == 1) return Scheme::dark;
  if (value == 2) return Scheme::light;
  return Scheme::none;
}

Scheme scheme_from_gtk(std::string_view gtk_theme_env, std::string_view gsettings_theme,
                       std::string_view settings_ini) {
  // GTK_THEME="Adwaita:dark": the variant after the colon counts too.
  if (!strip(gtk_theme_env).empty()) return names_dark(gtk_theme_env) ? Scheme::dark : Scheme::none;
  // A non-empty source decides even when it names a light theme: that gives none, and settings.ini
  // is never read.
  if (!strip(gsettings_theme).empty()) return names_dark(strip(gsettings_theme)) ? Scheme::dark : Scheme::none;
  bool in_settings = false;
  Scheme found = Scheme::none;
  text::LineCursor lines(settings_ini);
  while (auto raw = lines.next()) {
    std::string_view line = text::trim(*raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Any section header switches the state; only keys under exactly [Settings] count.
    if (line.front() == '[') {
      in_settings = line == "[Settings]";
      continue;
    }
    size_t eq = line.find('=');
    if (!in_settings || eq == line.npos) continue;
    std::string_view key = text::trim(line.substr(0, eq)), value = strip(line.substr(eq + 1));
    // Later keys never undo dark: a prefer-dark of 0 after a dark theme name leaves found as dark.
    if (key == "gtk-application-prefer-dark-theme" && (value == "1" || value == "true")) found = Scheme::dark;
    if (key == "gtk-theme-name" && names_dark(value)) found = Scheme::dark;
  }
  return found;
}

std::string_view scheme_json(Scheme s) {
  switch (s) {
    case Scheme::dark: return "\"dark\"";
    case Scheme::light: return "\"light\"";
    case Scheme::none: break;
  }
  return "null";
}

}  // namespace kelto::shell

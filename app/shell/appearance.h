// The desktop's light or dark preference, read the Linux way: the XDG desktop
// portal's `org.freedesktop.appearance` `color-scheme`, else the GTK theme.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto::shell {

enum class Scheme { none, dark, light };

// The portal's value: 1 prefers dark, 2 prefers light, anything else (0, no
// preference) says nothing.
Scheme scheme_from_portal(uint32_t value);

// The GTK fallback: dark when the theme named by GTK_THEME, by GNOME's
// `gtk-theme` setting (as gsettings prints it, quotes and all) or in GTK's
// settings.ini (`gtk-theme-name`, `gtk-application-prefer-dark-theme`) is a
// dark one; otherwise no preference, as a light theme name is only the
// default. The first source that names a theme decides.
Scheme scheme_from_gtk(std::string_view gtk_theme_env, std::string_view gsettings_theme,
                       std::string_view settings_ini);

// What the page is told: "dark", "light" or null, as JSON text.
std::string_view scheme_json(Scheme s);

}  // namespace kelto::shell

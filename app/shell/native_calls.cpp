/*
 * Answers whether a page may make a desktop call by looking up its full "group.command" name in
 * one fixed table. The table is a constexpr array of string views built at compile time, so
 * nothing needs setting up before the first check. native_call_allowed is its only reader, and
 * adding a call means adding one more string to ALLOWED.
 */
#include "shell/native_calls.h"

#include <algorithm>
#include <array>

namespace kelto::shell {

namespace {

// Reading the application and its windows, drawing menus and tray icons,
// the zoom and dragging of a window, the folder picker, launch at login,
// quitting, restart and the updater. Window setters (show, hide, close,
// move, resize), notifications and the other dialogs are left out.
constexpr std::array ALLOWED = std::to_array<std::string_view>({
    "app.bundle_type", "app.identifier", "app.name", "app.register_listener", "app.remove_listener",
    "app.supports_multiple_windows", "app.version", "app.framework_version",
    "autostart.enable", "autostart.disable", "autostart.is_enabled",
    "dialog.open",
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    "menu.append", "menu.create_default", "menu.get", "menu.insert", "menu.is_checked", "menu.is_enabled",
    "menu.items", "menu.new", "menu.popup", "menu.prepend", "menu.remove", "menu.remove_at",
    "menu.set_accelerator", "menu.set_as_app_menu", "menu.set_as_help_menu_for_nsapp", "menu.set_as_window_menu",
    "menu.set_as_windows_menu_for_nsapp", "menu.set_checked", "menu.set_enabled", "menu.set_icon", "menu.set_text",
    "menu.text",
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join", "path.normalize",
    "path.resolve", "path.resolve_directory",
    "process.exit", "process.restart",
    "resources.close",
    "tray.get_by_id", "tray.new", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_icon_with_as_template", "tray.set_menu", "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path",
    "tray.set_title", "tray.set_tooltip", "tray.set_visible",
    "updater.check", "updater.download", "updater.install", "updater.download_and_install",
    "webview.get_all_webviews", "webview.internal_toggle_devtools", "webview.set_webview_zoom",
    "webview.webview_position", "webview.webview_size",
    "window.activity_name", "window.available_monitors", "window.current_monitor", "window.cursor_position",
    "window.get_all_windows", "window.inner_position", "window.inner_size", "window.internal_toggle_maximize",
    "window.is_always_on_top", "window.is_closable", "window.is_decorated", "window.is_enabled",
    "window.is_focused", "window.is_fullscreen", "window.is_maximizable", "window.is_maximized",
    "window.is_minimizable", "window.is_minimized", "window.is_resizable", "window.is_visible",
    "window.monitor_from_point", "window.outer_position", "window.outer_size", "window.primary_monitor",
    "window.scale_factor", "window.scene_identifier", "window.start_dragging", "window.theme", "window.title",
});

}  // namespace

// The whole name must match exactly, case included, with no prefix or group wildcard. So "window"
// alone, "window.set_title" or an empty name is refused.
bool native_call_allowed(std::string_view name) {
  // A linear scan over the table, which is not sorted (autostart.enable comes before
  // autostart.disable), so a binary search would need the entries sorted first.
  return std::find(ALLOWED.begin(), ALLOWED.end(), name) != ALLOWED.end();
}

}  // namespace kelto::shell

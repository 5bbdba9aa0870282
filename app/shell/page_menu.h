// The page's own right-click menu. The web engine's standard one is a
// browser's (Back, Reload, Save page, View source, Inspect, in English):
// here a right click on the page shows nothing, and in a text field or on
// selected text only the editing actions, in Korean.
#pragma once

#include <string_view>
#include <vector>

namespace kelto::shell {

// What the page says about the place that was right-clicked.
struct EditSpot {
  bool editable = false;       // a text field
  bool has_selection = false;  // selected text, in a field or not
  bool can_cut = false;
  bool can_copy = false;
  bool can_paste = false;
  bool can_select_all = false;
};

enum class EditAction { cut, copy, paste, select_all };

struct PageMenuItem {
  EditAction action;
  std::string_view label;
  bool enabled;
  bool operator==(const PageMenuItem&) const = default;
};

// In a text field: cut, copy, paste, select all (each enabled as the field
// allows); on selected text elsewhere: copy and select all; anywhere else
// nothing, and no menu is shown.
std::vector<PageMenuItem> page_menu_items(const EditSpot& spot);

}  // namespace kelto::shell

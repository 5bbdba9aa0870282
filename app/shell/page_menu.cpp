/*
 * Builds the right-click items from the page's report. A text field wins over a selection, so
 * selected text inside a field still gets all four items.
 */
#include "shell/page_menu.h"

namespace kelto::shell {

std::vector<PageMenuItem> page_menu_items(const EditSpot& s) {
  if (s.editable) {
    return {{EditAction::cut, "잘라내기", s.can_cut},
            {EditAction::copy, "복사", s.can_copy},
            {EditAction::paste, "붙여넣기", s.can_paste},
            {EditAction::select_all, "모두 선택", s.can_select_all}};
  }
  if (s.has_selection) return {{EditAction::copy, "복사", s.can_copy}, {EditAction::select_all, "모두 선택", s.can_select_all}};
  return {};
}

}  // namespace kelto::shell

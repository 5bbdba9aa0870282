// Points and rectangles of the desktop in Qt's global coordinates (origin
// top left, y down), for the shell's placement rules that tests run without Qt.
#pragma once

namespace kelto::shell {

struct Point {
  int x = 0;
  int y = 0;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

}  // namespace kelto::shell

// Where the main window opens the first time: at its full size where the
// screen's usable area holds it with its frame, else as large as the area
// holds, and wholly inside the area, also on an area smaller than the
// window's usual minimum. Qt's global coordinates: origin top left, y down.
#pragma once

#include "shell/geometry.h"

namespace kelto::shell {

// What the window manager's frame adds around the window on each side.
struct Margins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

inline constexpr int MAIN_WIDTH = 1080;
inline constexpr int MAIN_HEIGHT = 760;
inline constexpr int MAIN_MIN_WIDTH = 720;
inline constexpr int MAIN_MIN_HEIGHT = 480;

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The window's own area (inside its frame) on the usable area `available`
// (QScreen::availableGeometry): 1080 x 760 where that fits with the frame,
// else each side as long as the area leaves; its frame centred in the area.
Rect first_main_geometry(const Rect& available, const Margins& frame);

// The least size the window may be given on `available`: 720 x 480, or
// less where the area with the frame leaves less, so that neither the
// window nor a maximised one ever reaches past the area (a title bar or a
// "종료" under the screen's edge is out of reach).
Size main_minimum_size(const Rect& available, const Margins& frame);

// Whether a window placed at `window` before its frame was known must be
// placed again now that it is: a frame larger than guessed reaches out of
// the area, one smaller leaves room for a larger window. A window that fits
// at its size only stays where it is; so does one that cannot be placed
// better, at the area's corner already.
bool main_needs_placing(const Rect& available, const Margins& frame, const Rect& window);

}  // namespace kelto::shell

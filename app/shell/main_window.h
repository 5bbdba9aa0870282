// Where the main window opens the first time: at its full size where the
// screen's usable area holds it with its frame, else as large as the area
// holds (never under its minimum), and wholly inside the area. Qt's global
// coordinates: origin top left, y down.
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

// The window's own area (inside its frame) on the usable area `available`
// (QScreen::availableGeometry): 1080 x 760 where that fits with the frame,
// else each side as long as the area leaves, but at least 720 x 480; its
// frame centred in the area, or at the area's top left corner where it is
// larger, so the title bar stays in reach.
Rect first_main_geometry(const Rect& available, const Margins& frame);

// Whether a window placed at `window` before its frame was known must be
// placed again now that it is: a frame larger than guessed reaches out of
// the area, one smaller leaves room for a larger window. A window that fits
// at its size only stays where it is.
bool main_needs_placing(const Rect& available, const Margins& frame, const Rect& window);

}  // namespace kelto::shell

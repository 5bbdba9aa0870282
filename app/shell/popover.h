// Where the popover opens: next to the pointer, on the side of the screen's
// usable area that the pointer is nearest to (a click on a tray icon in a
// bottom panel opens it above the pointer, in a top panel below it, in a
// side panel beside it), always inside that area as far as it fits. Qt's
// global coordinates: origin top left, y down.
#pragma once

#include <optional>
#include <vector>

#include "shell/geometry.h"

namespace kelto::shell {

struct ScreenArea {
  Rect frame;    // the whole screen
  Rect visible;  // without panels and docks (QScreen::availableGeometry)
};

inline constexpr int POPOVER_WIDTH = 380;
inline constexpr int POPOVER_HEIGHT = 520;
// Between the popover and the usable area's edges along the panel.
inline constexpr int POPOVER_SIDE_MARGIN = 8;
// Between the popover and the pointer (or the panel) it opens from.
inline constexpr int POPOVER_GAP = 4;

// The screen whose frame holds the pointer (edges included), else the
// primary one; nothing when there is no screen at all.
std::optional<ScreenArea> popover_screen(Point pointer, const std::vector<ScreenArea>& screens, int primary);

// The side the popover opens from: the side of the visible area the pointer
// lies beyond (it is on a panel there; top or bottom win over a side at a
// corner), else the side it is nearest to (top, bottom, left, right on a
// tie). From the top it hangs 4 points below the pointer or the area's top,
// whichever is lower; from the bottom it stands 4 points above; from a side
// it opens 4 points beside. Along the side it is centred on the pointer, at
// least 8 points inside the area's ends (the left or top limit wins where the
// area is too small). Without a screen, it hangs from the pointer.
Rect place_popover(Point pointer, const std::optional<ScreenArea>& screen);

}  // namespace kelto::shell

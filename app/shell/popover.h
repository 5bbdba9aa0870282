// Where the popover opens: under the pointer, just below the top of the
// screen's usable area. Qt's global coordinates: origin top left, y down.
#pragma once

#include <optional>
#include <vector>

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

struct ScreenArea {
  Rect frame;    // the whole screen
  Rect visible;  // without panels and docks
};

inline constexpr int POPOVER_WIDTH = 380;
inline constexpr int POPOVER_HEIGHT = 520;
inline constexpr int POPOVER_SIDE_MARGIN = 8;
inline constexpr int POPOVER_TOP_GAP = 4;

// The screen whose frame holds the pointer (edges included), else the
// primary one; nothing when there is no screen at all.
std::optional<ScreenArea> popover_screen(Point pointer, const std::vector<ScreenArea>& screens, int primary);

// Centred under the pointer as far as 8 points inside the visible area's
// sides allow (the left limit wins on a screen too narrow), its top 4 points
// below the visible area's top. Without a screen, it hangs from the pointer.
Rect place_popover(Point pointer, const std::optional<ScreenArea>& screen);

}  // namespace kelto::shell

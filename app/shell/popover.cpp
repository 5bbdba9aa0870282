#include "shell/popover.h"

#include <algorithm>

namespace kelto::shell {

namespace {

bool holds(const Rect& r, Point p) {
  return r.x <= p.x && p.x <= r.x + r.width && r.y <= p.y && p.y <= r.y + r.height;
}

}  // namespace

std::optional<ScreenArea> popover_screen(Point pointer, const std::vector<ScreenArea>& screens, int primary) {
  for (const auto& s : screens)
    if (holds(s.frame, pointer)) return s;
  if (primary >= 0 && static_cast<size_t>(primary) < screens.size()) return screens[primary];
  return std::nullopt;
}

Rect place_popover(Point pointer, const std::optional<ScreenArea>& screen) {
  const int half = POPOVER_WIDTH / 2;
  if (!screen) return Rect{pointer.x - half, pointer.y, POPOVER_WIDTH, POPOVER_HEIGHT};
  const Rect& v = screen->visible;
  int lo = v.x + POPOVER_SIDE_MARGIN;
  int hi = std::max(v.x + v.width - POPOVER_WIDTH - POPOVER_SIDE_MARGIN, lo);
  int x = std::clamp(pointer.x - half, lo, hi);
  return Rect{x, v.y + POPOVER_TOP_GAP, POPOVER_WIDTH, POPOVER_HEIGHT};
}

}  // namespace kelto::shell

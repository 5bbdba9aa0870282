/*
 * Chooses the screen a popover opens on and its rectangle there. popover_screen picks the screen
 * from the pointer, and place_popover takes that choice, finds the side of the visible area the
 * pointer is beyond or nearest to, and places the fixed 380 x 520 box. It uses centred along that
 * side and inside across it.
 */
#include "shell/popover.h"

#include <algorithm>
#include <cstdlib>

namespace kelto::shell {

namespace {

// Edges count as inside: a pointer at x = r.x + r.width still belongs to this frame, so on two
// touching screens the first one listed wins.
bool holds(const Rect& r, Point p) {
  return r.x <= p.x && p.x <= r.x + r.width && r.y <= p.y && p.y <= r.y + r.height;
}

enum class Side { top, bottom, left, right };

Side nearest_side(Point p, const Rect& v) {
  const int right = v.x + v.width, bottom = v.y + v.height;
  // Beyond an edge: the pointer is on a panel there.
  if (p.y < v.y) return Side::top;
  if (p.y > bottom) return Side::bottom;
  if (p.x < v.x) return Side::left;
  if (p.x > right) return Side::right;
  const int top_d = p.y - v.y, bottom_d = bottom - p.y, left_d = p.x - v.x, right_d = right - p.x;
  // Inside the area the smallest edge distance wins, and the if-chain below settles ties in the
  // order top, bottom, left, right.
  const int least = std::min({top_d, bottom_d, left_d, right_d});
  if (least == top_d) return Side::top;
  if (least == bottom_d) return Side::bottom;
  if (least == left_d) return Side::left;
  return Side::right;
}

// Centred on `at` between the area's ends [lo, lo + length], 8 inside.
int centred(int at, int size, int lo, int length) {
  const int first = lo + POPOVER_SIDE_MARGIN;
  // An area shorter than size plus both margins drops last to first, so the box sits at the low
  // margin: with lo = 0, length = 300 and size = 380, first = last = 8.
  const int last = std::max(lo + length - size - POPOVER_SIDE_MARGIN, first);
  return std::clamp(at - size / 2, first, last);
}

// Away from the panel, kept inside the area; the near edge wins when it is
// too small.
int inside(int pos, int size, int lo, int length) { return std::max(std::min(pos, lo + length - size), lo); }

}  // namespace

std::optional<ScreenArea> popover_screen(Point pointer, const std::vector<ScreenArea>& screens, int primary) {
  for (const auto& s : screens)
    if (holds(s.frame, pointer)) return s;
  // A negative primary index, or one past the end, gives no screen, just as an empty list does.
  if (primary >= 0 && static_cast<size_t>(primary) < screens.size()) return screens[primary];
  return std::nullopt;
}

Rect place_popover(Point pointer, const std::optional<ScreenArea>& screen) {
  const int w = POPOVER_WIDTH, h = POPOVER_HEIGHT;
  if (!screen) return Rect{pointer.x - w / 2, pointer.y, w, h};
  const Rect& v = screen->visible;
  const int right = v.x + v.width, bottom = v.y + v.height;
  switch (nearest_side(pointer, v)) {
    case Side::top:
      return Rect{centred(pointer.x, w, v.x, v.width),
                  inside(std::max(pointer.y, v.y) + POPOVER_GAP, h, v.y, v.height), w, h};
    case Side::bottom: {
      // For visible {0, 0, 1920, 1040} and a pointer at (1800, 1060) on a bottom panel: y = 1040 -
      // 4 - 520 = 516, and x = clamp(1610, 8, 1532) = 1532.
      const int y = std::min(pointer.y, bottom) - POPOVER_GAP - h;
      return Rect{centred(pointer.x, w, v.x, v.width), std::max(y, v.y), w, h};
    }
    case Side::left:
      return Rect{inside(std::max(pointer.x, v.x) + POPOVER_GAP, w, v.x, v.width),
                  centred(pointer.y, h, v.y, v.height), w, h};
    case Side::right: {
      const int x = std::min(pointer.x, right) - POPOVER_GAP - w;
      return Rect{std::max(x, v.x), centred(pointer.y, h, v.y, v.height), w, h};
    }
  }
  return Rect{pointer.x - w / 2, pointer.y, w, h};
}

}  // namespace kelto::shell

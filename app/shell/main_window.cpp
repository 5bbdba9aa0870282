#include "shell/main_window.h"

#include <algorithm>

namespace kelto::shell {

namespace {

// What a side may take: the room the area leaves it beside the frame, and
// never less than one point (an area no larger than its frame still gets a
// window, at its corner).
int room(int area, int before, int after) { return std::max(1, area - before - after); }

// A side's length: the full one where the room allows, else the room.
int side(int room, int full) { return std::min(full, room); }

// The frame's start on one axis: centred, or at the area's start when the
// frame is the longer.
int start(int area_start, int area_length, int outer) { return area_start + std::max(0, (area_length - outer) / 2); }

}  // namespace

Rect first_main_geometry(const Rect& available, const Margins& frame) {
  const int width = side(room(available.width, frame.left, frame.right), MAIN_WIDTH);
  const int height = side(room(available.height, frame.top, frame.bottom), MAIN_HEIGHT);
  const int x = start(available.x, available.width, width + frame.left + frame.right) + frame.left;
  const int y = start(available.y, available.height, height + frame.top + frame.bottom) + frame.top;
  return Rect{x, y, width, height};
}

Size main_minimum_size(const Rect& available, const Margins& frame) {
  return Size{side(room(available.width, frame.left, frame.right), MAIN_MIN_WIDTH),
              side(room(available.height, frame.top, frame.bottom), MAIN_MIN_HEIGHT)};
}

bool main_needs_placing(const Rect& available, const Margins& frame, const Rect& window) {
  const Rect best = first_main_geometry(available, frame);
  if (best.width != window.width || best.height != window.height) return true;
  const int left = window.x - frame.left, top = window.y - frame.top;
  const int right = window.x + window.width + frame.right, bottom = window.y + window.height + frame.bottom;
  const bool inside = left >= available.x && top >= available.y && right <= available.x + available.width &&
                      bottom <= available.y + available.height;
  // A window on an area no larger than its frame stays put once it stands
  // at the area's corner: moving it again would gain nothing.
  return !inside && (window.x != best.x || window.y != best.y);
}

}  // namespace kelto::shell

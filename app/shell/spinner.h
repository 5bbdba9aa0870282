// The menu-bar icon and its turning frames. Pixels are RGBA, rows top to
// bottom; the picture lives in the alpha channel alone, colour bytes are 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::shell {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  uint8_t alpha(int x, int y) const { return rgba[(static_cast<size_t>(y) * width + x) * 4 + 3]; }
  bool operator==(const Image&) const = default;
};

inline constexpr int ICON_SIZE = 44;
inline constexpr int SPINNER_FRAMES = 80;
inline constexpr int SPIN_FRAME_MS = 50;
inline constexpr int IDLE_POLL_MS = 200;

// The plain icon: four lobes around an empty centre, 44 x 44.
Image tray_glyph();

// Frame k is the image turned clockwise by k x 4.5 degrees about its centre,
// resampled bilinearly from the alpha channel; neighbours outside the image
// add nothing, so turned edges fade rather than wrap.
std::vector<Image> spinner_frames(const Image& plain);

// What the spinner shows next, given whether a summary is being made now.
// Idle passes touch nothing; the plain icon comes back once when work ends.
class SpinnerClock {
 public:
  struct Step {
    enum Kind { none, frame, plain } kind = none;
    int frame_index = 0;
    int sleep_ms = IDLE_POLL_MS;
  };
  Step tick(bool busy);

 private:
  int next_ = 0;
  bool was_busy_ = false;
};

// The outline that keeps the glyph readable on a panel of its own colour:
// the alpha of `mask` spread outwards by `radius` pixels (edges smoothed),
// drawn in the contrasting colour under the glyph.
Image halo(const Image& mask, double radius);

// The tooltip of the menu-bar icon.
std::string waiting_tooltip(uint64_t waiting);
// The number drawn on the icon: none at 0, one digit, "9+" past 9. A panel
// shows the icon at 22 to 24 px: two digits there come out about 3 x 5
// pixels each and cannot be read.
std::string waiting_badge(uint64_t waiting);

}  // namespace kelto::shell

/*
 * Draws the tray icon and the pictures made from it, all in the alpha channel. tray_glyph renders
 * the plain shape by supersampling, spinner_frames turns such an image into SPINNER_FRAMES rotated
 * copies, and halo widens a mask into an outline. SpinnerClock tells the caller on each tick which
 * of those frames to show and how long to sleep.
 */
#include "shell/spinner.h"

#include <algorithm>
#include <cmath>

namespace kelto::shell {

Image tray_glyph() {
  Image img{ICON_SIZE, ICON_SIZE, std::vector<uint8_t>(ICON_SIZE * ICON_SIZE * 4, 0)};
  // The centre is 21.5 for a 44-pixel side, midway between the two middle pixels, so the shape is
  // symmetric.
  const double c = (ICON_SIZE - 1) * 0.5;
  const double lobe_r = 7.4, lobe_d = 10.2, hole_r = 3.6;
  const int sub = 4;  // sub-samples per axis: smooth edges
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      int hits = 0;
      for (int sy = 0; sy < sub; ++sy) {
        for (int sx = 0; sx < sub; ++sx) {
          // The samples sit at x - 0.375, x - 0.125, x + 0.125 and x + 0.375, measured from the
          // centre c.
          double px = x + (sx + 0.5) / sub - 0.5 - c;
          double py = y + (sy + 0.5) / sub - 0.5 - c;
          if (std::hypot(px, py) < hole_r) continue;
          bool in = false;
          for (int k = 0; k < 4 && !in; ++k) {
            // The lobe centres lie on the diagonals (45, 135, 225 and 315 degrees), 10.2 from the
            // centre.
            double a = M_PI / 4 + k * M_PI / 2;
            in = std::hypot(px - lobe_d * std::cos(a), py - lobe_d * std::sin(a)) < lobe_r;
          }
          // A ring ties the lobes into one shape.
          double d = std::hypot(px, py);
          if (!in && d > 6.0 && d < 9.0) in = true;
          hits += in;
        }
      }
      // Alpha is coverage: 8 of the 16 samples inside gives lround(127.5) = 128.
      img.rgba[(static_cast<size_t>(y) * ICON_SIZE + x) * 4 + 3] =
          static_cast<uint8_t>(std::lround(255.0 * hits / (sub * sub)));
    }
  }
  return img;
}

std::vector<Image> spinner_frames(const Image& plain) {
  const int w = plain.width, h = plain.height;
  const double cx = (w - 1) * 0.5, cy = (h - 1) * 0.5;
  std::vector<Image> frames;
  frames.reserve(SPINNER_FRAMES);
  for (int k = 0; k < SPINNER_FRAMES; ++k) {
    // One full turn spread over 80 frames: 2π / 80, which is 4.5 degrees per frame.
    double a = k * 6.283185307179586 / 80.0;
    double s = std::sin(a), c = std::cos(a);
    Image f{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0)};
    for (int r = 0; r < h; ++r) {
      for (int q = 0; q < w; ++q) {
        double dx = q - cx, dy = r - cy;
        // Each output pixel looks up its source point in `plain`, so every output pixel gets a
        // value and no holes appear.
        double sx = cx + (c * dx + s * dy), sy = cy + (c * dy - s * dx);
        double x0 = std::floor(sx), fx = sx - x0;
        double y0 = std::floor(sy), fy = sy - y0;
        double sum = 0;
        for (int ox = 0; ox < 2; ++ox) {
          double wx = ox ? fx : 1 - fx;
          for (int oy = 0; oy < 2; ++oy) {
            double wy = oy ? fy : 1 - fy;
            double col = x0 + ox, row = y0 + oy;
            if (col < 0 || col >= w || row < 0 || row >= h) continue;
            sum += wy * (wx * plain.alpha(static_cast<int>(col), static_cast<int>(row)));
          }
        }
        // The weights sum to at most 1, so the sum stays within 0 to 255, and min guards against
        // rounding.
        f.rgba[(static_cast<size_t>(r) * w + q) * 4 + 3] = static_cast<uint8_t>(std::min(std::round(sum), 255.0));
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

SpinnerClock::Step SpinnerClock::tick(bool busy) {
  Step step;
  if (busy) {
    step.kind = Step::frame;
    step.frame_index = next_;
    // Frames cycle from 0 to 79 and then wrap.
    next_ = (next_ + 1) % SPINNER_FRAMES;
    step.sleep_ms = SPIN_FRAME_MS;
  } else {
    // Only the first idle tick after busy ones asks for the plain icon, and later idle ticks
    // return none. next_ is reset so the next spin starts at frame 0.
    if (was_busy_) step.kind = Step::plain;
    next_ = 0;
    step.sleep_ms = IDLE_POLL_MS;
  }
  was_busy_ = busy;
  return step;
}

Image halo(const Image& mask, double radius) {
  const int w = mask.width, h = mask.height;
  Image out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0)};
  // With radius 1.5, r = 2: a neighbour at distance 2 gets reach 1.5 + 0.5 - 2 = 0, and one at
  // distance 1 gets 1.
  const int r = static_cast<int>(std::ceil(radius));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double best = 0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
          int sx = x + dx, sy = y + dy;
          if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
          // Full strength inside the radius, fading over the last pixel.
          double reach = std::clamp(radius + 0.5 - std::hypot(dx, dy), 0.0, 1.0);
          // The strongest reached neighbour sets the pixel, not a sum, so overlapping spread never
          // goes above the mask's own alpha.
          best = std::max(best, reach * mask.alpha(sx, sy));
        }
      }
      out.rgba[(static_cast<size_t>(y) * w + x) * 4 + 3] = static_cast<uint8_t>(std::lround(best));
    }
  }
  return out;
}

std::string waiting_tooltip(uint64_t waiting) { return "나를 기다리는 세션 " + std::to_string(waiting); }

std::string waiting_badge(uint64_t waiting) {
  if (waiting == 0) return "";
  // Counts of 10 and above show "9+", while the tooltip shows the full number.
  if (waiting > 9) return "9+";
  return std::to_string(waiting);
}

}  // namespace kelto::shell

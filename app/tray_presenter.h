// What the menu-bar icon shows: the glyph, or a turning frame of it while a
// summary is being made, with the waiting count drawn on it as a badge (Linux
// trays have no title beside the icon), and the tooltip.
#pragma once

#include <cstdint>
#include <vector>

#include <QColor>
#include <QImage>

#include "platform/tray.h"
#include "shell/spinner.h"

namespace kelto {

// Stands in for the menu bar's tinting of a template image. Trays on Linux
// do not reliably say what is behind the icon (an XEmbed tray does not, an
// SNI host draws it where it likes), so the glyph is drawn for the panel the
// desktop most likely has (light on a dark desktop theme, dark otherwise)
// and always ringed in the other colour: it reads on either panel.
struct GlyphColours {
  QColor fill;
  QColor outline;
};
GlyphColours glyph_colours(bool dark_panel);

class TrayPresenter {
 public:
  TrayPresenter(platform::TraySink& sink, const shell::Image& plain, bool dark_panel);

  // The first image and the tooltip "kelto".
  void start();
  // A pass of the waiting count: the tooltip always, the image only when the
  // badge changes.
  void set_waiting(uint64_t waiting);
  // A pass of the spinner.
  void apply(const shell::SpinnerClock::Step& step);
  // The desktop turned dark or light: the glyph is drawn again for it.
  void set_dark_panel(bool dark);

  QImage compose() const;
  uint64_t waiting() const { return waiting_; }

 private:
  platform::TraySink& sink_;
  shell::Image plain_;
  std::vector<shell::Image> frames_;
  bool dark_panel_;
  int frame_ = -1;  // -1: the plain glyph
  uint64_t waiting_ = 0;
};

// The alpha-only picture coloured with `tint`.
QImage tinted(const shell::Image& mask, QColor tint);

// The badge's box for `text` on an icon `size` pixels wide: a pill in the
// top-right corner, large enough to read at a panel's 22 px, leaving the
// rest of the glyph in view.
QRectF badge_rect(const std::string& text, int size);

}  // namespace kelto

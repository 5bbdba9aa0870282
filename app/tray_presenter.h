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

class TrayPresenter {
 public:
  // `tint` stands in for the menu bar's own tinting of a template image.
  TrayPresenter(platform::TraySink& sink, const shell::Image& plain, QColor tint);

  // The first image and the tooltip "Kelto".
  void start();
  // A pass of the waiting count: the tooltip always, the image only when the
  // badge changes.
  void set_waiting(uint64_t waiting);
  // A pass of the spinner.
  void apply(const shell::SpinnerClock::Step& step);

  QImage compose() const;
  uint64_t waiting() const { return waiting_; }

 private:
  platform::TraySink& sink_;
  shell::Image plain_;
  std::vector<shell::Image> frames_;
  QColor tint_;
  int frame_ = -1;  // -1: the plain glyph
  uint64_t waiting_ = 0;
};

// The alpha-only picture coloured with `tint`.
QImage tinted(const shell::Image& mask, QColor tint);

}  // namespace kelto

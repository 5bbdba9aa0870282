// The colours of Qt's own menus (the tray's, a text field's) in the page's
// theme: the menu an elevated surface, the highlighted item in the accent
// with its text on the accent, and separators that read on the menu. Qt's
// Fusion style draws a highlight from the palette that barely differs from
// a dark menu and a separator of its own near-black shade, so the menus
// take a style sheet built from these colours.
#pragma once

#include <string>

#include "shell/appearance.h"

namespace kelto::shell {

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const Rgb&) const = default;
};

// WCAG's contrast ratio of two colours, from 1 to 21.
double contrast_ratio(Rgb a, Rgb b);

struct MenuColours {
  Rgb background;
  Rgb text;
  Rgb highlight;
  Rgb highlighted_text;
  Rgb separator;
  Rgb border;
  Rgb disabled;
};

// The colours for a dark or a light desktop; with no preference (`none`),
// the light ones, though no sheet is made for it.
MenuColours menu_colours(Scheme s);

// The application's style sheet for menus; empty with no preference, so
// the desktop's own look stays.
std::string menu_style_sheet(Scheme s);

}  // namespace kelto::shell

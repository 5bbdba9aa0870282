/*
 * Supplies the menu colours for each scheme, builds a QMenu style sheet from them, and measures
 * the contrast between two colours. With no scheme the sheet is empty, leaving menus to the
 * platform style.
 */
#include "shell/menu_style.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kelto::shell {

namespace {

// Relative luminance from 0 to 1: each channel is linearised from sRGB and weighted, so white
// gives 1 and black 0.
double luminance(Rgb c) {
  auto lin = [](int v) {
    const double x = v / 255.0;
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

std::string css(Rgb c) { return fmt::format("rgb({}, {}, {})", c.r, c.g, c.b); }

}  // namespace

// Ranges from 1 for equal colours to 21 for black on white: (1 + 0.05) / (0 + 0.05).
double contrast_ratio(Rgb a, Rgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

MenuColours menu_colours(Scheme s) {
  // The page's tokens: elevated, text, accent and on-accent, border and
  // faint; the separator a grey of its own, at least 3:1 on the menu.
  if (s == Scheme::dark) {
    return {.background = {22, 22, 27},
            .text = {232, 232, 238},
            .highlight = {237, 237, 240},
            .highlighted_text = {11, 11, 13},
            .separator = {104, 104, 116},
            .border = {36, 36, 43},
            .disabled = {84, 84, 93}};
  }
  return {.background = {244, 244, 245},
          .text = {24, 24, 27},
          .highlight = {24, 24, 27},
          .highlighted_text = {255, 255, 255},
          .separator = {130, 130, 140},
          .border = {228, 228, 231},
          .disabled = {161, 161, 170}};
}

std::string menu_style_sheet(Scheme s) {
  if (s == Scheme::none) return {};
  const MenuColours c = menu_colours(s);
  // Braces are doubled so fmt emits them literally; the placeholders take background, text,
  // border, highlight, highlighted text, disabled and separator in that order.
  return fmt::format(
      "QMenu {{ background-color: {}; color: {}; border: 1px solid {}; padding: 4px 0px; }}\n"
      "QMenu::item {{ background-color: transparent; padding: 5px 28px 5px 14px; }}\n"
      "QMenu::item:selected {{ background-color: {}; color: {}; }}\n"
      "QMenu::item:disabled {{ color: {}; }}\n"
      "QMenu::separator {{ height: 1px; background-color: {}; margin: 4px 8px; }}\n",
      css(c.background), css(c.text), css(c.border), css(c.highlight), css(c.highlighted_text), css(c.disabled),
      css(c.separator));
}

}  // namespace kelto::shell

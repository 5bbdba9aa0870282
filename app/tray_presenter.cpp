#include "tray_presenter.h"

#include <cmath>

#include <QFont>
#include <QPainter>
#include <QPen>

namespace kelto {

QImage tinted(const shell::Image& mask, QColor tint) {
  QImage img(mask.width, mask.height, QImage::Format_ARGB32);
  for (int y = 0; y < mask.height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < mask.width; ++x) row[x] = qRgba(tint.red(), tint.green(), tint.blue(), mask.alpha(x, y));
  }
  return img;
}

GlyphColours glyph_colours(bool dark_panel) {
  const QColor light(0xf4, 0xf4, 0xf5), dark(0x18, 0x18, 0x1b);
  return dark_panel ? GlyphColours{light, dark} : GlyphColours{dark, light};
}

QRectF badge_rect(const std::string& text, int size) {
  // At a panel's 22 px: a disc about 12 px across holding a digit about
  // 7 px tall; "9+" a pill a third wider.
  const double h = size * 0.56;
  const double w = text.size() <= 1 ? h : h * 1.32;
  return QRectF(size - w, 0, w, h);
}

TrayPresenter::TrayPresenter(platform::TraySink& sink, const shell::Image& plain, bool dark_panel)
    : sink_(sink), plain_(plain), frames_(shell::spinner_frames(plain)), dark_panel_(dark_panel) {}

void TrayPresenter::start() {
  sink_.set_image(compose());
  sink_.set_tooltip(QStringLiteral("kelto"));
}

void TrayPresenter::set_waiting(uint64_t waiting) {
  bool redraw = shell::waiting_badge(waiting) != shell::waiting_badge(waiting_);
  waiting_ = waiting;
  if (redraw) sink_.set_image(compose());
  sink_.set_tooltip(QString::fromStdString(shell::waiting_tooltip(waiting)));
}

void TrayPresenter::apply(const shell::SpinnerClock::Step& step) {
  using S = shell::SpinnerClock::Step;
  if (step.kind == S::none) return;
  frame_ = step.kind == S::frame ? step.frame_index : -1;
  sink_.set_image(compose());
}

void TrayPresenter::set_dark_panel(bool dark) {
  if (dark == dark_panel_) return;
  dark_panel_ = dark;
  sink_.set_image(compose());
}

QImage TrayPresenter::compose() const {
  const shell::Image& mask = frame_ >= 0 ? frames_[frame_] : plain_;
  const GlyphColours colours = glyph_colours(dark_panel_);
  // About a pixel of outline at the 22 px a panel shows.
  QImage img = tinted(shell::halo(mask, 2.0), colours.outline);
  {
    QPainter p(&img);
    p.drawImage(0, 0, tinted(mask, colours.fill));
  }
  std::string badge = shell::waiting_badge(waiting_);
  if (badge.empty()) return img;
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = badge_rect(badge, img.width());
  // A ring of the outline colour parts the badge from the glyph under it.
  p.setPen(QPen(colours.outline, 1.5));
  p.setBrush(QColor(0xd9, 0x30, 0x25));
  p.drawRoundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), r.height() / 2, r.height() / 2);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(static_cast<int>(std::lround(r.height() * 0.8)));
  p.setFont(f);
  p.setPen(Qt::white);
  if (badge.size() == 1) {
    p.drawText(r, Qt::AlignCenter, QString::fromStdString(badge));
    return img;
  }
  // "9+": the digit as large as a lone one, the plus drawn as two bars,
  // narrower than a font's, so both fit the pill.
  const double h = r.height();
  p.drawText(QRectF(r.left() + h * 0.06, r.top(), h * 0.78, h), Qt::AlignCenter, QString::fromStdString(badge.substr(0, 1)));
  const QPointF c(r.right() - h * 0.38, r.center().y());
  const double arm = h * 0.2, bar = h * 0.12;
  p.fillRect(QRectF(c.x() - arm, c.y() - bar / 2, 2 * arm, bar), Qt::white);
  p.fillRect(QRectF(c.x() - bar / 2, c.y() - arm, bar, 2 * arm), Qt::white);
  return img;
}

}  // namespace kelto

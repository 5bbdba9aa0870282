#include "tray_presenter.h"

#include <QFont>
#include <QPainter>

namespace kelto {

QImage tinted(const shell::Image& mask, QColor tint) {
  QImage img(mask.width, mask.height, QImage::Format_ARGB32);
  for (int y = 0; y < mask.height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < mask.width; ++x) row[x] = qRgba(tint.red(), tint.green(), tint.blue(), mask.alpha(x, y));
  }
  return img;
}

TrayPresenter::TrayPresenter(platform::TraySink& sink, const shell::Image& plain, QColor tint)
    : sink_(sink), plain_(plain), frames_(shell::spinner_frames(plain)), tint_(tint) {}

void TrayPresenter::start() {
  sink_.set_image(compose());
  sink_.set_tooltip(QStringLiteral("Kelto"));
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

QImage TrayPresenter::compose() const {
  const shell::Image& mask = frame_ >= 0 ? frames_[frame_] : plain_;
  QImage img = tinted(mask, tint_);
  std::string badge = shell::waiting_badge(waiting_);
  if (badge.empty()) return img;
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const int h = 24;
  const int w = badge.size() == 1 ? h : (badge.size() == 2 ? 30 : 38);
  QRectF r(img.width() - w, img.height() - h, w, h);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xd9, 0x30, 0x25));
  p.drawRoundedRect(r, h / 2.0, h / 2.0);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(badge.size() > 2 ? 15 : 18);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(r, Qt::AlignCenter, QString::fromStdString(badge));
  return img;
}

}  // namespace kelto

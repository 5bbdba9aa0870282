// kelto_x_grab: a part of the virtual display as a PNG, for the end-to-end
// tests that look at things no page shows (the tray on its panel):
//   kelto_x_grab X Y WIDTH HEIGHT OUT.png [ZOOM]
// (with ZOOM, OUT.png is the part enlarged ZOOM times, each pixel a block,
// for a person to look at panel-sized things; the numbers are of the part)
// prints {"background":"#rrggbb","standing_out":N,"red_rows":R}: the
// commonest colour of the part, how many pixels differ from it by WCAG's 3:1
// for graphics, and how many rows the red of the tray's badge spans.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

namespace {

double luminance(QRgb c) {
  auto lin = [](int v) {
    double x = v / 255.0;
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: kelto_x_grab X Y WIDTH HEIGHT OUT.png [ZOOM]\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  const int zoom = argc == 7 ? std::max(1, std::atoi(argv[6])) : 1;
  QImage img = QGuiApplication::primaryScreen()->grabWindow(0, x, y, w, h).toImage().convertToFormat(QImage::Format_RGB32);
  if (img.isNull() || !img.scaled(img.size() * zoom).save(QString::fromLocal8Bit(argv[5]))) {
    std::fprintf(stderr, "kelto_x_grab: no picture of the display\n");
    return 1;
  }
  std::map<QRgb, int> counts;
  for (int r = 0; r < img.height(); ++r)
    for (int c = 0; c < img.width(); ++c) ++counts[img.pixel(c, r)];
  QRgb bg = 0;
  int most = -1;
  for (const auto& [colour, n] : counts)
    if (n > most) most = n, bg = colour;
  const double lb = luminance(bg);
  int standing_out = 0;
  for (int r = 0; r < img.height(); ++r)
    for (int c = 0; c < img.width(); ++c) {
      double l = luminance(img.pixel(c, r));
      if ((std::max(l, lb) + 0.05) / (std::min(l, lb) + 0.05) >= 3.0) ++standing_out;
    }
  // The rows the tray badge's red spans.
  int red_top = -1, red_bottom = -1;
  for (int r = 0; r < img.height(); ++r)
    for (int c = 0; c < img.width(); ++c) {
      QRgb p = img.pixel(c, r);
      if (qRed(p) > 150 && qGreen(p) < 100 && qBlue(p) < 100) {
        if (red_top < 0) red_top = r;
        red_bottom = r;
      }
    }
  std::printf("{\"background\":\"%s\",\"standing_out\":%d,\"red_rows\":%d}\n", QColor(bg).name().toLatin1().constData(),
              standing_out, red_top < 0 ? 0 : red_bottom - red_top + 1);
  return 0;
}

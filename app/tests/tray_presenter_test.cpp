#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "shell/spinner.h"
#include "tray_presenter.h"
#include "web.h"

using namespace kelto;

namespace {

// Never destroyed: Qt's own clean-up at exit would outlive what it needs.
QGuiApplication& gui() {
  static int argc = 1;
  static char name[] = "kelto_app_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QGuiApplication(argc, argv);
  return *app;
}

struct FakeTray : platform::TraySink {
  std::vector<QImage> images;
  std::vector<QString> tooltips;
  void set_image(const QImage& i) override { images.push_back(i); }
  void set_tooltip(const QString& t) override { tooltips.push_back(t); }
};

bool has_badge_red(const QImage& img) {
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QColor c = img.pixelColor(x, y);
      if (c.red() > 180 && c.green() < 90 && c.alpha() > 200) return true;
    }
  return false;
}

}  // namespace

// The badge holds one digit at most, so it can be read at a panel's 22 px:
// past 9 it says "9+" (the tooltip has the number).
TEST(TrayText, BadgeFitsOneDigit) {
  const std::pair<uint64_t, std::string> cases[] = {{0, ""},      {1, "1"},     {7, "7"},       {9, "9"},
                                                    {10, "9+"},   {22, "9+"},   {99, "9+"},     {1000, "9+"},
                                                    {UINT64_MAX, "9+"}};
  for (const auto& [waiting, badge] : cases) EXPECT_EQ(shell::waiting_badge(waiting), badge) << waiting;
}

TEST(TrayPresenter, CountTooltipAndBadge) {
  gui();
  QDir().mkpath(KELTO_TEST_SCRATCH);
  FakeTray tray;
  TrayPresenter p(tray, shell::tray_glyph(), false);
  p.start();
  ASSERT_EQ(tray.images.size(), 1u);
  EXPECT_EQ(tray.tooltips, std::vector<QString>{"kelto"});
  EXPECT_FALSE(has_badge_red(tray.images[0]));

  // No one waiting: the tooltip says 0, the image is left alone.
  p.set_waiting(0);
  EXPECT_EQ(tray.images.size(), 1u);
  EXPECT_EQ(tray.tooltips.back(), QString::fromUtf8("나를 기다리는 세션 0"));

  p.set_waiting(2);
  ASSERT_EQ(tray.images.size(), 2u);
  EXPECT_TRUE(has_badge_red(tray.images.back()));
  EXPECT_EQ(tray.tooltips.back(), QString::fromUtf8("나를 기다리는 세션 2"));
  // Left in the build folder for a person to look at.
  tray.images.back().save(QString(KELTO_TEST_SCRATCH) + "/tray-icon-2-waiting.png");

  // The same count again: only the tooltip.
  p.set_waiting(2);
  EXPECT_EQ(tray.images.size(), 2u);
  EXPECT_EQ(tray.tooltips.size(), 4u);

  p.set_waiting(0);
  ASSERT_EQ(tray.images.size(), 3u);
  EXPECT_FALSE(has_badge_red(tray.images.back()));
  EXPECT_EQ(tray.images.back(), tray.images.front());
}

TEST(TrayPresenter, SpinnerFramesKeepTheBadge) {
  gui();
  FakeTray tray;
  shell::Image glyph = shell::tray_glyph();
  TrayPresenter p(tray, glyph, false);
  p.start();
  p.set_waiting(3);
  size_t before = tray.images.size();
  shell::SpinnerClock clock;
  p.apply(clock.tick(false));  // idle: untouched
  EXPECT_EQ(tray.images.size(), before);
  for (int i = 0; i < 10; ++i) p.apply(clock.tick(true));
  ASSERT_EQ(tray.images.size(), before + 10);
  EXPECT_TRUE(has_badge_red(tray.images.back()));
  EXPECT_NE(tray.images.back(), tray.images[before - 1]);
  p.apply(clock.tick(false));  // back to the plain icon, once
  ASSERT_EQ(tray.images.size(), before + 11);
  EXPECT_EQ(tray.images.back(), tray.images[before - 1]);
  p.apply(clock.tick(false));
  EXPECT_EQ(tray.images.size(), before + 11);
}

TEST(TrayPresenter, TintKeepsTheMask) {
  gui();
  shell::Image glyph = shell::tray_glyph();
  QImage img = tinted(glyph, QColor(200, 10, 20));
  for (int y = 0; y < glyph.height; ++y)
    for (int x = 0; x < glyph.width; ++x) ASSERT_EQ(qAlpha(img.pixel(x, y)), glyph.alpha(x, y));
}

namespace {

double luminance(QColor c) {
  auto lin = [](double v) {
    v /= 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.red()) + 0.7152 * lin(c.green()) + 0.0722 * lin(c.blue());
}

double contrast(QColor a, QColor b) {
  double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The icon as a panel of colour `panel` shows it.
QImage on_panel(const QImage& icon, QColor panel) {
  QImage out(icon.size(), QImage::Format_ARGB32);
  out.fill(panel);
  QPainter p(&out);
  p.drawImage(0, 0, icon);
  return out;
}

// The share of the glyph's edge that can be made out on the panel: an edge
// pixel counts when a pixel next to it (3 x 3) stands out from the panel by
// WCAG's 3:1 for graphics. Pixels under the badge are left out.
double readable_edge(const QImage& shown, QColor panel, const shell::Image& mask, QRectF badge) {
  int edge = 0, seen = 0;
  auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < mask.width && y < mask.height; };
  for (int y = 0; y < mask.height; ++y)
    for (int x = 0; x < mask.width; ++x) {
      if (mask.alpha(x, y) < 128 || badge.adjusted(-2, -2, 2, 2).contains(QPointF(x + 0.5, y + 0.5))) continue;
      bool is_edge = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (inside(x + dx, y + dy) && mask.alpha(x + dx, y + dy) < 128) is_edge = true;
      if (!is_edge) continue;
      ++edge;
      bool visible = false;
      for (int dy = -1; dy <= 1 && !visible; ++dy)
        for (int dx = -1; dx <= 1 && !visible; ++dx)
          if (inside(x + dx, y + dy) && contrast(shown.pixelColor(x + dx, y + dy), panel) >= 3.0) visible = true;
      seen += visible;
    }
  return edge ? double(seen) / edge : 0;
}

}  // namespace

// The glyph reads on a dark and on a light panel whichever the desktop was
// guessed to have, also with a badge and while it turns; the badge keeps to
// its corner and leaves much of the glyph in view.
TEST(TrayPresenter, GlyphReadsOnDarkAndLightPanels) {
  gui();
  QDir().mkpath(KELTO_TEST_SCRATCH);
  const QColor panels[] = {QColor(0x1e, 0x1e, 0x1e), QColor(0x30, 0x30, 0x36), QColor(0xf0, 0xf0, 0xf0),
                           QColor(0xff, 0xff, 0xff)};
  shell::Image glyph = shell::tray_glyph();
  std::vector<shell::Image> frames = shell::spinner_frames(glyph);
  for (bool dark_guess : {false, true}) {
    for (uint64_t waiting : {0ull, 7ull, 100ull}) {
      FakeTray tray;
      TrayPresenter p(tray, glyph, dark_guess);
      p.set_waiting(waiting);
      std::string badge = shell::waiting_badge(waiting);
      QRectF badge_box = badge.empty() ? QRectF() : badge_rect(badge, glyph.width);
      for (int frame : {-1, 20}) {
        if (frame >= 0) {
          shell::SpinnerClock clock;
          shell::SpinnerClock::Step step;
          for (int i = 0; i <= frame; ++i) step = clock.tick(true);
          p.apply(step);
        }
        const shell::Image& mask = frame >= 0 ? frames[frame] : glyph;
        QImage icon = p.compose();
        for (QColor panel : panels) {
          SCOPED_TRACE(testing::Message() << "dark guess " << dark_guess << ", waiting " << waiting << ", frame "
                                          << frame << ", panel " << panel.name().toStdString());
          QImage shown = on_panel(icon, panel);
          EXPECT_GE(readable_edge(shown, panel, mask, badge_box), 0.9);
          if (waiting == 7 && frame < 0)
            shown.scaled(88, 88).save(QString(KELTO_TEST_SCRATCH) + "/tray-on-" + panel.name().mid(1) +
                                      (dark_guess ? "-dark-guess" : "-light-guess") + ".png");
        }
      }
      if (badge.empty()) continue;
      // The badge: at most a quarter of the icon, and most of the glyph
      // unchanged beside it.
      FakeTray bare_tray;
      TrayPresenter bare(bare_tray, glyph, dark_guess);
      p.apply(shell::SpinnerClock::Step{shell::SpinnerClock::Step::plain, 0, 0});
      QImage with_badge = on_panel(p.compose(), Qt::black), without = on_panel(bare.compose(), Qt::black);
      int changed = 0, glyph_px = 0, glyph_kept = 0;
      for (int y = 0; y < glyph.height; ++y)
        for (int x = 0; x < glyph.width; ++x) {
          bool same = with_badge.pixel(x, y) == without.pixel(x, y);
          changed += !same;
          if (glyph.alpha(x, y) >= 128) {
            ++glyph_px;
            glyph_kept += same;
          }
        }
      // A digit large enough to read at 22 px takes more of the icon than
      // the former small pill did: at most 3/10 of it for one digit, 2/5
      // for "9+", and at least half of the glyph as it was.
      const bool one_digit = badge.size() == 1;
      EXPECT_LE(changed, glyph.width * glyph.height * (one_digit ? 3 : 4) / 10) << badge;
      EXPECT_GE(glyph_kept, glyph_px * (one_digit ? 2 : 1) / (one_digit ? 3 : 2)) << badge;
    }
  }
}

// The badge as a panel shows the icon, at 22 and 24 px: its digit stands
// 6 px tall or more (two digits in the former pill were 4 to 5 px and read
// as other letters). The glyph is left out, so only the badge's own light
// pixels, its digit, are counted; pictures are left for a person, enlarged.
TEST(TrayPresenter, BadgeDigitReadsAtPanelSize) {
  gui();
  QDir().mkpath(KELTO_TEST_SCRATCH);
  shell::Image bare{shell::ICON_SIZE, shell::ICON_SIZE, std::vector<uint8_t>(shell::ICON_SIZE * shell::ICON_SIZE * 4, 0)};
  for (int px : {22, 24}) {
    for (uint64_t waiting : {1ull, 7ull, 22ull, 1000ull}) {
      SCOPED_TRACE(testing::Message() << px << " px, waiting " << waiting);
      FakeTray tray;
      TrayPresenter p(tray, bare, true);
      p.set_waiting(waiting);
      QImage shown = on_panel(p.compose(), QColor(0x2b, 0x2b, 0x2b))
                         .scaled(px, px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      int top = -1, bottom = -1;
      for (int y = 0; y < px; ++y)
        for (int x = 0; x < px; ++x) {
          QColor c = shown.pixelColor(x, y);
          if (std::min({c.red(), c.green(), c.blue()}) > 150) {
            if (top < 0) top = y;
            bottom = y;
          }
        }
      EXPECT_GE(top < 0 ? 0 : bottom - top + 1, 6);
      FakeTray glyph_tray;
      TrayPresenter with_glyph(glyph_tray, shell::tray_glyph(), true);
      with_glyph.set_waiting(waiting);
      on_panel(with_glyph.compose(), QColor(0x2b, 0x2b, 0x2b))
          .scaled(px, px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
          .scaled(px * 8, px * 8)
          .save(QString(KELTO_TEST_SCRATCH) + QStringLiteral("/tray-badge-%1-%2px.png").arg(waiting).arg(px));
    }
  }
}

TEST(TrayPresenter, DesktopTurningDarkRedrawsTheGlyph) {
  gui();
  FakeTray tray;
  TrayPresenter p(tray, shell::tray_glyph(), false);
  p.start();
  p.set_dark_panel(false);
  EXPECT_EQ(tray.images.size(), 1u);
  p.set_dark_panel(true);
  ASSERT_EQ(tray.images.size(), 2u);
  // The middle of a lobe is light now.
  EXPECT_GT(luminance(tray.images.back().pixelColor(14, 14)), 0.8);
  EXPECT_LT(luminance(tray.images.front().pixelColor(14, 14)), 0.05);
}

TEST(PagePolicy, OwnOriginAndThePolicyInTheHead) {
  EXPECT_TRUE(web::is_own_url(QUrl("kelto://app/index.html")));
  EXPECT_TRUE(web::is_own_url(QUrl("kelto://app/assets/x.js")));
  for (const char* other : {"kelto://evil/index.html", "https://app/index.html", "http://127.0.0.1:9/", "file:///etc/passwd",
                            "data:text/html,hi", "about:blank", "kelto://app:81/index.html"})
    EXPECT_FALSE(web::is_own_url(QUrl(other))) << other;

  QByteArray html = web::with_policy("<!doctype html><html><head lang=\"ko\"><title>x</title></head></html>");
  EXPECT_TRUE(html.startsWith("<!doctype html><html><head lang=\"ko\"><meta http-equiv=\"Content-Security-Policy\""));
  EXPECT_TRUE(html.contains("script-src 'self';"));
  // Built without an analytics key: the page reaches nothing but itself.
  EXPECT_TRUE(web::content_security_policy().endsWith("connect-src 'self'"));
  EXPECT_TRUE(web::with_policy("<p>no head</p>").startsWith("<meta http-equiv"));
}

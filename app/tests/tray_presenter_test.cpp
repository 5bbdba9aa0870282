#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>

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
  for (int y = 30; y < img.height(); ++y)
    for (int x = 30; x < img.width(); ++x) {
      QColor c = img.pixelColor(x, y);
      if (c.red() > 180 && c.green() < 90 && c.alpha() > 200) return true;
    }
  return false;
}

}  // namespace

TEST(TrayPresenter, CountTooltipAndBadge) {
  gui();
  QDir().mkpath(KELTO_TEST_SCRATCH);
  FakeTray tray;
  TrayPresenter p(tray, shell::tray_glyph(), Qt::black);
  p.start();
  ASSERT_EQ(tray.images.size(), 1u);
  EXPECT_EQ(tray.tooltips, std::vector<QString>{"Kelto"});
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
  TrayPresenter p(tray, glyph, Qt::black);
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

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "shell/appearance.h"
#include "shell/main_window.h"
#include "shell/menu_style.h"
#include "shell/native_calls.h"
#include "shell/page_menu.h"
#include "shell/popover.h"
#include "shell/reveal.h"
#include "shell/spinner.h"
#include "shared/paths.h"
#include "shell/startup.h"
#include "support.h"

using namespace kelto;
using namespace kelto::shell;
namespace fs = std::filesystem;

TEST(Appearance, PortalValuesAndTheGtkFallback) {
  EXPECT_EQ(scheme_from_portal(1), Scheme::dark);
  EXPECT_EQ(scheme_from_portal(2), Scheme::light);
  EXPECT_EQ(scheme_from_portal(0), Scheme::none);
  EXPECT_EQ(scheme_from_portal(7), Scheme::none);
  struct Case {
    const char* env;
    const char* gsettings;
    const char* ini;
    Scheme expected;
  } cases[] = {
      {"", "", "", Scheme::none},
      {"Adwaita:dark", "", "", Scheme::dark},
      {"Adwaita", "'Adwaita-dark'", "", Scheme::none},  // GTK_THEME wins when set
      {"", "'Adwaita-dark'\n", "", Scheme::dark},
      {"", "'Yaru'\n", "[Settings]\ngtk-application-prefer-dark-theme=1\n", Scheme::none},
      {"", "", "[Settings]\ngtk-application-prefer-dark-theme = true\n", Scheme::dark},
      {"", "", "[Settings]\ngtk-theme-name=Arc-Dark\n", Scheme::dark},
      {"", "", "[Settings]\ngtk-theme-name=Arc\ngtk-application-prefer-dark-theme=0\n", Scheme::none},
      {"", "", "[Other]\ngtk-theme-name=Arc-Dark\n", Scheme::none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scheme_from_gtk(c.env, c.gsettings, c.ini), c.expected) << c.env << "|" << c.gsettings << "|" << c.ini;
  EXPECT_EQ(scheme_json(Scheme::dark), "\"dark\"");
  EXPECT_EQ(scheme_json(Scheme::light), "\"light\"");
  EXPECT_EQ(scheme_json(Scheme::none), "null");
}

TEST(PopoverPlacement, Table) {
  // A 1920 x 1080 screen with a 28-point panel on top; a second screen to
  // its right, its panel 24 points high.
  ScreenArea left{{0, 0, 1920, 1080}, {0, 28, 1920, 1052}};
  ScreenArea right{{1920, 0, 1280, 800}, {1920, 24, 1280, 776}};
  ScreenArea narrow{{0, 0, 300, 600}, {0, 0, 300, 600}};
  std::vector<ScreenArea> two{left, right};
  // Panels elsewhere: 40 points at the bottom, 48 on the left, 48 on the
  // right; a low screen with its panel at the bottom.
  std::vector<ScreenArea> bottom{{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}}};
  std::vector<ScreenArea> at_left{{{0, 0, 1920, 1080}, {48, 0, 1872, 1080}}};
  std::vector<ScreenArea> at_right{{{0, 0, 1920, 1080}, {0, 0, 1872, 1080}}};
  std::vector<ScreenArea> low{{{0, 0, 800, 500}, {0, 0, 800, 470}}};
  // The second screen's panel at the bottom, the first's on top.
  std::vector<ScreenArea> mixed{left, {{1920, 0, 1280, 800}, {1920, 0, 1280, 770}}};
  struct Case {
    const char* what;
    Point pointer;
    std::vector<ScreenArea> screens;
    int primary;
    Rect expected;
  } cases[] = {
      {"centred under the pointer", {1000, 10}, two, 0, {810, 32, 380, 520}},
      {"far left: 8 inside the left edge", {3, 10}, two, 0, {8, 32, 380, 520}},
      {"far right: 8 inside the right edge", {1915, 10}, two, 0, {1532, 32, 380, 520}},
      {"right edge of the first screen belongs to it", {1920, 10}, two, 0, {1532, 32, 380, 520}},
      {"second screen, under its own panel", {2500, 5}, two, 0, {2310, 28, 380, 520}},
      {"second screen, far right", {3199, 5}, two, 0, {2812, 28, 380, 520}},
      {"pointer on no screen: the primary one", {5000, 5}, two, 1, {2812, 28, 380, 520}},
      {"narrower than 396: left limit, overflowing on the right", {150, 5}, {narrow}, 0, {8, 9, 380, 520}},
      {"bottom panel: above the pointer, 4 over the panel", {900, 1060}, bottom, 0, {710, 516, 380, 520}},
      {"bottom panel, far right: 8 inside the right edge", {1905, 1075}, bottom, 0, {1532, 516, 380, 520}},
      {"bottom panel of the second screen", {3100, 785}, mixed, 0, {2812, 246, 380, 520}},
      {"bottom panel of a screen lower than the popover: top of the area", {400, 490}, low, 0, {210, 0, 380, 520}},
      {"left panel: beside the pointer, centred on it", {20, 500}, at_left, 0, {52, 240, 380, 520}},
      {"left panel near the bottom: 8 inside the bottom", {20, 1070}, at_left, 0, {52, 552, 380, 520}},
      {"right panel near the top: 8 inside the top", {1900, 30}, at_right, 0, {1488, 8, 380, 520}},
      {"no panel found, pointer near the bottom: above it", {1000, 900}, two, 0, {810, 376, 380, 520}},
      {"no panel found, pointer near the top: below it", {1000, 10}, bottom, 0, {810, 14, 380, 520}},
      {"no panel found, pointer near the right: beside it", {1900, 500}, bottom, 0, {1516, 240, 380, 520}},
      {"no screen at all: hangs from the pointer", {500, 20}, {}, 0, {310, 20, 380, 520}},
      {"bad primary index and no match", {-50, -50}, two, 7, {-240, -50, 380, 520}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(place_popover(c.pointer, popover_screen(c.pointer, c.screens, c.primary)), c.expected);
  }
}

TEST(MainWindowPlacement, FirstGeometryTable) {
  // openbox's frame: a 24-point title bar, 1-point borders.
  const Margins frame{1, 24, 1, 1};
  struct Case {
    const char* what;
    Rect available;
    Margins frame;
    Rect expected;
  } cases[] = {
      {"a large screen: full size, frame centred", {0, 0, 1920, 1080}, frame, {420, 171, 1080, 760}},
      {"1366 x 768 with a 24-point panel on top: as tall as the area holds", {0, 24, 1366, 744}, frame,
       {143, 48, 1080, 719}},
      {"the same with the panel at the bottom", {0, 0, 1366, 744}, frame, {143, 24, 1080, 719}},
      {"no frame at all (a desktop that draws none)", {0, 0, 1366, 768}, {}, {143, 4, 1080, 760}},
      {"an area exactly as tall as the window and its frame", {0, 0, 1366, 785}, frame, {143, 24, 1080, 760}},
      {"narrower than the full width: the area's width", {0, 0, 1000, 900}, frame, {1, 81, 998, 760}},
      {"lower than the usual minimum: as tall as the area holds", {0, 0, 800, 500}, frame, {1, 24, 798, 475}},
      {"720 x 480 with a 24-point panel on top", {0, 24, 720, 456}, frame, {1, 48, 718, 431}},
      {"700 x 460", {0, 0, 700, 460}, frame, {1, 24, 698, 435}},
      {"far smaller: the whole area, the title bar in reach", {10, 20, 640, 400}, frame, {11, 44, 638, 375}},
      {"a second screen to the right, a thick title bar", {1920, 0, 1280, 800}, {0, 30, 0, 0}, {2020, 35, 1080, 760}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Rect r = first_main_geometry(c.available, c.frame);
    EXPECT_EQ(r, c.expected);
    // The frame inside the area, whatever the area's size, and the window
    // never under the least size it may take there.
    EXPECT_GE(r.x - c.frame.left, c.available.x);
    EXPECT_GE(r.y - c.frame.top, c.available.y);
    EXPECT_LE(r.x + r.width + c.frame.right, c.available.x + c.available.width);
    EXPECT_LE(r.y + r.height + c.frame.bottom, c.available.y + c.available.height);
    const Size least = main_minimum_size(c.available, c.frame);
    EXPECT_GE(r.width, least.width);
    EXPECT_GE(r.height, least.height);
  }
}

TEST(MainWindowPlacement, LeastSizeNeverMoreThanTheAreaHolds) {
  // Maximising a window gives it the area, but never less than its least
  // size: a least size larger than the area left the window's foot, and
  // "종료" in it, under the screen's edge.
  const Margins frame{1, 24, 1, 1};
  struct Case {
    const char* what;
    Rect available;
    Margins frame;
    Size expected;
  } cases[] = {
      {"a large screen: 720 x 480", {0, 0, 1920, 1080}, frame, {720, 480}},
      {"exactly room for it with the frame", {0, 0, 722, 505}, frame, {720, 480}},
      {"720 x 480 with a 24-point panel", {0, 24, 720, 456}, frame, {718, 431}},
      {"700 x 460", {0, 0, 700, 460}, frame, {698, 435}},
      {"no frame: the whole area", {0, 0, 700, 460}, {}, {700, 460}},
      {"an area no larger than its frame: one point", {0, 0, 2, 20}, frame, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(main_minimum_size(c.available, c.frame), c.expected);
  }
}

TEST(MainWindowPlacement, PlacedAgainOnlyWhenTheRealFrameAsksForIt) {
  const Rect small{0, 24, 1366, 744}, large{0, 0, 1920, 1080};
  const Margins frame{1, 24, 1, 1};
  struct Case {
    const char* what;
    Rect available;
    Rect window;
    bool expected;
  } cases[] = {
      {"placed for no frame: its foot would leave the area", small, first_main_geometry(small, {}), true},
      {"placed for this frame", small, first_main_geometry(small, frame), false},
      {"placed for a thicker frame: room for a taller window", small, first_main_geometry(small, {4, 40, 4, 4}), true},
      {"full size on a large screen, a few points off centre", large, {400, 160, 1080, 760}, false},
      {"full size, its title bar above the area", large, {400, 10, 1080, 760}, true},
      {"a screen smaller than the usual minimum, the window placed for it", {0, 0, 700, 450}, {1, 24, 698, 425}, false},
      {"the same screen, a window at the usual minimum: placed again, smaller", {0, 0, 700, 450}, {1, 24, 720, 480}, true},
      {"the same screen, a window elsewhere", {0, 0, 700, 450}, {100, 124, 698, 425}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(main_needs_placing(c.available, frame, c.window), c.expected);
  }
}

TEST(MenuStyle, HighlightAndSeparatorsReadInBothSchemes) {
  // The ratio itself: black on white is 21:1, a colour on itself 1:1.
  EXPECT_NEAR(contrast_ratio({0, 0, 0}, {255, 255, 255}), 21.0, 1e-9);
  EXPECT_NEAR(contrast_ratio({22, 22, 27}, {22, 22, 27}), 1.0, 1e-9);
  for (Scheme s : {Scheme::dark, Scheme::light}) {
    SCOPED_TRACE(s == Scheme::dark ? "dark" : "light");
    const MenuColours c = menu_colours(s);
    EXPECT_GE(contrast_ratio(c.highlight, c.background), 3.0);
    EXPECT_GE(contrast_ratio(c.separator, c.background), 3.0);
    EXPECT_GE(contrast_ratio(c.highlighted_text, c.highlight), 4.5);
    EXPECT_GE(contrast_ratio(c.text, c.background), 4.5);
    // The sheet draws with these colours and no others.
    const std::string sheet = menu_style_sheet(s);
    auto rule = [&](const std::string& selector) {
      const auto at = sheet.find(selector + " {");
      return at == std::string::npos ? std::string() : sheet.substr(at, sheet.find('}', at) - at);
    };
    auto css = [](Rgb v) { return "rgb(" + std::to_string(v.r) + ", " + std::to_string(v.g) + ", " + std::to_string(v.b) + ")"; };
    EXPECT_NE(rule("QMenu").find("background-color: " + css(c.background)), std::string::npos) << sheet;
    EXPECT_NE(rule("QMenu::item:selected").find("background-color: " + css(c.highlight)), std::string::npos) << sheet;
    EXPECT_NE(rule("QMenu::item:selected").find("color: " + css(c.highlighted_text)), std::string::npos) << sheet;
    EXPECT_NE(rule("QMenu::separator").find("background-color: " + css(c.separator)), std::string::npos) << sheet;
  }
  // No preference: the desktop's own menus.
  EXPECT_EQ(menu_style_sheet(Scheme::none), "");
}

TEST(PageMenu, OnlyEditingActionsAndOnlyWhereThereIsText) {
  using A = EditAction;
  const EditSpot field{true, false, false, false, true, true};
  const EditSpot field_selected{true, true, true, true, true, true};
  const EditSpot text_selected{false, true, false, true, false, true};
  const EditSpot page{false, false, false, false, false, true};
  EXPECT_EQ(page_menu_items(field), (std::vector<PageMenuItem>{{A::cut, "잘라내기", false},
                                                               {A::copy, "복사", false},
                                                               {A::paste, "붙여넣기", true},
                                                               {A::select_all, "모두 선택", true}}));
  EXPECT_EQ(page_menu_items(field_selected).size(), 4u);
  for (const auto& item : page_menu_items(field_selected)) EXPECT_TRUE(item.enabled) << item.label;
  EXPECT_EQ(page_menu_items(text_selected),
            (std::vector<PageMenuItem>{{A::copy, "복사", true}, {A::select_all, "모두 선택", true}}));
  // Anywhere else no menu at all: no Back, Reload or Inspect.
  EXPECT_TRUE(page_menu_items(page).empty());
}

namespace {

// An image with no symmetry at all, so a wrong turn shows.
Image lopsided(int w, int h) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.rgba[(static_cast<size_t>(y) * w + x) * 4 + 3] = static_cast<uint8_t>((x * 7 + y * 3) % 256);
  return img;
}

}  // namespace

TEST(Spinner, FramesAreExactTurnsOfTheMask) {
  for (const Image& plain : {tray_glyph(), lopsided(44, 44)}) {
    auto frames = spinner_frames(plain);
    ASSERT_EQ(frames.size(), 80u);
    const int n = plain.width;
    EXPECT_EQ(frames[0], plain);
    for (int r = 0; r < n; ++r) {
      for (int q = 0; q < n; ++q) {
        // Clockwise with rows counted down: the top goes to the right.
        ASSERT_EQ(frames[20].alpha(q, r), plain.alpha(r, n - 1 - q)) << q << "," << r;
        ASSERT_EQ(frames[40].alpha(q, r), plain.alpha(n - 1 - q, n - 1 - r)) << q << "," << r;
        ASSERT_EQ(frames[60].alpha(q, r), plain.alpha(n - 1 - r, q)) << q << "," << r;
      }
    }
    for (const auto& f : frames) {
      ASSERT_EQ(f.width, n);
      for (size_t i = 0; i < f.rgba.size(); i += 4) ASSERT_EQ(f.rgba[i] | f.rgba[i + 1] | f.rgba[i + 2], 0);
    }
  }
}

TEST(Spinner, HaloSpreadsTheGlyphByItsRadiusOnly) {
  Image dot{9, 9, std::vector<uint8_t>(9 * 9 * 4, 0)};
  dot.rgba[(4 * 9 + 4) * 4 + 3] = 255;
  Image h = halo(dot, 2.0);
  EXPECT_EQ(h.alpha(4, 4), 255);
  EXPECT_EQ(h.alpha(5, 4), 255);  // inside the radius: full
  EXPECT_EQ(h.alpha(5, 5), 255);
  EXPECT_NEAR(h.alpha(6, 4), 128, 1);  // on it: the smoothed edge
  EXPECT_NEAR(h.alpha(4, 2), 128, 1);
  EXPECT_EQ(h.alpha(7, 4), 0);  // beyond: nothing
  EXPECT_EQ(h.alpha(0, 0), 0);
  for (size_t i = 0; i < h.rgba.size(); i += 4) ASSERT_EQ(h.rgba[i] | h.rgba[i + 1] | h.rgba[i + 2], 0);
  // Never less than the glyph itself.
  Image glyph = tray_glyph(), ring = halo(glyph, 2.0);
  for (int y = 0; y < glyph.height; ++y)
    for (int x = 0; x < glyph.width; ++x) ASSERT_GE(ring.alpha(x, y), glyph.alpha(x, y));
}

TEST(Spinner, TurnedEdgesFadeRatherThanWrap) {
  // A solid image turned by 45 degrees: its corners fall outside and stay
  // empty, the centre stays full.
  Image solid{44, 44, std::vector<uint8_t>(44 * 44 * 4, 0)};
  for (size_t i = 3; i < solid.rgba.size(); i += 4) solid.rgba[i] = 255;
  auto frames = spinner_frames(solid);
  EXPECT_EQ(frames[10].alpha(0, 0), 0);
  EXPECT_EQ(frames[10].alpha(43, 43), 0);
  EXPECT_EQ(frames[10].alpha(21, 21), 255);
  int partial = 0;
  for (int x = 0; x < 44; ++x) partial += frames[10].alpha(x, 6) > 0 && frames[10].alpha(x, 6) < 255;
  EXPECT_GT(partial, 0);
}

TEST(Spinner, GlyphIsBlackWithAnEmptyCentre) {
  Image g = tray_glyph();
  ASSERT_EQ(g.width, 44);
  ASSERT_EQ(g.height, 44);
  EXPECT_EQ(g.alpha(21, 21), 0);
  EXPECT_EQ(g.alpha(0, 0), 0);
  int opaque = 0;
  for (size_t i = 0; i < g.rgba.size(); i += 4) {
    ASSERT_EQ(g.rgba[i] | g.rgba[i + 1] | g.rgba[i + 2], 0);
    opaque += g.rgba[i + 3] == 255;
  }
  EXPECT_GT(opaque, 300);
}

TEST(Spinner, ClockShowsFramesWhileBusyAndThePlainIconOnce) {
  SpinnerClock clock;
  using S = SpinnerClock::Step;
  // Idle: nothing is touched, polled five times a second.
  for (int i = 0; i < 3; ++i) {
    auto s = clock.tick(false);
    EXPECT_EQ(s.kind, S::none);
    EXPECT_EQ(s.sleep_ms, 200);
  }
  // Two seconds of work: frames 0..39, then around again after 80.
  for (int i = 0; i < 85; ++i) {
    auto s = clock.tick(true);
    ASSERT_EQ(s.kind, S::frame);
    ASSERT_EQ(s.frame_index, i % 80);
    ASSERT_EQ(s.sleep_ms, 50);
  }
  EXPECT_EQ(clock.tick(false).kind, S::plain);
  EXPECT_EQ(clock.tick(false).kind, S::none);
  // A new spin starts from frame 0.
  EXPECT_EQ(clock.tick(true).frame_index, 0);
}

TEST(TrayText, Tooltip) {
  EXPECT_EQ(waiting_tooltip(0), "나를 기다리는 세션 0");
  EXPECT_EQ(waiting_tooltip(2), "나를 기다리는 세션 2");
  EXPECT_EQ(std::string("나를 기다리는 세션 ").size(), 27u);
}

namespace {

fs::path support_dir(const fs::path& home) { return home / "Library/Application Support"; }

}  // namespace

TEST(StartupFolderMove, OnlyTheFormerFolderAndOnlyWithoutKeltoHome) {
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  ::unsetenv("KELTO_HOME");
  ::unsetenv("XDG_DATA_HOME");
  const fs::path ours = home / ".local/share/kelto";

  // Only the former folder: it becomes ours where the rule points now, with
  // its files, and the rule then names it; the former name leads there.
  test::write_file(support_dir(home) / "wrenfold/settings.json", "{}");
  move_former_data_folder();
  EXPECT_EQ(test::read_file(ours / "settings.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(support_dir(home) / "wrenfold"));
  EXPECT_EQ(fs::read_symlink(support_dir(home) / "wrenfold"), ours);
  EXPECT_FALSE(fs::exists(support_dir(home) / "kelto"));
  EXPECT_EQ(data_dir(), ours);

  // Both: nothing moves.
  fs::remove(support_dir(home) / "wrenfold");
  test::write_file(support_dir(home) / "wrenfold/old.json", "old");
  move_former_data_folder();
  EXPECT_TRUE(fs::exists(support_dir(home) / "wrenfold/old.json"));
  EXPECT_FALSE(fs::exists(ours / "old.json"));

  // KELTO_HOME set, even empty: nothing moves.
  fs::remove_all(ours);
  test::set_env("KELTO_HOME", "");
  move_former_data_folder();
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_TRUE(fs::exists(support_dir(home) / "wrenfold/old.json"));
}

TEST(StartupFolderMove, IntoXdgDataHomeAndNeverOverAFormerFolderOfOurName) {
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  ::unsetenv("KELTO_HOME");
  test::set_env("XDG_DATA_HOME", (home / "xdg").string());
  test::write_file(support_dir(home) / "wrenfold/a", "a");
  move_former_data_folder();
  EXPECT_EQ(test::read_file(home / "xdg/kelto/a"), "a");

  // A copy that kept its folder at the former place of our name: that is
  // the data folder, and the former name's folder is left alone.
  fs::path dir = test::scratch_dir();
  test::set_env("HOME", dir.string());
  test::write_file(support_dir(dir) / "wrenfold/a", "a");
  fs::create_directories(support_dir(dir) / "kelto");
  move_former_data_folder();
  EXPECT_TRUE(fs::exists(support_dir(dir) / "wrenfold/a"));
  EXPECT_FALSE(fs::exists(dir / "xdg/kelto"));
}

TEST(StartupFolderMove, OurNameAsADanglingLinkCountsAsThere) {
  fs::path home = test::scratch_dir();
  test::set_env("HOME", home.string());
  ::unsetenv("KELTO_HOME");
  ::unsetenv("XDG_DATA_HOME");
  test::write_file(support_dir(home) / "wrenfold/a", "a");
  fs::create_directories(home / ".local/share");
  fs::create_symlink(home / "gone", home / ".local/share/kelto");
  move_former_data_folder();
  EXPECT_TRUE(fs::exists(support_dir(home) / "wrenfold/a"));
}

TEST(SingleInstance, KeyFollowsTheDataFolder) {
  EXPECT_EQ(instance_key("/a/b"), instance_key("/a/b/"));
  EXPECT_EQ(instance_key("/a/b"), instance_key("/a/./b"));
  EXPECT_NE(instance_key("/a/b"), instance_key("/a/c"));
  EXPECT_EQ(instance_key("/a/b").size(), 6u + 16u);
}

// One data folder reached through a symbolic link is still one folder: a
// second instance there would write the same reports.
TEST(SingleInstance, KeyFollowsTheFolderNotTheWayToIt) {
  fs::path dir = test::scratch_dir();
  fs::create_directories(dir / "real/data");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_symlink("real/data", dir / "data-link");
  EXPECT_EQ(instance_key(dir / "link/data"), instance_key(dir / "real/data"));
  EXPECT_EQ(instance_key(dir / "data-link"), instance_key(dir / "real/data"));
  EXPECT_EQ(instance_key(dir / "link/data/../data"), instance_key(dir / "real/data"));
  // Not made yet: the part that exists is still resolved.
  EXPECT_EQ(instance_key(dir / "link/new"), instance_key(dir / "real/new"));
  EXPECT_NE(instance_key(dir / "link/new"), instance_key(dir / "real/data"));
}

// The lock lives only where no other user can reach: a runtime folder that
// is not private, or a squatted, shared or linked name in the temporary
// folder, is passed over for the next private place.
TEST(SingleInstance, LockFolderIsPrivateToTheUser) {
  fs::path dir = test::scratch_dir();
  std::string uid = std::to_string(::getuid());
  test::set_env("HOME", (dir / "home").string());
  ::unsetenv("XDG_CACHE_HOME");
  test::set_env("TMPDIR", (dir / "tmp").string());
  fs::create_directories(dir / "tmp");
  fs::path in_tmp = dir / "tmp" / ("kelto-" + uid);
  fs::path in_cache = dir / "home/.cache/kelto-run";

  // A private runtime folder is used as it is.
  fs::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  test::set_env("XDG_RUNTIME_DIR", (dir / "run").string());
  EXPECT_EQ(*private_runtime_folder(), dir / "run");
  // One others may enter is not.
  ::chmod((dir / "run").c_str(), 0755);
  EXPECT_EQ(*private_runtime_folder(), in_tmp);
  struct stat st;
  ASSERT_EQ(::lstat(in_tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::unsetenv("XDG_RUNTIME_DIR");
  // Each gives false when this user cannot make it (only root can hand a
  // file to another user).
  struct Squat {
    const char* what;
    std::function<bool()> make;
  } squats[] = {
      {"another user's folder",
       [&] {
         fs::create_directory(in_tmp);
         ::chmod(in_tmp.c_str(), 0700);
         return ::chown(in_tmp.c_str(), 65534, 65534) == 0;
       }},
      {"another user's empty file",
       [&] {
         test::write_file(in_tmp, "");
         return ::chown(in_tmp.c_str(), 65534, 65534) == 0;
       }},
      {"our folder, open to all",
       [&] {
         fs::create_directory(in_tmp);
         return ::chmod(in_tmp.c_str(), 0777) == 0;
       }},
      {"a link to a private folder",
       [&] {
         fs::create_directories(dir / "elsewhere");
         ::chmod((dir / "elsewhere").c_str(), 0700);
         fs::create_symlink(dir / "elsewhere", in_tmp);
         return true;
       }},
  };
  for (const auto& sq : squats) {
    SCOPED_TRACE(sq.what);
    fs::remove_all(in_tmp);
    if (!sq.make()) continue;
    auto folder = private_runtime_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, in_cache);
  }
  // Nowhere private at all: a clear refusal, not a claim on a shared name.
  fs::remove_all(dir / "home");
  test::write_file(dir / "home/.cache", "a file where the folder would be");
  auto none = private_runtime_folder();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find(in_tmp.string()), std::string::npos) << none.error();
}

// A path that names a file with a trailing "/" or "/." once made the
// fallback open the file itself with its default program.
TEST(Reveal, NormalisesThePathAndOnlyEverOpensAFolder) {
  fs::path dir = test::scratch_dir();
  test::write_file(dir / "docs/report.md", "x");
  fs::create_directories(dir / "docs/sub");
  fs::create_symlink(dir / "docs", dir / "docs-link");
  std::string d = dir.string();
  struct Case {
    std::string path, item, folder;
  } cases[] = {
      {d + "/docs/report.md", d + "/docs/report.md", d + "/docs"},
      {d + "/docs/report.md/", d + "/docs/report.md", d + "/docs"},
      {d + "/docs/report.md/.", d + "/docs/report.md", d + "/docs"},
      {d + "/docs/report.md//./", d + "/docs/report.md", d + "/docs"},
      {d + "/docs/sub/../report.md", d + "/docs/report.md", d + "/docs"},
      {d + "/docs/sub/", d + "/docs/sub", d + "/docs"},
      {d + "/docs-link/report.md", d + "/docs-link/report.md", d + "/docs-link"},
      // The parent is a file, or missing: the nearest folder that holds it.
      {d + "/docs/report.md/inside", d + "/docs/report.md/inside", d + "/docs"},
      {d + "/docs/gone/deeper/x.md", d + "/docs/gone/deeper/x.md", d + "/docs"},
      {"/", "/", "/"},
      {"/etc/..", "/", "/"},
      {"//etc/./../etc//", "/etc", "/"},
      {d + "/docs/../../../../../../../../../../../../../../../..", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RevealTarget t = reveal_target(c.path);
    EXPECT_EQ(t.item, c.item);
    EXPECT_EQ(t.folder, c.folder);
    EXPECT_TRUE(fs::is_directory(t.folder));
  }
}

// The walk to the nearest folder used to go up one name at a time, copying
// and parsing the whole path at each: a 40 KB path froze every window for
// seconds. Now its cost is the path's length, whatever the number of names.
TEST(Reveal, ALongPathIsWorkedOutInOneWalk) {
  fs::path dir = test::scratch_dir();
  fs::create_directories(dir / "docs");
  // Walked up a name at a time, 60,000 names took 48 s, these minutes.
  const int names = 130000;
  std::string deep = dir.string() + "/docs";
  for (int i = 0; i < names; ++i) deep += i % 7 ? "/x" : "/./y/..";
  RevealTarget t = reveal_target(deep);
  EXPECT_EQ(t.folder, dir.string() + "/docs");
  EXPECT_EQ(t.item.size(), dir.string().size() + 5 + 2 * (names - (names + 6) / 7));
}

TEST(NativeCalls, AllowlistIsExact) {
  for (const char* ok : {"app.version", "window.start_dragging", "webview.set_webview_zoom", "autostart.enable",
                         "dialog.open", "process.restart", "process.exit", "updater.download_and_install",
                         "tray.set_title"})
    EXPECT_TRUE(native_call_allowed(ok)) << ok;
  for (const char* no : {"window.hide", "window.show", "window.close", "window.set_size", "dialog.save",
                         "dialog.message", "process.kill", "notification.notify", "webview.print", "app.hide",
                         "App.version", "app.version ", "app", ""})
    EXPECT_FALSE(native_call_allowed(no)) << no;
}

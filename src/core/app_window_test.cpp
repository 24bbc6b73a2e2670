/*
 * Checks the app window recipe, minimum-size fitting, view reuse, popup numbering and popup
 * placement. Most tests are case tables, and each case's description is attached to every failure
 * message.
 */
#include "core/app_window.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/embedded.h"

namespace {

TEST(AppWindow, RecipeHasFlagsThenBridgeAndTheMinimumSize) {
  States states;
  states.manage(std::make_shared<ShellFlags>(false, true));
  WindowSpec spec = app_window_builder(states, "app-plans-1", "orvane://localhost/index.html", "Plans");
  EXPECT_EQ(spec.label, "app-plans-1");
  EXPECT_EQ(spec.url, "orvane://localhost/index.html");
  EXPECT_EQ(spec.title, "Plans");
  ASSERT_EQ(spec.startup_scripts.size(), 2u);
  // Pins the exact script built from ShellFlags(false, true), which must come before the bridge.
  EXPECT_EQ(spec.startup_scripts[0], "window.__ovShellFlags=Object.freeze({account:false,suite:true});");
  EXPECT_EQ(spec.startup_scripts[1], embedded::text("bridge.js"));
  EXPECT_FALSE(spec.startup_scripts[1].empty());
  EXPECT_EQ(spec.min_width, 960);
  EXPECT_EQ(spec.min_height, 600);
  EXPECT_TRUE(spec.app_handlers);
  // app_window_builder never sets command_channel, so this true comes from the WindowSpec the
  // builder starts from.
  EXPECT_TRUE(spec.command_channel);
}

TEST(AppWindow, TheMinimumSizeFitsTheWorkArea) {
  const Size wanted{app_min_width, app_min_height};
  struct Case {
    std::optional<Rect> work_area;
    int width, height;
  } cases[] = {
      {Rect{0, 0, 1920, 1050}, 960, 600},
      {std::nullopt, 960, 600},
      {Rect{0, 0, 0, 0}, 960, 600},
      // 1920 by 1080 at scale 2, less a 30 px panel: 960 by 525 logical.
      {Rect{0, 0, 960, 525}, 944, 461},
      {Rect{1920, 0, 800, 600}, 784, 536},
      // A tiny screen: never below what a page can still be used in.
      {Rect{0, 0, 200, 150}, 320, 240},
  };
  // The expected values follow the frame allowance of 64, with 16 taken off the width. A work area
  // of 800 by 600 at x 1920 gives 784 by 536, because position plays no part. A work area of 200
  // by 150 gives the floor of 320 by 240.
  for (const Case& c : cases) {
    Size got = fit_minimum(wanted, c.work_area);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
  }
  // A minimum below the floor is never raised. min(200, 84) is 84 and min(200, 320) is 200, so the
  // larger result, 200, stays.
  EXPECT_EQ(fit_minimum(Size{200, 100}, Rect{0, 0, 100, 50}).width, 200);  // a small minimum stays
}

// Each case changes one field of a copy of the built spec. Only the fields same_view compares
// decide the outcome; size, position and maximized do not.
TEST(AppWindow, AViewServesAWindowWhenWhatItWasMadeWithMatches) {
  States states;
  states.manage(std::make_shared<ShellFlags>(true, false));
  const WindowSpec made = app_window_builder(states, "main", "orvane://localhost/index.html", "Draxel");
  struct Case {
    const char* what;
    void (*change)(WindowSpec&);
    bool serves;
  } cases[] = {
      {"the same", [](WindowSpec&) {}, true},
      {"another size, place and maximized",
       [](WindowSpec& s) {
         s.width = 800;
         s.x = 10;
         s.y = 20;
         s.maximized = true;
       },
       true},
      {"another label", [](WindowSpec& s) { s.label = "app-plans-1"; }, false},
      {"another title", [](WindowSpec& s) { s.title = "Quill"; }, false},
      {"without the app's page handlers", [](WindowSpec& s) { s.app_handlers = false; }, false},
      {"another address", [](WindowSpec& s) { s.url = "orvane://localhost/other.html"; }, false},
      {"other flags", [](WindowSpec& s) { s.startup_scripts[0] = ShellFlags(false, false).script; }, false},
      {"one script fewer", [](WindowSpec& s) { s.startup_scripts.pop_back(); }, false},
      {"the scripts in another order",
       [](WindowSpec& s) { std::swap(s.startup_scripts[0], s.startup_scripts[1]); }, false},
      {"no command channel", [](WindowSpec& s) { s.command_channel = false; }, false},
      {"scripts may open windows", [](WindowSpec& s) { s.script_windows = true; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps changes from piling up across cases.
    WindowSpec wanted = made;
    c.change(wanted);
    EXPECT_EQ(same_view(made, wanted), c.serves) << c.what;
  }
}

// Only consecutive calls are compared, because the counter is process-wide and other tests may
// already have advanced it.
TEST(AppWindow, PopupLabelsCountUp) {
  std::string first = next_popup_label();
  std::string second = next_popup_label();
  ASSERT_EQ(first.rfind("popup-", 0), 0u);
  // substr(6) skips the "popup-" prefix to get at the number.
  EXPECT_EQ(std::stoi(second.substr(6)), std::stoi(first.substr(6)) + 1);
}

// Against the left monitor (1920 by 1080), a 500 by 400 popup centres at ((1920-500)/2,
// (1080-400)/2) = (710, 340). A 400 by 300 popup centres at (760, 390). For the reference (-7, -7,
// 200, 100) and a popup 101 by 51, the offsets truncate: 99/2 = 49 and 49/2 = 24.
TEST(PopupPlacement, Table) {
  const Rect left{0, 0, 1920, 1080};
  const Rect right{1920, 0, 1280, 1024};
  const std::vector<Rect> both{left, right};
  struct Case {
    const char* what;
    Rect popup;
    std::optional<std::vector<Rect>> monitors;
    std::optional<Rect> main_monitor, own_monitor;
    std::optional<Rect> expected;
  } cases[] = {
      {"inside a monitor stays", {100, 100, 800, 600}, both, left, left, std::nullopt},
      {"overlap of exactly 64 by 32 stays", {1920 - 64, 1080 - 32, 500, 400}, std::vector<Rect>{left}, left, left,
       std::nullopt},
      {"overlap 63 wide moves", {1920 - 63, 0, 500, 400}, std::vector<Rect>{left}, left, left,
       Rect{710, 340, 500, 400}},
      {"overlap 31 high moves", {0, 1080 - 31, 500, 400}, std::vector<Rect>{left}, left, left,
       Rect{710, 340, 500, 400}},
      {"larger than the monitor but overlapping stays", {-100, -100, 4000, 3000}, both, left, left, std::nullopt},
      {"off every monitor shrinks onto the main window's monitor", {9000, 9000, 3000, 500}, both, right, left,
       Rect{1920, 262, 1280, 500}},
      {"no main window: the popup's own monitor", {-5000, 0, 400, 300}, both, std::nullopt, left,
       Rect{760, 390, 400, 300}},
      {"no monitor known: left alone", {-5000, 0, 400, 300}, both, std::nullopt, std::nullopt, std::nullopt},
      {"monitor list unreadable: as if none overlapped", {100, 100, 400, 300}, std::nullopt, left, left,
       Rect{760, 390, 400, 300}},
      {"odd remainders round toward zero", {5000, 5000, 101, 51}, std::vector<Rect>{left}, Rect{-7, -7, 200, 100},
       left, Rect{-7 + 49, -7 + 24, 101, 51}},
      {"far corners do not wrap", {INT32_MAX - 10, INT32_MAX - 10, 400, 300}, both, left, left,
       Rect{760, 390, 400, 300}},
  };
  for (const Case& c : cases) {
    std::optional<Rect> placed = place_popup(c.popup, c.monitors, c.main_monitor, c.own_monitor);
    // ASSERT rather than EXPECT, because the checks below dereference both optionals.
    ASSERT_EQ(placed.has_value(), c.expected.has_value()) << c.what;
    if (!placed) continue;
    EXPECT_EQ(placed->x, c.expected->x) << c.what;
    EXPECT_EQ(placed->y, c.expected->y) << c.what;
    EXPECT_EQ(placed->width, c.expected->width) << c.what;
    EXPECT_EQ(placed->height, c.expected->height) << c.what;
  }
}

}  // namespace

/*
 * Tests the suite against FakeWindows, an in-memory window system. Covered are label parsing, the
 * order of open refusals, window numbering, launch paths and grants, placement arithmetic, reading
 * and writing the places file, listing and focus. The SuiteTest fixture builds temporary content
 * and data folders. Its make() loads a fresh Suite from them, so each call starts its numbering at
 * 1 and rereads places.json.
 */
#include "suite/suite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files/path_text.h"
#include "files/test_support.h"

namespace {

using files_test::read_bytes;
using files_test::TempFolder;
using files_test::write_bytes;

// A window system held in maps: what each window reports, and what was asked of it.
class FakeWindows final : public Windows {
 public:
  // Each field is optional so a test can make any single read fail.
  struct Info {
    std::optional<Point> position;
    std::optional<Size> size;
    std::optional<double> scale;
    std::optional<bool> maximized;
    std::optional<bool> focused;
    std::optional<std::string> title;
  };
  // exists and window_labels come from this map's keys, so labels come back in sorted order.
  std::map<std::string, Info> windows;
  // Returned by monitors(); nullopt stands for monitors that can't be read.
  std::optional<std::vector<Rect>> screens;
  // Specs of successful creates only; a failed create adds nothing.
  std::vector<WindowSpec> created;
  // Every evaluate_script call, as label and script; the tests compare these with event_script to
  // see what the hub was told.
  std::vector<std::pair<std::string, std::string>> scripts;
  std::vector<std::string> focused_calls;
  std::optional<std::string> create_error;
  std::optional<std::string> focus_error;

  void subscribe(WindowListener) override {}
  // Adds an entry titled from the spec, so exists and list see the new window afterwards.
  Status create(const WindowSpec& spec) override {
    if (create_error) return Error{*create_error};
    created.push_back(spec);
    windows[spec.label].title = spec.title;
    return ok_status();
  }
  bool exists(const std::string& label) override { return windows.count(label) > 0; }
  Result<bool> is_fullscreen(const std::string&) override { return false; }
  void set_fullscreen(const std::string&, bool) override {}
  void close(const std::string&) override {}
  void present(const std::string&) override {}
  // The call is recorded before the error check, so a failed focus still shows in focused_calls.
  Status focus(const std::string& label) override {
    focused_calls.push_back(label);
    if (focus_error) return Error{*focus_error};
    return ok_status();
  }
  std::vector<std::string> window_labels() override {
    std::vector<std::string> labels;
    for (const auto& [label, info] : windows) labels.push_back(label);
    return labels;
  }
  std::optional<std::vector<Rect>> monitors() override { return screens; }
  std::optional<Point> outer_position(const std::string& l) override { return info(l).position; }
  std::optional<Size> content_size(const std::string& l) override { return info(l).size; }
  std::optional<double> scale_factor(const std::string& l) override { return info(l).scale; }
  std::optional<bool> is_maximized(const std::string& l) override { return info(l).maximized; }
  std::optional<bool> is_focused(const std::string& l) override { return info(l).focused; }
  std::optional<std::string> title(const std::string& l) override { return info(l).title; }
  void evaluate_script(const std::string& label, std::string script) override {
    scripts.emplace_back(label, std::move(script));
  }

 private:
  // An unknown label gives an empty Info, so every query about it returns none.
  Info info(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? Info{} : it->second;
  }
};

// The script the hub is expected to receive for one windows event.
std::string event_script(const std::string& id, const std::string& type) {
  return "window.__ovDesktopWindows&&window.__ovDesktopWindows({\"id\":\"" + id + "\",\"type\":\"" + type + "\"})";
}

// Side by side, the two monitors span x 0 to 3200 and y 0 to 1080. The right one is only 1024
// tall.
const Rect left_monitor{0, 0, 1920, 1080};
const Rect right_monitor{1920, 0, 1280, 1024};

// A content folder with two apps, a folder without index.html, and "halden".
class SuiteTest : public ::testing::Test {
 protected:
  // "halden" gets a real index.html so that its refusal can only come from the name check. The
  // 32-letter name sits at the length limit, and "empty" has no index.html. "main" exists so that
  // hub notifications are sent.
  SuiteTest() {
    for (const char* app : {"draxel", "viewer", "halden", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
      std::filesystem::create_directories(content / (std::string("apps/") + app));
      write_bytes(content / (std::string("apps/") + app + "/index.html"), "<!doctype html>");
    }
    std::filesystem::create_directories(content / "apps/empty");
    grants.add_file("/home/p/a.dxf");
    grants.add_file("/home/p/b.ovsheets");
    windows.windows["main"].title = "Halden";
    windows.screens = std::vector<Rect>{left_monitor, right_monitor};
  }

  // Every call shares the one data folder, so places written by one Suite are read by the next.
  std::shared_ptr<Suite> make(bool on = true) { return Suite::load(content.path(), data.path(), on); }
  std::string places_file() const { return data / places_file_name; }

  TempFolder content;
  TempFolder data;
  Grants grants{std::nullopt};
  States states;
  FakeWindows windows;
};

TEST(WindowApp, LabelsOfTheSuite) {
  struct Case {
    const char* label;
    std::optional<std::string> app;
  };
  const Case cases[] = {
      {"main", "halden"},
      {"app-draxel-1", "draxel"},
      {"app-draxel-4294967295", "draxel"},
      {"app-my-app-7", "my-app"},  // the last hyphen ends the name
      {"app-draxel-4294967296", std::nullopt},
      {"app-draxel-", std::nullopt},
      {"app-draxel-1a", std::nullopt},
      {"app-draxel--1", "draxel-"},
      {"app-draxel-+1", std::nullopt},
      {"app-draxel", std::nullopt},
      {"account", std::nullopt},
      {"popup-0", std::nullopt},
      {"Main", std::nullopt},
      {"", std::nullopt},
  };
  // Covers the hub label, the last-hyphen split, the 32-bit limit on the number and labels that
  // aren't suite windows.
  for (const Case& c : cases) EXPECT_EQ(window_app(c.label), c.app) << c.label;
}

// Each refusal in order: every case also breaks every later rule, so the error
// shows which check came first. None takes a window number or makes a window.
TEST_F(SuiteTest, OpenRefusalsComeInOrderAndTakeNoNumber) {
  // '?' plus 512 letters is already over the limit, and the case adds one more.
  const std::string long_search = "?" + std::string(512, 'a');
  struct Case {
    const char* name;
    bool on;
    std::string caller;
    OpenArgs args;
    std::string error;
  };
  // Each case also breaks later rules, for example with the ungranted "/etc/passwd". Its error
  // therefore names the earliest check that failed.
  const std::vector<Case> cases = {
      {"suite off, from the hub", false, "main", {"draxel", {}, ""}, "off: not the suite"},
      {"suite off before all else", false, "app-draxel-1", {"Draxel", {"/etc/passwd"}, "x"}, "off: not the suite"},
      {"from an app window", true, "app-draxel-1", {"Draxel", {"/etc/passwd"}, "x"}, not_hub_error},
      {"from the sign-in window", true, "account", {"draxel", {}, ""}, not_hub_error},
      {"from a popup", true, "popup-0", {"draxel", {}, ""}, not_hub_error},
      {"empty name", true, "main", {"", {"/etc/passwd"}, "x"}, "unknown app"},
      {"upper case", true, "main", {"Draxel", {"/etc/passwd"}, "x"}, "unknown app"},
      {"hyphen", true, "main", {"dra-xel", {"/etc/passwd"}, "x"}, "unknown app"},
      {"33 letters", true, "main", {std::string(33, 'a'), {}, ""}, "unknown app"},
      {"the hub's name", true, "main", {"halden", {}, ""}, "unknown app"},
      {"path in the name", true, "main", {"../draxel", {}, ""}, "unknown app"},
      {"no such app", true, "main", {"paint", {"/etc/passwd"}, "x"}, "unknown app paint"},
      {"folder without index", true, "main", {"empty", {}, "x"}, "unknown app empty"},
      {"no question mark", true, "main", {"draxel", {"/etc/passwd"}, "x=1"}, "bad search"},
      {"space", true, "main", {"draxel", {"/etc/passwd"}, "?a b"}, "bad search"},
      {"hash", true, "main", {"draxel", {}, "?a#b"}, "bad search"},
      {"backslash", true, "main", {"draxel", {}, "?a\\b"}, "bad search"},
      {"control byte", true, "main", {"draxel", {}, "?a\nb"}, "bad search"},
      {"delete byte", true, "main", {"draxel", {}, "?a\x7f"}, "bad search"},
      {"not ASCII", true, "main", {"draxel", {}, "?a=\xc3\xa9"}, "bad search"},
      {"513 bytes", true, "main", {"draxel", {"/etc/passwd"}, long_search + "a"}, "bad search"},
      {"ungranted path", true, "main", {"draxel", {"/etc/passwd"}, ""}, "not_allowed: /etc/passwd"},
      {"first refused path, as sent",
       true,
       "main",
       {"draxel", {"/home/p/a.dxf", "/home/p/x/../a.dxf", "/etc/passwd"}, ""},
       "not_allowed: /home/p/x/../a.dxf"},
      {"relative path", true, "main", {"draxel", {"a.dxf"}, ""}, "not_allowed: a.dxf"},
      {"escapes that spell text",
       true,
       "main",
       {"draxel", {"/home/p/a.dxf", "/home/p/" + path_to_text("\xC3") + path_to_text("\xA9")}, ""},
       path_text_error},
  };
  // A fresh Suite per case, so after a refusal the first good open must still get number 1.
  for (const Case& c : cases) {
    auto suite = make(c.on);
    Result<std::string> refused = suite->open(windows, states, grants, c.caller, c.args);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    EXPECT_TRUE(windows.created.empty()) << c.name;
    if (c.on) {
      Result<std::string> next = suite->open(windows, states, grants, "main", {"draxel", {}, ""});
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(*next, "app-draxel-1") << c.name;
    }
    windows.created.clear();
  }
  // Refused opens granted nothing, and the good ones carried no paths, so only the fixture's two
  // files remain.
  EXPECT_EQ(grants.list().files, (std::vector<std::string>{"/home/p/b.ovsheets", "/home/p/a.dxf"}));
}

// Each sits at an accepted edge: a plain query, a 512-byte search, a lone '?', a 32-letter name
// and a granted path.
TEST_F(SuiteTest, AcceptedEdgesOfNamesAndSearches) {
  auto suite = make();
  const std::vector<OpenArgs> accepted = {
      {"draxel", {}, "?file=a&mode=view"},
      {"draxel", {}, "?" + std::string(511, 'a')},
      {"draxel", {}, "?"},
      {std::string(32, 'a'), {}, ""},
      {"viewer", {"/home/p/a.dxf"}, ""},
  };
  for (const OpenArgs& args : accepted)
    EXPECT_TRUE(suite->open(windows, states, grants, "main", args)) << args.app << args.search;
}

// Numbers are shared across apps: draxel 1, viewer 2, draxel 3. The failed viewer takes 4, so the
// next one is 5.
TEST_F(SuiteTest, NumbersRunAcrossAppsAndAFailedWindowStillUsesOne) {
  auto suite = make();
  EXPECT_EQ(*suite->open(windows, states, grants, "main", {"draxel", {}, ""}), "app-draxel-1");
  EXPECT_EQ(*suite->open(windows, states, grants, "main", {"viewer", {}, ""}), "app-viewer-2");
  EXPECT_EQ(*suite->open(windows, states, grants, "main", {"draxel", {}, ""}), "app-draxel-3");

  windows.create_error = "the window system said no";
  Result<std::string> failed = suite->open(windows, states, grants, "main", {"viewer", {"/home/p/a.dxf"}, ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the window system said no");
  // The failed window's launch list is removed, though its path stays granted.
  EXPECT_TRUE(suite->take_launch_paths("app-viewer-4").empty());

  windows.create_error.reset();
  EXPECT_EQ(*suite->open(windows, states, grants, "main", {"viewer", {}, ""}), "app-viewer-5");
}

TEST_F(SuiteTest, NewWindowRecipeAndOpenedEvent) {
  auto suite = make();
  ASSERT_TRUE(suite->open(windows, states, grants, "main", {"draxel", {}, "?file=a&mode=view"}));
  ASSERT_EQ(windows.created.size(), 1u);
  const WindowSpec& spec = windows.created[0];
  EXPECT_EQ(spec.label, "app-draxel-1");
  // The search is appended to the app URL exactly as given.
  EXPECT_EQ(spec.url, "orvane://localhost/apps/draxel/index.html?file=a&mode=view");
  EXPECT_EQ(spec.title, "draxel");
  EXPECT_TRUE(spec.script_windows);
  EXPECT_TRUE(spec.app_handlers);
  // The minimum size comes from app_window_builder, not from apply_place.
  EXPECT_EQ(spec.min_width, 960);
  EXPECT_EQ(spec.min_height, 600);
  // Never opened before: maximized, 1440 by 900 to restore to, placed by the window system.
  EXPECT_TRUE(spec.maximized);
  EXPECT_EQ(spec.width, 1440);
  EXPECT_EQ(spec.height, 900);
  EXPECT_FALSE(spec.x);
  EXPECT_FALSE(spec.y);
  EXPECT_EQ(windows.scripts,
            (std::vector<std::pair<std::string, std::string>>{{"main", event_script("app-draxel-1", "opened")}}));

  // No hub, no event.
  windows.windows.erase("main");
  windows.scripts.clear();
  ASSERT_TRUE(suite->open(windows, states, grants, "main", {"draxel", {}, ""}));
  EXPECT_TRUE(windows.scripts.empty());
}

// Opened paths go before files that were granted earlier, and the sheet set also grants its
// folder.
TEST_F(SuiteTest, LaunchPathsGoFirstInGrantsAndAreGivenOnce) {
  auto suite = make();
  grants.add_file("/home/p/c.dxf");
  Result<std::string> label =
      suite->open(windows, states, grants, "main", {"viewer", {"/home/p/b.ovsheets", "/home/p/a.dxf"}, ""});
  ASSERT_TRUE(label);
  EXPECT_EQ(grants.list().files,
            (std::vector<std::string>{"/home/p/a.dxf", "/home/p/b.ovsheets", "/home/p/c.dxf"}));
  EXPECT_EQ(grants.list().dirs, (std::vector<std::string>{"/home/p"}));  // the sheet set's folder

  // A label that was never opened has no launch list.
  EXPECT_TRUE(suite->take_launch_paths("app-viewer-9").empty());
  EXPECT_EQ(suite->take_launch_paths(*label), (std::vector<std::string>{"/home/p/b.ovsheets", "/home/p/a.dxf"}));
  EXPECT_TRUE(suite->take_launch_paths(*label).empty());

  // A window closed before its page asked leaves nothing behind.
  Result<std::string> other = suite->open(windows, states, grants, "main", {"viewer", {"/home/p/a.dxf"}, ""});
  // Destroyed drops a launch list that the page never took.
  suite->handle_window_event(windows, *other, WindowEvent::destroyed);
  EXPECT_TRUE(suite->take_launch_paths(*other).empty());
}

// The hub hands on the texts it was given; a name that is not UTF-8 is its own
// file, never the one a person would see alike.
TEST_F(SuiteTest, PathsThatAreNotTextPassAsTheHubsText) {
  // The raw byte E9 is granted, and the page text for E8 is a different text, so it is refused.
  // The error quotes that text. The accepted text reaches the launch list unchanged, while the
  // grant holds the decoded bytes.
  auto suite = make();
  grants.add_file("/home/p/caf\xE9.dxf");
  const std::string text = path_to_text("/home/p/caf\xE9.dxf");
  Result<std::string> refused =
      suite->open(windows, states, grants, "main", {"viewer", {path_to_text("/home/p/caf\xE8.dxf")}, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not_allowed: " + path_to_text("/home/p/caf\xE8.dxf"));

  Result<std::string> label = suite->open(windows, states, grants, "main", {"viewer", {text}, ""});
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(grants.list().files.front(), "/home/p/caf\xE9.dxf");
  EXPECT_EQ(suite->take_launch_paths(*label), std::vector<std::string>{text});
}

TEST(Geometry, RememberedPlaceOrDefault) {
  const std::vector<Rect> both{left_monitor, right_monitor};
  const std::vector<Rect> left_only{left_monitor};
  struct Case {
    const char* name;
    Place place;
    std::optional<std::vector<Rect>> monitors;
    bool used;
    int width = 0, height = 0;
  };
  // Worked cases: "huge size" gives 3200 by 1080, the desktop's extent. "far negative" reaches
  // INT32_MIN + 4294967295 = 2147483647, so it covers both monitors and is usable. "far away"
  // starts at INT32_MAX and overlaps nothing. "64 from the left" puts x at -936, so its right edge
  // sits 64 pixels onto the left monitor.
  const std::vector<Case> cases = {
      {"as closed", {100, 80, 1200, 700, false}, both, true, 1200, 700},
      {"on the second monitor", {2000, 100, 1000, 700, false}, both, true, 1000, 700},
      {"monitor removed", {2000, 100, 1000, 700, false}, left_only, false},
      {"monitors unknown", {100, 80, 1200, 700, false}, std::nullopt, false},
      {"no monitors", {100, 80, 1200, 700, false}, std::vector<Rect>{}, false},
      {"below the minimum", {100, 80, 300, 200, false}, both, true, 960, 600},
      {"width only below", {100, 80, 500, 800, false}, both, true, 960, 800},
      {"zero size", {100, 80, 0, 0, false}, both, false},
      {"64 by 32 at the far corner", {3200 - 64, 1024 - 32, 1000, 700, false}, both, true, 1000, 700},
      {"63 across", {3200 - 63, 0, 1000, 700, false}, both, false},
      {"31 down", {1920, 1024 - 31, 1000, 700, false}, both, false},
      {"64 by 32 from the left and above", {-1000 + 64, -700 + 32, 1000, 700, false}, left_only, true, 1000, 700},
      {"63 from the left", {-1000 + 63, 0, 1000, 700, false}, left_only, false},
      {"huge size is held to the desktop", {0, 0, 4294967295u, 4294967295u, false}, both, true, 3200, 1080},
      {"just the desktop", {0, 0, 3200, 1080, false}, both, true, 3200, 1080},
      {"far away", {INT32_MAX, INT32_MAX, 4294967295u, 4294967295u, false}, both, false},
      {"far negative", {INT32_MIN, INT32_MIN, 4294967295u, 4294967295u, false}, both, true, 3200, 1080},
      {"maximized", {100, 80, 1200, 700, true}, both, true, 1200, 700},
  };
  // A used place must carry its position and maximized flag over as they were; every other case
  // must give the maximized 1440 by 900 default.
  for (const Case& c : cases) {
    WindowSpec spec;
    apply_place(spec, c.place, c.monitors);
    if (c.used) {
      EXPECT_EQ(spec.width, c.width) << c.name;
      EXPECT_EQ(spec.height, c.height) << c.name;
      EXPECT_EQ(spec.x, c.place.x) << c.name;
      EXPECT_EQ(spec.y, c.place.y) << c.name;
      EXPECT_TRUE(spec.physical_position) << c.name;
      EXPECT_EQ(spec.maximized, c.place.maximized) << c.name;
    } else {
      EXPECT_EQ(spec.width, 1440) << c.name;
      EXPECT_EQ(spec.height, 900) << c.name;
      EXPECT_FALSE(spec.x) << c.name;
      EXPECT_TRUE(spec.maximized) << c.name;
    }
  }
}

// Scale 2 halves 2401 to 1200.5, which truncates to 1200, while the position -200 stays as it is.
TEST(Geometry, PlaceOfWindow) {
  struct Case {
    const char* name;
    FakeWindows::Info info;
    std::optional<Place> place;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"scale 1", {Point{100, 80}, Size{1200, 700}, 1.0, false, {}, {}}, Place{100, 80, 1200, 700, false}},
      {"scale 2 halves the size, not the position",
       {Point{-200, 80}, Size{2401, 1400}, 2.0, true, {}, {}},
       Place{-200, 80, 1200, 700, true}},
      {"scale unknown is 1", {Point{1, 2}, Size{1000, 650}, std::nullopt, std::nullopt, {}, {}},
       Place{1, 2, 1000, 650, false}},
      {"scale 0 is 1", {Point{1, 2}, Size{1000, 650}, 0.0, false, {}, {}}, Place{1, 2, 1000, 650, false}},
      {"scale NaN is 1", {Point{1, 2}, Size{1000, 650}, nan, false, {}, {}}, Place{1, 2, 1000, 650, false}},
      {"negative size is 0", {Point{1, 2}, Size{-5, -5}, 1.0, false, {}, {}}, Place{1, 2, 0, 0, false}},
      {"no position", {std::nullopt, Size{1000, 650}, 1.0, false, {}, {}}, std::nullopt},
      {"no size", {Point{1, 2}, std::nullopt, 1.0, false, {}, {}}, std::nullopt},
  };
  // A fresh FakeWindows per case, so no window state carries over between cases.
  for (const Case& c : cases) {
    FakeWindows windows;
    windows.windows["app-draxel-1"] = c.info;
    EXPECT_EQ(place_of_window(windows, "app-draxel-1"), c.place) << c.name;
  }
}

// Moves stay in memory, a close request writes, a failed read is ignored, and destroyed writes the
// latest place. A new Suite then reopens the window there.
TEST_F(SuiteTest, MovesStayInMemoryCloseAndDestroyWriteThePlace) {
  auto suite = make();
  ASSERT_TRUE(suite->open(windows, states, grants, "main", {"draxel", {}, ""}));
  windows.scripts.clear();
  auto& info = windows.windows["app-draxel-1"];
  info.position = Point{100, 80};
  info.size = Size{1200, 700};
  info.scale = 1.0;

  suite->handle_window_event(windows, "app-draxel-1", WindowEvent::moved);
  EXPECT_EQ(suite->place("draxel"), (Place{100, 80, 1200, 700, false}));
  // A move alone never creates the file.
  EXPECT_FALSE(files_test::exists(places_file()));

  info.position = Point{300, 200};
  suite->handle_window_event(windows, "app-draxel-1", WindowEvent::close_requested);
  EXPECT_EQ(read_bytes(places_file()), R"({"draxel":{"x":300,"y":200,"w":1200,"h":700,"maximized":false}})");

  // A read that fails drops that event, not the place.
  info.size.reset();
  suite->handle_window_event(windows, "app-draxel-1", WindowEvent::resized);
  EXPECT_EQ(suite->place("draxel"), (Place{300, 200, 1200, 700, false}));

  // Destroyed writes the remembered place again: a move after the close request counts.
  info.size = Size{1000, 650};
  suite->handle_window_event(windows, "app-draxel-1", WindowEvent::moved);
  suite->handle_window_event(windows, "app-draxel-1", WindowEvent::destroyed);
  EXPECT_EQ(read_bytes(places_file()), R"({"draxel":{"x":300,"y":200,"w":1000,"h":650,"maximized":false}})");
  EXPECT_EQ(windows.scripts,
            (std::vector<std::pair<std::string, std::string>>{{"main", event_script("app-draxel-1", "closed")}}));

  // Reopened there.
  auto again = make();
  windows.created.clear();
  ASSERT_TRUE(again->open(windows, states, grants, "main", {"draxel", {}, ""}));
  EXPECT_EQ(windows.created.at(0).x, 300);
  EXPECT_EQ(windows.created.at(0).width, 1000);
  EXPECT_FALSE(windows.created.at(0).maximized);
}

TEST_F(SuiteTest, OnlyAppWindowsMakeEvents) {
  auto suite = make();
  // The hub, the sign-in window, a popup and "app-draxel" (no number) are all ignored, even for
  // destroyed.
  for (const char* label : {"main", "account", "popup-0", "app-draxel"}) {
    windows.windows[label] = {Point{0, 0}, Size{1000, 700}, 1.0, false, true, "t"};
    for (WindowEvent event : {WindowEvent::moved, WindowEvent::resized, WindowEvent::close_requested,
                              WindowEvent::destroyed, WindowEvent::focused})
      suite->handle_window_event(windows, label, event);
  }
  EXPECT_TRUE(windows.scripts.empty());
  EXPECT_FALSE(files_test::exists(places_file()));
  EXPECT_FALSE(suite->place("halden"));

  // Events are handled by label alone, so "app-viewer-2" counts without being in the fake's map.
  suite->handle_window_event(windows, "app-viewer-2", WindowEvent::focused);
  // Destroyed with no place remembered writes nothing.
  suite->handle_window_event(windows, "app-viewer-2", WindowEvent::destroyed);
  EXPECT_EQ(windows.scripts, (std::vector<std::pair<std::string, std::string>>{
                                 {"main", event_script("app-viewer-2", "focus")},
                                 {"main", event_script("app-viewer-2", "closed")}}));
  EXPECT_FALSE(files_test::exists(places_file()));
}

// "account" and "popup-0" are left out. "main" comes first, then 'V' (0x56) before 'd', and "-10"
// before "-2". The title reset gives "".
TEST_F(SuiteTest, ListHubFirstThenLabelsByteByByte) {
  auto suite = make();
  for (const char* label : {"app-draxel-2", "popup-0", "account", "app-draxel-10", "app-viewer-3", "app-Viewer-4"})
    windows.windows[label].title = std::string("T ") + label;
  windows.windows["app-draxel-2"].focused = true;
  windows.windows["app-viewer-3"].title.reset();

  Result<nlohmann::ordered_json> listed = suite->list(windows);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(),
            R"([{"id":"main","app":"halden","title":"Halden","focused":false},)"
            R"({"id":"app-Viewer-4","app":"Viewer","title":"T app-Viewer-4","focused":false},)"
            R"({"id":"app-draxel-10","app":"draxel","title":"T app-draxel-10","focused":false},)"
            R"({"id":"app-draxel-2","app":"draxel","title":"T app-draxel-2","focused":true},)"
            R"({"id":"app-viewer-3","app":"viewer","title":"","focused":false}])");

  EXPECT_EQ(make(false)->list(windows).error(), "off: not the suite");
}

// "main" passes because window_app maps it to the hub. focused_calls shows that refused ids never
// reach the window system.
TEST_F(SuiteTest, FocusRefusals) {
  auto suite = make();
  windows.windows["account"] = {};
  windows.windows["popup-0"] = {};
  windows.windows["app-draxel-1"] = {};
  struct Case {
    const char* id;
    std::string error;  // empty: focused
  };
  const Case cases[] = {
      {"account", "unknown window"}, {"popup-0", "unknown window"},
      {"app-draxel-2", "unknown window"},  // closed or never opened
      {"", "unknown window"},        {"app-draxel-1", ""},
      {"main", ""},
  };
  for (const Case& c : cases) {
    Status focused = suite->focus(windows, c.id);
    EXPECT_EQ(focused ? "" : focused.error(), c.error) << c.id;
  }
  EXPECT_EQ(windows.focused_calls, (std::vector<std::string>{"app-draxel-1", "main"}));

  windows.focus_error = "could not focus";
  EXPECT_EQ(suite->focus(windows, "app-draxel-1").error(), "could not focus");
  EXPECT_EQ(suite->focus_hub(windows).error(), "could not focus");
  // With the hub gone, focus_hub refuses before calling the window system.
  windows.windows.erase("main");
  EXPECT_EQ(suite->focus_hub(windows).error(), "no hub");

  auto off = make(false);
  EXPECT_EQ(off->focus(windows, "app-draxel-1").error(), "off: not the suite");
  EXPECT_EQ(off->focus_hub(windows).error(), "off: not the suite");
}

// Each text is checked twice: through parse_places, and through load reading it from a file. The
// two must agree.
TEST(PlacesFile, ReadsBothFormsAndDiscardsAnyFault) {
  // One app mapped to an array of 10,000 places is not a five-element place, so it is refused.
  std::string many_for_one = R"({"draxel":[)";
  for (int i = 0; i < 10000; ++i) many_for_one += (i ? "," : "") + std::string("[1,2,1000,700,false]");
  many_for_one += "]}";
  // The same app name 10,000 times is refused as a repeated member.
  std::string repeated = "{";
  for (int i = 0; i < 10000; ++i) repeated += (i ? "," : "") + std::string(R"("draxel":[1,2,1000,700,false])");
  repeated += "}";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');

  // The extremes of every field's range.
  const PlaceMap two{{"draxel", {100, -80, 1200, 700, false}}, {"viewer", {-2147483648, 2147483647, 0, 4294967295u, true}}};
  struct Case {
    const char* name;
    std::string text;
    std::optional<PlaceMap> places;
  };
  const std::vector<Case> cases = {
      {"objects", R"({"draxel":{"x":100,"y":-80,"w":1200,"h":700,"maximized":false},)"
                  R"("viewer":{"maximized":true,"h":4294967295,"w":0,"y":2147483647,"x":-2147483648}})",
       two},
      {"arrays and white space", " {\"draxel\": [100,-80,1200,700,false],\n\"viewer\":[-2147483648,2147483647,0,4294967295,true]}\n", two},
      {"empty", "{}", PlaceMap{}},
      {"one bad among good", R"({"draxel":[100,-80,1200,700,false],"viewer":[1,2,3,4]})", std::nullopt},
      {"negative width", R"({"draxel":[0,0,-1,700,false]})", std::nullopt},
      {"width past 32 bits", R"({"draxel":[0,0,4294967296,700,false]})", std::nullopt},
      {"x past 32 bits", R"({"draxel":[2147483648,0,1,1,false]})", std::nullopt},
      {"y below 32 bits", R"({"draxel":[0,-2147483649,1,1,false]})", std::nullopt},
      {"huge number", R"({"draxel":[1e400,0,1,1,false]})", std::nullopt},
      {"fraction", R"({"draxel":[1.5,0,1,1,false]})", std::nullopt},
      {"whole float", R"({"draxel":[1.0,0,1,1,false]})", std::nullopt},
      {"text number", R"({"draxel":{"x":"1","y":0,"w":1,"h":1,"maximized":false}})", std::nullopt},
      {"number for boolean", R"({"draxel":[0,0,1,1,0]})", std::nullopt},
      {"null member", R"({"draxel":[0,0,1,1,null]})", std::nullopt},
      {"missing member", R"({"draxel":{"x":0,"y":0,"w":1,"h":1}})", std::nullopt},
      {"extra member", R"({"draxel":{"x":0,"y":0,"w":1,"h":1,"maximized":false,"z":0}})", std::nullopt},
      {"four elements", R"({"draxel":[0,0,1,1]})", std::nullopt},
      {"six elements", R"({"draxel":[0,0,1,1,false,false]})", std::nullopt},
      {"place not a record", R"({"draxel":"here"})", std::nullopt},
      {"top level array", R"([[0,0,1,1,false]])", std::nullopt},
      {"null", "null", std::nullopt},
      {"nothing", "", std::nullopt},
      {"truncated", R"({"draxel":[100,-80,1200,700,fal)", std::nullopt},
      {"trailing text", R"({"draxel":[100,-80,1200,700,false]}x)", std::nullopt},
      {"two documents", R"({} {})", std::nullopt},
      {"10,000 places for one app", many_for_one, std::nullopt},
      {"one app 10,000 times", repeated, std::nullopt},
      {"nested too deep", deep, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_places(c.text), c.places) << c.name;

    TempFolder data;
    write_bytes(data / places_file_name, c.text);
    // load reads only the places file, so the content root doesn't need to exist.
    auto suite = Suite::load("/nonexistent", data.path(), true);
    EXPECT_EQ(suite->place("draxel"), c.places ? (c.places->count("draxel") ? std::optional(c.places->at("draxel"))
                                                                              : std::nullopt)
                                               : std::nullopt)
        << c.name;
  }
}

// The data folder doesn't exist yet, and the first save creates it.
TEST(PlacesFile, WrittenCompactWholeAndByReplacement) {
  TempFolder top;
  const std::string data = top / "not/yet/made";
  auto suite = Suite::load("/nonexistent", data, true);
  suite->save_place("draxel", {100, 80, 1200, 700, false});
  const std::string file = data + "/" + places_file_name;
  // A second name for the first file: an in-place rewrite would change it too.
  ASSERT_EQ(::link(file.c_str(), (top / "before").c_str()), 0);

  suite->save_place("viewer", {-5, 0, 960, 600, true});
  const std::string expected = R"({"draxel":{"x":100,"y":80,"w":1200,"h":700,"maximized":false},)"
                               R"("viewer":{"x":-5,"y":0,"w":960,"h":600,"maximized":true}})";
  EXPECT_EQ(read_bytes(file), expected);
  // The old name still shows the first content, so the file was replaced rather than rewritten in
  // place.
  EXPECT_EQ(read_bytes(top / "before"), R"({"draxel":{"x":100,"y":80,"w":1200,"h":700,"maximized":false}})");
  // No temporary file is left beside it.
  EXPECT_EQ(files_test::names_in(data), (std::vector<std::string>{places_file_name}));

  auto reloaded = Suite::load("/nonexistent", data, true);
  EXPECT_EQ(reloaded->place("viewer"), (Place{-5, 0, 960, 600, true}));
  EXPECT_EQ(reloaded->place("draxel"), (Place{100, 80, 1200, 700, false}));
}

TEST(PlacesFile, WithoutADataFolderPlacesLiveInMemory) {
  Suite suite("/nonexistent", std::nullopt, {}, true);
  suite.save_place("draxel", {1, 2, 3, 4, false});
  EXPECT_EQ(suite.place("draxel"), (Place{1, 2, 3, 4, false}));
}

// With a folder in the file's place, the save fails, but memory keeps the place and the folder is
// left alone.
TEST(PlacesFile, AFailedWriteLosesNothingInMemory) {
  TempFolder data;
  // A folder where the file should be: no write can succeed, even as root.
  std::filesystem::create_directory(data / places_file_name);
  auto suite = Suite::load("/nonexistent", data.path(), true);
  suite->save_place("draxel", {1, 2, 3, 4, false});
  EXPECT_EQ(suite->place("draxel"), (Place{1, 2, 3, 4, false}));
  EXPECT_TRUE(std::filesystem::is_directory(data / places_file_name));
  EXPECT_EQ(files_test::names_in(data.path()), (std::vector<std::string>{places_file_name}));
}

TEST(OpenArgsParse, Members) {
  struct Case {
    const char* text;
    std::optional<OpenArgs> args;
  };
  // OpenArgs has no ==, so the fields are compared one by one.
  auto same = [](const OpenArgs& a, const OpenArgs& b) {
    return a.app == b.app && a.paths == b.paths && a.search == b.search;
  };
  const Case cases[] = {
      {R"({"app":"draxel"})", OpenArgs{"draxel", {}, ""}},
      {R"({"app":"draxel","paths":["/a","/b"],"search":"?x"})", OpenArgs{"draxel", {"/a", "/b"}, "?x"}},
      {R"({"app":"draxel","paths":null,"search":null})", OpenArgs{"draxel", {}, ""}},
      {R"({})", std::nullopt},
      {R"({"app":1})", std::nullopt},
      {R"({"app":"draxel","paths":"/a"})", std::nullopt},
      {R"({"app":"draxel","paths":["/a",1]})", std::nullopt},
      {R"({"app":"draxel","search":1})", std::nullopt},
      {R"("draxel")", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<OpenArgs> parsed = parse_open_args(nlohmann::json::parse(c.text));
    // Only the shape counts here; null "paths" and "search" count as absent.
    ASSERT_EQ(parsed.ok(), c.args.has_value()) << c.text;
    if (c.args) {
      EXPECT_TRUE(same(*parsed, *c.args)) << c.text;
    }
  }
}

}  // namespace

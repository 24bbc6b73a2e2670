/*
 * Checks the permission rules, the wording of questions and listed answers, zoom stepping, and
 * PageSettings' file. Pure functions are driven by tables of cases; PageSettings is checked by
 * loading the same temporary folder again after changes, and by reading hand-written texts into
 * objects that have no file.
 */
#include "desktop/permissions.h"

#include <fstream>

#include <gtest/gtest.h>

#include "files/test_support.h"

namespace {

using namespace desktop;
using files_test::TempFolder;

constexpr auto allow = Verdict::allow;
constexpr auto deny = Verdict::deny;
constexpr auto ask = Verdict::ask;
using P = Permission;

TEST(Permissions, WhatARequestGets) {
  const std::map<P, bool> none;
  const std::map<P, bool> remembered{{P::notifications, true}, {P::geolocation, false}, {P::camera, true}};
  struct Case {
    std::vector<P> kinds;
    const std::map<P, bool>& remembered;
    bool foreign;
    Verdict verdict;
  } cases[] = {
      {{P::notifications}, none, false, ask},
      {{P::notifications}, remembered, false, allow},
      {{P::geolocation}, remembered, false, deny},
      {{P::clipboard}, remembered, false, ask},
      // Both must be allowed; one refusal refuses the pair.
      {{P::camera, P::microphone}, remembered, false, ask},
      {{P::camera, P::microphone}, {{P::camera, true}, {P::microphone, true}}, false, allow},
      {{P::camera, P::microphone}, {{P::camera, true}, {P::microphone, false}}, false, deny},
      // The screen is asked for every time.
      {{P::screen}, remembered, false, ask},
      // With foreign content in the page nobody can say who asked.
      {{P::notifications}, remembered, true, deny},
      {{P::clipboard}, none, true, deny},
      {{}, none, false, deny},
  };
  // The kinds' names are joined only for the failure message, where screen shows under its
  // fallback name.
  for (const Case& c : cases) {
    std::string kinds;
    for (P kind : c.kinds) kinds += std::string(permission_name(kind)) + " ";
    EXPECT_EQ(decide(c.kinds, c.remembered, c.foreign), c.verdict) << kinds << c.foreign;
  }

  // The map allows notifications, refuses geolocation and lacks microphone, giving the three
  // answers; an unnamed kind gives prompt, and a non-app origin overrides even an allowed kind.
  EXPECT_EQ(query_state(P::notifications, remembered, true), "granted");
  EXPECT_EQ(query_state(P::geolocation, remembered, true), "denied");
  EXPECT_EQ(query_state(P::microphone, remembered, true), "prompt");
  EXPECT_EQ(query_state(std::nullopt, remembered, true), "prompt");
  EXPECT_EQ(query_state(P::notifications, remembered, false), "denied");

  // Each named kind survives a round trip through its name; screen has no file name, and lookup is
  // case-sensitive.
  for (P kind : {P::notifications, P::geolocation, P::camera, P::microphone, P::clipboard})
    EXPECT_EQ(permission_named(permission_name(kind)), kind);
  EXPECT_EQ(permission_named("screen"), std::nullopt);
  EXPECT_EQ(permission_named("Notifications"), std::nullopt);
}

TEST(Permissions, QuestionsNameTheAppAndWhatItWants) {
  struct Case {
    std::vector<P> kinds;
    std::string text;
  } cases[] = {
      {{P::notifications}, "Draxel wants to send you notifications."},
      {{P::geolocation}, "Draxel wants to know your location."},
      {{P::camera, P::microphone}, "Draxel wants to use your camera and microphone."},
      {{P::microphone}, "Draxel wants to use your microphone."},
      {{P::clipboard}, "Draxel wants to see text and images copied to the clipboard."},
      {{P::screen}, "Draxel wants to see and share your screen."},
  };
  for (const Case& c : cases) EXPECT_EQ(question("Draxel", c.kinds).text, c.text);
  // A remembered request's detail points to the Permissions menu; a screen request's says it will
  // be asked again.
  EXPECT_NE(question("Draxel", {P::camera}).detail.find("Permissions"), std::string::npos);
  EXPECT_EQ(question("Draxel", {P::screen}).detail, "You will be asked again next time.");
  EXPECT_EQ(describe(P::geolocation, false), "Your location: not allowed");
  EXPECT_EQ(describe(P::notifications, true), "Notifications: allowed");
}

// Steps from a level and from between levels, and at both ends, where the value stays put.
TEST(Permissions, ZoomSteps) {
  EXPECT_DOUBLE_EQ(next_zoom(1.0, +1), 1.1);
  EXPECT_DOUBLE_EQ(next_zoom(1.0, -1), 0.9);
  EXPECT_DOUBLE_EQ(next_zoom(1.17, +1), 1.25);  // between steps: the next one
  EXPECT_DOUBLE_EQ(next_zoom(1.17, -1), 1.1);
  EXPECT_DOUBLE_EQ(next_zoom(3.0, +1), 3.0);
  EXPECT_DOUBLE_EQ(next_zoom(0.3, -1), 0.3);
}

// Each load reads the file afresh, so later objects see only what earlier ones saved.
TEST(Permissions, RememberedWithTheAppAcrossStarts) {
  TempFolder folder;
  auto first = PageSettings::load(folder.path());
  first->remember({P::camera, P::microphone}, true);
  first->remember({P::geolocation}, false);
  first->remember({P::screen}, true);  // never kept
  first->set_zoom("main", 1.25);
  first->set_zoom("draxel", 1.0);  // the default is not kept

  auto second = PageSettings::load(folder.path());
  EXPECT_EQ(second->permissions(),
            (std::map<P, bool>{{P::camera, true}, {P::microphone, true}, {P::geolocation, false}}));
  EXPECT_DOUBLE_EQ(second->zoom("main"), 1.25);
  EXPECT_DOUBLE_EQ(second->zoom("draxel"), 1.0);

  // Forgetting and resetting to 1.0 both save, so the third load sees the camera answer and the
  // main zoom gone.
  second->forget(P::camera);
  second->set_zoom("main", 1.0);
  auto third = PageSettings::load(folder.path());
  EXPECT_EQ(third->permissions(), (std::map<P, bool>{{P::microphone, true}, {P::geolocation, false}}));
  EXPECT_DOUBLE_EQ(third->zoom("main"), 1.0);

  // Without a data folder the answers last as long as the program.
  PageSettings memory(std::nullopt);
  memory.remember({P::notifications}, true);
  EXPECT_EQ(memory.permissions().at(P::notifications), true);
}

// A string value, an unknown name and screen are dropped while 9 clamps to 3.0; an array and a
// string zoom are ignored; 0.01 clamps to 0.3; the clipboard's file name reads back; anything not
// a JSON object gives nothing.
TEST(Permissions, AHandEditedFileKeepsOnlyWhatMakesSense) {
  struct Case {
    std::string text;
    std::map<P, bool> permissions;
    double zoom;
  } cases[] = {
      {R"({"permissions":{"notifications":true,"camera":"yes","bogus":true,"screen":true},"zoom":{"main":9}})",
       {{P::notifications, true}}, 3.0},
      {R"({"permissions":[true],"zoom":{"main":"2"}})", {}, 1.0},
      {R"({"zoom":{"main":0.01}})", {}, 0.3},
      {R"({"permissions":{"clipboard-read":false}})", {{P::clipboard, false}}, 1.0},
      {"not json", {}, 1.0},
      {"[]", {}, 1.0},
      {"", {}, 1.0},
  };
  for (const Case& c : cases) {
    // A fresh object per case with no file, so state never carries over between texts.
    PageSettings settings(std::nullopt);
    settings.read(c.text);
    EXPECT_EQ(settings.permissions(), c.permissions) << c.text;
    EXPECT_DOUBLE_EQ(settings.zoom("main"), c.zoom) << c.text;
  }
}

}  // namespace

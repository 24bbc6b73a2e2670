/*
 * Checks the exact script text each event builder gives, including quotes inside paths.
 */
#include "core/page_events.h"

#include <gtest/gtest.h>

namespace {

TEST(PageEvents, ScriptsCallTheGuardedListeners) {
  EXPECT_EQ(open_files_event({"/a/b.dxf", "/c \"d\".dxf"}),
            R"(window.__ovDesktopOpen&&window.__ovDesktopOpen(["/a/b.dxf","/c \"d\".dxf"]))");
  // ordered_json keeps insertion order, so "type" comes before "id" in the expected text.
  EXPECT_EQ(windows_event(nlohmann::ordered_json{{"type", "opened"}, {"id", "app-plans-1"}}),
            R"(window.__ovDesktopWindows&&window.__ovDesktopWindows({"type":"opened","id":"app-plans-1"}))");
  EXPECT_EQ(account_event(nlohmann::ordered_json{{"state", "signed_out"}}),
            R"(window.__ovDesktopAccount&&window.__ovDesktopAccount({"state":"signed_out"}))");
}

}  // namespace

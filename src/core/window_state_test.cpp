/*
 * Tests the window-frame file's round trip, its rejection of bad files, its range checks on
 * numbers, and that DebouncedSave saves once per burst. It uses a per-process temporary folder and
 * a scheduler that only records tasks.
 */
#include "core/window_state.h"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

std::filesystem::path temp_file(const char* name) {
  // The process id keeps parallel test runs from sharing a folder.
  auto dir = std::filesystem::temp_directory_path() / ("ws-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

TEST(WindowState, RoundTripAndBadFiles) {
  auto file = temp_file(".window-state.json");
  WindowFrame frame{10, 20, 1200, 800, true, true, false, false};
  write_window_frame(file, "main", frame);
  auto read = read_window_frame(file, "main");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->x, 10);
  EXPECT_EQ(read->y, 20);
  EXPECT_EQ(read->width, 1200);
  EXPECT_EQ(read->height, 800);
  EXPECT_TRUE(read->maximized);
  EXPECT_FALSE(read->decorated);
  EXPECT_FALSE(read_window_frame(file, "other"));

  // The "main" entry itself is fine here, yet the file must give none: the deeply nested "other"
  // value makes the whole read fail.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  for (const std::string& text :
       {std::string(), std::string("{"), std::string("[]"), std::string(R"({"main":3})"),
        R"({"main":{"x":1},"other":)" + deep + "}"}) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_FALSE(read_window_frame(file, "main")) << text.substr(0, 40);
  }
  EXPECT_FALSE(read_window_frame(file.parent_path() / "missing.json", "main"));

  // Numbers the frame cannot hold keep the defaults instead of wrapping round.
  std::ofstream(file, std::ios::trunc)
      << R"({"main":{"x":-2147483648,"y":2147483648,"width":4294967396,"height":-4294967196,"maximized":true}})";
  read = read_window_frame(file, "main");
  ASSERT_TRUE(read);
  // Only x is in range, at INT_MIN. y and width exceed INT_MAX and height is below INT_MIN, so
  // those three keep 0.
  EXPECT_EQ(read->x, -2147483648);
  EXPECT_EQ(read->y, 0);
  EXPECT_EQ(read->width, 0);
  EXPECT_EQ(read->height, 0);
  EXPECT_TRUE(read->maximized);
  std::filesystem::remove_all(file.parent_path());
}

TEST(WindowState, ABurstSavesOnceAfterTheLastEvent) {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  int saves = 0;
  DebouncedSave debounce([&](std::chrono::milliseconds delay, std::function<void()> task) {
    timers.emplace_back(delay, std::move(task));
  }, [&] { ++saves; });

  for (int i = 0; i < 20; ++i) debounce.on_move_or_resize();
  ASSERT_EQ(timers.size(), 20u);
  for (auto& [delay, task] : timers) {
    EXPECT_EQ(delay, std::chrono::milliseconds(700));
    // Running the tasks in order, only the twentieth holds the counter's current value, so exactly
    // one save results.
    task();
  }
  EXPECT_EQ(saves, 1);

  // A later lone event saves again.
  timers.clear();
  debounce.on_move_or_resize();
  // The counter now stands at 21 and this task holds 21, so it saves.
  timers.back().second();
  EXPECT_EQ(saves, 2);
}

}  // namespace

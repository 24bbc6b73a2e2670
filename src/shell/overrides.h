#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

// What only the test build lets its environment change, so that tests can point
// it at peers of their own. The installed program gets nothing here.
struct TestingOverrides {
  std::optional<std::chrono::milliseconds> update_delay;  // ORVANE_TEST_UPDATE_DELAY_MS
  // A folder whose webext/ the web processes load instead of the program's own
  // (ORVANE_TEST_WEB_EXTENSION_HOME): the tests' hostile extension.
  std::optional<std::filesystem::path> web_extension_home;
  // A web process using more memory than this many MiB is ended by WebKit as
  // out of memory (ORVANE_TEST_WEB_MEMORY_LIMIT_MB).
  std::optional<unsigned> web_memory_limit_mb;
};

// Compiled into each executable: empty unless built with ORVANE_TESTING.
TestingOverrides testing_overrides();

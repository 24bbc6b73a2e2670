/*
 * Reads the test build's environment into a TestingOverrides, filling each field only when its
 * variable is set, non-empty and fully valid; without ORVANE_TESTING every field stays empty.
 */
#include "shell/overrides.h"

#include <cstdlib>

TestingOverrides testing_overrides() {
  TestingOverrides overrides;
#ifdef ORVANE_TESTING
  if (const char* delay = std::getenv("ORVANE_TEST_UPDATE_DELAY_MS"); delay && *delay) {
    char* end = nullptr;
    long long ms = std::strtoll(delay, &end, 10);
    // end must reach the terminator, so "250ms" stops on 'm' and is ignored, as is "-5".
    if (end && *end == '\0' && ms >= 0) overrides.update_delay = std::chrono::milliseconds(ms);
  }
  if (const char* home = std::getenv("ORVANE_TEST_WEB_EXTENSION_HOME"); home && *home)
    overrides.web_extension_home = std::filesystem::path(home);
  if (const char* limit = std::getenv("ORVANE_TEST_WEB_MEMORY_LIMIT_MB"); limit && *limit) {
    char* end = nullptr;
    unsigned long mb = std::strtoul(limit, &end, 10);
    // "-1" wraps to a huge unsigned value and fails the bound, leaving 1 to 1048575 MiB accepted.
    if (end && *end == '\0' && mb > 0 && mb < 1u << 20) overrides.web_memory_limit_mb = static_cast<unsigned>(mb);
  }
#endif
  return overrides;
}

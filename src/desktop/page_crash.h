#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// What a window does when the process showing its page dies: it says so, in
// the shell's own words, and brings the app's page back, unless the page died
// again right after the last time it was brought back.
namespace desktop {

enum class PageDeath { crashed, out_of_memory };

// A page that dies within this time of being reloaded after a death is not
// reloaded again on its own: the person decides.
inline constexpr std::chrono::seconds reload_settle{30};

struct CrashNotice {
  bool reload = false;  // reload the page now
  std::string text;     // what happened
  std::string detail;   // what it means for the person's work
};

// `since_reload`: time since the window's page was last reloaded after a
// death; none when it never was.
CrashNotice crash_notice(std::string_view app, PageDeath death,
                         std::optional<std::chrono::steady_clock::duration> since_reload);

}  // namespace desktop

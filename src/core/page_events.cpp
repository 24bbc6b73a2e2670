/*
 * Builds the guarded listener calls for pages, passing one value's compact JSON text as the call's
 * only argument.
 */
#include "core/page_events.h"

namespace {
template <class Json>
std::string text_of(const Json& value) {
  // No indentation and no ASCII escaping; invalid UTF-8 is replaced rather than raising an error.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

std::string open_files_event(const nlohmann::json& paths) {
  return "window.__ovDesktopOpen&&window.__ovDesktopOpen(" + text_of(paths) + ")";
}

std::string account_event(const nlohmann::ordered_json& status) {
  return "window.__ovDesktopAccount&&window.__ovDesktopAccount(" + text_of(status) + ")";
}

std::string windows_event(const nlohmann::ordered_json& event) {
  return "window.__ovDesktopWindows&&window.__ovDesktopWindows(" + text_of(event) + ")";
}

/*
 * Builds the notice shown when a page's process dies, choosing whether to reload by how long ago
 * the last reload after a death happened.
 */
#include "desktop/page_crash.h"

namespace desktop {

CrashNotice crash_notice(std::string_view app, PageDeath death,
                         std::optional<std::chrono::steady_clock::duration> since_reload) {
  CrashNotice notice;
  // A page never reloaded after a death, or reloaded 30 s or more ago, reloads; one reloaded 29 s
  // ago does not.
  notice.reload = !since_reload || *since_reload >= reload_settle;
  std::string name = app.empty() ? std::string("The app") : std::string(app);
  notice.text = name + (death == PageDeath::out_of_memory ? " ran out of memory." : " crashed.");
  notice.detail = notice.reload ? "This window was reloaded. Changes you had not saved in it may be lost."
                                : "It crashed again right after reloading, so it was not reloaded. Changes you had "
                                  "not saved in this window may be lost.";
  return notice;
}

}  // namespace desktop

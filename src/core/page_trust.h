#pragma once

#include <optional>
#include <string>
#include <string_view>

// Which document may make an app window or the desktop do what. Content of
// other origins shows inside the app (maps, help pages, ads); it may load in its
// frame, but it never moves the app's window, opens shell windows, starts
// downloads or launches desktop programs without the person. Pure logic over
// the facts the webview gives; the shell gathers them and applies the answer.
namespace page_trust {

inline constexpr std::string_view app_origin = "orvane://localhost";

// The origin of an address as "scheme://host[:port]" (lower case): a blob's is
// that of the address inside it; opaque ones (data:, about:, mailto:, …) have none.
std::optional<std::string> origin_of(std::string_view url);

// Whether a window's top document at this address is the app's own: its origin
// is the app's (blob: of the app's origin included).
bool is_app_document(std::string_view url);

// The only addresses the desktop is ever handed (browser, mail, phone).
bool desktop_opens(std::string_view url);

// Who asked. The webview does not name the asking frame. What tells: a blob
// address is its maker's; a Referer names a web document (app documents send
// none, their scheme not being a web one). Without either, the asker is the app
// only while no foreign document has loaded in a frame of the window's page;
// otherwise it may be foreign, and counts as foreign.
enum class Requester { app, foreign };
Requester requester_of(std::string_view url, std::optional<std::string_view> referrer, bool foreign_frames);

// Whether a frame's document at this address is foreign content (about:blank
// and srcdoc frames answer nothing, so are never seen here).
bool is_foreign_frame(std::string_view url);

struct Move {
  std::string_view url;        // where to
  Requester requester = Requester::foreign;
  bool gesture = false;        // the person clicked or typed for it
  bool followed = false;       // a link or a form, rather than a script or a frame's address
};

struct Answer {
  bool proceed = false;  // let the webview go on (load, make the window, download)
  bool hand_off = false;  // give `url` to the desktop's handler
};

// A navigation in an app window or popup, of the top document or any frame
// (the webview does not say which): frames load what they like, except
// addresses only the desktop opens.
Answer decide_navigation(const Move& move);

// The top document of an app window or popup is about to be replaced by the
// answer of `move.url` (the facts are those of the navigation that asked).
Answer decide_top_document(const Move& move);

// window.open, or a link to another window.
Answer decide_new_window(const Move& move);

// A download a document started. `hand_off` is unused.
Answer decide_download(const Move& move);

// The site a foreign download comes from, for the person to see: the host (and
// port) of the asking document, else of the download's address.
std::string download_site(std::optional<std::string_view> referrer, std::string_view url);

}  // namespace page_trust

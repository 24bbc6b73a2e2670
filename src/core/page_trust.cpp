#include "core/page_trust.h"

#include <algorithm>

namespace page_trust {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme, lower case; empty when the text has none.
std::string scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return {};
  for (char c : url.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
  return lower(url.substr(0, colon));
}

bool is_web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (scheme.empty()) return std::nullopt;
  std::string_view rest = url.substr(scheme.size() + 1);
  if (scheme == "blob") return origin_of(rest);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return scheme + "://" + lower(authority);
}

bool is_app_document(std::string_view url) { return origin_of(url) == app_origin; }

bool desktop_opens(std::string_view url) {
  const std::string scheme = scheme_of(url);
  return is_web_scheme(scheme) || scheme == "mailto" || scheme == "tel";
}

Requester requester_of(std::string_view url, std::optional<std::string_view> referrer, bool foreign_frames) {
  if (scheme_of(url) == "blob") return is_app_document(url) ? Requester::app : Requester::foreign;
  if (referrer && !referrer->empty()) return is_app_document(*referrer) ? Requester::app : Requester::foreign;
  return foreign_frames ? Requester::foreign : Requester::app;
}

bool is_foreign_frame(std::string_view url) { return !is_app_document(url) && scheme_of(url) != "about"; }

namespace {

bool by_app(const Move& move) { return move.requester == Requester::app; }
// The app hands addresses to the desktop as it likes; anything else needs the person.
bool person_or_app(const Move& move) { return by_app(move) || move.gesture; }

}  // namespace

Answer decide_navigation(const Move& move) {
  const std::string scheme = scheme_of(move.url);
  // A frame may show these; what reaches the top is checked at its answer.
  if (scheme == "orvane" || scheme == "about" || scheme == "blob" || scheme == "data") return {true, false};
  if (is_web_scheme(scheme)) {
    // Links and forms are what a person follows out of the app: to the browser
    // at once, since the answer comes too late to keep the app's loads going.
    if (move.followed) return {false, person_or_app(move)};
    return {true, false};
  }
  // Never loaded in a window; the desktop gets only what it is made for.
  return {false, desktop_opens(move.url) && person_or_app(move)};
}

Answer decide_top_document(const Move& move) {
  if (is_app_document(move.url)) return {true, false};
  const std::string scheme = scheme_of(move.url);
  // about:blank and about:srcdoc take the origin of the document that made them.
  if (scheme == "about") return {by_app(move), false};
  return {false, is_web_scheme(scheme) && person_or_app(move)};
}

Answer decide_new_window(const Move& move) {
  const std::string scheme = scheme_of(move.url);
  if (scheme == "orvane" || scheme == "about") return {by_app(move), false};
  if (scheme == "blob") return {by_app(move) && is_app_document(move.url), false};
  return {false, desktop_opens(move.url) && person_or_app(move)};
}

Answer decide_download(const Move& move) { return {person_or_app(move), false}; }

std::string download_site(std::optional<std::string_view> referrer, std::string_view url) {
  std::optional<std::string> origin = referrer ? origin_of(*referrer) : std::nullopt;
  if (!origin) origin = origin_of(url);
  if (!origin) return "an unknown site";
  return origin->substr(origin->find("://") + 3);
}

}  // namespace page_trust

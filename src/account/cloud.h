#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

// The cloud proxy's rules: what a page may ask of the website through the shell,
// and the one buffer it gets back.

// The largest answer body passed through to a page.
inline constexpr std::size_t cloud_body_limit = std::size_t{200} * 1024 * 1024;

// A header value the proxy takes (from the page) or passes on (to the page):
// tabs and visible ASCII or spaces only.
bool is_header_text(std::string_view value);

// The sync API and the user record, and nothing that could be made to mean
// another path: no "..", no fragment or backslash, no encoded dot, slash or
// backslash, visible ASCII only. The query is checked like the rest.
bool is_cloud_path(std::string_view path);

// A page that marks its call with this header sends x-ov-method, x-ov-path and
// x-ov-content-type percent-encoded (as UTF-8), so that the shell sees exactly
// the text the page passed, spaces and all, whatever the channel can carry.
inline constexpr const char* cloud_escaped_header = "x-ov-escaped";

// The answer to a page: status (2 bytes), N (4 bytes), N bytes of header JSON,
// the body; integers big-endian. The header JSON holds the passed-through answer
// headers whose value is header text, names in ascending order. The head and the
// body are kept apart, so that a large body is never copied to join them.
struct CloudAnswer {
  std::string head;
  std::string body;

  std::size_t size() const { return head.size() + body.size(); }
  // Up to `count` bytes of the whole from `offset`.
  std::string slice(std::size_t offset, std::size_t count) const;
  std::string joined() const { return slice(0, size()); }
};

CloudAnswer cloud_answer(int status, const std::map<std::string, std::string>& headers, std::string body);

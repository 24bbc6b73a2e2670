#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The orvane:// content protocol: the app's static files and the shell's own
// sign-in page, served to the windows under a scheme of their own.
namespace protocol {

inline constexpr std::string_view scheme = "orvane";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Read-only after start-up: the content folder and the configured extra headers,
// sorted by name (byte order).
struct Site {
  std::filesystem::path content_folder;
  HeaderList headers;

  Site(std::filesystem::path folder, const std::map<std::string, std::string>& configured);
};

// "orvane://localhost/" resolved against `path` by the relative-URL rules.
std::string app_url(std::string_view path);

// The app's own addresses: orvane URLs, and blob URLs the app made.
bool is_app_url(std::string_view url);

// The content protocol serves an orvane address whatever its host, but the app
// is one origin, orvane://localhost: the address to show instead of another
// form (a host other than "localhost" in any case, no path), or none when `url`
// is already that form or not an orvane address.
std::optional<std::string> canonical_app_address(std::string_view url);

// The file a request path names inside the content folder, or none.
std::optional<std::filesystem::path> resolve_content_path(const std::filesystem::path& content_folder,
                                                          std::string_view request_path);

// Content-Type for a file name, by its extension.
std::string_view media_type(const std::filesystem::path& file);

struct Request {
  std::string method;
  std::string uri;  // the full request URI, query included
  HeaderList headers;
};

struct Response {
  int status = 200;
  HeaderList headers;  // in the order they are sent
  std::string body;    // bytes
};

// Answers one request. Blocking (reads the file); runs on a request thread.
Response handle_request(const Site& site, const Request& request);

}  // namespace protocol

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/content_path.h"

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

// A folder's page asked for without the final slash ("orvane://localhost/sub"):
// the address with it, against which the page's relative URLs resolve as its
// author meant; none for any other address.
std::optional<std::string> folder_address(const Site& site, std::string_view url);

// Content-Type for a file name, by its extension.
std::string_view media_type(const std::filesystem::path& file);

struct Request {
  std::string method;
  std::string uri;  // the full request URI, query included
  HeaderList headers;
};

// What a Range header asks of a body of `size` bytes. Only a single range of
// bytes is honoured; anything else (no header, a bad one, several ranges) is
// answered with the whole body.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
struct RangeAnswer {
  enum class Kind { whole, partial, unsatisfiable } kind = Kind::whole;
  ByteRange range;  // for partial
};
RangeAnswer answer_range(std::optional<std::string_view> range_header, std::uint64_t size);

// A read-only file descriptor, closed with its last owner.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Part of an open file to send as the body, read from disk as it is sent, so a
// response costs memory by what is in flight, not by the file.
struct FileSlice {
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Reads a slice whole; fails when the file no longer holds all of it.
std::optional<std::string> read_slice(const FileSlice& slice);

struct Response {
  int status = 200;
  HeaderList headers;  // in the order they are sent
  std::string body;    // bytes, when `file` is none
  std::optional<FileSlice> file;  // the body, when set
};

// Answers one request. Blocking (opens the file); runs on a request thread.
Response handle_request(const Site& site, const Request& request);

}  // namespace protocol

/*
 * Maps a request path to a file under the content folder. join_content_path decodes the path and
 * joins its segments to the folder without touching the disk. resolve_content_path then asks the
 * file system whether the result is a directory, in which case it uses its index.html, and
 * requires a regular file at the end. Either returns none when the path cannot name such a file.
 */
#include "protocol/content_path.h"

#include <algorithm>
#include <system_error>

#include "core/text.h"

namespace protocol {

namespace fs = std::filesystem;

// The request path joined to the content folder, before a folder gets its
// index.html; none when the path cannot name anything inside the folder.
std::optional<std::filesystem::path> join_content_path(const std::filesystem::path& content_folder,
                                                       std::string_view request_path) {
  // Decoding comes before the segment checks, so "%2e%2e/x" is refused just as "../x" is.
  std::optional<std::string> decoded = percent_decode(request_path);
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;

  std::string relative = decoded->substr(std::min(decoded->find_first_not_of('/'), decoded->size()));
  if (relative.empty()) {
    relative = "index.html";
  } else if (relative.back() == '/') {
    relative += "index.html";
  }
  if (relative.find_first_of(std::string_view("\\\0:", 3)) != std::string::npos) return std::nullopt;

  fs::path result = content_folder;
  std::string_view rest = relative;
  bool first = true;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // '..' anywhere, or '.' as the first segment, refuses the path. Later '.' and empty segments
    // are skipped, so "a//./b" joins as a/b.
    if (segment == "..") return std::nullopt;
    if (segment == ".") {
      if (first) return std::nullopt;
    } else if (!segment.empty()) {
      result /= segment;
    }
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  return result;
}

std::optional<std::filesystem::path> resolve_content_path(const std::filesystem::path& content_folder,
                                                          std::string_view request_path) {
  std::optional<fs::path> joined = join_content_path(content_folder, request_path);
  if (!joined) return std::nullopt;
  fs::path result = std::move(*joined);
  std::error_code ec;
  if (fs::is_directory(result, ec)) result /= "index.html";
  if (!fs::is_regular_file(result, ec)) return std::nullopt;
  return result;
}

}  // namespace protocol

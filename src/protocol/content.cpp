#include "protocol/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <system_error>

#include "core/embedded.h"
#include "core/text.h"

namespace protocol {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view embedded_page_path = "/.shell/account.html";
constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view plain_type = "text/plain; charset=utf-8";
constexpr std::string_view octet_type = "application/octet-stream";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// RFC 9110 tchar: anything else cannot be sent as a header name.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (is_alpha(c) || is_digit(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_sendable_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The five components of RFC 3986 appendix B. Only the top-level split: the
// authority, path and query are not looked into.
struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

UriParts split_uri(std::string_view s) {
  UriParts parts;
  if (!s.empty() && is_alpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      parts.scheme = s.substr(0, i);
      s.remove_prefix(i + 1);
    }
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    const std::size_t end = std::min(s.find_first_of("/?#"), s.size());
    parts.authority = s.substr(0, end);
    s.remove_prefix(end);
  }
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    parts.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const std::size_t question = s.find('?'); question != std::string_view::npos) {
    parts.query = s.substr(question + 1);
    s = s.substr(0, question);
  }
  parts.path = s;
  return parts;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  const auto drop_last_segment = [&out] {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t end = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// Escapes what may not appear in a URI, so that a path with spaces or non-ASCII
// names still gives a usable address; valid escapes are kept as they are.
std::string escape_uri_text(std::string_view s, bool allow_question_mark) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool keep = is_alpha(c) || is_digit(c) ||
                      std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos ||
                      (allow_question_mark && c == '?') ||
                      (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0);
    if (keep) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0F]);
    }
  }
  return out;
}



class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> read_whole_file(const fs::path& file) {
  // O_NONBLOCK: should the file be swapped for a FIFO after it was resolved,
  // the open must not hang the request.
  const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  try {
    std::string data;
    // The size is a hint only: files under /proc report 0, and files grow.
    data.resize(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 1);
    std::size_t length = 0;
    for (;;) {
      if (length == data.size()) data.resize(data.size() * 2);
      const ssize_t n = ::read(fd.get(), data.data() + length, data.size() - length);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      length += static_cast<std::size_t>(n);
    }
    data.resize(length);
    return data;
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // too large to hold: cannot be read
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace

Site::Site(std::filesystem::path folder, const std::map<std::string, std::string>& configured)
    : content_folder(std::move(folder)) {
  // A header that cannot be sent is dropped here, once, so that every response
  // can still be built.
  for (const auto& [name, value] : configured) {
    if (is_token(name) && is_sendable_value(value)) headers.emplace_back(name, value);
  }
}

std::string app_url(std::string_view path) {
  const UriParts ref = split_uri(path);
  std::string scheme_text(ref.scheme.value_or(scheme));
  std::optional<std::string_view> authority = ref.authority;
  std::string target_path;
  if (ref.scheme || ref.authority) {
    target_path = remove_dot_segments(ref.path);
  } else {
    authority = "localhost";
    if (ref.path.empty()) {
      target_path = "/";
    } else if (ref.path.front() == '/') {
      target_path = remove_dot_segments(ref.path);
    } else {
      std::string rooted(1, '/');
      rooted += ref.path;
      target_path = remove_dot_segments(rooted);
    }
  }

  // Appends only: GCC 12 warns falsely about "x" + std::string at -O2.
  std::string url = scheme_text;
  url += ':';
  if (authority) {
    url += "//";
    url += *authority;
  }
  url += escape_uri_text(target_path, false);
  if (ref.query) {
    url += '?';
    url += escape_uri_text(*ref.query, true);
  }
  if (ref.fragment) {
    url += '#';
    url += escape_uri_text(*ref.fragment, true);
  }
  return url;
}

bool is_app_url(std::string_view url) {
  const UriParts parts = split_uri(url);
  if (!parts.scheme) return false;
  const std::string name = lower(*parts.scheme);
  // No web address is the app's: the app is served only under its own scheme,
  // and anything on http(s) — orvane.localhost included — is another server.
  // A blob is its maker's; about: and data: documents are whoever made them.
  if (name == "blob") {
    const UriParts inner = split_uri(url.substr(parts.scheme->size() + 1));
    return inner.scheme && lower(*inner.scheme) == scheme;
  }
  return name == scheme;
}

std::optional<std::string> canonical_app_address(std::string_view url) {
  const UriParts parts = split_uri(url);
  if (!parts.scheme || lower(*parts.scheme) != scheme) return std::nullopt;
  if (*parts.scheme == scheme && parts.authority == "localhost" && parts.path.starts_with('/')) return std::nullopt;
  std::string out = "orvane://localhost";
  if (!parts.path.starts_with('/')) out += '/';
  out += parts.path;
  if (parts.query) {
    out += '?';
    out += *parts.query;
  }
  if (parts.fragment) {
    out += '#';
    out += *parts.fragment;
  }
  return out;
}

std::optional<std::filesystem::path> resolve_content_path(const std::filesystem::path& content_folder,
                                                          std::string_view request_path) {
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

  std::error_code ec;
  if (fs::is_directory(result, ec)) result /= "index.html";
  if (!fs::is_regular_file(result, ec)) return std::nullopt;
  return result;
}

std::string_view media_type(const std::filesystem::path& file) {
  const std::string name = file.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return octet_type;
  const std::string extension = lower(std::string_view(name).substr(dot + 1));

  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry table[] = {
      {"html", html_type},
      {"htm", html_type},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"txt", plain_type},
      {"md", plain_type},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"xml", "application/xml"},
      {"xsd", "application/xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
  };
  for (const Entry& entry : table) {
    if (entry.extension == extension) return entry.type;
  }
  return octet_type;
}

Response handle_request(const Site& site, const Request& request) {
  Response response;
  response.status = 200;
  response.headers = site.headers;

  std::string_view path = split_uri(request.uri).path;
  if (path.empty()) path = "/";

  if (path == embedded_page_path) {
    response.headers.emplace_back("Content-Type", html_type);
    response.body = std::string(embedded::text("account.html"));
    return response;
  }

  const std::optional<fs::path> file = resolve_content_path(site.content_folder, path);
  if (!file) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", plain_type);
    response.body = "Not found";
    return response;
  }

  std::optional<std::string> bytes = read_whole_file(*file);
  if (!bytes) {
    response.status = 500;
    return response;
  }

  response.headers.emplace_back("Content-Type", media_type(*file));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-cache");
  if (request.method != "HEAD") response.body = std::move(*bytes);
  return response;
}

}  // namespace protocol

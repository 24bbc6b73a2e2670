/*
 * Answers requests for the orvane content protocol, and builds and checks orvane addresses.
 * handle_request maps a request URI to a file under the Site's content folder, or to the embedded
 * sign-in page. It returns a Response whose body is either held in memory or a FileSlice, which
 * read_slice or the sender reads later through the shared open descriptor. answer_range turns a
 * Range header into the status and slice that handle_request sends. The address functions all
 * parse with split_uri, and rebuild canonical addresses with app_address.
 */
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

// Answered from the embedded text before the content folder is consulted, so no file at this path
// is ever served; folder_address refuses it too.
constexpr std::string_view embedded_page_path = "/.shell/account.html";
constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view plain_type = "text/plain; charset=utf-8";
constexpr std::string_view octet_type = "application/octet-stream";

// ASCII tests which, unlike <cctype>, do not depend on the locale.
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
  // An empty name is not a token. Every byte must be a letter, a digit or one of the listed
  // symbols.
  if (s.empty()) return false;
  for (char c : s) {
    if (is_alpha(c) || is_digit(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// CR or LF would end the header line early. The explicit length keeps the NUL in the searched set.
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
    // A scheme needs a letter, then letters, digits, '+', '-' or '.', then ':'. Otherwise nothing
    // is removed, so "/a:b" stays a path.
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
  // The fragment is cut off before the query, so a '?' inside the fragment stays in the fragment.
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
  // Example: "/a/b/../c" appends "/a" and "/b", then "/../" becomes "/" and drops "/b", and "/c"
  // follows, giving "/a/c". A leading "/../x" gives "/x", because dropping from an empty output
  // leaves it empty.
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
      // Moves the next segment across with its leading slash, up to the next '/' or the end.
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
    // A '%' is kept only before two hex digits, so "a%20b" stays as it is while "100%" becomes
    // "100%25". A '?' is kept only in a query or fragment, where it cannot start a query.
    const bool keep = is_alpha(c) || is_digit(c) ||
                      std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos ||
                      (allow_question_mark && c == '?') ||
                      (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0);
    if (keep) {
      out.push_back(c);
    } else {
      // Each byte is escaped on its own, so a UTF-8 "é" becomes "%C3%A9".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0F]);
    }
  }
  return out;
}



// Digits only, saturating: a position past any file is as good as the largest.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    // Any byte other than a digit, including a sign, refuses the whole text.
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This comparison is true exactly when value * 10 + digit would pass UINT64_MAX. A saturated
    // value stays saturated for every later digit.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Names compare without regard to ASCII case, and the first match wins. The size test skips
    // lowering names that cannot match.
    if (key.size() == name.size() && lower(key) == lower(name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Everything of a small file, for files whose size says nothing (kernel files
// report 0) and for empty ones.
std::optional<std::string> read_all(int fd) {
  try {
    // Starts at 64 KiB and doubles whenever the buffer is full. A 100 KiB file fills 64 KiB, grows
    // the buffer to 128 KiB, ends on a read of 0 and is cut to 100 KiB.
    std::string data(64 * 1024, '\0');
    std::size_t length = 0;
    for (;;) {
      if (length == data.size()) data.resize(data.size() * 2);
      const ssize_t n = ::read(fd, data.data() + length, data.size() - length);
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

std::string content_range(const ByteRange& range, std::uint64_t size) {
  // Example: first 500 and length 500 of a 1000-byte body give "bytes 500-999/1000". The length
  // must be at least 1, which every partial answer from answer_range has.
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace

RangeAnswer answer_range(std::optional<std::string_view> range_header, std::uint64_t size) {
  // Examples for a 1000-byte body: "bytes=500-" gives 500 bytes from 500, "bytes=0-99999" is
  // clamped to all 1000, and "bytes=-200" gives the last 200, from 800. "bytes=-5000" gives all
  // 1000, "bytes=-0" and "bytes=1000-" are unsatisfiable, and "bytes=9-3" and "items=0-1" get the
  // whole body.
  RangeAnswer answer;
  if (!range_header) return answer;
  std::string_view spec = trim_spaces(*range_header);
  const std::size_t equals = spec.find('=');
  // The unit is trimmed and lowered, so "Bytes = 0-99" is accepted.
  if (equals == std::string_view::npos || lower(trim_spaces(spec.substr(0, equals))) != "bytes") return answer;
  spec = trim_spaces(spec.substr(equals + 1));
  // Several ranges would need a multipart answer; the whole body serves them all.
  if (spec.find(',') != std::string_view::npos) return answer;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return answer;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);

  if (first_text.empty()) {
    const std::optional<std::uint64_t> suffix = parse_position(last_text);
    if (!suffix) return answer;
    if (*suffix == 0) {
      answer.kind = RangeAnswer::Kind::unsatisfiable;
      return answer;
    }
    // The last bytes of an empty body are no bytes: there is no range to name.
    if (size == 0) return answer;
    const std::uint64_t length = std::min(*suffix, size);
    answer.kind = RangeAnswer::Kind::partial;
    answer.range = {size - length, length};
    return answer;
  }

  const std::optional<std::uint64_t> first = parse_position(first_text);
  if (!first) return answer;
  // No last position means up to the end; the clamp below brings it down to size - 1.
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    const std::optional<std::uint64_t> parsed = parse_position(last_text);
    if (!parsed || *parsed < *first) return answer;
    last = *parsed;
  }
  // Any range starting at or past the end is unsatisfiable, so on an empty body every first-last
  // range gets 416.
  if (*first >= size) {
    answer.kind = RangeAnswer::Kind::unsatisfiable;
    return answer;
  }
  last = std::min(last, size - 1);
  answer.kind = RangeAnswer::Kind::partial;
  answer.range = {*first, last - *first + 1};
  return answer;
}

OpenFile::~OpenFile() {
  // A descriptor that failed to open, -1, is never closed.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> read_slice(const FileSlice& slice) {
  if (!slice.file) return std::nullopt;
  try {
    // The whole slice is allocated at once. A length too large to hold lands in a catch and gives
    // none, and a zero length gives an empty string without reading.
    std::string data(static_cast<std::size_t>(slice.length), '\0');
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pread(slice.file->fd(), data.data() + done, data.size() - done,
                                static_cast<off_t>(slice.offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 before the slice is complete means the file has shrunk since it was measured.
      // That fails rather than returning a short body.
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return data;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// The std::map hands the names over in byte order, which is the order kept in headers.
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
  // The scheme keeps the case it was written in. A reference without one gets orvane.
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

namespace {
// The app's address of `path` with the query and fragment `parts` had.
std::string app_address(const std::string& path, const UriParts& parts) {
  // The host is always localhost, whatever the input had. The query and fragment are appended as
  // given, without escaping.
  std::string out = "orvane://localhost" + path;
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
}  // namespace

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
  std::string path(parts.path);
  if (!parts.path.starts_with('/')) path.insert(0, 1, '/');
  return app_address(path, parts);
}

std::string_view media_type(const std::filesystem::path& file) {
  const std::string name = file.filename().native();
  const std::size_t dot = name.rfind('.');
  // A name with no dot, or with only a leading dot as in ".htaccess", has no extension. Otherwise
  // the part after the last dot is used, so "a.tar.gz" looks up "gz".
  if (dot == std::string::npos || dot == 0) return octet_type;
  // Lowered so that "PHOTO.JPG" finds "jpg".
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

std::optional<std::string> folder_address(const Site& site, std::string_view url) {
  const UriParts parts = split_uri(url);
  // Scheme and host compare case-sensitively, so only the canonical form is considered.
  if (parts.scheme != scheme || parts.authority != "localhost") return std::nullopt;
  // A path that already ends in '/' needs nothing, and the sign-in page is never a folder.
  if (!parts.path.starts_with('/') || parts.path.ends_with('/')) return std::nullopt;
  if (parts.path == embedded_page_path) return std::nullopt;
  const std::optional<fs::path> joined = join_content_path(site.content_folder, parts.path);
  std::error_code ec;
  if (!joined || !fs::is_directory(*joined, ec)) return std::nullopt;
  // The folder must also resolve, that is, hold an index.html that is a regular file; otherwise
  // the slashed address has no page to show.
  if (!resolve_content_path(site.content_folder, parts.path)) return std::nullopt;
  return app_address(std::string(parts.path) + '/', parts);
}

Response handle_request(const Site& site, const Request& request) {
  Response response;
  response.status = 200;
  // The configured headers come first, and everything below is appended after them.
  response.headers = site.headers;

  // Only the path picks the file; the query and fragment are ignored.
  std::string_view path = split_uri(request.uri).path;
  if (path.empty()) path = "/";

  if (path == embedded_page_path) {
    response.headers.emplace_back("Content-Type", html_type);
    response.body = std::string(embedded::text("account.html"));
    response.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
    return response;
  }

  const std::optional<fs::path> file = resolve_content_path(site.content_folder, path);
  if (!file) {
    response.status = 404;
    response.headers.emplace_back("Content-Type", plain_type);
    response.body = "Not found";
    response.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
    return response;
  }

  // O_NONBLOCK: should the file be swapped for a FIFO after it was resolved,
  // the open must not hang the request.
  auto open_file = std::make_shared<OpenFile>(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  // A failed open or fstat, or a file that is not regular, gives a bare 500 with no body or
  // Content-Length.
  if (open_file->fd() < 0 || ::fstat(open_file->fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    response.status = 500;
    return response;
  }
  const bool head = request.method == "HEAD";
  // A negative st_size is treated like 0, so the file is read whole.
  std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  std::optional<std::string> held;
  if (size == 0) {
    // The size may be only a hint (kernel files say 0): such files are read
    // whole, and their length is what was read.
    held = read_all(open_file->fd());
    if (!held) {
      response.status = 500;
      return response;
    }
    size = held->size();
  } else {
    // The first byte, so that a file that cannot be read answers 500 rather
    // than failing halfway through a 200.
    char probe = 0;
    ssize_t n;
    do {
      n = ::pread(open_file->fd(), &probe, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      response.status = 500;
      return response;
    }
  }

  // Ranges are for GET only (and what is answered like it); HEAD and a
  // conditional range, which no validator of ours can satisfy, get the whole.
  RangeAnswer range;
  if (!head && !header_value(request.headers, "If-Range"))
    range = answer_range(header_value(request.headers, "Range"), size);

  response.headers.emplace_back("Content-Type", media_type(*file));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.headers.emplace_back("Accept-Ranges", "bytes");
  ByteRange sent{0, size};
  switch (range.kind) {
    case RangeAnswer::Kind::whole:
      break;
    case RangeAnswer::Kind::partial:
      response.status = 206;
      sent = range.range;
      break;
    case RangeAnswer::Kind::unsatisfiable:
      response.status = 416;
      response.headers.emplace_back("Content-Length", "0");
      response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return response;
  }
  response.headers.emplace_back("Content-Length", std::to_string(sent.length));
  if (response.status == 206) response.headers.emplace_back("Content-Range", content_range(sent, size));
  // HEAD gets the same headers, Content-Length included, but no body.
  if (head) return response;
  // A file read whole already has its bytes in memory. Any other file is sent as a slice that
  // shares open_file, which keeps the descriptor open until its last owner is done.
  if (held) {
    response.body = held->substr(static_cast<std::size_t>(sent.first), static_cast<std::size_t>(sent.length));
  } else {
    response.file = FileSlice{std::move(open_file), sent.first, sent.length};
  }
  return response;
}

}  // namespace protocol

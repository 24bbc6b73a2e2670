// The cloud proxy: a page reaches the website's sync API through the shell, which
// adds the sign-in, so that the token never enters a page.

#include "account/cloud.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "account/account.h"
#include "core/text.h"

namespace {

// In ascending byte order, as the header JSON lists them.
constexpr const char* passed_headers[] = {"content-type", "retry-after", "x-orvane-sha256", "x-orvane-version"};

// Folds ASCII letters to lower case byte by byte. The cast to unsigned char keeps bytes above 127
// within the range tolower accepts, so UTF-8 bytes pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Appends the low `bytes` bytes of value, most significant first. For example, put_be(out, 401, 2)
// appends 0x01 0x91.
void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

// Only tab and 32..126 pass. CR and LF, which would end a header line, fail, as does every byte
// beyond ASCII. An empty value passes.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

bool is_cloud_path(std::string_view path) {
  // A query is allowed on the user record only through the "/api/v1/me?" form. "/api/v1/me/" and
  // "/api/v1/meta" match neither form, and "/api/v1/sync" without the slash is refused.
  bool api = path.starts_with("/api/v1/sync/") || path == "/api/v1/me" || path.starts_with("/api/v1/me?");
  if (!api) return false;
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find_first_of("#\\") != std::string_view::npos) return false;
  // Folded so that "%2E" and "%2e" are both caught by the lowercase list below.
  std::string folded = lower(path);
  for (const char* encoded : {"%2e", "%2f", "%5c"})
    if (folded.find(encoded) != std::string::npos) return false;
  // Every byte must be visible ASCII, which refuses space, tab, DEL and UTF-8. An empty path never
  // reaches here, because it fails the prefix test.
  return std::all_of(path.begin(), path.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 33 && byte <= 126;
  });
}

// Headers are looked up under their exact lowercase names and copied in list order, so the ordered
// JSON keeps the names ascending. With no headers the JSON is "{}", which gives a head of the
// status, 00 00 00 02, then "{}".
CloudAnswer cloud_answer(int status, const std::map<std::string, std::string>& headers, std::string body) {
  nlohmann::ordered_json passed = nlohmann::ordered_json::object();
  for (const char* name : passed_headers) {
    auto it = headers.find(name);
    if (it != headers.end() && is_header_text(it->second)) passed[name] = it->second;
  }
  std::string text = passed.dump();
  CloudAnswer answer;
  answer.head.reserve(6 + text.size());
  put_be(answer.head, static_cast<std::uint16_t>(status), 2);
  put_be(answer.head, static_cast<std::uint32_t>(text.size()), 4);
  answer.head += text;
  answer.body = std::move(body);
  return answer;
}

// Worked example with a head of 10 bytes and a body of 10: offset 8, count 5 takes 2 head bytes,
// moves offset to 10 and count to 3, then takes body bytes 0..2. An offset at or past size() gives
// an empty string.
std::string CloudAnswer::slice(std::size_t offset, std::size_t count) const {
  std::string out;
  if (offset >= size()) return out;
  count = std::min(count, size() - offset);
  out.reserve(count);
  if (offset < head.size()) {
    std::size_t n = std::min(count, head.size() - offset);
    out.append(head, offset, n);
    offset += n;
    count -= n;
  }
  // If the copy started in the body, offset is already at least head.size(), so the subtraction
  // gives the position within the body.
  if (count > 0) out.append(body, offset - head.size(), count);
  return out;
}

Result<CloudAnswer> Account::cloud_request(const std::map<std::string, std::string>& headers, std::string body) {
  // Checked before any header is read, so a build without sign-in refuses every request the same
  // way.
  if (!enabled()) return Error{account_off_error};
  // Escaped values are judged as the page wrote them: a path with a space or a
  // letter beyond ASCII is not allowed, a method with a space is not GET.
  const bool escaped = headers.contains(cloud_escaped_header);
  // Missing values and values that are not header text count as absent. An escaped value whose
  // decoding fails, such as "%zz", also comes back empty.
  auto header = [&headers, escaped](const char* name) -> std::optional<std::string> {
    auto it = headers.find(name);
    if (it == headers.end() || !is_header_text(it->second)) return std::nullopt;
    if (!escaped) return it->second;
    return percent_decode(it->second);
  };
  // A method that is absent or not header text is sent as GET.
  std::string method = header("x-ov-method").value_or("GET");
  std::optional<std::string> path = header("x-ov-path");
  if (!path) return Error{"missing path"};
  if (!is_cloud_path(*path)) return Error{"not_allowed: only the sync API"};
  sign_out_owed();
  // The token is read before the method is judged. A signed-out caller asking for PUT therefore
  // gets signed_out, not the method error.
  std::optional<std::string> token = read_token();
  if (!token) return Error{"signed_out: sign in to " + settings_.website.host + " first"};
  if (method != "GET" && method != "POST") return Error{"only GET and POST"};

  HttpRequest request;
  request.method = method;
  request.url = settings_.website.base_url + *path;
  // The limit lets the transport report an overlong body instead of returning it.
  request.max_body = cloud_body_limit;
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (method == "POST") {
    std::optional<std::string> type = header("x-ov-content-type");
    // The decoded type is checked again, so CR, LF or non-ASCII put in through escapes fall back
    // to octet-stream.
    if (!type || !is_header_text(*type)) type = "application/octet-stream";
    request.headers.emplace_back("Content-Type", *type);
    request.body = std::move(body);
  }
  Result<HttpResponse> response = services_.http->send(request);
  if (!response) return Error{response.error()};
  if (response->body_too_long)
    return Error{"network: the answer was longer than " + std::to_string(cloud_body_limit) + " bytes"};
  // Runs after every answer, using the token that was sent. The page still gets the answer
  // whatever this decides.
  revoke_if_dead(response->status, response->body, *token);
  return cloud_answer(response->status, response->headers, std::move(response->body));
}

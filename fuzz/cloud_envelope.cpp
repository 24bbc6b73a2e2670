// The cloud proxy's checks and the envelope it hands a page. A built envelope
// reads back to the status, the passed headers and the body it was built from; a
// path the proxy lets through cannot be made to mean another path, also after the
// website decodes it once.
//
// Input: a line with the status, a line tried as a cloud path, header lines
// "name: value", then after a line "--" the body.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "account/cloud.h"
#include "fuzz.h"

using nlohmann::json;

namespace {

const std::set<std::string> passed = {"content-type", "retry-after", "x-orvane-sha256", "x-orvane-version"};

std::uint64_t read_be(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string_view> input = fuzz::parts(fuzz::input(data, size), 2);
  std::vector<std::string_view> lines = fuzz::lines(input[0]);
  int status = 200;
  if (!lines.empty()) {
    std::string first(lines[0].substr(0, 6));
    status = static_cast<int>(std::strtol(first.c_str(), nullptr, 10));
    if (status < 100 || status > 599) status = 200;
  }
  std::map<std::string, std::string> headers;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = lines[i].substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    headers.emplace(lines[i].substr(0, colon), value);
  }

  std::string envelope = cloud_answer(status, headers, std::string(input[1])).joined();
  FUZZ_CHECK(envelope.size() >= 6);
  FUZZ_CHECK(read_be(envelope.substr(0, 2)) == static_cast<std::uint64_t>(status));
  std::uint64_t length = read_be(envelope.substr(2, 4));
  FUZZ_CHECK(length <= envelope.size() - 6);
  std::string text = envelope.substr(6, length);
  FUZZ_CHECK(envelope.substr(6 + length) == input[1]);
  json back = json::parse(text, nullptr, false);
  FUZZ_CHECK(back.is_object());
  std::map<std::string, std::string> expected;
  for (const auto& [name, value] : headers)
    if (passed.count(name) && is_header_text(value)) expected.emplace(name, value);
  FUZZ_CHECK(back.size() == expected.size());
  std::string previous;
  for (auto& [name, value] : back.items()) {
    FUZZ_CHECK(name > previous);
    previous = name;
    FUZZ_CHECK(value.is_string() && expected.count(name) && expected.at(name) == value.get<std::string>());
  }

  if (lines.size() > 1 && is_cloud_path(lines[1])) {
    FUZZ_CHECK(lines[1].starts_with("/api/v1/sync/") || lines[1] == "/api/v1/me" || lines[1].starts_with("/api/v1/me?"));
    std::string decoded = percent_decoded(lines[1]);
    FUZZ_CHECK(decoded.find("..") == std::string::npos);
    FUZZ_CHECK(decoded.find('\\') == std::string::npos);
    FUZZ_CHECK(std::count(decoded.begin(), decoded.end(), '/') == std::count(lines[1].begin(), lines[1].end(), '/'));
  }
  return 0;
}

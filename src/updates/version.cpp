/*
 * Parses and orders semantic versions, and decides whether an offered update package may replace
 * the running program. parse_version removes and checks the build data after "+", then the
 * pre-release after "-", and then requires exactly three numeric core fields. version_mismatch
 * checks in a fixed order: the signature comment's version token, then the package's own version,
 * then strict newness over the running version.
 */
#include "updates/version.h"

#include <algorithm>
#include <charconv>

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes but "01" fails; a value above 2^64-1 makes from_chars report out of range.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Always returns at least one part: an empty input gives one empty part, and "1..2" gives an empty
// middle part that callers then reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the greater.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier is lower, so "1" < "alpha".
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A release outranks its own pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (pre.empty() != other.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i)
    if (auto c = compare_identifier(pre[i], other.pre[i]); c != 0) return c;
  // All shared identifiers are equal here, so 1.0.0-a < 1.0.0-a.1.
  return pre.size() <=> other.pre.size();
}

std::optional<Version> parse_version(std::string_view text) {
  // The build data is only validated, then dropped; "1.2.3+" yields one empty identifier and
  // fails.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  std::vector<std::string> pre;
  // Only the first '-' splits, since identifiers may hold '-': "1.0.0-x-y" has the single
  // pre-release identifier "x-y".
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (std::string_view part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_digits(part) && !number(part))) return std::nullopt;
      pre.emplace_back(part);
    }
  }
  std::vector<std::string_view> numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  auto major = number(numbers[0]), minor = number(numbers[1]), patch = number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch, std::move(pre)};
}

CommentVersion comment_version(std::string_view comment) {
  constexpr std::string_view tag = "version:";
  CommentVersion found;
  while (!comment.empty()) {
    std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    std::size_t end = comment.find_first_of(" \t");
    std::string_view token = comment.substr(0, end);
    if (token.starts_with(tag)) {
      std::string value(token.substr(tag.size()));
      // A repeated identical token is no conflict; "version:1 version:2" is, and the last value is
      // kept.
      if (found.version && *found.version != value) found.conflicting = true;
      found.version = std::move(value);
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return found;
}

std::optional<std::string> version_mismatch(const VersionClaims& claims) {
  CommentVersion signed_version = comment_version(claims.trusted_comment);
  // A conflict fails before any other check.
  if (signed_version.conflicting) return "the signature names more than one version";
  // A comment naming no version passes; a named one must equal the offered text exactly.
  if (signed_version.version && *signed_version.version != claims.offered)
    return "the signature is for version " + signed_version.version->substr(0, 64) + ", not the offered " +
           claims.offered;
  if (!claims.unpacked) return std::string("the package does not say its version");
  const std::string& held = *claims.unpacked;
  // This compares text, so "1.0.0+b" differs from "1.0.0" although they order as equal.
  if (held != claims.offered)
    return "the package holds version " + held.substr(0, 64) + ", not the offered " + claims.offered;
  auto offered = parse_version(claims.offered);
  if (!offered) return "the offered version " + claims.offered.substr(0, 64) + " is not a version";
  auto running = parse_version(claims.running);
  if (!running) return "the running version " + claims.running + " is not a version";
  // Equal versions fail, because the offered version must be strictly newer.
  if (*offered <= *running) return "the package's version " + held + " is not newer than the running " + claims.running;
  return std::nullopt;
}

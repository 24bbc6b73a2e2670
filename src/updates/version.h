#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and
// optional build data after "+" (which takes no part in ordering).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release

  // Pre-releases order below their release; numeric identifiers by value and
  // below alphanumeric ones; a longer list of equal identifiers is greater.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// None for anything that is not strictly such a version: leading zeros, empty
// identifiers, numbers too large for 64 bits, a leading "v", white space.
std::optional<Version> parse_version(std::string_view text);

// The version a signature's trusted comment names: its `version:X` token, the
// comment split at spaces and tabs. None when it names none; an error when it
// names two different ones.
struct CommentVersion {
  std::optional<std::string> version;
  bool conflicting = false;
};
CommentVersion comment_version(std::string_view trusted_comment);

// Whether a package may replace the running program: the version it holds (the
// first line of its `version` file; none when it has none) must be the offered
// one and newer than the running one, and a version its signature's trusted
// comment names must be the offered one too. The error says which is not.
struct VersionClaims {
  std::string offered;
  std::string running;
  std::optional<std::string> unpacked;
  std::string trusted_comment;
};
std::optional<std::string> version_mismatch(const VersionClaims& claims);

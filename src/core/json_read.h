#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

// The one way the shell reads JSON it is given: command arguments, state and
// configuration files, and answers from elsewhere.
//
// Values nest at most this deep. The parse itself keeps its own stack, but
// copying, comparing and writing a value recurse once per level: a value nested
// a few hundred thousand deep would overflow the stack at the first copy, so it
// is refused while it is read.
inline constexpr std::size_t max_json_depth = 512;

enum class DuplicateMembers {
  last_wins,  // as JSON readers usually do
  refuse,     // where the reader's choice would decide something (a grant)
};

// Exactly one JSON value, with nothing but white space around it; none when the
// text is not that, or nests deeper than max_json_depth.
std::optional<nlohmann::json> read_json(std::string_view text,
                                        DuplicateMembers duplicates = DuplicateMembers::last_wins);

// The same, keeping members in the order they came.
std::optional<nlohmann::ordered_json> read_ordered_json(std::string_view text);

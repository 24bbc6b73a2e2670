#pragma once

#include <string_view>

namespace embedded {
// Text of a file embedded at build time, by its file name; empty when unknown.
std::string_view text(std::string_view name);
}  // namespace embedded

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"

// Path and text helpers shared by grants, file commands and launch files. A path
// here is the operating system's byte string; nothing touches the file system.

// The last component when it is a name (not "/", "." or ".."); separators and
// "." components at the end are passed over, so /a/b/ and /a/b/. name b.
std::optional<std::string_view> path_file_name(std::string_view path);

// The path without its last component and the separators before it: /a/b → /a,
// /a → /, a → "" (empty); none for "/", "" and paths that end at the root.
std::optional<std::string_view> path_parent(std::string_view path);


#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/text.h"

// Path and text helpers shared by grants, file commands and launch files. A path
// here is the operating system's byte string; nothing touches the file system.

// A path as a page holds it. Names are bytes, and some are not UTF-8 (a Latin-1
// "caf\xE9.txt" from an older system): each such byte becomes one character of a
// reserved range, U+10FC00 plus the byte (U+10FC80 to U+10FCFF, the last block of
// the last private-use plane), and comes back as that byte. Those are ordinary
// characters to JSON, to the bridge's URI encoding and to JavaScript strings, so
// the text survives any route a page gives it. A name that really holds one of
// the reserved characters has its bytes escaped the same way, so every path has
// exactly one text and every text names exactly one path; any other valid UTF-8,
// U+FFFD included, is its own text.
std::string path_to_text(std::string_view path);

// The path a page's text names: the reserved characters become their bytes.
// Refused, with path_text_error, for text that is not UTF-8 or whose reserved
// characters spell a character the path would hold as itself: no path is given
// to a page that way, and taking it would give one file two texts.
Result<std::string> path_from_text(std::string_view text);

inline constexpr const char* path_text_error =
    "not a path as the shell gives them: its characters U+10FC80 to U+10FCFF stand for bytes that are not "
    "text, and here they spell text";

// The last component when it is a name (not "/", "." or ".."); separators and
// "." components at the end are passed over, so /a/b/ and /a/b/. name b.
std::optional<std::string_view> path_file_name(std::string_view path);

// Whether any component is "..".
bool path_goes_up(std::string_view path);

// The path without its last component and the separators before it: /a/b → /a,
// /a → /, a → "" (empty); none for "/", "" and paths that end at the root.
std::optional<std::string_view> path_parent(std::string_view path);


#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text helpers shared by the content protocol and file access.

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The length of the valid UTF-8 sequence that starts at `i`; 0 when the bytes
// there are not one (a stray or overlong byte, a cut-short sequence).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// The bytes as text: each maximal invalid sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The value of a hexadecimal digit, or -1.
int hex_value(char c);

// "%XX" decoding; none for a "%" not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

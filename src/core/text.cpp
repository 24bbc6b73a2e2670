/*
 * Checks and repairs UTF-8 and decodes percent escapes. sequence_at does the work for the three
 * UTF-8 functions: a positive count is one whole valid character, and a negative one is the bytes
 * to step over as one bad run. So is_valid_utf8 stops at the first negative, utf8_sequence_length
 * turns it into 0, and utf8_lossy writes one U+FFFD per run.
 */
#include "core/text.h"

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at `i`, or, when it is invalid, minus
// the length of its maximal invalid prefix (at least one byte).
long sequence_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char min_second = 0x80;
  unsigned char max_second = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Narrowing the second byte's range rejects overlong three-byte forms (E0 followed by less
    // than A0) and surrogates (ED followed by more than 9F). The four-byte limits likewise reject
    // overlong forms and values above U+10FFFF.
    if (lead == 0xE0) min_second = 0xA0;
    if (lead == 0xED) max_second = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) min_second = 0x90;
    if (lead == 0xF4) max_second = 0x8F;
  } else {
    // Continuation bytes 80–BF standing as leads, C0, C1 and F5–FF are each a one-byte bad run.
    return -1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // A sequence cut off by the end, such as E2 82 as the last two bytes, returns -2, so it
    // becomes a single U+FFFD.
    if (i + k >= s.size()) return -static_cast<long>(k);
    const auto byte = static_cast<unsigned char>(s[i + k]);
    const unsigned char low = k == 1 ? min_second : 0x80;
    const unsigned char high = k == 1 ? max_second : 0xBF;
    if (byte < low || byte > high) return -static_cast<long>(k);
  }
  return static_cast<long>(length);
}

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  long n = sequence_at(bytes, i);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    long n = sequence_at(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    long n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(replacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%2" at the end gives none, while "%2F" gives 2*16+15 = 47, a '/'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

#include "files/path_text.h"

#include <algorithm>
#include <vector>

namespace {

struct Component {
  enum class Kind { root, current, up, name };
  std::size_t begin;
  std::size_t end;
  Kind kind;
};

// Components the usual way: a leading root, then the parts between separators,
// with empty parts and "." skipped except a "." that starts a relative path.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({0, 1, Component::Kind::root});
    i = 1;
  }
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == ".") {
      if (i == 0) out.push_back({i, j, Component::Kind::current});
    } else if (part == "..") {
      out.push_back({i, j, Component::Kind::up});
    } else if (!part.empty()) {
      out.push_back({i, j, Component::Kind::name});
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) {
  std::vector<Component> parts = components(path);
  if (parts.empty() || parts.back().kind != Component::Kind::name) return std::nullopt;
  return path.substr(parts.back().begin, parts.back().end - parts.back().begin);
}

bool path_goes_up(std::string_view path) {
  std::vector<Component> parts = components(path);
  return std::any_of(parts.begin(), parts.end(), [](const Component& part) { return part.kind == Component::Kind::up; });
}

std::optional<std::string_view> path_parent(std::string_view path) {
  std::vector<Component> parts = components(path);
  if (parts.empty() || parts.back().kind == Component::Kind::root) return std::nullopt;
  if (parts.size() == 1) return path.substr(0, 0);
  return path.substr(0, parts[parts.size() - 2].end);
}

namespace {

// A reserved character is U+10FC00 plus a byte of 0x80 or more; its UTF-8 is
// F4 8F B2 xx for bytes 80 to BF and F4 8F B3 xx for C0 to FF.
bool is_escaped_byte(std::string_view text, std::size_t i) {
  return i + 4 <= text.size() && static_cast<unsigned char>(text[i]) == 0xF4 &&
         static_cast<unsigned char>(text[i + 1]) == 0x8F &&
         (static_cast<unsigned char>(text[i + 2]) == 0xB2 || static_cast<unsigned char>(text[i + 2]) == 0xB3) &&
         (static_cast<unsigned char>(text[i + 3]) & 0xC0) == 0x80;
}

void append_escaped(std::string& out, unsigned char byte) {
  out.push_back(static_cast<char>(0xF4));
  out.push_back(static_cast<char>(0x8F));
  out.push_back(static_cast<char>(0xB0 | (byte >> 6)));
  out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
}

}  // namespace

std::string path_to_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    std::size_t length = utf8_sequence_length(path, i);
    if (length > 0 && !(length == 4 && is_escaped_byte(path, i))) {
      out.append(path.substr(i, length));
      i += length;
      continue;
    }
    // One byte at a time: the next may begin a valid sequence of its own.
    std::size_t count = length > 0 ? length : 1;
    for (std::size_t k = 0; k < count; ++k) append_escaped(out, static_cast<unsigned char>(path[i + k]));
    i += count;
  }
  return out;
}

Result<std::string> path_from_text(std::string_view text) {
  if (!is_valid_utf8(text)) return Error{path_text_error};
  // Every reserved character begins with F4: text without one is its own path.
  if (text.find('\xF4') == std::string_view::npos) return std::string(text);
  std::string path;
  path.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (is_escaped_byte(text, i)) {
      path.push_back(static_cast<char>(0x80 | ((text[i + 2] & 0x01) << 6) | (text[i + 3] & 0x3F)));
      i += 4;
    } else {
      path.push_back(text[i]);
      ++i;
    }
  }
  if (path_to_text(path) != text) return Error{path_text_error};
  return path;
}

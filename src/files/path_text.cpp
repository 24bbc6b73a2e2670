#include "files/path_text.h"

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

std::optional<std::string_view> path_parent(std::string_view path) {
  std::vector<Component> parts = components(path);
  if (parts.empty() || parts.back().kind == Component::Kind::root) return std::nullopt;
  if (parts.size() == 1) return path.substr(0, 0);
  return path.substr(0, parts[parts.size() - 2].end);
}


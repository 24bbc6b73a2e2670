#include "core/json_read.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// Builds the value from the parser's events, refusing the first container that
// would nest too deep (the parse stops right there) and, when asked, the first
// member name an object already has.
template <class json>
class Builder {
 public:
  using number_integer_t = typename json::number_integer_t;
  using number_unsigned_t = typename json::number_unsigned_t;
  using number_float_t = typename json::number_float_t;
  using string_t = typename json::string_t;
  using binary_t = typename json::binary_t;

  Builder(json& root, DuplicateMembers duplicates) : root_(root), duplicates_(duplicates) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool value) { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) { return put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return put(value) != nullptr; }
  bool string(string_t& value) { return put(std::move(value)) != nullptr; }
  bool binary(binary_t& value) { return put(json::binary(std::move(value))) != nullptr; }

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool key(string_t& name) {
    if (duplicates_ == DuplicateMembers::refuse && open_.back()->contains(name)) return false;
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // Where the value lands: the root, the open array's end, or the open object's
  // member named by the last key. Containers are only ever added to while they
  // are the innermost open one, so the pointers on the stack stay valid.
  json* put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& member = parent[std::move(key_)];
    member = std::move(value);
    return &member;
  }

  bool open(typename json::value_t type) {
    if (open_.size() >= max_json_depth) return false;
    open_.push_back(put(json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  DuplicateMembers duplicates_;
  std::vector<json*> open_;
  string_t key_;
};

template <class json>
std::optional<json> read(std::string_view text, DuplicateMembers duplicates) {
  json value;
  Builder<json> builder(value, duplicates);
  if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true))
    return std::nullopt;
  return std::optional<json>(std::move(value));
}

}  // namespace

std::optional<nlohmann::json> read_json(std::string_view text, DuplicateMembers duplicates) {
  return read<nlohmann::json>(text, duplicates);
}

std::optional<nlohmann::ordered_json> read_ordered_json(std::string_view text) {
  return read<nlohmann::ordered_json>(text, DuplicateMembers::last_wins);
}

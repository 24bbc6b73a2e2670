/*
 * Gives command handlers typed access to the named keys of a request's JSON arguments. Each
 * accessor looks its key up through find, checks the JSON type, and builds any rejection with
 * invalid. Every rejection names the argument and the command, and the phrase for a wrong type
 * comes from json_type_phrase.
 */
#include "core/args.h"

using nlohmann::json;

// All three numeric kinds read as "a number". Any other kind falls to the default phrase.
std::string json_type_phrase(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "an unknown value";
  }
}

Error Args::invalid(const char* name, const std::string& why) const {
  // For a missing key path in command open, this reads: invalid args `path` for command `open`:
  // missing required key path.
  return Error{std::string("invalid args `") + name + "` for command `" + request_.name + "`: " + why};
}

const json* Args::find(const char* name) const {
  // When args is not an object, such as an array or null, every key counts as missing.
  if (!request_.args.is_object()) return nullptr;
  auto it = request_.args.find(name);
  return it == request_.args.end() ? nullptr : &*it;
}

namespace {
std::string missing(const char* name) { return std::string("missing required key ") + name; }
std::string wrong(const json& value, const char* expected) {
  return "invalid type: " + json_type_phrase(value) + ", expected " + expected;
}
}  // namespace

Result<std::string> Args::string(const char* name) const {
  const json* value = find(name);
  if (!value) return invalid(name, missing(name));
  if (!value->is_string()) return invalid(name, wrong(*value, "a string"));
  return value->get<std::string>();
}

Result<bool> Args::boolean(const char* name) const {
  const json* value = find(name);
  if (!value) return invalid(name, missing(name));
  if (!value->is_boolean()) return invalid(name, wrong(*value, "a boolean"));
  return value->get<bool>();
}

Result<json> Args::object(const char* name) const {
  const json* value = find(name);
  if (!value) return invalid(name, missing(name));
  if (!value->is_object()) return invalid(name, wrong(*value, "an object"));
  return *value;
}

// Only absence is rejected: a key present with null returns null.
Result<json> Args::any(const char* name) const {
  const json* value = find(name);
  if (!value) return invalid(name, missing(name));
  return *value;
}

Result<std::optional<bool>> Args::optional_boolean(const char* name) const {
  const json* value = find(name);
  // Absent and null both give an empty optional; any other non-boolean value is rejected.
  if (!value || value->is_null()) return std::optional<bool>();
  if (!value->is_boolean()) return invalid(name, wrong(*value, "a boolean"));
  return std::optional<bool>(value->get<bool>());
}

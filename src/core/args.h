#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/commands.h"
#include "core/result.h"

// Named argument extraction. A missing argument or one of the wrong JSON type
// rejects the call with "invalid args `NAME` for command `COMMAND`: …".
class Args {
 public:
  explicit Args(const CommandRequest& request) : request_(request) {}

  Result<std::string> string(const char* name) const;
  Result<bool> boolean(const char* name) const;
  Result<nlohmann::json> object(const char* name) const;
  Result<nlohmann::json> any(const char* name) const;  // any JSON value, null included
  Result<std::optional<bool>> optional_boolean(const char* name) const;

  Error invalid(const char* name, const std::string& why) const;

 private:
  const nlohmann::json* find(const char* name) const;
  const CommandRequest& request_;
};

// "a string", "a boolean", … — the name of a JSON value's type for messages.
std::string json_type_phrase(const nlohmann::json& value);

#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/platform.h"

// The website the shell signs in to. The installed program takes it from the
// build configuration only; tests build one that names their own server.
struct Website {
  std::string base_url;      // "https://" + host, no trailing slash
  std::string host;          // the credential-store account, and named in texts
  std::string token_prefix;  // four characters that begin every user token
};

Website website_from_build();

// "Orvane-desktop/" + the shell's version.
std::string website_user_agent();

inline constexpr std::size_t website_json_limit = 10 * 1024 * 1024;

// The answer body as JSON; a body that is too long, unreadable or not JSON reads
// as null, so that every lookup in it finds nothing.
nlohmann::ordered_json answer_json(const HttpResponse& response);

// `value[key]` when `value` is an object holding that key, else null.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& value, const char* key);

// A non-negative JSON integer, as the website writes counts of seconds.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::ordered_json& value);

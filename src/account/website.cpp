/*
 * Gives the installed website from build constants and reads its answers defensively. answer_json
 * turns an over-long or unparsable body into null, and member returns a shared static null for
 * non-objects or absent keys, so chained lookups never throw. non_negative_integer accepts only
 * integers of zero or more: 30 gives 30, while -5 or 1.5 give nothing.
 */
#include "account/website.h"

#include "build_config.h"
#include "core/json_read.h"

Website website_from_build() {
  return Website{build::website_base_url, build::website_host, build::user_token_prefix};
}

std::string website_user_agent() { return std::string("Orvane-desktop/") + build::version; }

nlohmann::ordered_json answer_json(const HttpResponse& response) {
  if (response.body_too_long || response.body.size() > website_json_limit) return nullptr;
  std::optional<nlohmann::ordered_json> value = read_ordered_json(response.body);
  if (!value) return nullptr;
  return std::move(*value);
}

const nlohmann::ordered_json& member(const nlohmann::ordered_json& value, const char* key) {
  static const nlohmann::ordered_json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

#include "app/website_services.h"

#include <cstdlib>

#include "account/curl_client.h"

std::optional<std::string> test_certificates([[maybe_unused]] const EnvLookup& env) {
#if defined(ORVANE_TESTING) && ORVANE_TESTING
  if (std::optional<std::string> ca = env("ORVANE_TEST_CA_FILE"); ca && !ca->empty()) return ca;
#endif
  return std::nullopt;
}

WebsiteServices website_services(const EnvLookup& env) {
  Website website = website_from_build();
  CurlHttpClient::Options options{website_user_agent(), std::chrono::milliseconds(60'000), env, test_certificates(env)};
#if defined(ORVANE_TESTING) && ORVANE_TESTING
  if (std::optional<std::string> base = env("ORVANE_TEST_WEBSITE"); base && base->starts_with("https://")) {
    website.base_url = *base;
    website.host = base->substr(8);
  }
#endif
  WebsiteServices services{std::move(website), std::make_shared<CurlHttpClient>(std::move(options))};
#if defined(ORVANE_TESTING) && ORVANE_TESTING
  if (std::optional<std::string> limit = env("ORVANE_TEST_STORE_LIMIT_MS"); limit && !limit->empty()) {
    int ms = std::atoi(limit->c_str());
    if (ms > 0) services.store_limit = std::chrono::milliseconds(ms);
  }
#endif
  return services;
}

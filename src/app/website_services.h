#pragma once

#include <chrono>
#include <memory>

#include "account/website.h"
#include "core/folders.h"
#include "core/platform.h"

// The website the account talks to, and its client.
struct WebsiteServices {
  Website website;
  std::shared_ptr<HttpClient> http;
  // How long a credential-store call may take before it fails.
  std::chrono::milliseconds store_limit{10'000};
};

// The installed program has the build's website and the system's certificates,
// and nothing can point it elsewhere. Only the test-only build (ORVANE_TESTING)
// reads ORVANE_TEST_WEBSITE (the base URL), ORVANE_TEST_CA_FILE (the
// certificates to trust instead) and ORVANE_TEST_STORE_LIMIT_MS (a shorter
// credential-store time limit) from the environment. Compiled into each
// program rather than into a library, so that each makes its own choice.
WebsiteServices website_services(const EnvLookup& env);

// The certificates the test-only build trusts instead of the system's
// (ORVANE_TEST_CA_FILE), for every HTTPS peer; none in the installed program.
std::optional<std::string> test_certificates(const EnvLookup& env);

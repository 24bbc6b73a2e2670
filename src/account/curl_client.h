#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/folders.h"
#include "core/platform.h"

// The website client on libcurl. Each request gets a fresh handle of its own;
// what the handles share is only the name-resolution and TLS-session caches,
// never a connection, a cookie or a header.
class CurlHttpClient final : public HttpClient {
 public:
  struct Options {
    std::string user_agent;
    // Connecting, sending and receiving together.
    std::chrono::milliseconds time_limit{60'000};
    // Where the proxy variables are read: ALL_PROXY, all_proxy, HTTPS_PROXY,
    // https_proxy, HTTP_PROXY, http_proxy, with exceptions in NO_PROXY or no_proxy.
    EnvLookup env;
    // Certificates to trust instead of the system's. Tests only: they sign their
    // own server's certificate.
    std::optional<std::string> ca_file;
  };

  // The website's client as the installed program has it.
  static std::shared_ptr<CurlHttpClient> for_website();

  explicit CurlHttpClient(Options options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request) override;

 private:
  struct Shared;
  // Made at the first request, not before: most starts make none.
  Shared& shared();
  Options options_;
  std::once_flag shared_once_;
  std::unique_ptr<Shared> shared_;
};

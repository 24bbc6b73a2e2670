#pragma once

#include <chrono>

#include "core/folders.h"
#include "core/platform.h"

// The credential store on the desktop's secret service (libsecret over D-Bus).
// Every call is bounded: a service that never answers, or that waits on a prompt
// nobody can see, ends the call with an error after `time_limit` instead of
// holding the caller.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(EnvLookup env = process_env(),
                              std::chrono::milliseconds time_limit = std::chrono::seconds(10));

  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override;
  Status write(const std::string& service, const std::string& account, const std::string& label,
               const std::string& secret) override;
  Status remove(const std::string& service, const std::string& account) override;

 private:
  EnvLookup env_;
  std::chrono::milliseconds time_limit_;
};

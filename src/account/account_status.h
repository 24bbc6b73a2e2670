#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

enum class AccountState { unknown, off, signed_out, waiting, signed_in };

const char* state_name(AccountState state);

// What pages see of the sign-in. A value: copied freely, replaced whole.
struct AccountStatus {
  AccountState state = AccountState::unknown;
  std::optional<nlohmann::ordered_json> user;  // {name, email} as the website gave them
  std::optional<std::string> code;
  std::optional<std::string> verification_uri;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  std::optional<std::string> reason;
  std::optional<std::string> message;

  // All seven members, always, in this order; absent values are null.
  nlohmann::ordered_json to_json() const;

  bool operator==(const AccountStatus&) const = default;
};

// For test failure messages.
inline void PrintTo(const AccountStatus& status, std::ostream* out) { *out << status.to_json().dump(); }

// A status with only the state set.
AccountStatus status_of(AccountState state);
// A sign-in that ended without one: "signed_out" with its reason and message.
AccountStatus signed_out_because(std::string reason, std::string message);

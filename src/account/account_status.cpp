/*
 * Turns an AccountStatus into the JSON pages receive and builds the common statuses; to_json
 * writes every member under a fixed key, in a fixed order.
 */
#include "account/account_status.h"

#include <utility>

const char* state_name(AccountState state) {
  switch (state) {
    case AccountState::unknown: return "unknown";
    case AccountState::off: return "off";
    case AccountState::signed_out: return "signed_out";
    case AccountState::waiting: return "waiting";
    case AccountState::signed_in: return "signed_in";
  }
  // Reached only with a value outside the five named states, which reads as unknown.
  return "unknown";
}

namespace {
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  // An empty optional becomes JSON null rather than a missing key, so every key is always present.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json AccountStatus::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = state_name(state);
  out["user"] = or_null(user);
  out["code"] = or_null(code);
  out["verificationUri"] = or_null(verification_uri);
  out["expiresAt"] = or_null(expires_at);
  out["reason"] = or_null(reason);
  out["message"] = or_null(message);
  return out;
}

AccountStatus status_of(AccountState state) {
  AccountStatus status;
  status.state = state;
  return status;
}

// State signed_out with reason and message set; every other member stays empty.
AccountStatus signed_out_because(std::string reason, std::string message) {
  AccountStatus status = status_of(AccountState::signed_out);
  status.reason = std::move(reason);
  status.message = std::move(message);
  return status;
}

// Device sign-in: ask the website for a short code, show it, and poll in the
// background until the person approves or turns it down, or it runs out.

#include <algorithm>
#include <chrono>
#include <utility>

#include "account/account.h"

namespace {

constexpr const char* expired_message = "The code ran out before it was approved. Ask for a new one.";

bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::optional<std::string> string_member(const nlohmann::ordered_json& value, const char* key) {
  const nlohmann::ordered_json& found = member(value, key);
  if (!found.is_string()) return std::nullopt;
  return found.get<std::string>();
}

// The website's message for a failed sign-in, shown to the person as it stands;
// one with nothing to read in it gives way to our own.
std::string website_message(const nlohmann::ordered_json& answer, const char* otherwise) {
  std::optional<std::string> message = string_member(answer, "message");
  if (!message || message->find_first_not_of(" \t\r\n") == std::string::npos) return otherwise;
  return *message;
}

// The website's own address: the base URL followed by nothing, a path, a query or
// a fragment. A bare prefix would also match "https://orvane.com.example".
bool on_website(const std::string& url, const std::string& base) {
  if (url.compare(0, base.size(), base) != 0) return false;
  return url.size() == base.size() || std::string_view("/?#").find(url[base.size()]) != std::string_view::npos;
}

}  // namespace

AccountStatus Account::attempt_ended(const Before& before, std::string reason, std::string message) {
  // The token of an earlier sign-in still works, so this computer is still
  // signed in with it.
  Result<std::optional<std::string>> stored = stored_token();
  bool kept = stored ? stored->has_value() : before.signed_in;
  if (!kept) return signed_out_because(std::move(reason), std::move(message));
  AccountStatus status = status_of(AccountState::signed_in);
  if (before.signed_in) status.user = before.user;
  status.reason = std::move(reason);
  status.message = std::move(message);
  return status;
}

Result<AccountStatus> Account::sign_in() {
  if (!enabled()) return Error{account_off_error};
  Before before;
  if (AccountStatus now = current(); now.state == AccountState::signed_in) before = {true, now.user};
  std::uint64_t generation = new_generation();

  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["client_name"] = settings_.device_name;
  request["platform"] = "linux";
  Result<Answer> answer = call("POST", "/api/v1/device/code", nullptr, &request);
  if (!answer) return Error{answer.error()};

  const nlohmann::ordered_json& data = member(answer->json, "data");
  std::optional<std::string> device_code = string_member(data, "device_code");
  if (answer->status != 200 || !device_code) {
    std::string message = website_message(answer->json, "The website did not give a code. Try again in a minute.");
    publish_as(generation, attempt_ended(before, answer->status == 429 ? "throttled" : "error", message));
    return Error{message};
  }

  std::uint64_t expires_in =
      std::min(non_negative_integer(member(data, "expires_in")).value_or(600), max_code_lifetime);
  std::uint64_t interval = non_negative_integer(member(data, "interval")).value_or(5);
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         services_.clock->wall_now().time_since_epoch())
                         .count();

  AccountStatus waiting = status_of(AccountState::waiting);
  waiting.code = string_member(data, "user_code");
  waiting.verification_uri = string_member(data, "verification_uri");
  waiting.expires_at = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) + expires_in;
  if (!publish_as(generation, waiting)) return current();

  std::optional<std::string> complete = string_member(data, "verification_uri_complete");
  if (complete && on_website(*complete, settings_.website.base_url)) (void)services_.opener->open(*complete);

  services_.start_worker(
      [self = shared_from_this(), code = std::move(*device_code), generation, interval, expires_in,
       before = std::move(before)]() mutable {
        self->poll(std::move(code), generation, interval, expires_in, std::move(before));
      });
  return waiting;
}

void Account::poll(std::string device_code, std::uint64_t generation, std::uint64_t interval,
                   std::uint64_t expires_in, Before before) {
  // Longer than any code may live: nothing to gain from sleeping more, and no
  // overflow on the clocks.
  auto bounded = [](std::uint64_t seconds) { return std::clamp<std::uint64_t>(seconds, 1, max_code_lifetime); };
  interval = bounded(interval);
  const auto deadline = services_.clock->monotonic_now() + std::chrono::seconds(expires_in);
  auto fail = [&](const char* reason, std::string message) {
    publish_as(generation, attempt_ended(before, reason, std::move(message)));
  };

  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["device_code"] = device_code;
  for (;;) {
    services_.clock->sleep_for(std::chrono::seconds(interval));
    if (!is_current(generation)) return;
    if (services_.clock->monotonic_now() > deadline) return fail("expired", expired_message);

    Result<Answer> answer = call("POST", "/api/v1/device/token", nullptr, &request);
    if (!answer) continue;  // only the deadline ends a run of network failures
    if (!is_current(generation)) return;

    if (answer->status != 200) {
      const nlohmann::ordered_json& code = member(answer->json, "code");
      std::string word = code.is_string() ? code.get<std::string>() : std::string();
      if (word == "authorization_pending") continue;
      if (word == "slow_down") {
        std::uint64_t asked = non_negative_integer(member(answer->json, "interval")).value_or(interval + 5);
        interval = bounded(std::max(asked, interval + 1));
        continue;
      }
      if (word == "access_denied") return fail("denied", "The sign-in was turned down on the website.");
      if (word == "expired_token") return fail("expired", expired_message);
      if (answer->status == 429) {
        interval = bounded(interval + 5);
        continue;
      }
      return fail("error", website_message(answer->json, "The sign-in did not work. Try again."));
    }

    std::optional<std::string> token = string_member(member(answer->json, "data"), "access_token");
    if (!token) return fail("error", "The website's answer had no token.");
    // Sent in a header from now on: anything else is neither stored nor sent.
    if (!is_token_text(*token, settings_.website.token_prefix))
      return fail("error", "The website's answer had a token this app cannot use. Try again.");
    Status stored = store_token(*token);
    if (!stored) {
      // This computer cannot keep the sign-in: let the website forget it too.
      logout(*token);
      return fail("error", "This computer's credential store refused the sign-in (" + stored.error() + ").");
    }
    AccountStatus signed_in = status_of(AccountState::signed_in);
    signed_in.user = user_lookup(*token);
    publish_as(generation, signed_in);
    return;
  }
}

Status Account::open_device() {
  if (!enabled()) return Error{account_off_error};
  AccountStatus now = current();
  if (now.state != AccountState::waiting || !now.code) return Error{"no code is waiting"};
  std::string code;
  for (char c : *now.code)
    if (is_code_char(c)) code.push_back(c);
  return services_.opener->open(settings_.website.base_url + "/device?code=" + code);
}

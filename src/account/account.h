#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_status.h"
#include "account/cloud.h"
#include "account/website.h"
#include "core/platform.h"
#include "core/result.h"

inline constexpr const char* account_off_error = "off: this build has no sign-in";

// A token as the website may issue it: non-empty visible ASCII (no space, no
// control byte) that begins with the user-token prefix. It goes into a header
// as it stands, so nothing else is ever stored or sent.
bool is_token_text(std::string_view text, std::string_view prefix);

// What the account needs of the desktop. The shell gives the real ones; tests fakes.
struct AccountServices {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<CredentialStore> store;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<UrlOpener> opener;
  // Called after every publish, with no lock held: the shell pushes the account
  // event into every window.
  std::function<void(const AccountStatus&)> on_change;
  // Runs a polling worker; by default on a detached thread of its own. Nothing
  // ever waits for it.
  std::function<void(std::function<void()>)> start_worker;
};

struct AccountSettings {
  Website website;
  std::string service;      // the credential-store service: the application identifier
  std::string device_name;  // see device_name.h
  bool enabled = true;      // false: this build has no sign-in
};

// The one sign-in of the process, shared by every window and thread.
//
// Two locks, never held together and never across a website call, a store call
// or an event push: the status lock guards the stored status, the generation lock
// the sign-in generation. Every sign-in, cancel and sign-out raises the generation;
// a polling worker stops as soon as the one it was started with has moved on.
// A third, the events lock, is held shared across each event push and whole by
// shut_down, so no push reaches windows that are gone. The token lock orders the
// store's writes and deletions (see below).
class Account : public std::enable_shared_from_this<Account> {
 public:
  static std::shared_ptr<Account> create(AccountSettings settings, AccountServices services);

  bool enabled() const { return settings_.enabled; }
  const Website& website() const { return settings_.website; }
  const std::string& device_name() const { return settings_.device_name; }

  // The commands. Each blocks its worker thread on the website and the store;
  // status only on the store: a missing user is looked up on a worker of its own
  // and arrives as an event.
  AccountStatus status();
  Result<AccountStatus> cancel();
  Result<AccountStatus> sign_out();
  Result<AccountStatus> sign_in();
  Status open_device();
  // A page's call to the website's sync API (headers x-ov-method, x-ov-path,
  // x-ov-content-type; names in lower case), answered as the cloud envelope.
  Result<CloudAnswer> cloud_request(const std::map<std::string, std::string>& headers, std::string body);

  // The dead-token rule for the answer to an authenticated call made with
  // `token`: a 401 whose JSON body has one of the dead-token codes deletes that
  // token, if it is still the stored one, and publishes "revoked" for its
  // sign-in. Anything else changes nothing. True when it signed out.
  bool revoke_if_dead(int http_status, std::string_view body, const std::string& token);

  // The building blocks the commands share.
  AccountStatus current() const;
  void publish(const AccountStatus& status);
  std::uint64_t new_generation();
  bool is_current(std::uint64_t generation) const;
  std::optional<std::string> read_token();
  // The same, but a store that could not be read (it did not answer, or it is
  // locked) is an error rather than "no token": a token may still be there.
  Result<std::optional<std::string>> stored_token();
  Status store_token(const std::string& token);
  Status delete_token();
  // True while a sign-out could not delete the token. Tries the deletion again
  // first; when it now works, the sign-out completes and is published.
  bool sign_out_owed();
  // {name, email} of the token's owner; none on any failure.
  std::optional<nlohmann::ordered_json> user_lookup(const std::string& token);
  // True when the website forgot the token, or no longer knew it.
  bool logout(const std::string& token);

  // The process is ending and the windows are about to go: waits for an event
  // being pushed, and pushes none from then on. The status still changes, and a
  // token the website gives is still stored.
  void shut_down();

  // The time a code may be waited for at most, whatever the website says.
  static constexpr std::uint64_t max_code_lifetime = 24 * 60 * 60;

 private:
  Account(AccountSettings settings, AccountServices services);

  struct Answer {
    int status = 0;
    nlohmann::ordered_json json;
  };
  Result<Answer> call(const char* method, const std::string& path, const std::string* token,
                      const nlohmann::ordered_json* body);

  // Stores and pushes unless a publisher of a later generation got there first:
  // a command that raised the generation to G publishes with G, so a worker of an
  // older run can never overwrite what superseded it.
  bool publish_as(std::uint64_t generation, const AccountStatus& status);
  void announce(const AccountStatus& status);

  // Where a sign-in attempt started from: the token in the store, and its user.
  struct Before {
    bool signed_in = false;
    std::optional<nlohmann::ordered_json> user;
  };
  // The status after an attempt that stored no new token: the stored token's,
  // with the outcome's reason and message.
  AccountStatus attempt_ended(const Before& before, std::string reason, std::string message);

  void poll(std::string device_code, std::uint64_t generation, std::uint64_t interval, std::uint64_t expires_in,
            Before before);
  void look_up_user(std::uint64_t generation);
  std::string revoked_message() const;

  const AccountSettings settings_;
  const AccountServices services_;

  mutable std::mutex status_mutex_;
  AccountStatus status_;
  std::uint64_t status_generation_ = 0;  // the generation of the last publish that named one

  mutable std::mutex generation_mutex_;
  std::uint64_t generation_ = 0;

  bool lookup_running_ = false;  // under the status lock

  // Held across every store write and every compare-and-delete, so a token is
  // only ever deleted while it is the one compared. Never held with the others.
  std::mutex token_mutex_;
  // A sign-out's deletion the store did not do yet. Set and cleared under the
  // token lock; read without it, so no command waits on a store write to look.
  std::atomic<bool> forget_owed_ = false;

  std::shared_mutex events_mutex_;
  bool events_closed_ = false;
};

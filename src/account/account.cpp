/*
 * Keeps the process's one sign-in: it reads, stores and deletes the website token in the
 * credential store, calls the website's me and logout endpoints, and holds the status pages see.
 * Commands raise a generation and publish with it, so a run that finishes late cannot replace a
 * newer status; the background user lookup checks is_current before applying its result.
 * forget_owed_ marks a sign-out whose store deletion failed: stored_token then reports no token,
 * and status and cancel retry the deletion through sign_out_owed. Every change goes out through
 * announce, which shut_down silences.
 */
#include "account/account.h"

#include <thread>
#include <utility>

#include "core/json_read.h"

namespace {

// Website error codes that mean a token can never work again; a 401 with any other code leaves the
// token stored.
constexpr const char* dead_token_codes[] = {"token_revoked", "token_expired", "invalid_token", "account_inactive"};

// The thread is detached, so nothing joins it; the shared_ptr the worker captures keeps the
// Account alive until it returns.
void start_detached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

constexpr const char* store_unread_message =
    "This computer's credential store did not answer, so the sign-in kept here could not be checked. Try again in "
    "a moment.";
// sign_out_owed compares the shown message with this exact text to tell whether the owed state is
// still the one published.
constexpr const char* sign_out_owed_message =
    "Not signed out on this computer yet: its credential store did not answer, so the sign-in is still kept here. "
    "It is removed as soon as the store answers; until then this app does not use it.";

}  // namespace

// Bytes 33 to 126 are printable ASCII without space; a token holding a space, tab or any byte
// above 126 is refused, as is one without the prefix.
bool is_token_text(std::string_view text, std::string_view prefix) {
  if (text.empty() || !text.starts_with(prefix)) return false;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return false;
  }
  return true;
}

std::shared_ptr<Account> Account::create(AccountSettings settings, AccountServices services) {
  if (!services.start_worker) services.start_worker = start_detached;
  // The constructor is private, so every Account lives in a shared_ptr, which shared_from_this in
  // status needs.
  return std::shared_ptr<Account>(new Account(std::move(settings), std::move(services)));
}

Account::Account(AccountSettings settings, AccountServices services)
    : settings_(std::move(settings)), services_(std::move(services)) {
  // An enabled account starts unknown, so the first status call reads the store; a disabled one is
  // off from the start.
  status_ = status_of(settings_.enabled ? AccountState::unknown : AccountState::off);
}

AccountStatus Account::current() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Account::announce(const AccountStatus& status) {
  std::shared_lock lock(events_mutex_);
  // The shared lock lets pushes overlap while shut_down's exclusive lock waits for them; once
  // events_closed_ is set nothing more is pushed.
  if (!events_closed_ && services_.on_change) services_.on_change(status);
}

void Account::shut_down() {
  std::unique_lock lock(events_mutex_);
  events_closed_ = true;
}

void Account::publish(const AccountStatus& status) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = status;
  }
  // The status lock is released first, so a change callback that calls current() does not block on
  // it.
  announce(status);
}

bool Account::publish_as(std::uint64_t generation, const AccountStatus& status) {
  {
    std::lock_guard lock(status_mutex_);
    // An equal generation may publish again; only a lower one is refused, e.g. a run holding 4
    // cannot overwrite what a run holding 5 published.
    if (generation < status_generation_) return false;
    status_generation_ = generation;
    status_ = status;
  }
  announce(status);
  return true;
}

std::uint64_t Account::new_generation() {
  std::lock_guard lock(generation_mutex_);
  // Pre-increment: the first generation is 1, above the initial status_generation_ of 0.
  return ++generation_;
}

bool Account::is_current(std::uint64_t generation) const {
  std::lock_guard lock(generation_mutex_);
  return generation_ == generation;
}

Result<std::optional<std::string>> Account::stored_token() {
  // A token the person signed out of is never used again.
  if (forget_owed_) return std::optional<std::string>();
  Result<std::optional<std::string>> stored = services_.store->read(settings_.service, settings_.website.host);
  if (!stored) {
    // Without a store there is nothing stored; a store that failed may hold one.
    if (stored.error() == no_credential_store) return std::optional<std::string>();
    return Error{stored.error()};
  }
  if (!*stored) return std::optional<std::string>();
  const std::string& value = **stored;
  // A value under four characters or not token-shaped reads as no token, not as an error, so junk
  // in the store looks signed out.
  if (value.size() < 4 || !is_token_text(value, settings_.website.token_prefix)) return std::optional<std::string>();
  return stored;
}

std::optional<std::string> Account::read_token() {
  Result<std::optional<std::string>> stored = stored_token();
  // Folds a store failure into no token; callers that must tell the two apart use stored_token.
  if (!stored) return std::nullopt;
  return *stored;
}

Status Account::store_token(const std::string& token) {
  std::lock_guard lock(token_mutex_);
  Status written = services_.store->write(
      settings_.service, settings_.website.host,
      "Sign-in to " + settings_.website.host + " (" + settings_.device_name + ")", token);
  // A new sign-in replaced whatever a sign-out still meant to delete.
  if (written) forget_owed_ = false;
  return written;
}

Status Account::delete_token() {
  std::lock_guard lock(token_mutex_);
  Status removed = services_.store->remove(settings_.service, settings_.website.host);
  // A missing credential store counts as deleted; any other store error returns with forget_owed_
  // untouched.
  if (!removed && removed.error() != no_credential_store) return removed;
  forget_owed_ = false;
  return ok_status();
}

bool Account::sign_out_owed() {
  // The unlocked check spares the common case the token lock; it is repeated under the lock
  // because another thread may have finished the deletion meanwhile.
  if (!forget_owed_) return false;
  {
    std::lock_guard lock(token_mutex_);
    if (!forget_owed_) return false;
    Status removed = services_.store->remove(settings_.service, settings_.website.host);
    // The deletion still fails, so the sign-out stays owed and true tells the caller to keep
    // showing it.
    if (!removed && removed.error() != no_credential_store) return true;
    forget_owed_ = false;
  }
  // The sign-out completes now, unless something else was published since.
  AccountStatus done = status_of(AccountState::signed_out);
  {
    std::lock_guard lock(status_mutex_);
    // Only the owed status is replaced; if something else was published since, it stands and
    // nothing is announced.
    if (status_.message != std::optional<std::string>(sign_out_owed_message)) return false;
    status_ = done;
  }
  announce(done);
  return false;
}

Result<Account::Answer> Account::call(const char* method, const std::string& path, const std::string* token,
                                      const nlohmann::ordered_json* body) {
  HttpRequest request;
  request.method = method;
  request.url = settings_.website.base_url + path;
  request.max_body = website_json_limit;
  request.headers.emplace_back("Accept", "application/json");
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  std::string text;
  if (body) {
    // Compact output; invalid UTF-8 in strings is replaced rather than thrown on.
    text = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.body = text;
  Result<HttpResponse> response = services_.http->send(request);
  // Only a transport failure is an error; every HTTP status, 4xx and 5xx included, comes back as
  // an Answer for the caller to judge.
  if (!response) return Error{response.error()};
  return Answer{response->status, answer_json(*response)};
}

std::optional<nlohmann::ordered_json> Account::user_lookup(const std::string& token) {
  Result<Answer> answer = call("GET", "/api/v1/me", &token, nullptr);
  if (!answer || answer->status != 200) return std::nullopt;
  const nlohmann::ordered_json& user = member(member(answer->json, "data"), "user");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = member(user, "name");
  out["email"] = member(user, "email");
  return out;
}

bool Account::logout(const std::string& token) {
  Result<Answer> answer = call("POST", "/api/v1/logout", &token, nullptr);
  // Any status below 300 counts as logged out, and so does 401, where the website no longer knows
  // the token.
  return answer && (answer->status < 300 || answer->status == 401);
}

AccountStatus Account::status() {
  // An owed deletion is retried first, so status shows signed out as soon as the store answers
  // again.
  sign_out_owed();
  AccountStatus copy = current();
  if (copy.state == AccountState::unknown) {
    Result<std::optional<std::string>> stored = stored_token();
    if (!stored) {
      // A token may be kept there: say so, and resolve on a later call.
      copy.state = AccountState::signed_in;
      copy.message = store_unread_message;
      return copy;
    }
    copy.state = *stored ? AccountState::signed_in : AccountState::signed_out;
    // Silently, and only if nobody published meanwhile: a sign-in that started
    // during the store read must not be overwritten by this older view.
    std::lock_guard lock(status_mutex_);
    if (status_.state == AccountState::unknown)
      status_ = copy;
    else
      copy = status_;
  }
  // Only a signed-in status with no user goes on to a lookup.
  if (copy.state != AccountState::signed_in || copy.user) return copy;

  if (forget_owed_) return copy;  // no lookup with a token the person signed out of
  // The user arrives as an event: the answer does not wait on the website.
  std::uint64_t generation;
  {
    std::lock_guard lock(generation_mutex_);
    // Ties the lookup to the present generation; any sign-in, cancel or sign-out after this makes
    // its result ignored.
    generation = generation_;
  }
  {
    std::lock_guard lock(status_mutex_);
    // At most one lookup at a time; another status call meanwhile starts none.
    if (lookup_running_) return copy;
    lookup_running_ = true;
  }
  services_.start_worker([self = shared_from_this(), generation] { self->look_up_user(generation); });
  return copy;
}

void Account::look_up_user(std::uint64_t generation) {
  std::optional<nlohmann::ordered_json> user;
  if (std::optional<std::string> token = read_token()) user = user_lookup(*token);
  // The user belongs to the sign-in it was looked up for: apply it only while
  // that sign-in is still the stored one.
  bool same_sign_in = is_current(generation);
  AccountStatus now;
  {
    std::lock_guard lock(status_mutex_);
    lookup_running_ = false;
    // The user is applied only if the lookup succeeded, no generation was raised, the status is
    // still signed in and has no user yet; lookup_running_ is cleared on every path.
    if (!user || !same_sign_in || status_.state != AccountState::signed_in || status_.user) return;
    status_.user = std::move(user);
    now = status_;
  }
  announce(now);
}

Result<AccountStatus> Account::cancel() {
  if (!enabled()) return Error{account_off_error};
  // Raised before any store work, so whatever this command publishes outranks runs started
  // earlier.
  std::uint64_t generation = new_generation();
  AccountStatus next = status_of(AccountState::signed_out);
  // Shows the stored token's state, checked in order: an owed sign-out, an unreadable store, a
  // token, or none.
  if (sign_out_owed()) {
    next = status_of(AccountState::signed_in);
    next.message = sign_out_owed_message;
  } else if (Result<std::optional<std::string>> stored = stored_token(); !stored) {
    next = status_of(AccountState::signed_in);
    next.message = store_unread_message;
  } else if (*stored) {
    next = status_of(AccountState::signed_in);
  }
  // A later command published first, so its newer status is returned instead.
  if (!publish_as(generation, next)) return current();
  return next;
}

Result<AccountStatus> Account::sign_out() {
  if (!enabled()) return Error{account_off_error};
  std::uint64_t generation = new_generation();
  Result<std::optional<std::string>> stored = stored_token();
  // The website is told only when a token was read; no token or an unreadable store counts as
  // told.
  bool told = !stored || !*stored || logout(**stored);
  bool deleted = false;
  {
    // A store that could not be read will not delete either: it is owed instead.
    std::lock_guard lock(token_mutex_);
    if (stored) {
      Status removed = services_.store->remove(settings_.service, settings_.website.host);
      deleted = removed || removed.error() == no_credential_store;
    }
    // Any failure leaves the deletion owed, so stored_token reports no token from now on though
    // the store may still hold one.
    forget_owed_ = !deleted;
  }
  AccountStatus next = status_of(AccountState::signed_out);
  // Owed shows signed_in with the owed message; a deletion that worked after a failed logout shows
  // signed_out pointing at the website's security page.
  if (!deleted) {
    next.state = AccountState::signed_in;
    next.message = sign_out_owed_message;
  } else if (!told) {
    next.message = "Signed out on this computer. The website could not be reached: the sign-in is also listed on " +
                   settings_.website.host + "/account/security, where you can remove it.";
  }
  if (!publish_as(generation, next)) return current();
  return next;
}

std::string Account::revoked_message() const {
  return "This computer was signed out on " + settings_.website.host +
         ". Sign in again to use your cloud drawings; nothing on this computer was lost.";
}

bool Account::revoke_if_dead(int http_status, std::string_view body, const std::string& token) {
  if (http_status != 401) return false;
  std::optional<nlohmann::ordered_json> json = read_ordered_json(body);
  if (!json) return false;
  const nlohmann::ordered_json& code = member(*json, "code");
  if (!code.is_string()) return false;
  bool dead = false;
  for (const char* known : dead_token_codes) dead = dead || code.get_ref<const std::string&>() == known;
  if (!dead) return false;
  {
    // Only the token that was refused goes: a sign-out and a new sign-in may
    // have replaced it while the request was out.
    std::lock_guard lock(token_mutex_);
    Result<std::optional<std::string>> stored = services_.store->read(settings_.service, settings_.website.host);
    // Compare and delete share one token lock, so a token a new sign-in stored in between is never
    // deleted.
    if (!stored || !*stored || **stored != token) return false;
    Status removed = services_.store->remove(settings_.service, settings_.website.host);
    // A failed deletion keeps the token, publishes nothing and returns false.
    if (!removed) return false;
    forget_owed_ = false;
  }
  // Its own sign-in is the one shown, unless a new one is being made: that one
  // settles the status itself.
  AccountStatus next = signed_out_because("revoked", revoked_message());
  {
    std::lock_guard lock(status_mutex_);
    // A waiting status belongs to a sign-in in progress that publishes its own outcome; the token
    // is gone all the same, so true is returned.
    if (status_.state == AccountState::waiting) return true;
    status_ = next;
  }
  announce(next);
  return true;
}

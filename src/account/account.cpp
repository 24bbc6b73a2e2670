#include "account/account.h"

#include <thread>
#include <utility>

#include "core/json_read.h"

namespace {

constexpr const char* dead_token_codes[] = {"token_revoked", "token_expired", "invalid_token", "account_inactive"};

void start_detached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace

std::shared_ptr<Account> Account::create(AccountSettings settings, AccountServices services) {
  if (!services.start_worker) services.start_worker = start_detached;
  return std::shared_ptr<Account>(new Account(std::move(settings), std::move(services)));
}

Account::Account(AccountSettings settings, AccountServices services)
    : settings_(std::move(settings)), services_(std::move(services)) {
  status_ = status_of(settings_.enabled ? AccountState::unknown : AccountState::off);
}

AccountStatus Account::current() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Account::announce(const AccountStatus& status) {
  std::shared_lock lock(events_mutex_);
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
  announce(status);
}

bool Account::publish_as(std::uint64_t generation, const AccountStatus& status) {
  {
    std::lock_guard lock(status_mutex_);
    if (generation < status_generation_) return false;
    status_generation_ = generation;
    status_ = status;
  }
  announce(status);
  return true;
}

std::uint64_t Account::new_generation() {
  std::lock_guard lock(generation_mutex_);
  return ++generation_;
}

bool Account::is_current(std::uint64_t generation) const {
  std::lock_guard lock(generation_mutex_);
  return generation_ == generation;
}

std::optional<std::string> Account::read_token() {
  Result<std::optional<std::string>> stored = services_.store->read(settings_.service, settings_.website.host);
  if (!stored || !*stored) return std::nullopt;
  const std::string& value = **stored;
  const std::string& prefix = settings_.website.token_prefix;
  if (value.size() < 4 || value.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return value;
}

Status Account::store_token(const std::string& token) {
  return services_.store->write(settings_.service, settings_.website.host,
                                "Sign-in to " + settings_.website.host + " (" + settings_.device_name + ")", token);
}

void Account::delete_token() { (void)services_.store->remove(settings_.service, settings_.website.host); }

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
    text = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.body = text;
  Result<HttpResponse> response = services_.http->send(request);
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
  return answer && (answer->status < 300 || answer->status == 401);
}

AccountStatus Account::status() {
  AccountStatus copy = current();
  if (copy.state == AccountState::unknown) {
    copy.state = read_token() ? AccountState::signed_in : AccountState::signed_out;
    // Silently, and only if nobody published meanwhile: a sign-in that started
    // during the store read must not be overwritten by this older view.
    std::lock_guard lock(status_mutex_);
    if (status_.state == AccountState::unknown)
      status_ = copy;
    else
      copy = status_;
  }
  if (copy.state != AccountState::signed_in || copy.user) return copy;

  std::uint64_t generation;
  {
    std::lock_guard lock(generation_mutex_);
    generation = generation_;
  }
  std::optional<std::string> token = read_token();
  if (!token) return copy;
  std::optional<nlohmann::ordered_json> user = user_lookup(*token);
  if (!user) return copy;
  // The user belongs to the sign-in it was looked up for: apply it only while
  // that sign-in is still the stored one.
  if (!is_current(generation)) return current();
  {
    std::lock_guard lock(status_mutex_);
    if (status_.state != AccountState::signed_in || status_.user) return status_;
    copy = status_;
    copy.user = std::move(user);
    status_ = copy;
  }
  announce(copy);
  return copy;
}

Result<AccountStatus> Account::cancel() {
  if (!enabled()) return Error{account_off_error};
  std::uint64_t generation = new_generation();
  AccountStatus next = status_of(read_token() ? AccountState::signed_in : AccountState::signed_out);
  if (!publish_as(generation, next)) return current();
  return next;
}

Result<AccountStatus> Account::sign_out() {
  if (!enabled()) return Error{account_off_error};
  std::uint64_t generation = new_generation();
  std::optional<std::string> token = read_token();
  bool told = !token || logout(*token);
  delete_token();
  AccountStatus next = status_of(AccountState::signed_out);
  if (!told)
    next.message = "Signed out on this computer. The website could not be reached: the sign-in is also listed on " +
                   settings_.website.host + "/account/security, where you can remove it.";
  if (!publish_as(generation, next)) return current();
  return next;
}

std::string Account::revoked_message() const {
  return "This computer was signed out on " + settings_.website.host +
         ". Sign in again to use your cloud drawings; nothing on this computer was lost.";
}

bool Account::revoke_if_dead(int http_status, std::string_view body) {
  if (http_status != 401) return false;
  std::optional<nlohmann::ordered_json> json = read_ordered_json(body);
  if (!json) return false;
  const nlohmann::ordered_json& code = member(*json, "code");
  if (!code.is_string()) return false;
  bool dead = false;
  for (const char* known : dead_token_codes) dead = dead || code.get_ref<const std::string&>() == known;
  if (!dead) return false;
  delete_token();
  publish(signed_out_because("revoked", revoked_message()));
  return true;
}

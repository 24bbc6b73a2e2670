// The website's answers as the account reads them: the device code, the token
// and the user, and a cloud answer that may say the sign-in is dead. Whatever
// they hold, the account ends in a status the pages can take, keeps only a
// token the website gave, and opens only addresses on the website.
//
// Input: a line of up to four HTTP statuses (code, token, user, cloud), then the
// four answer bodies, each after a line "--".

#include <sstream>

#include "account/testing/fakes.h"
#include "core/json_read.h"
#include "fuzz.h"

using account_test::FakeClock;
using account_test::FakeOpener;
using account_test::FakeStore;
using account_test::FakeWebsite;
using nlohmann::ordered_json;

namespace {

const Website website{"https://orvane.test", "orvane.test", "ovu_"};

bool on_website(const std::string& url) {
  if (url.compare(0, website.base_url.size(), website.base_url) != 0) return false;
  return url.size() == website.base_url.size() || std::string_view("/?#").find(url[website.base_url.size()]) != std::string::npos;
}

std::optional<std::string> string_at(const ordered_json& json, const char* outer, const char* inner) {
  const ordered_json& value = member(member(json, outer), inner);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string_view> input = fuzz::parts(fuzz::input(data, size), 5);
  int status[4] = {200, 200, 200, 401};
  std::istringstream numbers{std::string(input[0])};
  for (int& s : status)
    if (!(numbers >> s) || s < 100 || s > 599) break;

  auto http = std::make_shared<FakeWebsite>();
  auto store = std::make_shared<FakeStore>();
  auto opener = std::make_shared<FakeOpener>();
  http->script("/api/v1/device/code", {status[0], std::string(input[1]), std::nullopt});
  http->script("/api/v1/device/token", {status[1], std::string(input[2]), std::nullopt});
  // Ends any polling the answer above lets go on.
  http->standing("/api/v1/device/token", FakeWebsite::json(400, {{"code", "expired_token"}}));
  http->standing("/api/v1/me", {status[2], std::string(input[3]), std::nullopt});
  http->standing("/api/v1/logout", {204, "", std::nullopt});

  std::vector<AccountStatus> published;
  AccountServices services{http, store, std::make_shared<FakeClock>(), opener,
                           [&](const AccountStatus& s) { published.push_back(s); },
                           [](std::function<void()> work) { work(); }};
  auto account = Account::create(AccountSettings{website, "com.orvane.test", "desk", true}, services);
  Result<AccountStatus> started = account->sign_in();
  AccountStatus now = account->status();

  for (const AccountStatus& s : published) {
    ordered_json json = s.to_json();
    FUZZ_CHECK(json.size() == 7);
    (void)json.dump();
  }
  for (const std::string& url : opener->opened()) FUZZ_CHECK(on_website(url));

  std::optional<ordered_json> token_answer = read_ordered_json(input[2]);
  std::optional<std::string> token = token_answer ? string_at(*token_answer, "data", "access_token") : std::nullopt;
  if (now.state == AccountState::signed_in) {
    FUZZ_CHECK(started);
    FUZZ_CHECK(status[1] == 200 && token && store->entry() == token);
    if (now.user) FUZZ_CHECK(now.user->is_object() && now.user->size() == 2);
  } else {
    FUZZ_CHECK(now.state == AccountState::signed_out);
    FUZZ_CHECK(now.reason && now.message && !now.message->empty());
    FUZZ_CHECK(!store->entry() || store->entry() == token);
  }

  // A cloud answer ends the sign-in only when it says the token is dead.
  bool revoked = account->revoke_if_dead(status[3], input[4], store->entry().value_or(""));
  if (revoked) {
    FUZZ_CHECK(status[3] == 401);
    FUZZ_CHECK(!store->entry());
    FUZZ_CHECK(account->status().state == AccountState::signed_out);
  }
  return 0;
}

#include "account/account.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "account/device_name.h"
#include "account/testing/fakes.h"

namespace {

using namespace account_test;
using nlohmann::ordered_json;
using Reply = FakeWebsite::Reply;

// The access token every approved poll hands out; the last test searches all visible text for its
// distinctive middle part to show it never leaks.
constexpr const char* token = "ovu_s3cr3t-token-value";
// Sent only in token polls. The last test checks it shows in no status, event or error, and the
// threads test tells the first run's polls from the second run's by it.
constexpr const char* device_code = "dc-very-secret-handle";
// Expected message once revoke_if_dead has removed a token the website reported dead; it goes with
// reason "revoked" and state signed_out.
constexpr const char* revoked =
    "This computer was signed out on orvane.test. Sign in again to use your cloud drawings; nothing on this "
    "computer was lost.";
// Expected message when the logout request could not be delivered (network down or a 500); the
// local sign-out still happens, so the state is signed_out.
constexpr const char* offline_sign_out =
    "Signed out on this computer. The website could not be reached: the sign-in is also listed on "
    "orvane.test/account/security, where you can remove it.";
// Shared by two paths: an expired_token answer from the website, and the worker finding the
// deadline passed on its own.
constexpr const char* expired = "The code ran out before it was approved. Ask for a new one.";

// Dump order follows insertion, so name comes before email; the record test and the user checks
// rely on this order.
ordered_json user_json() { return ordered_json{{"name", "Ada"}, {"email", "ada@example.org"}}; }

// status_of sets only the state, leaving every other member null (see the "off" dump below); a
// null user means the lookup has not finished.
AccountStatus signed_in_as(std::optional<ordered_json> user) {
  AccountStatus s = status_of(AccountState::signed_in);
  s.user = std::move(user);
  return s;
}

// A second sign-in that ended without a token: the first one still holds.
AccountStatus still_signed_in(const char* reason, const char* message) {
  // The state stays signed_in with the user still known; only reason and message report the failed
  // second attempt, e.g. ("denied", ...) after a refusal.
  AccountStatus s = signed_in_as(user_json());
  s.reason = reason;
  s.message = message;
  return s;
}

AccountStatus waiting_for(const char* code, std::uint64_t lifetime = 600) {
  AccountStatus s = status_of(AccountState::waiting);
  s.code = code;
  s.verification_uri = "https://orvane.test/device";
  s.expires_at = 1'700'000'000 + lifetime;
  return s;
}

// Starts from a full device-code reply (600 s lifetime, 5 s interval). Each member of data
// overrides one member, and a null value deletes it: {"interval", nullptr} removes the interval,
// so the account falls back to its default of 5.
Reply code_answer(ordered_json data = ordered_json::object()) {
  ordered_json full{{"device_code", device_code},
                    {"user_code", "WDJB-MJHT"},
                    {"verification_uri", "https://orvane.test/device"},
                    {"verification_uri_complete", "https://orvane.test/device?code=WDJB-MJHT"},
                    {"expires_in", 600},
                    {"interval", 5}};
  for (auto& [key, value] : data.items()) {
    if (value.is_null())
      full.erase(key);
    else
      full[key] = value;
  }
  // The account reads the code fields from under "data" of a 200 reply.
  return FakeWebsite::json(200, ordered_json{{"data", full}});
}

// The poller treats this code as "ask again after the interval" whatever the HTTP status, as the
// 500 case in PollingIntervals shows.
Reply pending() { return FakeWebsite::json(400, {{"code", "authorization_pending"}}); }
Reply approved() { return FakeWebsite::json(200, {{"data", {{"access_token", token}}}}); }
Reply me_answer() { return FakeWebsite::json(200, {{"data", {{"user", user_json()}}}}); }

// An account on fakes, its workers held until the test runs them.
struct Rig {
  Rig() { make(true); }

  void make(bool enabled) {
    AccountServices services{website, store, clock, opener, [this](const AccountStatus& s) { events.add(s); },
                             [this](std::function<void()> work) { workers.start(std::move(work)); }};
    // The device name given here shows up again in the code request's client_name and in the
    // stored entry's label.
    account = Account::create(AccountSettings{test_website(), "com.orvane.test", "Draxel (desk-1)", enabled},
                              services);
  }

  // A sign-in that reached "waiting", its worker held.
  void start_sign_in(Reply answer = code_answer()) {
    // script queues a reply for one call to the path. A standing reply answers every call, and
    // scripted replies are used before it (the offline sign-out case scripts a failure over a
    // standing 204).
    website->script("/api/v1/device/code", std::move(answer));
    // ASSERT_TRUE inside a helper returns only from the helper, so callers go on even when it
    // fails.
    ASSERT_TRUE(account->sign_in());
  }

  std::shared_ptr<FakeWebsite> website = std::make_shared<FakeWebsite>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  EventLog events;
  HeldWorkers workers;
  std::shared_ptr<Account> account;
};

// Mixing Rig into the fixture lets TEST_F bodies reach website, store and account directly; the
// table tests still build a fresh Rig per case so cases cannot affect one another.
class AccountTest : public ::testing::Test, public Rig {};

// All seven members are always written in a fixed order, and absent ones appear as null rather
// than being left out. The user object is copied as given, even with null or non-string members.
TEST(AccountStatusRecord, AllSevenMembersInOrderAbsentOnesNull) {
  AccountStatus waiting = waiting_for("AB-12");
  EXPECT_EQ(waiting.to_json().dump(),
            R"({"state":"waiting","user":null,"code":"AB-12","verificationUri":"https://orvane.test/device",)"
            R"("expiresAt":1700000600,"reason":null,"message":null})");
  AccountStatus in = signed_in_as(ordered_json{{"name", nullptr}, {"email", 7}});
  EXPECT_EQ(in.to_json().dump(),
            R"({"state":"signed_in","user":{"name":null,"email":7},"code":null,"verificationUri":null,)"
            R"("expiresAt":null,"reason":null,"message":null})");
  EXPECT_EQ(status_of(AccountState::off).to_json().dump(),
            R"({"state":"off","user":null,"code":null,"verificationUri":null,"expiresAt":null,"reason":null,)"
            R"("message":null})");
}

// answer_json yields null for anything but a complete JSON document within website_json_limit, and
// also whenever body_too_long is set, even if the body itself parses.
TEST(WebsiteAnswer, OnlyAWholeJsonBodyWithinTheLimitIsRead) {
  auto read = [](std::string body, bool too_long = false) {
    HttpResponse response;
    response.status = 200;
    response.body = std::move(body);
    response.body_too_long = too_long;
    return answer_json(response);
  };
  EXPECT_EQ(read(R"({"data":{"a":1}})"), (ordered_json{{"data", {{"a", 1}}}}));
  EXPECT_TRUE(read("").is_null());
  EXPECT_TRUE(read("{\"data\":").is_null());
  EXPECT_TRUE(read("<html>").is_null());
  EXPECT_TRUE(read("{}", true).is_null());
  // One byte over the limit is refused even when the body is only whitespace.
  EXPECT_TRUE(read(std::string(website_json_limit + 1, ' ')).is_null());
  // Deep nesting is refused as it is read, never copied first.
  EXPECT_TRUE(read(std::string(1024 * 1024, '[')).is_null());
  // Balanced nesting still fails past the depth cap, while 512 levels fall within it and parse as
  // an array.
  EXPECT_TRUE(read(std::string(100'000, '[') + std::string(100'000, ']')).is_null());
  EXPECT_TRUE(read(std::string(512, '[') + std::string(512, ']')).is_array());
}

// The cases fix the order COMPUTERNAME, HOSTNAME, then /etc/hostname. A COMPUTERNAME that is set
// but empty ends the search with the bare prefix; a value that is not UTF-8 is passed over. Only
// ASCII letters, digits, '-' and '.' are kept, capped at 40 kept characters, and the bare prefix
// is used when nothing is kept.
TEST(DeviceName, CleansTheHostNameByTheRule) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> file;
    std::string expected;
  };
  const std::string fifty(50, 'a');
  const std::vector<Case> cases = {
      {"computer name wins", {{"COMPUTERNAME", "desk"}, {"HOSTNAME", "host"}}, "file", "Draxel (desk)"},
      {"empty but set computer name wins", {{"COMPUTERNAME", ""}, {"HOSTNAME", "host"}}, "file", "Draxel"},
      {"host name next", {{"HOSTNAME", "host"}}, "file", "Draxel (host)"},
      {"computer name not UTF-8 is passed over", {{"COMPUTERNAME", "\xFF"}, {"HOSTNAME", "host"}}, "f", "Draxel (host)"},
      {"then the file, trimmed", {}, "  studio-3.local\n", "Draxel (studio-3.local)"},
      {"space, underscore and ! dropped", {{"HOSTNAME", "my desk_top!"}}, {}, "Draxel (mydesktop)"},
      {"non-ASCII letters dropped", {{"HOSTNAME", "caf\xC3\xA9-1"}}, {}, "Draxel (caf-1)"},
      {"cut to 40 kept characters", {{"HOSTNAME", fifty}}, {}, "Draxel (" + fifty.substr(0, 40) + ")"},
      {"dropped ones do not count", {{"HOSTNAME", "_" + fifty}}, {}, "Draxel (" + fifty.substr(0, 40) + ")"},
      {"nothing kept", {{"HOSTNAME", "__ !!"}}, {}, "Draxel"},
      {"no file", {}, std::nullopt, "Draxel"},
      {"file not UTF-8", {}, "\xFFhost", "Draxel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads only the case's map, so the result does not depend on the environment of the machine
    // running the test.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    FileReader file = [&](const char* path) -> std::optional<std::string> {
      // Also checks that the host-name file is the only path the function reads.
      EXPECT_STREQ(path, "/etc/hostname");
      return c.file;
    };
    EXPECT_EQ(device_name("Draxel", env, file), c.expected);
  }
}

// Every transition of the state table: how the state got there, the trigger, the
// status that results, and whether windows hear of it.
TEST_F(AccountTest, EveryTransition) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::function<AccountStatus(Rig&)> act;
    AccountStatus expected;
    bool event;
  };
  // status() answers from the store at once; any user lookup it starts stays queued in workers.
  auto status = [](Rig& t) { return t.account->status(); };
  // cancel and sign_out return a Result; the dereference assumes success, which holds for every
  // case using them here.
  auto cancel = [](Rig& t) { return *t.account->cancel(); };
  auto sign_out = [](Rig& t) { return *t.account->sign_out(); };
  // A refused code request makes sign_in fail, yet the account still settles on a status that it
  // pushes; current() returns that status for comparison.
  auto sign_in_refused = [](Rig& t) {
    EXPECT_FALSE(t.account->sign_in());
    return t.account->current();
  };
  auto run_worker = [](Rig& t) {
    t.workers.run_all();
    return t.account->current();
  };
  // Stores the token, lets status() queue the user lookup, then runs it, so the account ends
  // signed_in with the user known.
  auto signed_in = [](Rig& t) {
    t.store->put(token);
    t.website->script("/api/v1/me", me_answer());
    t.account->status();
    t.workers.run_all();
  };
  // The status answers at once; the user follows as an event.
  auto status_then_user = [](Rig& t) {
    EXPECT_EQ(t.account->status().user, std::nullopt);
    t.workers.run_all();
    return t.account->current();
  };
  auto waiting = [](Rig& t) { t.start_sign_in(); };
  // Captures signed_in by reference, hence [&]: an account already signed in that then starts a
  // second sign-in.
  auto waiting_again = [&](Rig& t) {
    signed_in(t);
    t.start_sign_in();
  };
  auto with_token = [](Rig& t) { t.store->put(token); };
  auto nothing = [](Rig&) {};

  // Start: before any command, current() is unknown. A stored token turns status() into signed_in
  // with no user and no push, because the status is returned directly. A value without the token
  // prefix, or a store reporting "no credential store", reads as signed_out.
  const std::vector<Case> cases = {
      {"start", nothing, [](Rig& t) { return t.account->current(); }, status_of(AccountState::unknown), false},
      {"unknown to signed_in", with_token, status, signed_in_as(std::nullopt), false},
      {"unknown to signed_out", nothing, status, status_of(AccountState::signed_out), false},
      {"unknown to signed_out: value without the prefix",
       [](Rig& t) { t.store->put("xyz_not-a-user-token"); }, status, status_of(AccountState::signed_out),
       false},
      {"unknown to signed_out: store failing", [](Rig& t) { t.store->read_failure = "no credential store"; },
       status, status_of(AccountState::signed_out), false},
      {"user looked up",
       [](Rig& t) {
         // The reply is scripted after status(): the lookup is only queued, so it still gets this
         // reply when it runs. The next case scripts first, showing the order makes no difference.
         t.store->put(token);
         t.account->status();
         t.website->script("/api/v1/me", me_answer());
       },
       status_then_user, signed_in_as(user_json()), true},
      {"unknown to signed_in, the user following",
       [](Rig& t) {
         t.store->put(token);
         t.website->script("/api/v1/me", me_answer());
       },
       status_then_user, signed_in_as(user_json()), true},
      {"signed_in to waiting", signed_in,
       [](Rig& t) {
         // A new sign-in from signed_in gives a plain waiting status; the known user is not
         // carried into it.
         t.website->script("/api/v1/device/code", code_answer());
         return *t.account->sign_in();
       },
       waiting_for("WDJB-MJHT"), true},
      {"refused: 429 with the website's message", nothing,
       [&](Rig& t) {
         // With a 429 the website's own message is shown as it stands, under reason "throttled".
         t.website->script("/api/v1/device/code", FakeWebsite::json(429, {{"message", "Slow down, please."}}));
         return sign_in_refused(t);
       },
       signed_out_because("throttled", "Slow down, please."), true},
      {"refused: 429 without a message", nothing,
       [&](Rig& t) {
         // A 429 whose body is not JSON falls back to the generic code message.
         t.website->script("/api/v1/device/code", Reply{429, "<html>", std::nullopt});
         return sign_in_refused(t);
       },
       signed_out_because("throttled", "The website did not give a code. Try again in a minute."), true},
      {"refused: 429 with a blank message", nothing,
       [&](Rig& t) {
         // An empty message counts as missing and gets the same fallback.
         t.website->script("/api/v1/device/code", FakeWebsite::json(429, {{"message", ""}}));
         return sign_in_refused(t);
       },
       signed_out_because("throttled", "The website did not give a code. Try again in a minute."), true},
      {"refused: 200 without a device code", nothing,
       [&](Rig& t) {
         // A device_code that is not a string makes the reply unusable: reason "error" with the
         // generic code message.
         t.website->script("/api/v1/device/code", code_answer({{"device_code", 12}}));
         return sign_in_refused(t);
       },
       signed_out_because("error", "The website did not give a code. Try again in a minute."), true},
      {"refused while signed in: back to the sign-in that still works", signed_in,
       [&](Rig& t) {
         // The same refusal while signed in keeps the working sign-in and only adds reason and
         // message.
         t.website->script("/api/v1/device/code", code_answer({{"device_code", 12}}));
         return sign_in_refused(t);
       },
       still_signed_in("error", "The website did not give a code. Try again in a minute."), true},
      {"waiting to signed_in", waiting,
       [&](Rig& t) {
         // After approval the token is stored and /me is asked, and the run ends with the user
         // known.
         t.website->script("/api/v1/device/token", approved());
         t.website->script("/api/v1/me", me_answer());
         return run_worker(t);
       },
       signed_in_as(user_json()), true},
      {"waiting to signed_in, user lookup failing", waiting,
       [&](Rig& t) {
         t.website->script("/api/v1/device/token", approved());
         // A failing lookup does not undo the sign-in: signed_in with a null user.
         t.website->script("/api/v1/me", FakeWebsite::down());
         return run_worker(t);
       },
       signed_in_as(std::nullopt), true},
      {"waiting to expired", waiting,
       [&](Rig& t) {
         t.website->script("/api/v1/device/token", FakeWebsite::json(400, {{"code", "expired_token"}}));
         return run_worker(t);
       },
       signed_out_because("expired", expired), true},
      {"waiting to denied", waiting,
       [&](Rig& t) {
         t.website->script("/api/v1/device/token", FakeWebsite::json(400, {{"code", "access_denied"}}));
         return run_worker(t);
       },
       signed_out_because("denied", "The sign-in was turned down on the website."), true},
      {"waiting to error: the website's message", waiting,
       [&](Rig& t) {
         // Any other error code takes the website's message when one is given.
         t.website->script("/api/v1/device/token",
                           FakeWebsite::json(400, {{"code", "invalid_grant"}, {"message", "Nope."}}));
         return run_worker(t);
       },
       signed_out_because("error", "Nope."), true},
      {"waiting to error: a blank message", waiting,
       [&](Rig& t) {
         // A message of only whitespace counts as blank, so the generic sign-in message is used.
         t.website->script("/api/v1/device/token",
                           FakeWebsite::json(400, {{"code", "invalid_grant"}, {"message", " \n"}}));
         return run_worker(t);
       },
       signed_out_because("error", "The sign-in did not work. Try again."), true},
      {"waiting to error: a bare 500", waiting,
       [&](Rig& t) {
         // A 500 with an empty body ends the run the same way as a refused grant.
         t.website->script("/api/v1/device/token", Reply{500, "", std::nullopt});
         return run_worker(t);
       },
       signed_out_because("error", "The sign-in did not work. Try again."), true},
      {"waiting to error: 200 without a token", waiting,
       [&](Rig& t) {
         // A 200 whose access_token is null is reported apart from other errors.
         t.website->script("/api/v1/device/token", FakeWebsite::json(200, {{"data", {{"access_token", nullptr}}}}));
         return run_worker(t);
       },
       signed_out_because("error", "The website's answer had no token."), true},
      {"waiting to error: store refused", waiting,
       [&](Rig& t) {
         // The store's failure text goes inside the parentheses of the message shown.
         t.store->write_failure = "credential store: The collection is locked";
         t.website->script("/api/v1/device/token", approved());
         return run_worker(t);
       },
       signed_out_because("error",
                          "This computer's credential store refused the sign-in (credential store: The collection is "
                          "locked)."),
       true},
      {"signed in, waiting again, denied", waiting_again,
       [&](Rig& t) {
         // With an earlier sign-in still in place, a denial, an expiry or a refused store write
         // leaves that sign-in in place.
         t.website->script("/api/v1/device/token", FakeWebsite::json(400, {{"code", "access_denied"}}));
         return run_worker(t);
       },
       still_signed_in("denied", "The sign-in was turned down on the website."), true},
      {"signed in, waiting again, expired", waiting_again,
       [&](Rig& t) {
         t.website->script("/api/v1/device/token", FakeWebsite::json(400, {{"code", "expired_token"}}));
         return run_worker(t);
       },
       still_signed_in("expired", expired), true},
      {"signed in, waiting again, store refused", waiting_again,
       [&](Rig& t) {
         t.store->write_failure = "credential store: locked";
         t.website->script("/api/v1/device/token", approved());
         return run_worker(t);
       },
       still_signed_in("error", "This computer's credential store refused the sign-in (credential store: locked)."),
       true},
      {"signed in, waiting again, approved", waiting_again,
       [&](Rig& t) {
         // Approval replaces the earlier sign-in; the new status carries the user it looked up.
         t.website->script("/api/v1/device/token", approved());
         t.website->script("/api/v1/me", me_answer());
         return run_worker(t);
       },
       signed_in_as(user_json()), true},
      {"cancel with a token", signed_in, cancel, status_of(AccountState::signed_in), true},
      {"cancel while waiting, no token", waiting, cancel, status_of(AccountState::signed_out), true},
      {"sign out online", signed_in, sign_out, status_of(AccountState::signed_out), true},
      {"sign out offline", signed_in,
       [&](Rig& t) {
         // The logout cannot be delivered, yet the token is removed locally; the message tells the
         // user where the sign-in is still listed.
         t.website->script("/api/v1/logout", FakeWebsite::down());
         return sign_out(t);
       },
       [] {
         AccountStatus s = status_of(AccountState::signed_out);
         s.message = offline_sign_out;
         return s;
       }(),
       true},
      {"sign out refused by a 500", signed_in,
       [&](Rig& t) {
         // A 500 on logout is handled the same way as the website being unreachable.
         t.website->script("/api/v1/logout", Reply{500, "", std::nullopt});
         return sign_out(t);
       },
       [] {
         AccountStatus s = status_of(AccountState::signed_out);
         s.message = offline_sign_out;
         return s;
       }(),
       true},
      {"sign out after the token died", signed_in,
       [&](Rig& t) {
         // A 401 with a dead-token code means the website no longer holds the sign-in, so no
         // message is added.
         t.website->script("/api/v1/logout", FakeWebsite::json(401, {{"code", "invalid_token"}}));
         return sign_out(t);
       },
       status_of(AccountState::signed_out), true},
      {"sign out without a token", nothing, sign_out, status_of(AccountState::signed_out), true},
      {"token dead", signed_in,
       [](Rig& t) {
         // The token passed in is the one stored, so it is removed and the revoked status is
         // pushed.
         EXPECT_TRUE(t.account->revoke_if_dead(401, R"({"code":"token_expired"})", token));
         return t.account->current();
       },
       signed_out_because("revoked", revoked), true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    // Scripted replies come first, so cases that script their own logout answer override this 204.
    t.website->standing("/api/v1/logout", Reply{204, "", std::nullopt});
    c.arrange(t);
    std::size_t before = t.events.size();
    AccountStatus got = c.act(t);
    // Comparing the JSON form checks every member, including reason and message.
    EXPECT_EQ(got.to_json(), c.expected.to_json());
    EXPECT_EQ(t.account->current().to_json(), c.expected.to_json());
    auto after = t.events.all();
    if (c.event) {
      ASSERT_GT(after.size(), before);
      EXPECT_EQ(after.back().to_json(), c.expected.to_json());
    } else {
      EXPECT_EQ(after.size(), before);
    }
  }
}

// With sign-in off, status reports off and every other command fails with the same text, before
// the store is read, any request is sent or any status is pushed.
TEST_F(AccountTest, ABuildWithoutSignInRefusesEveryCommandButStatus) {
  make(false);
  EXPECT_EQ(account->status().to_json(), status_of(AccountState::off).to_json());
  EXPECT_EQ(account->cancel().error(), "off: this build has no sign-in");
  EXPECT_EQ(account->sign_out().error(), "off: this build has no sign-in");
  EXPECT_EQ(account->sign_in().error(), "off: this build has no sign-in");
  EXPECT_EQ(account->open_device().error(), "off: this build has no sign-in");
  EXPECT_EQ(store->reads(), 0);
  EXPECT_TRUE(website->seen().empty());
  EXPECT_EQ(events.size(), 0u);
}

// status() queues a lookup only while the user is missing and no lookup is already queued. A
// failed lookup pushes nothing and leaves the user null, so the next status() tries again.
TEST_F(AccountTest, StatusLooksTheUserUpOnlyWhileItIsMissing) {
  store->put(token);
  website->script("/api/v1/me", FakeWebsite::down());
  EXPECT_EQ(account->status(), signed_in_as(std::nullopt));
  // The first lookup is still held, so this call queues no second one.
  EXPECT_EQ(account->status(), signed_in_as(std::nullopt));  // one lookup at a time
  EXPECT_EQ(workers.count(), 1u);
  workers.run_all();
  EXPECT_EQ(account->current(), signed_in_as(std::nullopt));  // the website is down: tried again next time
  EXPECT_EQ(events.size(), 0u);
  website->script("/api/v1/me", me_answer());
  EXPECT_EQ(account->status(), signed_in_as(std::nullopt));
  workers.run_all();
  EXPECT_EQ(events.all().back(), signed_in_as(user_json()));
  EXPECT_EQ(account->status(), signed_in_as(user_json()));
  EXPECT_EQ(workers.count(), 0u);
  // Two /me calls: the failed one and the retry. Once the user is known, status() queues nothing.
  EXPECT_EQ(website->calls("/api/v1/me"), 2u);
  auto me = website->seen().back();
  EXPECT_EQ(me.method, "GET");
  // The lookup sends the stored token as a bearer token.
  EXPECT_EQ(me.header("Authorization"), std::string("Bearer ") + token);

  // Members left out by the website are null; other members are not copied.
  Rig fresh;
  fresh.store->put(token);
  // The reply has name and id; the account keeps only name and email, filling the one left out
  // with null.
  fresh.website->script("/api/v1/me", FakeWebsite::json(200, {{"data", {{"user", {{"name", "B"}, {"id", 3}}}}}}));
  fresh.account->status();
  fresh.workers.run_all();
  EXPECT_EQ(fresh.account->current().user, (ordered_json{{"name", "B"}, {"email", nullptr}}));
}

// sign_out runs inside the /me call, before it is answered; the lookup's result must not bring
// back signed_in.
TEST_F(AccountTest, AUserLookedUpAcrossASignOutIsDropped) {
  store->put(token);
  account->status();
  website->before("/api/v1/me", [this] { account->sign_out(); });
  website->standing("/api/v1/me", me_answer());
  website->standing("/api/v1/logout", Reply{204, "", std::nullopt});
  workers.run_all();
  EXPECT_EQ(account->current(), status_of(AccountState::signed_out));
  EXPECT_EQ(events.all().back(), status_of(AccountState::signed_out));
}

// A failure text other than "no credential store", which the account treats as a store that did
// not answer rather than one that holds nothing.
constexpr const char* stalled = "credential store: Timeout was reached";
constexpr const char* store_unread =
    "This computer's credential store did not answer, so the sign-in kept here could not be checked. Try again in "
    "a moment.";
constexpr const char* sign_out_owed =
    "Not signed out on this computer yet: its credential store did not answer, so the sign-in is still kept here. "
    "It is removed as soon as the store answers; until then this app does not use it.";

AccountStatus signed_in_saying(const char* message) {
  AccountStatus s = status_of(AccountState::signed_in);
  s.message = message;
  return s;
}

// A stalled read makes status() answer signed_in with store_unread but leaves current() at unknown
// and pushes nothing, so the next call reads again instead of keeping a guess.
TEST_F(AccountTest, AStoreThatDoesNotAnswerNeverReadsAsSignedOut) {
  store->put(token);
  store->read_failure = stalled;
  // Not resolved: a later call reads again.
  EXPECT_EQ(account->status(), signed_in_saying(store_unread));
  EXPECT_EQ(account->current(), status_of(AccountState::unknown));
  EXPECT_EQ(events.size(), 0u);
  store->read_failure.reset();
  EXPECT_EQ(account->status(), signed_in_as(std::nullopt));

  store->read_failure = stalled;
  start_sign_in();
  // cancel while waiting reads the store again; a stalled read gives the same unread status
  // instead of signed_out.
  EXPECT_EQ(*account->cancel(), signed_in_saying(store_unread));
  // No store at all holds no token.
  store->read_failure = "no credential store";
  EXPECT_EQ(*account->cancel(), status_of(AccountState::signed_out));
}

// If the store can neither be read nor delete, sign_out reports signed_in with sign_out_owed and
// the token stays. While the sign-out is owed, cloud_request refuses, and status and cancel repeat
// the owed message without a lookup or any request. Once deletion works, the next status()
// finishes the sign-out.
TEST_F(AccountTest, ASignOutTheStoreCouldNotDoIsOwedAndDoneWhenItAnswers) {
  store->put(token);
  website->standing("/api/v1/me", me_answer());
  website->standing("/api/v1/logout", Reply{204, "", std::nullopt});
  account->status();
  workers.run_all();
  store->read_failure = stalled;
  store->remove_failure = stalled;
  // The read stalls too, so sign_out cannot confirm or remove the stored token.
  EXPECT_EQ(*account->sign_out(), signed_in_saying(sign_out_owed));
  EXPECT_EQ(events.all().back(), signed_in_saying(sign_out_owed));
  EXPECT_EQ(store->entry(), token);

  // The store answers reads again but still not deletions: the token is not used.
  store->read_failure.reset();
  std::size_t traffic = website->seen().size();
  // Refused as if signed out: the owed token is never sent, and the traffic count below shows
  // nothing went out.
  EXPECT_EQ(account->cloud_request({{"x-ov-path", "/api/v1/me"}}, "").error(),
            "signed_out: sign in to orvane.test first");
  EXPECT_EQ(account->status(), signed_in_saying(sign_out_owed));
  EXPECT_EQ(*account->cancel(), signed_in_saying(sign_out_owed));
  EXPECT_EQ(workers.count(), 0u);  // no user lookup with it either
  EXPECT_EQ(website->seen().size(), traffic);

  // Deletions work again: the next call completes the sign-out.
  store->remove_failure.reset();
  // status() tries the deletion again, and this time it succeeds.
  EXPECT_EQ(account->status(), status_of(AccountState::signed_out));
  EXPECT_EQ(events.all().back(), status_of(AccountState::signed_out));
  EXPECT_FALSE(store->entry());

  // A token that was read and told to the website, then not deleted: owed too.
  store->put(token);
  // cancel reads the token, so the following sign_out has it for the logout request even though
  // the deletion then fails.
  account->cancel();
  store->remove_failure = stalled;
  EXPECT_EQ(*account->sign_out(), signed_in_saying(sign_out_owed));
  // Only one logout reached the website over both owed sign-outs; the first one, whose store read
  // stalled, sent none.
  EXPECT_EQ(website->calls("/api/v1/logout"), 1u);
  // A new sign-in replaces the token: nothing is owed any more.
  start_sign_in();
  website->script("/api/v1/device/token", approved());
  workers.run_all();
  EXPECT_EQ(account->current(), signed_in_as(user_json()));
  EXPECT_EQ(account->status(), signed_in_as(user_json()));
  EXPECT_EQ(store->entry(), token);
}

// revoke_if_dead compares the refused token with the stored one and acts only when they match, so
// a 401 that arrives after a new sign-in leaves the new token alone.
TEST_F(AccountTest, ALate401DeletesOnlyTheTokenItWasFor) {
  const std::string old_token = "ovu_old-token";
  store->put(old_token);
  website->standing("/api/v1/me", me_answer());
  website->standing("/api/v1/logout", Reply{204, "", std::nullopt});
  account->status();
  workers.run_all();
  // While the request is out: signed out, and signed in again with a new token.
  website->before("/api/v1/sync/slow", [this] {
    account->sign_out();
    start_sign_in();
    website->script("/api/v1/device/token", approved());
    workers.run_all();
  });
  website->script("/api/v1/sync/slow", FakeWebsite::json(401, {{"code", "token_revoked"}}));
  Result<CloudAnswer> answer = account->cloud_request({{"x-ov-path", "/api/v1/sync/slow"}}, "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->head.substr(0, 2), std::string("\x01\x91", 2));  // the page still gets the 401
  // The 401 was for the old token, so the new one stays stored and the status is untouched.
  EXPECT_EQ(store->entry(), token);
  EXPECT_EQ(account->current(), signed_in_as(user_json()));
  EXPECT_EQ(events.all().back(), signed_in_as(user_json()));

  // The refused token is the stored one: it goes, and its sign-in shows revoked.
  EXPECT_TRUE(account->revoke_if_dead(401, R"({"code":"token_revoked"})", token));
  EXPECT_FALSE(store->entry());
  EXPECT_EQ(account->current(), signed_out_because("revoked", revoked));
  // The same while a new sign-in is under way: the token goes, the code shows on.
  store->put(token);
  start_sign_in();
  // While a sign-in is waiting, the token is still deleted but the waiting status, with its code,
  // stays.
  EXPECT_TRUE(account->revoke_if_dead(401, R"({"code":"token_revoked"})", token));
  EXPECT_FALSE(store->entry());
  EXPECT_EQ(account->current().state, AccountState::waiting);
}

// A token is usable only when it is non-empty, starts with the prefix and holds nothing but
// printable ASCII with no space or control characters. An unusable token is never stored and ends
// the run with reason "error". The same rule applies when the store is read.
TEST_F(AccountTest, OnlyAUsableTokenIsStored) {
  struct Case {
    const char* name;
    std::string token;
    bool usable;
  } cases[] = {
      {"plain", "ovu_abc-DEF_123.x~", true},
      {"empty", "", false},
      {"without the prefix", "xyz_abcdef", false},
      {"the prefix later", "abc-ovu_def", false},
      {"CR LF", "ovu_abc\r\nX-Injected: 1", false},
      {"space", "ovu_abc def", false},
      {"tab", "ovu_abc\tdef", false},
      {"NUL", std::string("ovu_abc\0def", 11), false},
      {"DEL", "ovu_abc\x7f", false},
      {"beyond ASCII", "ovu_caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.start_sign_in();
    t.website->script("/api/v1/device/token", FakeWebsite::json(200, {{"data", {{"access_token", c.token}}}}));
    t.website->standing("/api/v1/me", me_answer());
    t.workers.run_all();
    if (c.usable) {
      EXPECT_EQ(t.store->entry(), c.token);
      EXPECT_EQ(t.account->current(), signed_in_as(user_json()));
    } else {
      EXPECT_FALSE(t.store->entry());
      EXPECT_EQ(t.account->current(),
                signed_out_because("error", "The website's answer had a token this app cannot use. Try again."));
      // An unusable token is never sent as a bearer token, either in the user lookup or in a
      // logout.
      EXPECT_EQ(t.website->calls("/api/v1/me") + t.website->calls("/api/v1/logout"), 0u);  // never sent
    }
    // A stored value like that reads as no token either.
    Rig r;
    r.store->put(c.token);
    // A fresh account reading the same value treats any unusable token as no token at all.
    EXPECT_EQ(r.account->status().state, c.usable ? AccountState::signed_in : AccountState::signed_out);
  }
}

// The token is removed even though the website cannot be reached. The logout is a POST to the
// website's logout path with the bearer token and an empty body.
TEST_F(AccountTest, SignOutAlwaysSignsOutLocally) {
  store->put(token);
  website->script("/api/v1/logout", FakeWebsite::down());
  account->sign_out();
  EXPECT_FALSE(store->entry());
  auto logout = website->seen().back();
  EXPECT_EQ(logout.method, "POST");
  EXPECT_EQ(logout.url, "https://orvane.test/api/v1/logout");
  EXPECT_EQ(logout.header("Authorization"), std::string("Bearer ") + token);
  EXPECT_EQ(logout.body, "");

  // No token: nothing to tell the website.
  Rig other;
  other.account->sign_out();
  EXPECT_TRUE(other.website->seen().empty());
}

// Only a 401 whose top-level "code" is one of four exact strings counts as dead; other cases,
// nested codes, arrays, non-JSON bodies and other statuses do not. A dead token is deleted and
// exactly one event is pushed; otherwise the status stays as it was.
TEST_F(AccountTest, OnlyA401WithADeadTokenCodeSignsOut) {
  struct Case {
    int status;
    const char* body;
    bool dead;
  };
  const std::vector<Case> cases = {
      {401, R"({"code":"token_revoked"})", true},   {401, R"({"code":"token_expired"})", true},
      {401, R"({"code":"invalid_token"})", true},   {401, R"({"code":"account_inactive"})", true},
      {401, R"({"code":"rate_limited"})", false},   {401, R"({"code":"TOKEN_EXPIRED"})", false},
      {401, R"({"data":{"code":"token_expired"}})", false}, {401, "token_expired", false},
      {401, R"({"code":["token_expired"]})", false}, {403, R"({"code":"token_expired"})", false},
      {200, R"({"code":"token_revoked"})", false},  {401, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Rig t;
    t.store->put(token);
    // status() first, so the account is signed_in and before holds that status.
    t.account->status();
    AccountStatus before = t.account->current();
    EXPECT_EQ(t.account->revoke_if_dead(c.status, c.body, token), c.dead);
    EXPECT_EQ(t.store->entry().has_value(), !c.dead);
    EXPECT_EQ(t.account->current(), c.dead ? signed_out_because("revoked", revoked) : before);
    EXPECT_EQ(t.events.size(), c.dead ? 1u : 0u);
  }
}

// The code request is a JSON POST carrying client_name and platform, with no Authorization header.
// The browser opens the complete verification address only when it uses https on exactly the
// configured host, with no port and no user part; a query string is allowed.
TEST_F(AccountTest, SignInAsksForACodeAndOpensOnlyTheWebsitesOwnPage) {
  start_sign_in();
  auto asked = website->seen().at(0);
  EXPECT_EQ(asked.method, "POST");
  EXPECT_EQ(asked.url, "https://orvane.test/api/v1/device/code");
  EXPECT_EQ(asked.body, R"x({"client_name":"Draxel (desk-1)","platform":"linux"})x");
  EXPECT_EQ(asked.header("Content-Type"), "application/json");
  EXPECT_EQ(asked.header("Authorization"), "");
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://orvane.test/device?code=WDJB-MJHT"});
  EXPECT_EQ(workers.count(), 1u);

  struct Case {
    ordered_json complete;
    bool opened;
  };
  // Each case replaces verification_uri_complete. A longer host, a user part, a port, another
  // host, http, null or a number are all refused, yet the account still goes to waiting.
  for (const Case& c : std::vector<Case>{{"https://orvane.test.evil.example/device", false},  // a longer host
                                         {"https://orvane.test@evil.example/device", false},
                                         {"https://orvane.test:8443/device", false},
                                         {"https://orvane.test?code=X", true},
                                         {"https://evil.example/device?code=X", false},
                                         {"http://orvane.test/device", false},
                                         {nullptr, false},
                                         {42, false}}) {
    SCOPED_TRACE(c.complete.dump());
    Rig t;
    t.start_sign_in(code_answer({{"verification_uri_complete", c.complete}}));
    EXPECT_EQ(t.opener->opened().size(), c.opened ? 1u : 0u);
    EXPECT_EQ(t.account->current().state, AccountState::waiting);
  }
}

// Members of the wrong type fall back: a numeric user_code gives no code, a null URI gives none, a
// negative lifetime becomes 600 and a string interval becomes the default 5.
TEST_F(AccountTest, ACodeAnswerWithMissingOrOddMembersUsesTheDefaults) {
  start_sign_in(code_answer({{"user_code", 5}, {"verification_uri", nullptr}, {"expires_in", -3}, {"interval", "2"}}));
  AccountStatus waiting = account->current();
  EXPECT_FALSE(waiting.code);
  EXPECT_FALSE(waiting.verification_uri);
  EXPECT_EQ(waiting.expires_at, 1'700'000'000u + 600);
  website->standing("/api/v1/device/token", pending());
  workers.run_all();
  std::vector<long long> sleeps = clock->sleeps();
  ASSERT_FALSE(sleeps.empty());
  // The first wait is the default interval of 5 s, since the string "2" was not taken.
  EXPECT_EQ(sleeps.front(), 5);
  // A standing pending reply keeps the run polling until its deadline passes.
  EXPECT_EQ(account->current(), signed_out_because("expired", expired));
}

// A network failure at the code request returns an error prefixed "network:". The status, the
// events and the queued lookup are all left as they were.
TEST_F(AccountTest, ANetworkFailureAtSignInChangesNothing) {
  store->put(token);
  account->status();
  std::size_t before = events.size();
  std::size_t held = workers.count();  // the user lookup
  website->script("/api/v1/device/code", FakeWebsite::down());
  Result<AccountStatus> result = account->sign_in();
  EXPECT_EQ(result.error(), "network: Could not resolve host: orvane.test");
  EXPECT_EQ(account->current(), signed_in_as(std::nullopt));
  EXPECT_EQ(events.size(), before);
  EXPECT_EQ(workers.count(), held);
}

// When a refusal is not a 429 and carries a message, sign_in's error is that message itself.
TEST_F(AccountTest, ARefusedCodeRequestFailsWithTheMessageItself) {
  website->script("/api/v1/device/code", FakeWebsite::json(503, {{"message", "Down for a moment."}}));
  EXPECT_EQ(account->sign_in().error(), "Down for a moment.");
}

// The worker's waits: the first poll one interval after the code; slow_down and
// 429 lengthen the interval; network failures retry at the same pace.
TEST_F(AccountTest, PollingIntervals) {
  struct Case {
    const char* name;
    ordered_json interval;  // in the code answer
    std::vector<Reply> polls;
    std::vector<long long> sleeps;
  };
  auto slow_down = [](ordered_json interval) {
    ordered_json body{{"code", "slow_down"}};
    if (!interval.is_null()) body["interval"] = interval;
    return FakeWebsite::json(400, body);
  };
  // Worked values: an interval of 0 counts as 1; slow_down uses the larger of the website's value
  // and one more than the current interval (10 with 2 gives 11); slow_down without a valid value
  // and 429 each add 5 (5, 10, 15; 2 then 7). Network failures keep the pace.
  const std::vector<Case> cases = {
      {"default 5", nullptr, {pending(), approved()}, {5, 5}},
      {"0 counts as 1", 0, {pending(), pending(), approved()}, {1, 1, 1}},
      {"pending under any status", 3, {FakeWebsite::json(500, {{"code", "authorization_pending"}}), approved()}, {3, 3}},
      {"slow_down to the website's longer value", 5, {slow_down(30), approved()}, {5, 30}},
      {"slow_down never shorter than one more", 10, {slow_down(2), approved()}, {10, 11}},
      {"slow_down without a value adds 5", 5, {slow_down(nullptr), slow_down(nullptr), approved()}, {5, 10, 15}},
      {"slow_down with a bad value adds 5", 5, {slow_down(-1), slow_down("7"), approved()}, {5, 10, 15}},
      {"429 adds 5", 2, {Reply{429, "", std::nullopt}, approved()}, {2, 7}},
      {"network failures keep the pace", 4, {FakeWebsite::down(), FakeWebsite::down(), approved()}, {4, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.start_sign_in(code_answer({{"interval", c.interval}}));
    // The polls are queued in order; after them comes the final approved reply.
    for (const Reply& poll : c.polls) t.website->script("/api/v1/device/token", poll);
    t.website->script("/api/v1/me", me_answer());
    t.workers.run_all();
    EXPECT_EQ(t.clock->sleeps(), c.sleeps);
    EXPECT_EQ(t.account->current(), signed_in_as(user_json()));
    EXPECT_EQ(t.store->entry(), token);
    // The store entry's label names the website host and the device name.
    EXPECT_EQ(t.store->label(), "Sign-in to orvane.test (Draxel (desk-1))");
    for (const auto& seen : t.website->seen())
      if (seen.url.ends_with("/device/token")) {
        // Each poll's body is only the device code as JSON.
        EXPECT_EQ(seen.body, std::string(R"({"device_code":")") + device_code + "\"}");
      }
  }
}

TEST_F(AccountTest, TheDeadlineEndsTheRun) {
  // Lifetime 0: the first wake finds it passed, before any token request.
  start_sign_in(code_answer({{"expires_in", 0}}));
  workers.run_all();
  // A lifetime of 0 ends the run after the first wait without asking for a token.
  EXPECT_EQ(website->calls("/api/v1/device/token"), 0u);
  EXPECT_EQ(account->current(), signed_out_because("expired", expired));

  // A run of network failures ends at the deadline: 12 s of life, polled every 5.
  Rig t;
  t.start_sign_in(code_answer({{"expires_in", 12}}));
  t.website->standing("/api/v1/device/token", FakeWebsite::down());
  t.workers.run_all();
  // With a 12 s life and a 5 s interval: polls at 5 and 10 fail; the wake at 15 is past the
  // deadline, so there is no third poll and the run ends expired.
  EXPECT_EQ(t.clock->sleeps(), (std::vector<long long>{5, 5, 5}));
  EXPECT_EQ(t.website->calls("/api/v1/device/token"), 2u);
  EXPECT_EQ(t.account->current(), signed_out_because("expired", expired));
}

// A huge lifetime or interval is clamped to Account::max_code_lifetime, both in expires_at and in
// each wait.
TEST_F(AccountTest, AnAbsurdLifetimeOrIntervalIsClamped) {
  const ordered_json huge = std::numeric_limits<std::uint64_t>::max();
  start_sign_in(code_answer({{"expires_in", huge}, {"interval", huge}}));
  EXPECT_EQ(account->current().expires_at, 1'700'000'000u + Account::max_code_lifetime);
  website->standing("/api/v1/device/token", pending());
  workers.run_all();
  EXPECT_EQ(clock->sleeps(), (std::vector<long long>{Account::max_code_lifetime, Account::max_code_lifetime}));
  EXPECT_EQ(account->current(), signed_out_because("expired", expired));
}

// When the store refuses the approved token, the account sends a logout with that token so the
// website drops it, then shows the store's refusal; nothing is stored.
TEST_F(AccountTest, AStoreThatRefusesTheTokenMakesTheWebsiteForgetIt) {
  store->write_failure = "no credential store";
  start_sign_in();
  website->script("/api/v1/device/token", approved());
  website->script("/api/v1/logout", Reply{204, "", std::nullopt});
  workers.run_all();
  EXPECT_EQ(account->current(),
            signed_out_because("error", "This computer's credential store refused the sign-in (no credential store)."));
  auto logout = website->seen().back();
  EXPECT_EQ(logout.url, "https://orvane.test/api/v1/logout");
  EXPECT_EQ(logout.header("Authorization"), std::string("Bearer ") + token);
  EXPECT_FALSE(store->entry());
}

// A second sign_in replaces the first; the first run never polls, so there is exactly one token
// call and only one new event.
TEST_F(AccountTest, OnlyTheSecondOfTwoSignInsIsEverSeen) {
  start_sign_in(code_answer({{"user_code", "FIRST-1"}}));
  start_sign_in(code_answer({{"user_code", "SECOND-2"}, {"device_code", "dc-second"}}));
  // Whatever the website would tell the first run, it never gets to ask.
  website->before("/api/v1/device/token", [this] {
    // Every poll that runs must carry the second device code.
    EXPECT_NE(website->seen().back().body.find("dc-second"), std::string::npos) << "the first run polled";
  });
  website->script("/api/v1/device/token", approved());
  website->script("/api/v1/me", me_answer());
  std::size_t before = events.size();
  workers.run_all();
  auto all = events.all();
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back(), signed_in_as(user_json()));
  EXPECT_EQ(website->calls("/api/v1/device/token"), 1u);
}

// cancel runs inside the poll; the approved answer arriving after it is dropped, with no token
// stored and no user lookup.
TEST_F(AccountTest, AnAnswerThatArrivesAfterACancelIsDropped) {
  start_sign_in();
  website->before("/api/v1/device/token", [this] { account->cancel(); });
  website->script("/api/v1/device/token", approved());
  workers.run_all();
  EXPECT_FALSE(store->entry());
  EXPECT_EQ(account->current(), status_of(AccountState::signed_out));
  EXPECT_EQ(events.all().back(), status_of(AccountState::signed_out));
  EXPECT_EQ(website->calls("/api/v1/me"), 0u);
}

// cancel runs from inside the token write and finds no token yet; the worker must not push
// signed_in over that newer signed_out.
TEST_F(AccountTest, AWorkerOvertakenWhileStoringDoesNotOverwriteTheNewerStatus) {
  start_sign_in();
  store->on_write = [this] {
    store->on_write = nullptr;
    account->cancel();  // reads no token yet: signed_out
  };
  website->script("/api/v1/device/token", approved());
  website->script("/api/v1/me", me_answer());
  workers.run_all();
  EXPECT_EQ(account->current(), status_of(AccountState::signed_out));
  for (const AccountStatus& seen : events.all()) EXPECT_NE(seen.state, AccountState::signed_in);
}

// On real threads: a cancel, a sign-out or a new sign-in never waits for a poll in
// flight, and that poll's outcome is never seen.
TEST(AccountThreads, SupersedingCommandsDoNotWaitForThePoll) {
  // Here the scheduler starts real threads. The first run's first poll is held inside the website
  // call until release, and each superseding command must finish within 5 s while it is held.
  for (const char* superseding : {"cancel", "sign_out", "sign_in"}) {
    SCOPED_TRACE(superseding);
    auto website = std::make_shared<FakeWebsite>();
    auto store = std::make_shared<FakeStore>();
    EventLog events;
    std::vector<std::thread> threads;
    std::mutex threads_mutex;
    auto account = Account::create(
        AccountSettings{test_website(), "com.orvane.test", "Draxel", true},
        AccountServices{website, store, std::make_shared<FakeClock>(), std::make_shared<FakeOpener>(),
                        [&](const AccountStatus& s) { events.add(s); },
                        [&](std::function<void()> work) {
                          std::lock_guard lock(threads_mutex);
                          threads.emplace_back(std::move(work));
                        }});

    // The first run's first poll is held inside the website call, and would be
    // approved; every other poll is pending.
    std::promise<void> in_flight, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    website->respond([&](const FakeWebsite::Seen& seen) -> std::optional<Reply> {
      if (!seen.url.ends_with("/device/token")) return std::nullopt;
      // Later polls, and any poll with another device code, get pending, so only the held poll
      // could approve.
      if (seen.body.find(device_code) == std::string::npos || !first.exchange(false)) return pending();
      in_flight.set_value();
      released.wait();
      return approved();
    });
    website->script("/api/v1/device/code", code_answer());
    // The second code reply is used only by the sign_in variant.
    website->script("/api/v1/device/code", code_answer({{"device_code", "dc-second"}}));
    website->standing("/api/v1/me", me_answer());
    ASSERT_TRUE(account->sign_in());
    in_flight.get_future().wait();

    // The poll is held inside the website call: the command must still finish.
    std::string which = superseding;
    auto done = std::async(std::launch::async, [&] {
      if (which == "cancel") return *account->cancel();
      if (which == "sign_out") return *account->sign_out();
      return *account->sign_in();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    AccountStatus after = done.get();
    release.set_value();
    {
      std::lock_guard lock(threads_mutex);
      // The first thread is the first run's worker; joining it after release lets its approved
      // answer arrive before the checks below.
      threads.front().join();
    }
    // The approved answer from the superseded run must not be stored.
    EXPECT_FALSE(store->entry());
    // (A second run goes on polling, on virtual time, to its own end.)
    if (which != "sign_in") {
      EXPECT_EQ(account->current(), after);
    }
    for (const AccountStatus& seen : events.all()) EXPECT_NE(seen.state, AccountState::signed_in);
    std::lock_guard lock(threads_mutex);
    for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  }
}

// After shut_down the worker still finishes: the token is stored and current() updates, but no
// status is pushed, and sign_out still works.
TEST_F(AccountTest, AfterShutDownNothingIsPushedAndTheSignInIsStillKept) {
  start_sign_in();
  account->shut_down();
  website->script("/api/v1/device/token", approved());
  website->script("/api/v1/me", me_answer());
  std::size_t before = events.size();
  workers.run_all();
  EXPECT_EQ(store->entry(), std::optional<std::string>(token));
  EXPECT_EQ(account->current(), signed_in_as(user_json()));
  ASSERT_TRUE(account->sign_out());
  EXPECT_EQ(account->current().state, AccountState::signed_out);
  EXPECT_EQ(events.size(), before);
}

// The windows go right after shut_down returns, so it must not return while a
// push is still reaching them.
TEST(AccountThreads, ShutDownWaitsForAnEventBeingPushed) {
  // The sink signals that it was entered, then blocks 100 ms before setting pushed; shut_down must
  // not return before pushed is set.
  std::promise<void> entered;
  std::atomic<bool> pushed{false};
  auto account = Account::create(
      AccountSettings{test_website(), "com.orvane.test", "Draxel", true},
      AccountServices{std::make_shared<FakeWebsite>(), std::make_shared<FakeStore>(), std::make_shared<FakeClock>(),
                      std::make_shared<FakeOpener>(),
                      [&](const AccountStatus&) {
                        entered.set_value();
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        pushed = true;
                      },
                      nullptr});
  // cancel on a fresh account pushes a status, which enters the blocking sink on this thread.
  std::thread command([&] { (void)account->cancel(); });
  entered.get_future().wait();
  account->shut_down();
  EXPECT_TRUE(pushed);
  command.join();
}

TEST_F(AccountTest, OpenDeviceBuildsTheAddressFromTheBaseUrl) {
  // With nothing waiting, signed out or signed in, open_device fails with "no code is waiting".
  EXPECT_EQ(account->open_device().error(), "no code is waiting");
  store->put(token);
  account->status();
  EXPECT_EQ(account->open_device().error(), "no code is waiting");

  // Without a complete address, the address is the base URL's /device?code= followed by the user
  // code, keeping only letters, digits and '-': "Ab 9-z_!é" becomes "Ab9-z".
  start_sign_in(code_answer({{"user_code", "Ab 9-z_!\xC3\xA9"}, {"verification_uri_complete", nullptr}}));
  ASSERT_TRUE(account->open_device());
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://orvane.test/device?code=Ab9-z"});

  // The opener's failure text is returned unchanged as the error.
  opener->failure = "no browser could open the address";
  EXPECT_EQ(account->open_device().error(), "no browser could open the address");

  Rig t;
  t.start_sign_in(code_answer({{"user_code", nullptr}}));
  EXPECT_EQ(t.account->open_device().error(), "no code is waiting");
}

// Nothing a page or a person can see carries the token or the device code.
TEST_F(AccountTest, NoSecretInAnyStatusEventOrError) {
  std::vector<std::string> seen;
  // Records either the status JSON or the error text of each command result.
  auto keep = [&](const Result<AccountStatus>& r) { seen.push_back(r ? r->to_json().dump() : r.error()); };
  website->standing("/api/v1/logout", FakeWebsite::down());
  website->standing("/api/v1/me", me_answer());

  start_sign_in();
  website->script("/api/v1/device/token", approved());
  workers.run_all();
  keep(account->status());
  keep(account->cancel());
  keep(account->sign_out());
  // The store refuses the second approved token, so that run ends in an error status.
  store->write_failure = std::string("credential store: refused ") + "(the collection is locked)";
  start_sign_in();
  website->script("/api/v1/device/token", approved());
  workers.run_all();
  store->write_failure.reset();
  website->script("/api/v1/device/code", FakeWebsite::json(400, {{"code", "bad"}}));
  keep(account->sign_in());
  website->script("/api/v1/device/code", FakeWebsite::down());
  keep(account->sign_in());
  store->put(token);
  account->revoke_if_dead(401, R"({"code":"invalid_token"})", token);
  // open_device is called twice here, once to test and once to take its error; either way one
  // string is recorded.
  keep(account->open_device().ok() ? Result<AccountStatus>(account->current())
                                   : Result<AccountStatus>(Error{account->open_device().error()}));

  for (const AccountStatus& event : events.all()) seen.push_back(event.to_json().dump());
  seen.push_back(account->current().to_json().dump());
  // More than 8 strings, so the run of commands above really produced output to search.
  ASSERT_GT(seen.size(), 8u);
  for (const std::string& text : seen) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find(device_code), std::string::npos) << text;
  }
}

}  // namespace

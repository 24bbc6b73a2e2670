/*
 * Tests the cloud proxy against fakes: the path filter case by case, the envelope layout and
 * CloudAnswer slicing, and Account::cloud_request through CloudRig. CloudRig joins an Account to a
 * fake website, token store, clock and opener, and logs each pushed status. The request tests
 * check the order in which refusals are decided and that a refusal sends nothing. They also check
 * how escaped values are decoded, what is forwarded for POST versus GET, and which 401 answers
 * sign out. The last tests register the account commands against LabelWindows, which records
 * window calls, to check the account window and a build with sign-in off.
 */
#include "account/cloud.h"

#include <gtest/gtest.h>

#include "account/account.h"
#include "account/account_commands.h"
#include "account/testing/fakes.h"
#include "core/config.h"

namespace {

using namespace account_test;
using nlohmann::ordered_json;
using Reply = FakeWebsite::Reply;

// Put in the fake store to sign a rig in, and expected back as "Bearer " plus this text in every
// forwarded request.
constexpr const char* cloud_token = "ovu_cloud-token";

// The refused cases cover a near prefix, a trailing slash on the user record, upper case, a full
// URL, literal and encoded dot-dot, slash and backslash, a fragment, space, tab, UTF-8 and DEL.
// The allowed sync path keeps "%20", since only encoded dot, slash and backslash are refused.
TEST(CloudPath, OnlyTheSyncApiAndTheUserRecord) {
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/api/v1/me", true},
      {"/api/v1/me?fields=name", true},
      {"/api/v1/sync/", true},
      {"/api/v1/sync/drawings/42?rev=3&x=a%20b", true},
      {"", false},
      {"/api/v1/me/", false},
      {"/api/v1/meta", false},
      {"/api/v1/sync", false},
      {"/api/v1/logout", false},
      {"/API/v1/sync/a", false},
      {"https://evil.test/api/v1/sync/a", false},
      {"/api/v1/sync/../logout", false},
      {"/api/v1/sync/a..b", false},
      {"/api/v1/me?next=/../logout", false},
      {"/api/v1/sync/a%2Fb", false},
      {"/api/v1/sync/a%2fb", false},
      {"/api/v1/sync/%2e%2E/me", false},
      {"/api/v1/sync/a%5Cb", false},
      {"/api/v1/sync/a\\b", false},
      {"/api/v1/sync/a#frag", false},
      {"/api/v1/sync/a b", false},
      {"/api/v1/sync/a\tb", false},
      {"/api/v1/sync/caf\xc3\xa9", false},
      {"/api/v1/sync/a\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_cloud_path(c.path), c.allowed) << c.path;
}

// Reads n bytes from `at` as a big-endian integer, mirroring put_be. For example, bytes 0x01 0x91
// give 401. Callers use n of 2 or 4, which fits the 32-bit result.
std::uint32_t be(const std::string& bytes, std::size_t at, int n) {
  std::uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The single buffer a page receives: the head and body joined.
std::string cloud_envelope(int status, const std::map<std::string, std::string>& headers, std::string body) {
  return cloud_answer(status, headers, std::move(body)).joined();
}

// Slices are compared with substr of the joined whole, including slices that end in the head,
// straddle the head and body, lie in the body, and start at or past the end.
TEST(CloudEnvelope, AnyPieceOfTheWholeComesFromTheHeadAndTheBodyAsTheyAre) {
  CloudAnswer answer = cloud_answer(200, {{"content-type", "a/b"}}, "0123456789");
  // Built by plain concatenation, so it serves as an independent reference for slice.
  const std::string whole = answer.head + answer.body;
  const std::size_t head = answer.head.size();
  // Pieces that end in the head, straddle it, lie in the body, and run past the end.
  for (auto [offset, count] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 3}, {0, head}, {head - 2, 5}, {head, 4}, {head + 7, 100}, {whole.size(), 5}, {whole.size() + 3, 1}})
    EXPECT_EQ(answer.slice(offset, count), offset < whole.size() ? whole.substr(offset, count) : "")
        << offset << "+" << count;
  EXPECT_EQ(answer.joined(), whole);
  // The body is moved in, not copied.
  std::string big(1 << 20, 'b');
  const char* bytes = big.data();
  // Equal data pointers show that the body buffer was moved, not copied. At 1 MiB the string is
  // far beyond small-string storage, where a move would copy the bytes.
  EXPECT_EQ(cloud_answer(200, {}, std::move(big)).body.data(), bytes);
}

// The body holds a zero byte and 0xff, to show it passes through byte for byte.
TEST(CloudEnvelope, StatusLengthHeadersThenTheBodyUnchanged) {
  std::string body("\x00\xff{", 3);
  // "x-other" is not one of the passed names, so it adds nothing to the JSON.
  std::string one = cloud_envelope(200, {{"content-type", "application/json"}, {"x-other", "dropped"}}, body);
  const std::string headers = R"({"content-type":"application/json"})";
  // 2 status bytes, 4 length bytes, the JSON, then the 3 body bytes.
  ASSERT_EQ(one.size(), 2 + 4 + headers.size() + 3);
  EXPECT_EQ(be(one, 0, 2), 200u);
  EXPECT_EQ(be(one, 2, 4), headers.size());
  EXPECT_EQ(one.substr(6, headers.size()), headers);
  EXPECT_EQ(one.substr(6 + headers.size()), body);

  // Names in ascending order; a value with a byte beyond 126 is left out; a
  // status above 255 keeps both bytes.
  std::string two = cloud_envelope(401,
                                   {{"x-orvane-version", "7\xc3\xa9"},
                                    {"x-orvane-sha256", "ab\tc"},
                                    {"retry-after", "30"},
                                    {"content-type", "text/plain"}},
                                   "");
  // The version value carries UTF-8 and is dropped. The tab in the hash value is header text, so
  // it is kept, and the JSON dump writes it as \t.
  const std::string sorted = R"({"content-type":"text/plain","retry-after":"30","x-orvane-sha256":"ab\tc"})";
  EXPECT_EQ(be(two, 0, 2), 401u);
  EXPECT_EQ(two.substr(6), sorted);
  // With no headers the JSON is "{}", so after the two status bytes come 00 00 00 02 and the two
  // brace characters.
  EXPECT_EQ(cloud_envelope(204, {}, "").substr(2), std::string("\0\0\0\x02{}", 6));
}

// Each rig is fresh, so every case starts signed out with an empty event log, an empty store and
// no recorded traffic.
struct CloudRig {
  CloudRig(bool enabled = true) {
    // Every status the account pushes is appended to `events`, which the sign-out test counts.
    AccountServices services{website, store, std::make_shared<FakeClock>(), std::make_shared<FakeOpener>(),
                             [this](const AccountStatus& s) { events.add(s); }, nullptr};
    account = Account::create(AccountSettings{test_website(), "com.orvane.test", "Draxel", enabled}, services);
  }
  // Returns the joined envelope, so tests read the answer the way a page would.
  Result<std::string> call(std::map<std::string, std::string> headers, std::string_view body = "") {
    Result<CloudAnswer> answer = account->cloud_request(headers, std::string(body));
    if (!answer) return Error{answer.error()};
    return answer->joined();
  }
  std::shared_ptr<FakeWebsite> website = std::make_shared<FakeWebsite>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  EventLog events;
  std::shared_ptr<Account> account;
};

// The cases follow the order of the checks in cloud_request: the build switch, then path presence
// and header text, then the path filter, then the stored token, then the method. A refusal must
// leave the fake website with nothing seen.
TEST(CloudRequest, RefusalsInOrderAndBeforeAnyTraffic) {
  struct Case {
    bool enabled;
    bool signed_in;
    std::map<std::string, std::string> headers;
    const char* error;
  } cases[] = {
      {false, true, {{"x-ov-path", "nope"}}, "off: this build has no sign-in"},
      {true, true, {}, "missing path"},
      {true, true, {{"x-ov-path", "/api/v1/sync/caf\xc3\xa9"}}, "missing path"},
      {true, true, {{"x-ov-path", "/api/v1/sync/a\nb"}}, "missing path"},
      {true, false, {{"x-ov-method", "PUT"}, {"x-ov-path", "/api/v1/meta"}}, "not_allowed: only the sync API"},
      {true, false, {{"x-ov-method", "PUT"}, {"x-ov-path", "/api/v1/me"}}, "signed_out: sign in to orvane.test first"},
      {true, true, {{"x-ov-method", "PUT"}, {"x-ov-path", "/api/v1/me"}}, "only GET and POST"},
      {true, true, {{"x-ov-method", "get"}, {"x-ov-path", "/api/v1/me"}}, "only GET and POST"},
      {true, true, {{"x-ov-method", "G\x01T"}, {"x-ov-path", "/api/v1/sync/a"}}, nullptr},  // not header text: GET
      // Escaped by the page bridge: judged as the page wrote them.
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-path", "/api/v1/sync/caf%C3%A9"}}, "not_allowed: only the sync API"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-path", "/api/v1/sync/%C5%82"}}, "not_allowed: only the sync API"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-path", "/api/v1/sync/a%20"}}, "not_allowed: only the sync API"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-path", "%20/api/v1/sync/a"}}, "not_allowed: only the sync API"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-path", "/api/v1/sync/a%0D%0AX:1"}}, "not_allowed: only the sync API"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-path", "/api/v1/sync/a%09"}}, "not_allowed: only the sync API"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-path", "/api/v1/sync/%2e%2e"}}, "not_allowed: only the sync API"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-path", ""}}, "not_allowed: only the sync API"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-path", "/api/v1/sync/%zz"}}, "missing path"},
      {true, false, {{"x-ov-escaped", "1"}, {"x-ov-method", "POST%20"}, {"x-ov-path", "/api/v1/me"}},
       "signed_out: sign in to orvane.test first"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-method", "POST%20"}, {"x-ov-path", "/api/v1/me"}},
       "only GET and POST"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-method", "%20GET"}, {"x-ov-path", "/api/v1/me"}},
       "only GET and POST"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-method", "G%C3%89T"}, {"x-ov-path", "/api/v1/me"}},
       "only GET and POST"},
      {true, true, {{"x-ov-escaped", "1"}, {"x-ov-method", "GET"}, {"x-ov-path", "/api/v1/sync/a%25b?q=%3F"}},
       nullptr},
  };
  // A raw UTF-8 or newline path is not header text and reads as missing. The same bytes sent
  // escaped decode without that check and are refused by the path filter instead.
  for (const Case& c : cases) {
    CloudRig rig(c.enabled);
    // Signing in here means only that a token is in the store.
    if (c.signed_in) rig.store->put(cloud_token);
    Result<std::string> answer = rig.call(c.headers, "body");
    if (c.error) {
      ASSERT_FALSE(answer) << c.error;
      EXPECT_EQ(answer.error(), c.error);
      // No refusal may reach the website.
      EXPECT_TRUE(rig.website->seen().empty()) << c.error;
    } else {
      ASSERT_TRUE(answer) << answer.error();
      // The one unescaped success case is the "G\x01T" method, which is not header text and so is
      // sent as GET.
      EXPECT_EQ(rig.website->seen().at(0).method, "GET");
    }
  }
}

// Each POST carries an escaped content type, and the test compares the type the website receives.
TEST(CloudRequest, EscapedValuesAreSentAsThePageWroteThem) {
  struct Case {
    const char* type;  // escaped, as the page bridge sends it
    const char* sent;
  } cases[] = {
      {"text/csv;%20charset=utf-8", "text/csv; charset=utf-8"},
      {"text/plain%0D%0AX-Injected:%201", "application/octet-stream"},
      {"text/plain%0A", "application/octet-stream"},
      {"caf%C3%A9/x", "application/octet-stream"},
      {"%zz", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    CloudRig rig;
    rig.store->put(cloud_token);
    // "%25" decodes to "%" and "%3F" to "?". The decoded path contains none of the refused
    // encodings, so it passes and is sent as written.
    ASSERT_TRUE(rig.call({{"x-ov-escaped", "1"},
                          {"x-ov-method", "POST"},
                          {"x-ov-path", "/api/v1/sync/a%25b?q=%3F"},
                          {"x-ov-content-type", c.type}},
                         "x"));
    FakeWebsite::Seen seen = rig.website->seen().at(0);
    EXPECT_EQ(seen.url, "https://orvane.test/api/v1/sync/a%b?q=?");
    // A decoded CR or LF, UTF-8, or an undecodable escape falls back to the octet-stream type.
    EXPECT_EQ(seen.header("Content-Type"), c.sent) << c.type;
  }
}

// Three calls go to one path: POST with no type, POST with a type, then GET carrying a body.
TEST(CloudRequest, SendsTheSignInAndTheBodyOnlyWithPost) {
  CloudRig rig;
  rig.store->put(cloud_token);
  // A standing reply answers every call to that path, not just the first.
  rig.website->standing("/api/v1/sync/d?rev=2", Reply{201, "done", std::nullopt, {{"content-type", "text/plain"}}});
  std::string bytes("\x00\x01\x02", 3);
  ASSERT_TRUE(rig.call({{"x-ov-method", "POST"}, {"x-ov-path", "/api/v1/sync/d?rev=2"}}, bytes));
  ASSERT_TRUE(rig.call({{"x-ov-method", "POST"}, {"x-ov-path", "/api/v1/sync/d?rev=2"},
                        {"x-ov-content-type", "text/csv"}}, "a"));
  // The GET carries a body that must not be forwarded.
  Result<std::string> got = rig.call({{"x-ov-path", "/api/v1/sync/d?rev=2"}}, "ignored");
  ASSERT_TRUE(got);
  EXPECT_EQ(be(*got, 0, 2), 201u);
  // The body sits at the end of the envelope, after the header JSON.
  EXPECT_EQ(got->substr(got->size() - 4), "done");

  auto seen = rig.website->seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.url, "https://orvane.test/api/v1/sync/d?rev=2");
    EXPECT_EQ(s.header("Authorization"), std::string("Bearer ") + cloud_token);
  }
  EXPECT_EQ(seen[0].body, bytes);
  // POST with no x-ov-content-type gets the octet-stream type.
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[1].header("Content-Type"), "text/csv");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");
  // The GET is expected with no body and no Content-Type.
  EXPECT_EQ(seen[2].header("Content-Type"), "");
}

// Sign-out needs status 401 and a top-level string "code" among the four listed. An array, a
// nested code, plain text, a 403 or a 200 leaves the token in place.
TEST(CloudRequest, OnlyA401WithADeadTokenCodeSignsOut) {
  struct Case {
    int status;
    std::string body;
    bool signs_out;
  } cases[] = {
      {401, R"({"code":"token_revoked"})", true},
      {401, R"({"code":"token_expired","message":"x"})", true},
      {401, R"({"code":"invalid_token"})", true},
      {401, R"({"code":"account_inactive"})", true},
      {401, R"({"code":"forbidden"})", false},
      {401, R"({"code":["token_expired"]})", false},
      {401, R"({"data":{"code":"token_expired"}})", false},
      {401, "token_expired", false},
      {403, R"({"code":"token_expired"})", false},
      {200, R"({"code":"token_revoked"})", false},
  };
  for (const Case& c : cases) {
    CloudRig rig;
    rig.store->put(cloud_token);
    rig.website->standing("/api/v1/me", Reply{c.status, c.body, std::nullopt});
    Result<std::string> answer = rig.call({{"x-ov-path", "/api/v1/me"}});
    ASSERT_TRUE(answer) << c.body;
    // The page gets the status even when the token is dropped.
    EXPECT_EQ(be(*answer, 0, 2), static_cast<std::uint32_t>(c.status));  // the page gets the answer anyway
    EXPECT_EQ(rig.store->entry().has_value(), !c.signs_out) << c.body;
    if (c.signs_out) {
      ASSERT_EQ(rig.events.size(), 1u);
      AccountStatus pushed = rig.events.all()[0];
      EXPECT_EQ(pushed.state, AccountState::signed_out);
      EXPECT_EQ(pushed.reason, "revoked");
      // The pushed status is also the account's current status. The next call is refused as signed
      // out before reaching the website.
      EXPECT_EQ(rig.account->current(), pushed);
      EXPECT_EQ(rig.call({{"x-ov-path", "/api/v1/me"}}).error(), "signed_out: sign in to orvane.test first");
    } else {
      EXPECT_EQ(rig.events.size(), 0u) << c.body;
    }
  }
}

// Scripted replies are used once each, in order: first a transport failure, then an overlong body.
TEST(CloudRequest, TransportFailuresAndOverlongBodiesAreNetworkErrors) {
  CloudRig rig;
  rig.store->put(cloud_token);
  rig.website->script("/api/v1/me", FakeWebsite::down());
  rig.website->script("/api/v1/me", Reply{200, std::string(cloud_body_limit + 1, 'x'), std::nullopt});
  EXPECT_EQ(rig.call({{"x-ov-path", "/api/v1/me"}}).error(), "network: Could not resolve host: orvane.test");
  // 200 × 1024 × 1024 gives the 209715200 in the message.
  EXPECT_EQ(rig.call({{"x-ov-path", "/api/v1/me"}}).error(), "network: the answer was longer than 209715200 bytes");
  // Neither failure is a dead-token answer, so the token stays.
  EXPECT_TRUE(rig.store->entry());  // only a dead-token answer signs out
}

// Windows that exist by label, recording what is asked of them.
class LabelWindows final : public Windows {
 public:
  std::vector<WindowSpec> created;
  std::vector<std::string> presented;
  std::vector<std::pair<std::string, std::string>> scripts;
  // Starts with two windows, so a pushed event reaches both of them and any window created later.
  std::vector<std::string> labels{"main", "app-notes-1"};

  void subscribe(WindowListener) override {}
  // Adds the label as well, so exists() reports the new window afterwards.
  Status create(const WindowSpec& spec) override {
    created.push_back(spec);
    labels.push_back(spec.label);
    return ok_status();
  }
  bool exists(const std::string& label) override {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }
  Result<bool> is_fullscreen(const std::string&) override { return false; }
  void set_fullscreen(const std::string&, bool) override {}
  void close(const std::string&) override {}
  void present(const std::string& label) override { presented.push_back(label); }
  std::vector<std::string> window_labels() override { return labels; }
  void evaluate_script(const std::string& label, std::string script) override {
    scripts.emplace_back(label, std::move(script));
  }
};

// An empty outer result means no command has that name. An error inside means it was refused
// before its job ran. Otherwise the job runs and its answer is returned.
CommandAnswer run(const CommandTable& table, const char* name) {
  CommandRequest request(name, "main");
  auto prepared = table.prepare(request);
  if (!prepared) return CommandAnswer::fail("not found");
  if (!*prepared) return CommandAnswer::fail(prepared->error());
  return (*prepared)->job();
}

// Two runs leave one created window, labelled "account", and one present call for it.
TEST(AccountWindow, OneWindowOfTheShellsOwnThenFocused) {
  CloudRig rig;
  auto states = std::make_shared<States>();
  states->manage(rig.account);
  states->manage(std::make_shared<ShellFlags>(true, false));
  LabelWindows windows;
  CommandTable table;
  register_account_commands(table, states, windows);

  EXPECT_EQ(run(table, "ov_account_window").value, nullptr);
  EXPECT_EQ(run(table, "ov_account_window").value, nullptr);
  ASSERT_EQ(windows.created.size(), 1u);
  EXPECT_EQ(windows.presented, std::vector<std::string>{"account"});
  const WindowSpec& spec = windows.created[0];
  EXPECT_EQ(spec.label, "account");
  EXPECT_EQ(spec.url, "orvane://localhost/.shell/account.html");
  EXPECT_EQ(spec.title, "Sign in to orvane.test");
  EXPECT_EQ(std::make_tuple(spec.width, spec.height, spec.resizable, spec.centred, spec.parent),
            std::make_tuple(460, 520, false, true, std::string("main")));
  // The shell flags script comes first, ahead of a script naming orvaneDesktop.
  ASSERT_GE(spec.startup_scripts.size(), 2u);
  EXPECT_EQ(spec.startup_scripts[0], states->get<ShellFlags>()->script);
  EXPECT_NE(spec.startup_scripts[1].find("orvaneDesktop"), std::string::npos);

  // Every window hears of a change.
  push_account_event(windows, status_of(AccountState::signed_out));
  // One script per label: the two starting windows and the account window.
  ASSERT_EQ(windows.scripts.size(), 3u);
  for (const auto& [label, script] : windows.scripts)
    EXPECT_EQ(script, "window.__ovDesktopAccount&&window.__ovDesktopAccount(" +
                          status_of(AccountState::signed_out).to_json().dump() + ")");
}

// With sign-in off, every account command except status refuses with the off error. Status reports
// the off state.
TEST(AccountCommands, ABuildWithoutSignInRefusesAllButStatus) {
  CloudRig rig(false);
  auto states = std::make_shared<States>();
  states->manage(rig.account);
  LabelWindows windows;
  CommandTable table;
  register_account_commands(table, states, windows);
  for (const char* name : {"ov_account_sign_in", "ov_account_cancel", "ov_account_sign_out",
                           "ov_account_open_device", "ov_account_window", "ov_cloud_request"})
    EXPECT_EQ(run(table, name).error, "off: this build has no sign-in") << name;
  EXPECT_EQ(run(table, "ov_account_status").value, status_of(AccountState::off).to_json());
  // Nothing is created, and the token store is never read.
  EXPECT_TRUE(windows.created.empty());
  EXPECT_EQ(rig.store->reads(), 0);
  // Nothing reaches the website.
  EXPECT_TRUE(rig.website->seen().empty());
}

}  // namespace

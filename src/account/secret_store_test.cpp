// The credential store against a real secret service: gnome-keyring unlocked in a
// private D-Bus session, or a bus with no secret service at all. Run through
// testing/with_secret_service.sh, which says which in ORVANE_TEST_SECRET_SERVICE.

#include "account/secret_store.h"

#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "account/account.h"
#include "account/testing/fakes.h"

namespace {

using namespace account_test;
using namespace std::chrono_literals;

// The service and account attributes every test here uses. The rigs use test_website(), whose host
// is account_name, so the account's entry and the one labels_of_entries searches for are the same
// item in the service.
const std::string service = "com.orvane.test";
const std::string account_name = "orvane.test";

// Empty when the variable is unset, so every REQUIRE_MODE test skips unless it runs under the
// wrapper script.
std::string mode() {
  const char* value = std::getenv("ORVANE_TEST_SECRET_SERVICE");
  return value ? value : "";
}

// `wanted` is joined to the message by literal concatenation, so it must be a string literal. The
// expansion is a bare if, so use it only as a statement of its own at the start of a test.
#define REQUIRE_MODE(wanted) \
  if (mode() != (wanted)) GTEST_SKIP() << "needs the " wanted " session (testing/with_secret_service.sh)"

// Items the secret service holds under these attributes, and their labels.
std::vector<std::string> labels_of_entries() {
  // Asks libsecret directly instead of going through SecretServiceStore, so the tests see what
  // really landed in the service. SECRET_SEARCH_ALL returns every match, so a replace that added a
  // second item would show as two labels.
  std::vector<std::string> labels;
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account_name.c_str()));
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  GList* items = secret_service_search_sync(secrets, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  for (GList* i = items; i; i = i->next) {
    gchar* label = secret_item_get_label(SECRET_ITEM(i->data));
    labels.emplace_back(label ? label : "");
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(secrets);
  g_hash_table_unref(attributes);
  return labels;
}

// A real SecretServiceStore with fake website, clock and opener. Each new rig builds a new Account
// that reads the store afresh, as a restarted program would. Its workers are held until
// sign_in_with runs them.
struct RealStoreRig {
  // The device name here ends up in the entry's label, as the expected label in the sign-in test
  // shows.
  RealStoreRig() {
    account = Account::create(AccountSettings{test_website(), service, "Draxel (desk-1)", true},
                              AccountServices{website, store, clock, opener,
                                              [this](const AccountStatus& s) { events.add(s); },
                                              [this](std::function<void()> work) { workers.start(std::move(work)); }});
  }
  std::shared_ptr<FakeWebsite> website = std::make_shared<FakeWebsite>();
  std::shared_ptr<SecretServiceStore> store = std::make_shared<SecretServiceStore>(process_env(), 5s);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  EventLog events;
  HeldWorkers workers;
  std::shared_ptr<Account> account;

  // Scripts one device-code reply and one token reply, and standing replies for /me and /logout.
  // sign_in queues the polling worker, and run_all runs it to the end on this thread. Its sleeps
  // on FakeClock return at once, so the state is settled when this returns.
  void sign_in_with(const std::string& token) {
    website->script("/api/v1/device/code",
                    FakeWebsite::json(200, {{"data", {{"device_code", "dc"}, {"user_code", "AB-12"}, {"interval", 1}}}}));
    website->script("/api/v1/device/token", FakeWebsite::json(200, {{"data", {{"access_token", token}}}}));
    website->standing("/api/v1/me",
                      FakeWebsite::json(200, {{"data", {{"user", {{"name", "Ada"}, {"email", "ada@example.org"}}}}}}));
    website->standing("/api/v1/logout", FakeWebsite::Reply{204, "", std::nullopt});
    ASSERT_TRUE(account->sign_in());
    workers.run_all();
  }
};

TEST(SecretStoreKeyring, OneEntryReadWrittenReplacedAndRemoved) {
  REQUIRE_MODE("keyring");
  SecretServiceStore store(process_env(), 5s);
  // Also clears an entry left by an earlier run.
  ASSERT_TRUE(store.remove(service, account_name));  // nothing there: still fine
  Result<std::optional<std::string>> missing = store.read(service, account_name);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(store.write(service, account_name, "Sign-in to orvane.test (Draxel)", "ovu_first"));
  // The second write with the same attributes must replace the first, not add to it: exactly one
  // label remains.
  ASSERT_TRUE(store.write(service, account_name, "Sign-in to orvane.test (Draxel)", "ovu_second"));
  EXPECT_EQ(labels_of_entries(), std::vector<std::string>{"Sign-in to orvane.test (Draxel)"});
  EXPECT_EQ(*store.read(service, account_name), std::optional<std::string>("ovu_second"));
  // Another account or service is another entry.
  EXPECT_FALSE(*store.read(service, "other.test"));
  EXPECT_FALSE(*store.read("com.orvane.other", account_name));

  ASSERT_TRUE(store.remove(service, account_name));
  EXPECT_FALSE(*store.read(service, account_name));
  EXPECT_TRUE(labels_of_entries().empty());
}

TEST(SecretStoreKeyring, ASignInLivesInTheKeyringAndASignOutRemovesIt) {
  REQUIRE_MODE("keyring");
  RealStoreRig rig;
  rig.sign_in_with("ovu_real-token");
  EXPECT_EQ(rig.account->current().state, AccountState::signed_in);
  EXPECT_EQ(labels_of_entries(), std::vector<std::string>{"Sign-in to orvane.test (Draxel (desk-1))"});

  // A fresh process sees the sign-in.
  RealStoreRig later;
  EXPECT_EQ(later.account->status().state, AccountState::signed_in);
  ASSERT_TRUE(later.account->sign_out());
  EXPECT_TRUE(labels_of_entries().empty());
  RealStoreRig after;
  EXPECT_EQ(after.account->status().state, AccountState::signed_out);
}

// "ovx_" differs from the "ovu_" prefix of test_website(), and "ovu" is shorter than the prefix.
// The final remove keeps the entry from reaching later tests.
TEST(SecretStoreKeyring, AStoredValueWithoutThePrefixIsNoToken) {
  REQUIRE_MODE("keyring");
  SecretServiceStore store(process_env(), 5s);
  ASSERT_TRUE(store.write(service, account_name, "odd", "ovx_not-ours"));
  RealStoreRig rig;
  EXPECT_EQ(rig.account->status().state, AccountState::signed_out);
  ASSERT_TRUE(store.write(service, account_name, "odd", "ovu"));
  RealStoreRig short_value;
  EXPECT_EQ(short_value.account->status().state, AccountState::signed_out);
  ASSERT_TRUE(store.remove(service, account_name));
}

// The 3s bound is below the store's 5s limit, so a missing service must be reported at once, not
// by waiting out the limit.
TEST(SecretStoreNone, NoSecretServiceMeansNoStore) {
  REQUIRE_MODE("none");
  SecretServiceStore store(process_env(), 5s);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(store.read(service, account_name).error(), "no credential store");
  EXPECT_EQ(store.write(service, account_name, "l", "ovu_x").error(), "no credential store");
  EXPECT_EQ(store.remove(service, account_name).error(), "no credential store");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The token cannot be kept, so the account tells the website to drop it: exactly one logout call.
TEST(SecretStoreNone, SignInEndsWithTheStoresRefusalAndTheWebsiteForgetsTheToken) {
  REQUIRE_MODE("none");
  RealStoreRig rig;
  EXPECT_EQ(rig.account->status().state, AccountState::signed_out);
  rig.sign_in_with("ovu_cannot-keep");
  EXPECT_EQ(rig.account->current(),
            signed_out_because("error", "This computer's credential store refused the sign-in (no credential store)."));
  EXPECT_EQ(rig.website->calls("/api/v1/logout"), 1u);
}

// Without any session bus, no bus is started on the program's behalf.
TEST(SecretStoreAnyBus, NoSessionBusMeansNoStore) {
  // Every variable lookup answers nothing, so the store finds no session bus address.
  EnvLookup no_bus = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  SecretServiceStore store(no_bus, 5s);
  EXPECT_EQ(store.read(service, account_name).error(), "no credential store");
  EXPECT_EQ(store.write(service, account_name, "l", "ovu_x").error(), "no credential store");
}

// A secret service that takes its name on the bus and never answers: every call
// still ends within its time limit. Last, as it leaves the bus with a silent owner.
TEST(SecretStoreNone, ZZAServiceThatNeverAnswersIsWaitedForOnlySoLong) {
  REQUIRE_MODE("none");
  // The child's stdout goes into the pipe. The parent blocks until it prints "ready", after it
  // owns the name. Otherwise the calls could reach a bus with no owner and get the quick "no
  // credential store" answer.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t silent = ::fork();
  // execl returns only on failure. _exit then ends the forked child without running the test
  // framework's exit handlers. EOF on the pipe makes the read below fail.
  if (silent == 0) {
    ::dup2(out[1], 1);
    ::execl("/usr/bin/python3", "python3", "-c",
            "import dbus, time\n"
            "bus = dbus.SessionBus()\n"
            "bus.request_name('org.freedesktop.secrets')\n"
            "print('ready', flush=True)\n"
            "time.sleep(120)\n",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char ready[8] = {};
  ASSERT_GT(::read(out[0], ready, sizeof ready - 1), 0);
  ::close(out[0]);

  // A 1s limit per call: two calls stay well under the 5s bound even when each runs to its limit.
  SecretServiceStore store(process_env(), 1s);
  auto started = std::chrono::steady_clock::now();
  Result<std::optional<std::string>> read = store.read(service, account_name);
  Status written = store.write(service, account_name, "l", "ovu_x");
  auto took = std::chrono::steady_clock::now() - started;
  ::kill(silent, SIGTERM);
  ::waitpid(silent, nullptr, 0);
  EXPECT_FALSE(read);
  EXPECT_FALSE(written);
  EXPECT_LT(took, 5s);
}

}  // namespace

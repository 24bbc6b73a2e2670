// The update settings, checks and questions against a fake facility and fake
// message boxes; the feed facility against a fake website and a real folder.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "updates/feed.h"
#include "updates/testing/support.h"
#include "updates/updates.h"

namespace {

using namespace updates_test;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The default public key line for every feed config; the first "make" record must end with it,
// which shows the key reaches the maker as configured.
constexpr const char* key_line = "RWTFY7E+4FOgzrH68t8VHMHAhRjov0nrtfQQ1LDJ+kN3NIfE+hklLdr/";

// Records every box it is asked to show. `ask` blocks its caller until a test supplies an answer
// with answer_with, so a test can hold a check in the middle of its question while another thread
// runs.
class FakeBoxes final : public MessageBoxes {
 public:
  void inform(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mutex_);
    // An inform has no buttons, so accept and reject stay empty; only entries made by ask carry
    // them.
    shown.push_back({title, text, {}, {}});
  }
  bool ask(const std::string& title, const std::string& text, const std::string& accept,
           const std::string& reject) override {
    std::unique_lock lock(mutex_);
    shown.push_back({title, text, accept, reject});
    // asking is set and announced before the wait, so wait_asking on another thread can tell that
    // a check has reached its question.
    asking = true;
    changed_.notify_all();
    // The wait releases mutex_ while blocked, so answer_with can take it and set answer; with no
    // answer given, ask never returns.
    changed_.wait(lock, [&] { return answer.has_value(); });
    bool yes = *answer;
    // With keep false an answer serves one question and the next ask blocks again; with keep true
    // every later question gets the same answer.
    if (!keep_answer) answer.reset();
    asking = false;
    return yes;
  }
  void progress(const std::string& title, const std::string& text, double fraction) override {
    std::lock_guard lock(mutex_);
    // The share is scaled by 100 and truncated to an int: an unknown share of -1 is logged as -100
    // and the fake facility's 0.5 as 50, as the install test expects.
    progressed.push_back(title + ": " + text + " " + std::to_string(static_cast<int>(fraction * 100)));
  }
  void progress_done() override {
    std::lock_guard lock(mutex_);
    progressed.push_back("done");
  }
  // keep defaults to true, so one answer also answers every later question until replaced.
  void answer_with(bool yes, bool keep = true) {
    std::lock_guard lock(mutex_);
    answer = yes;
    keep_answer = keep;
    changed_.notify_all();
  }
  // Returns at once if an ask is already waiting, otherwise blocks until one begins.
  void wait_asking() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asking; });
  }

  struct Shown {
    std::string title, text, accept, reject;
  };
  std::vector<Shown> shown;
  std::vector<std::string> progressed;
  std::optional<bool> answer;
  bool keep_answer = true;
  // True only between the start of an ask and its return.
  bool asking = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The facility's answers, scripted; records what was asked of it.
struct Script {
  // When set, the maker returns this text as its error instead of a facility, after still
  // recording the "make" call.
  std::optional<std::string> setup_error;
  // The default is success with no offer, which Updates reports as "current".
  Result<std::optional<UpdateOffer>> offer = std::optional<UpdateOffer>();
  Status installed = ok_status();
  // A restart that returns has failed, so the default makes every accepted install end in the
  // error "install: stayed".
  Status restarted = Error{"stayed"};
  // Shared by the maker and every FakeFacility it makes; guarded by mutex because the automatic
  // check appends from a background thread while the test reads.
  std::vector<std::string> calls;  // "make FEED KEY", "check", "install V", "restart"
  std::mutex mutex;
};

class FakeFacility final : public UpdateFacility {
 public:
  // Holds only a reference, so the Script must outlive every facility made from it.
  explicit FakeFacility(Script& script) : script_(script) {}
  Result<std::optional<UpdateOffer>> check() override {
    note("check");
    return script_.offer;
  }
  Status install(const UpdateOffer& offer, const Progress& progress) override {
    note("install " + offer.version);
    // Reports a single share of 0.5 when a callback is given; Updates turns it into the
    // "Downloading … 50" progress line.
    if (progress) progress(0.5);
    return script_.installed;
  }
  Status restart() override {
    note("restart");
    return script_.restarted;
  }

 private:
  // Takes the script's lock so records from the background check and the test thread do not
  // interleave.
  void note(std::string call) {
    std::lock_guard lock(script_.mutex);
    script_.calls.push_back(std::move(call));
  }
  Script& script_;
};

// The returned maker captures the script by reference and records "make FEED KEY" before deciding
// whether to fail, so setup attempts show in calls even when setup_error is set.
UpdateFacilityMaker maker(Script& script) {
  return [&script](const std::string& feed, const std::string& key) -> Result<std::unique_ptr<UpdateFacility>> {
    {
      std::lock_guard lock(script.mutex);
      script.calls.push_back("make " + feed + " " + key);
    }
    if (script.setup_error) return Error{*script.setup_error};
    return std::unique_ptr<UpdateFacility>(std::make_unique<FakeFacility>(script));
  };
}

// The default endpoint keeps its {{target}} and {{current_version}} placeholders; Updates passes
// it to the maker unfilled.
UpdateConfig feed_config(std::string endpoint = "https://updates.orvane.test/{{target}}/{{current_version}}",
                         std::string key = key_line, bool on = false) {
  return UpdateConfig{std::move(endpoint), std::move(key), on};
}

class UpdatesTest : public ::testing::Test {
 protected:
  // Builds an Updates owned by a shared pointer, as schedule_automatic requires. Without
  // with_prefs the prefs file is left empty, as when the data folder is unknown.
  std::shared_ptr<Updates> make(std::optional<UpdateConfig> config, bool with_prefs = true) {
    Updates::Settings settings{std::move(config), std::nullopt, "Draxel", "0.4.0"};
    if (with_prefs) settings.prefs_file = prefs();
    return std::make_shared<Updates>(std::move(settings), maker(script_), boxes_);
  }
  // The subfolder does not exist in a fresh temporary folder, so set_auto has to create it before
  // writing.
  fs::path prefs() const { return folder_.path() / "com.orvane.draxel" / "updates.json"; }

  TempFolder folder_;
  Script script_;
  FakeBoxes boxes_;
};

// update_config_of fails on no value, a non-object, or any known member of the wrong type; strings
// are kept exactly, unknown members are ignored, and a missing `auto` means false.
TEST_F(UpdatesTest, ConfigMembersOfTheWrongTypeMeanNoConfig) {
  EXPECT_FALSE(update_config_of(std::nullopt));
  EXPECT_FALSE(update_config_of(json::array()));
  for (const char* bad : {R"({"endpoint":1})", R"({"pubkey":true})", R"({"auto":"yes"})"})
    EXPECT_FALSE(update_config_of(json::parse(bad))) << bad;
  auto config = update_config_of(json::parse(R"({"endpoint":"https://x","pubkey":" k ","auto":true,"other":1})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->endpoint, "https://x");
  EXPECT_EQ(config->pubkey, " k ");
  EXPECT_TRUE(config->auto_check);
  // An empty object is still a config: empty endpoint and key, automatic checks off.
  EXPECT_FALSE(update_config_of(json::object())->auto_check);
}

TEST_F(UpdatesTest, OnlyAnExactHttpsEndpointWithAKeyIsAFeed) {
  struct Case {
    std::optional<UpdateConfig> config;
    bool available;
  } cases[] = {
      {std::nullopt, false},
      {feed_config(), true},
      {feed_config("https://"), true},  // a feed, though not an address: checks say so
      {feed_config("http://updates.orvane.test/"), false},
      {feed_config("HTTPS://updates.orvane.test/"), false},
      {feed_config("Https://updates.orvane.test/"), false},
      {feed_config(" https://updates.orvane.test/"), false},
      {feed_config("https://updates.orvane.test/", ""), false},
      {feed_config("https://updates.orvane.test/", " \t\n "), false},
  };
  for (const Case& c : cases) {
    auto updates = make(c.config);
    EXPECT_EQ(updates->available(), c.available) << (c.config ? c.config->endpoint + "|" + c.config->pubkey : "none");
    // Without a feed, check answers "off" before making a facility or showing a box, and status
    // reports auto as false whatever the build default or stored choice.
    if (!c.available) {
      EXPECT_EQ(*updates->check(Updates::Mode::asking), "off");
      EXPECT_EQ(updates->status().dump(), R"({"available":false,"auto":false})");
    }
  }
  // None of the cases reached the maker or the message boxes.
  EXPECT_TRUE(script_.calls.empty());
  EXPECT_TRUE(boxes_.shown.empty());
}

// A valid top-level `auto` boolean in updates.json beats the build default. Anything read_prefs
// rejects (null, wrong type, a duplicated key, trailing text, a non-object, an empty file) falls
// back to the default, and an `auto` nested inside another member is ignored.
TEST_F(UpdatesTest, StoredChoiceOverridesTheBuildsDefault) {
  struct Case {
    std::optional<std::string> file;  // updates.json's text; none: no file
    bool default_auto;
    bool effective;
  } cases[] = {
      {std::nullopt, true, true},
      {std::nullopt, false, false},
      {R"({"auto":false})", true, false},
      {R"({"auto":true})", false, true},
      {R"({"auto":null})", true, true},
      {R"({"auto":null})", false, false},
      {R"({"auto":"false"})", true, true},
      {R"({"auto":0})", true, true},
      {R"({"auto":false,"auto":false})", true, true},
      {R"({"auto":true,"x":{"auto":false}})", false, true},
      {R"({"auto":false} x)", true, true},
      {R"([false])", true, true},
      {"", true, true},
  };
  for (const Case& c : cases) {
    // Clearing the folder keeps a file written for one case from being read in a later no-file
    // case.
    fs::remove_all(prefs().parent_path());
    if (c.file) write_file(prefs(), *c.file);
    EXPECT_EQ(make(feed_config("https://u.test/", key_line, c.default_auto))->effective_auto(), c.effective)
        << (c.file ? *c.file : "no file") << " default " << c.default_auto;
  }
}

// set_auto answers the new status and writes the choice as compact JSON; a later object reads it
// back even when its build default is on.
TEST_F(UpdatesTest, SetAutoWritesTheChoiceCompactAndKeepsItWithoutAFeed) {
  auto updates = make(feed_config());
  EXPECT_EQ(updates->set_auto(true).dump(), R"({"available":true,"auto":true})");
  EXPECT_EQ(read_file(prefs()), R"({"auto":true})");
  EXPECT_EQ(updates->set_auto(false).dump(), R"({"available":true,"auto":false})");
  EXPECT_EQ(read_file(prefs()), R"({"auto":false})");
  EXPECT_FALSE(make(feed_config("https://u.test/", key_line, true))->effective_auto());

  // Without a feed the choice is still written, but status keeps reporting auto as false.
  auto no_feed = make(std::nullopt);
  EXPECT_EQ(no_feed->set_auto(true).dump(), R"({"available":false,"auto":false})");
  EXPECT_EQ(read_file(prefs()), R"({"auto":true})");

  // A file that cannot be written changes nothing but the file.
  fs::remove_all(prefs().parent_path());
  // A plain file named blocker sits where the prefs folder would have to be, so writing the choice
  // fails; set_auto still answers with the new choice, held in memory.
  write_file(folder_.path() / "blocker", "");
  Updates::Settings settings{feed_config(), folder_.path() / "blocker" / "updates.json", "Draxel", "0.4.0"};
  Updates blocked(std::move(settings), maker(script_), boxes_);
  EXPECT_EQ(blocked.set_auto(true).dump(), R"({"available":true,"auto":true})");
  // And with no data folder at all.
  EXPECT_EQ(make(feed_config(), /*with_prefs=*/false)->set_auto(true).dump(), R"({"available":true,"auto":true})");
}

// Quiet mode shows nothing when nothing is newer; asking mode informs with the product name and
// the running version.
TEST_F(UpdatesTest, NothingNewerAsksNothingAndTellsOnlyWhenAsked) {
  auto updates = make(feed_config());
  EXPECT_EQ(*updates->check(Updates::Mode::quiet), "current");
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_EQ(*updates->check(Updates::Mode::asking), "current");
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].title, "No update");
  EXPECT_EQ(boxes_.shown[0].text, "Draxel 0.4.0 is the newest version.");
  // The maker gets the endpoint with its placeholders unfilled and the configured key, separated
  // by one space.
  EXPECT_EQ(script_.calls.front(), std::string("make https://updates.orvane.test/{{target}}/{{current_version}} ") + key_line);
}

// A newer offer is asked about even in quiet mode; quiet only suppresses the "No update" message.
TEST_F(UpdatesTest, ANewerVersionIsOfferedAndDeclinedOrInstalled) {
  script_.offer = std::optional<UpdateOffer>(UpdateOffer{"0.5.0", "https://u.test/p.tar.gz", "sig"});
  auto updates = make(feed_config());
  // keep defaults to true, so false answers this question and any later one until answer_with is
  // called again.
  boxes_.answer_with(false);
  EXPECT_EQ(*updates->check(Updates::Mode::quiet), "declined");
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].title, "Update available");
  EXPECT_EQ(boxes_.shown[0].text,
            "Draxel 0.5.0 is available (you have 0.4.0).\n\nInstall it now? Draxel closes and opens again; save your work first.");
  EXPECT_EQ(boxes_.shown[0].accept, "Install now");
  EXPECT_EQ(boxes_.shown[0].reject, "Not now");
  EXPECT_EQ(script_.calls.back(), "check");

  // The next check asks again; accepting installs, then restarts. A restart that
  // returns has failed.
  boxes_.answer_with(true);
  // Accepting runs install and then restart; a restart that returns is reported with the "install:
  // " prefix, so the last two calls are the install and the restart.
  EXPECT_EQ(updates->check(Updates::Mode::asking).error(), "install: stayed");
  EXPECT_EQ(script_.calls.back(), "restart");
  EXPECT_EQ(script_.calls[script_.calls.size() - 2], "install 0.5.0");
  // The person saw the download go, and the start, until the restart came back.
  EXPECT_EQ(boxes_.progressed, (std::vector<std::string>{"Updating Draxel: Downloading Draxel 0.5.0… -100",
                                                         "Updating Draxel: Downloading Draxel 0.5.0… 50",
                                                         "Updating Draxel: Starting Draxel 0.5.0… 100", "done"}));

  // An install failure carries the same prefix and no restart follows, so the install is the last
  // call.
  script_.installed = Error{"the signature does not match the package"};
  EXPECT_EQ(updates->check(Updates::Mode::asking).error(), "install: the signature does not match the package");
  EXPECT_EQ(script_.calls.back(), "install 0.5.0");
}

// Errors before any question: a failed feed check gets the "network: " prefix, an endpoint that is
// not a usable address gives "bad feed address", and a setup error is returned as it stands. None
// of them shows a box.
TEST_F(UpdatesTest, FailuresBeforeTheQuestionCarryTheirCodes) {
  script_.offer = Error{"Could not resolve host: u.test"};
  EXPECT_EQ(make(feed_config())->check(Updates::Mode::asking).error(), "network: Could not resolve host: u.test");
  // The space inside the host makes the endpoint unparsable even though it passed the available()
  // test.
  EXPECT_EQ(make(feed_config("https://exa mple.test/"))->check(Updates::Mode::asking).error(), "bad feed address");
  EXPECT_EQ(make(feed_config("https://"))->check(Updates::Mode::asking).error(), "bad feed address");
  script_.setup_error = "the public key is not a minisign public key";
  EXPECT_EQ(make(feed_config())->check(Updates::Mode::asking).error(), "the public key is not a minisign public key");
  EXPECT_TRUE(boxes_.shown.empty());
}

// While one check waits on its question, any further check in either mode answers "busy" at once,
// and every way the running check ends lets the next one run.
TEST_F(UpdatesTest, ASecondCheckWhileOneRunsIsBusyAndBusyEndsWithIt) {
  script_.offer = std::optional<UpdateOffer>(UpdateOffer{"0.5.0", "https://u.test/p", "sig"});
  auto updates = make(feed_config());
  std::optional<Result<std::string>> first;
  std::thread worker([&] { first = updates->check(Updates::Mode::asking); });
  // Waiting until the worker is inside ask makes sure its check is busy before the next two checks
  // start.
  boxes_.wait_asking();
  EXPECT_EQ(*updates->check(Updates::Mode::asking), "busy");
  EXPECT_EQ(*updates->check(Updates::Mode::quiet), "busy");
  boxes_.answer_with(false);
  worker.join();
  // first is read only after join, so the worker has finished writing it.
  EXPECT_EQ(**first, "declined");
  // Every way out clears it: an answer, a network error, an install error.
  script_.offer = Error{"down"};
  EXPECT_FALSE(updates->check(Updates::Mode::asking));
  script_.offer = std::optional<UpdateOffer>();
  EXPECT_EQ(*updates->check(Updates::Mode::asking), "current");
}

// The loop polls up to 500 times at 10 ms, about five seconds, for the background check; the extra
// 50 ms gives an unwanted second check time to appear in the count.
TEST_F(UpdatesTest, OneQuietCheckAfterTheDelayOnlyWhenAutoIsOn) {
  write_file(prefs(), R"({"auto":true})");
  auto on = make(feed_config());
  on->schedule_automatic(0ms);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(script_.mutex);
      if (!script_.calls.empty() && script_.calls.back() == "check") break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(script_.mutex);
    // Exactly one make and one check; the default offer is empty, so nothing is installed.
    ASSERT_EQ(script_.calls.size(), 2u);  // make, check
  }
  EXPECT_TRUE(boxes_.shown.empty());  // quiet: nothing newer, nothing shown

  // The stored false beats the build default true, so no background check runs and the count stays
  // at the two calls from the first object.
  write_file(prefs(), R"({"auto":false})");
  auto off = make(feed_config("https://u.test/", key_line, true));
  off->schedule_automatic(0ms);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(script_.mutex);
  EXPECT_EQ(script_.calls.size(), 2u);
}

// The commands find Updates through the shared States; a non-boolean `on` is refused at prepare,
// and a failed check is an error answer that keeps its "network: " code.
TEST_F(UpdatesTest, CommandsAnswerStatusAndOutcomes) {
  auto states = std::make_shared<States>();
  states->manage(make(feed_config()));
  CommandTable table;
  register_update_commands(table, states);
  // run prepares the request and runs its job on this thread; both prepare's result and the
  // prepared value must test true.
  auto run = [&](const char* name, json args) {
    CommandRequest request(name, "main", std::move(args));
    auto prepared = table.prepare(request);
    EXPECT_TRUE(prepared && *prepared);
    return (*prepared)->job();
  };
  EXPECT_EQ(run("ov_updates_status", json::object()).value.dump(), R"({"available":true,"auto":false})");
  EXPECT_EQ(run("ov_updates_set_auto", json{{"on", true}}).value.dump(), R"({"available":true,"auto":true})");
  EXPECT_EQ(run("ov_updates_check", json::object()).value, "current");
  CommandRequest bad("ov_updates_set_auto", "main", json{{"on", "yes"}});
  // For a string `on`, the value prepare produces tests false.
  EXPECT_FALSE(*table.prepare(bad));
  script_.offer = Error{"down"};
  CommandAnswer failed = run("ov_updates_check", json::object());
  EXPECT_EQ(failed.kind, CommandAnswer::Kind::error);
  EXPECT_EQ(failed.error, "network: down");
}

// --- the feed facility -------------------------------------------------------

class FakeWeb final : public HttpClient {
 public:
  // Answers only the URLs in answers; any other URL gets the network error a failed connection
  // would.
  Result<HttpResponse> send(const HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    asked.push_back(request.url);
    auto it = answers.find(request.url);
    if (it == answers.end()) return Error{"network: Could not connect to server"};
    HttpResponse response = it->second;
    // A body over the request's limit is emptied and flagged too long, so the code under test must
    // notice the flag rather than a short body.
    if (response.body.size() > request.max_body) {
      response.body.clear();
      response.body_too_long = true;
    }
    // Progress hears once, with the whole body as both the amount done and the total.
    if (request.progress) request.progress(response.body.size(), response.body.size());
    // A sink gets the whole body in one call and the returned body is then empty; a sink that
    // refuses becomes a write error.
    if (request.sink) {
      if (!request.sink(response.body)) return Error{"network: Failed writing received data"};
      response.body.clear();
    }
    return response;
  }
  std::map<std::string, HttpResponse> answers;
  std::vector<std::string> asked;

 private:
  std::mutex mutex_;
};

// A response with the given status, body and headers, never flagged too long.
HttpResponse answer(int status, std::string body = {}, std::map<std::string, std::string> headers = {}) {
  return HttpResponse{status, std::move(headers), std::move(body), false};
}

class FeedTest : public ::testing::Test {
 protected:
  // Two key pairs made once for the suite: "k" is the configured key and signs good packages,
  // "other" makes valid signatures from the wrong key. The folder lives until TearDownTestSuite
  // deletes it.
  static void SetUpTestSuite() {
    keys_ = new TempFolder;
    ASSERT_TRUE((Signer{keys_->path(), "k"}.make()));
    ASSERT_TRUE((Signer{keys_->path(), "other"}.make()));
  }
  static void TearDownTestSuite() { delete keys_; }

  // Each test starts from an installed old version: an executable program file with mode 0755 and
  // a version file holding "0.4.0\n".
  void SetUp() override {
    program_ = folder_.path() / "lib" / "orvane-desktop";
    write_file(program_ / "orvane-desktop", "old program");
    write_file(program_ / "version", "0.4.0\n");
    fs::permissions(program_ / "orvane-desktop", fs::perms(0755));
  }

  FeedSettings settings() {
    FeedSettings s;
    s.current_version = "0.4.0";
    s.arch = "x86_64";
    s.program_folder = program_;
    s.program_name = "orvane-desktop";
    // The restart stub counts its calls and always fails, as a failed exec would, so the facility
    // has to undo the install afterwards.
    s.restart = [this] {
      ++restarts_;
      return Status(Error{"stayed"});
    };
    return s;
  }
  std::unique_ptr<UpdateFacility> facility(const std::string& feed, FeedSettings s) {
    // The fake web is given for both client parameters, and the key is "k"'s public line.
    auto made = feed_facility_maker(std::move(s), web_, web_)(feed, Signer{keys_->path(), "k"}.public_line());
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }
  std::unique_ptr<UpdateFacility> facility() { return facility("https://feed.test/latest", settings()); }
  // The program folder's files and their bytes.
  std::map<std::string, std::string> installed() {
    std::map<std::string, std::string> files;
    // Keys are paths relative to the temporary folder; folders map to empty text, so an added or
    // missing folder also changes the comparison.
    for (auto& e : fs::recursive_directory_iterator(folder_.path() / "lib"))
      files[fs::relative(e.path(), folder_.path()).string()] = e.is_regular_file() ? read_file(e.path()) : "";
    return files;
  }

  static TempFolder* keys_;
  TempFolder folder_;
  fs::path program_;
  std::shared_ptr<FakeWeb> web_ = std::make_shared<FakeWeb>();
  int restarts_ = 0;
};
TempFolder* FeedTest::keys_ = nullptr;

// {{target}} becomes linux, {{arch}} the configured arch, {{current_version}} the running version
// and {{bundle_type}} tar; percent-encoded placeholders in upper or lower case are filled as well.
TEST_F(FeedTest, PlaceholdersAreFilledPlainOrEncoded) {
  FeedSettings s = settings();
  EXPECT_EQ(feed_address("https://f.test/{{target}}/{{arch}}/{{current_version}}?b=%7B%7Bbundle_type%7D%7D&c=%7b%7bcurrent_version%7d%7d",
                         s),
            "https://f.test/linux/x86_64/0.4.0?b=tar&c=0.4.0");
  // A 204 answer from the filled address means nothing is offered, and only that address is asked.
  web_->answers["https://f.test/linux/0.4.0"] = answer(204);
  EXPECT_FALSE(*facility("https://f.test/{{target}}/{{current_version}}", s)->check());
  EXPECT_EQ(web_->asked, std::vector<std::string>{"https://f.test/linux/0.4.0"});
  EXPECT_FALSE(machine_arch().empty());
}

// Versions compare by semantic-version order: 1.0.0-rc.1 beats 0.4.0, 0.4.0-beta is below 0.4.0,
// and 0.4.0+build.2 equals it, since build metadata is ignored. The extra `notes` member is
// ignored.
TEST_F(FeedTest, OnlyAGreaterVersionIsAnOffer) {
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {{"0.5.0", true},  {"0.4.1", true},       {"1.0.0-rc.1", true}, {"0.4.0", false},
               {"0.3.9", false}, {"0.4.0-beta", false}, {"0.4.0+build.2", false}};
  // A new facility for each case, so no state carries over between versions.
  for (const Case& c : cases) {
    web_->answers["https://feed.test/latest"] =
        answer(200, json{{"version", c.version}, {"url", "https://d.test/p"}, {"signature", "s"}, {"notes", "x"}}.dump());
    auto offer = facility()->check();
    ASSERT_TRUE(offer) << c.version << ": " << offer.error();
    EXPECT_EQ(offer->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*offer)->version, c.version);
    }
  }
}

// The facility's errors come without a code. A number part too large for the version type,
// 99999999999999999999999, is "not one", and 2 << 20 spaces, 2097152 bytes, exceed the feed's
// limit.
TEST_F(FeedTest, UnusableFeedAnswersAreErrors) {
  struct Case {
    HttpResponse response;
    std::string error;
  } cases[] = {
      {answer(200, "<html>"), "the feed's answer is not a JSON object"},
      {answer(200, "[1]"), "the feed's answer is not a JSON object"},
      {answer(200, R"({"url":"https://d.test/p","signature":"s"})"), "the feed's answer has no version text"},
      {answer(200, R"({"version":"1.0.0","signature":"s"})"), "the feed's answer has no url text"},
      {answer(200, R"({"version":"1.0.0","url":"https://d.test/p","signature":7})"), "the feed's answer has no signature text"},
      {answer(200, R"({"version":"99999999999999999999999.0.0","url":"u","signature":"s"})"),
       "the feed offers a version that is not one: 99999999999999999999999.0.0"},
      {answer(200, R"({"version":"latest","url":"u","signature":"s"})"), "the feed offers a version that is not one: latest"},
      {answer(200, std::string(2 << 20, ' ')), "the feed's answer is too long"},
      {answer(500), "the feed answered HTTP 500"},
      {answer(302, "", {{"location", "http://feed.test/plain"}}), "redirected to an address that is not https"},
      {answer(301), "a redirect without an address"},
  };
  for (const Case& c : cases) {
    web_->answers["https://feed.test/latest"] = c.response;
    auto offer = facility()->check();
    ASSERT_FALSE(offer) << c.error;
    EXPECT_EQ(offer.error(), c.error);
  }
  // With no answer the client's "network: " code is dropped and only its description remains.
  web_->answers.clear();
  EXPECT_EQ(facility()->check().error(), "Could not connect to server");
  // A redirect to https is followed, though not forever.
  web_->answers["https://feed.test/latest"] = answer(307, "", {{"location", "/moved"}});
  web_->answers["https://feed.test/moved"] = answer(204);
  EXPECT_TRUE(facility()->check());
  // A redirect to itself repeats until the limit ends it with "too many redirects".
  web_->answers["https://feed.test/moved"] = answer(307, "", {{"location", "/moved"}});
  EXPECT_EQ(facility()->check().error(), "too many redirects");
}

// A program that answers the update's probe, as the real one does.
const std::string starts = "#!/bin/sh\n[ \"$ORVANE_DESKTOP_UPDATE_PROBE\" = 1 ] && echo ready\n";

// Install puts the signed package's files in place and keeps the old program until a restart
// succeeds; a failed restart followed by dropping the facility brings back the old files and ends
// the launch hold.
TEST_F(FeedTest, InstallsASignedPackageKeepsTheOldUntilTheRestartAndPutsItBackWhenThatFails) {
  std::string package = make_package({file("orvane-desktop", starts, 0755), file("version", "0.5.0\n"),
                                       file("app/index.html", "new")});
  web_->answers["https://d.test/p"] = answer(200, package);
  const auto before = installed();
  // The signature's trusted comment names version 0.5.0, matching both the offer and the package's
  // version file.
  UpdateOffer offer{"0.5.0", "https://d.test/p", Signer{keys_->path(), "k"}.sign(package, false, "timestamp:1\tversion:0.5.0")};
  std::vector<bool> held;
  FeedSettings s = settings();
  // hold_launches hears true when the install begins; after a successful install it is not yet
  // released.
  s.hold_launches = [&held](bool on) { held.push_back(on); };
  auto f = facility("https://feed.test/latest", std::move(s));
  std::vector<double> told;
  Status done = f->install(offer, [&told](double share) { told.push_back(share); });
  ASSERT_TRUE(done) << done.error();
  ASSERT_FALSE(told.empty());
  // Whatever shares came before, the last one reported is 1.0.
  EXPECT_DOUBLE_EQ(told.back(), 1.0);
  auto now = installed();
  EXPECT_EQ(now["lib/orvane-desktop/orvane-desktop"], starts);
  EXPECT_EQ(now["lib/orvane-desktop/app/index.html"], "new");
  EXPECT_EQ(now["lib/orvane-desktop/version"], "0.5.0\n");
  // The old version waits beside it, without the package, until the new one has started.
  fs::path kept = folder_.path() / "lib" / (".orvane-desktop.update-" + std::to_string(::getpid()));
  EXPECT_EQ(read_file(kept / "program/orvane-desktop"), "old program");
  EXPECT_FALSE(fs::exists(kept / "package"));
  EXPECT_EQ(held, std::vector<bool>{true});
  // Its exec failed: the old version is back, and held files go to the page.
  EXPECT_EQ(f->restart().error(), "stayed");
  EXPECT_EQ(restarts_, 1);
  // Destroying the facility after the failed restart restores the old folder exactly and releases
  // the launch hold with false.
  f.reset();
  EXPECT_EQ(installed(), before);
  EXPECT_EQ(held, (std::vector<bool>{true, false}));
}

// The package's version file must name the offered version, a version in the signature's trusted
// comment must match the offer, and the package's version must be newer than the running 0.4.0.
// Every failure leaves the folder unchanged.
TEST_F(FeedTest, APackageMustHoldTheOfferedNewerVersionThatItsSignatureNames) {
  const Signer k{keys_->path(), "k"};
  auto package_of = [](const char* version) {
    std::vector<Entry> entries{file("orvane-desktop", starts, 0755)};
    // A null version leaves the version file out of the package.
    if (version) entries.push_back(file("version", std::string(version) + "\n"));
    return make_package(entries);
  };
  struct Case {
    const char* what;
    const char* offered;
    const char* held;
    std::string comment;
    std::string error;
  } cases[] = {
      {"old package offered as new", "9.9.9", "0.3.0", "", "the package holds version 0.3.0, not the offered 9.9.9"},
      {"the running version offered as new", "0.5.0", "0.4.0", "", "the package holds version 0.4.0, not the offered 0.5.0"},
      {"no version file", "0.5.0", nullptr, "", "the package does not say its version"},
      {"signed for an older version", "0.5.0", "0.5.0", "version:0.3.0", "the signature is for version 0.3.0, not the offered 0.5.0"},
      {"an older version, honestly", "0.3.0", "0.3.0", "version:0.3.0", "the package's version 0.3.0 is not newer than the running 0.4.0"},
  };
  const auto before = installed();
  for (const Case& c : cases) {
    std::string package = package_of(c.held);
    web_->answers["https://d.test/p"] = answer(200, package);
    Status done = facility()->install({c.offered, "https://d.test/p", k.sign(package, false, c.comment)});
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), c.error) << c.what;
    EXPECT_EQ(installed(), before) << c.what;
  }
}

// Every failure below leaves the program folder byte for byte as it was, calls hold_launches with
// true then false, and never restarts.
TEST_F(FeedTest, AFailedInstallLeavesTheProgramFolderAsItWas) {
  const Signer k{keys_->path(), "k"}, other{keys_->path(), "other"};
  std::string good = make_package({file("orvane-desktop", starts, 0755), file("version", "0.5.0\n")});
  std::string escaping = make_package({file("orvane-desktop", starts, 0755), file("../escaped", "x")});
  // app/a links to "." so app/a/a is app itself; following app/x's links, a/a/.. is the program
  // folder and two more ".." reach the temporary folder, so etc lies outside, though a purely
  // textual reading of the path would stay inside.
  std::string chained = make_package({file("orvane-desktop", starts, 0755), file("version", "0.5.0\n"),
                                      Entry{"app/a", AE_IFLNK, {}, ".", 0777},
                                      Entry{"app/x", AE_IFLNK, {}, "a/a/../../../etc", 0777}});
  std::string no_program = make_package({file("version", "0.5.0\n")});
  std::string not_one = make_package({file("orvane-desktop", "not a program", 0755), file("version", "0.5.0\n")});
  std::string tampered = good;
  // Flipping one bit in the middle of the package keeps its size but breaks the signature.
  tampered[tampered.size() / 2] ^= 0x40;
  web_->answers = {{"https://d.test/good", answer(200, good)},
                   {"https://d.test/tampered", answer(200, tampered)},
                   {"https://d.test/cut", answer(200, good.substr(0, good.size() - 20))},
                   {"https://d.test/escaping", answer(200, escaping)},
                   {"https://d.test/chained", answer(200, chained)},
                   {"https://d.test/none", answer(200, no_program)},
                   {"https://d.test/not-one", answer(200, not_one)},
                   {"https://d.test/text", answer(200, "just some signed words")},
                   {"https://d.test/huge", answer(200, std::string(3 << 20, 'x'))},
                   {"https://d.test/gone", answer(404)},
                   {"https://d.test/to-http", answer(302, "", {{"location", "http://d.test/good"}})}};
  struct Case {
    std::string url;
    std::string signature;
    std::string error;
  } cases[] = {
      {"https://d.test/good", other.sign(good), "the package was signed with another key"},
      {"https://d.test/good", "", "the signature is not in minisign's format"},
      {"https://d.test/tampered", k.sign(good), "the signature does not match the package"},
      {"https://d.test/cut", k.sign(good), "the signature does not match the package"},
      {"https://d.test/escaping", k.sign(escaping), "the package entry \"../escaped\" points outside the program folder"},
      {"https://d.test/chained", k.sign(chained), "the package entry \"app/x\" links outside the program folder"},
      {"https://d.test/none", k.sign(no_program), "the package holds no program named orvane-desktop"},
      {"https://d.test/not-one", k.sign(not_one), "the new version does not start: Exec format error (os error 8)"},
      {"https://d.test/text", k.sign("just some signed words"), "the package is not a readable archive"},
      {"https://d.test/huge", k.sign(good), "the package is larger than 2 MiB"},
      {"https://d.test/gone", k.sign(good), "the download answered HTTP 404"},
      {"https://d.test/to-http", k.sign(good), "download: redirected to an address that is not https"},
      {"https://d.test/missing", k.sign(good), "download: Could not connect to server"},
      {"http://d.test/good", k.sign(good), "the package address is not https"},
  };
  const auto before = installed();
  for (const Case& c : cases) {
    FeedSettings s = settings();
    // 2 << 20 bytes, 2 MiB; the huge package of 3 << 20 bytes exceeds it.
    s.package_limit = std::size_t{2} << 20;
    std::vector<bool> held;
    s.hold_launches = [&held](bool on) { held.push_back(on); };
    Status installed_now = facility("https://feed.test/latest", std::move(s))->install({"0.5.0", c.url, c.signature});
    ASSERT_FALSE(installed_now) << c.url;
    EXPECT_EQ(installed_now.error(), c.error) << c.url;
    EXPECT_EQ(installed(), before) << c.url;
    EXPECT_EQ(held, (std::vector<bool>{true, false})) << c.url;
  }
  // The escaping entry was refused before anything was written outside the program folder.
  EXPECT_FALSE(fs::exists(folder_.path() / "escaped"));
  EXPECT_EQ(restarts_, 0);

  // A build tree has no version file: it is never replaced.
  fs::remove(program_ / "version");
  EXPECT_EQ(facility()->install({"0.5.0", "https://d.test/good", k.sign(good)}).error(),
            "this copy was not installed, so it cannot replace itself");
}

// The child exits and is reaped, so its id names a process that has ended; a leftover update
// folder named after it is taken as what a killed install left, and the next install removes it.
TEST_F(FeedTest, TheNextInstallRemovesWhatAKilledOneLeft) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  fs::path left = folder_.path() / "lib" / (".orvane-desktop.update-" + std::to_string(gone));
  write_file(left / "package", std::string(1000, 'x'));
  write_file(left / "program/orvane-desktop", "half");
  std::string good = make_package({file("orvane-desktop", starts, 0755), file("version", "0.5.0\n")});
  web_->answers["https://d.test/good"] = answer(200, good);
  // The stale folder's package and half-written program do not stop a good install.
  ASSERT_TRUE(facility()->install({"0.5.0", "https://d.test/good", Signer{keys_->path(), "k"}.sign(good)}));
  EXPECT_FALSE(fs::exists(left));
}

}  // namespace

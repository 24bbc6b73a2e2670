// The relay and the commands' checks against a fake hub window; no HTTP here.

#include <future>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "control/control.h"
#include "control/control_commands.h"
#include "control/test_hub.h"
#include "core/state.h"

using nlohmann::json;

namespace control {
namespace {

using testing::FakeHub;
using testing::Relayed;

// Pointing hub.control at this Control lets the fake hub's answering threads deliver replies to
// it.
struct Relay : ::testing::Test {
  Relay() { hub.control = &control; }
  // Joining here runs before any member is destroyed; control is declared after hub and so is
  // destroyed first, and an answering thread still calling reply on it would otherwise outlive it.
  ~Relay() override { hub.join(); }
  FakeHub hub;
  // Passing true enables the suite, so commands from "main" are accepted.
  Control control{hub, true, Control::Options{std::chrono::seconds(10), {}}};
};

TEST_F(Relay, IdsCountFromOneAndTheScriptCarriesTheMessageAndKey) {
  // The default behaviour echoes, so the first relay is answered; its script carries id 1.
  auto first = control.relay_to_hub(json::parse(R"({"method":"m","id":1,"jsonrpc":"2.0"})"), "control:my-tool");
  ASSERT_EQ(first.kind, RelayOutcome::Kind::answer);
  ASSERT_TRUE(control.start("main"));
  ASSERT_TRUE(control.stop("main"));
  // This second relay comes after a start/stop of the server and still gets id 2: the counter is
  // not reset.
  control.relay_to_hub({{"id", 2}}, "k");
  auto relayed = hub.relayed();
  ASSERT_EQ(relayed.size(), 2u);
  // The keys arrive reordered as id, jsonrpc, method because nlohmann::json keeps object keys
  // sorted. The fallback after the colon reports the relay as missing when the page has no
  // __ovDesktopControl.
  EXPECT_EQ(relayed[0].script,
            R"(window.__ovDesktopControl?window.__ovDesktopControl(1,JSON.parse("{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"m\"}"),)"
            R"({id:"control:my-tool"}):window.__ovInvoke('ov_control_reply',{id:1,answer:null,missing:true}))");
  EXPECT_EQ(relayed[1].id, 2u) << "ids go on across server runs";
  // Both scripts matched the fake hub's expected form and went to "main".
  EXPECT_TRUE(hub.bad_scripts.empty());
}

TEST_F(Relay, AnswersGivenInReverseOrderReachTheirOwnWaiters) {
  std::promise<void> both;
  std::shared_future<void> gate = both.get_future().share();
  std::atomic<int> seen{0};
  hub.set_behaviour([&](const Relayed& r) -> std::optional<json> {
    // Only the second arrival sets the promise, so both relays are held until both have reached
    // the hub; setting it twice would throw.
    if (++seen == 2) both.set_value();
    // The first one waits until the second has been answered.
    if (r.message["n"] == 1) {
      gate.wait();
      // The extra sleep makes the answer for message 2 land first, so each waiter has to be
      // matched by relay id, not by arrival order.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      gate.wait();
    }
    return json{{"for", r.message["n"]}};
  });
  auto one = std::async(std::launch::async, [&] { return control.relay_to_hub({{"n", 1}}, "a"); });
  auto two = std::async(std::launch::async, [&] { return control.relay_to_hub({{"n", 2}}, "b"); });
  EXPECT_EQ(one.get().answer, json({{"for", 1}}));
  EXPECT_EQ(two.get().answer, json({{"for", 2}}));
}

TEST_F(Relay, RepliesOnlyFromTheHubAndMissingAlwaysMeansNotListening) {
  std::promise<std::uint64_t> relayed;
  hub.set_behaviour([&](const Relayed& r) -> std::optional<json> {
    relayed.set_value(r.id);
    return std::nullopt;
  });
  auto waiting = std::async(std::launch::async, [&] { return control.relay_to_hub({{"id", 1}}, "k"); });
  // The real relay id is learned from the hub, so the replies below target the pending relay.
  std::uint64_t id = relayed.get_future().get();

  Status from_app = control.reply("app-notes-1", id, 1, false);
  ASSERT_FALSE(from_app);
  EXPECT_EQ(from_app.error(), "not_allowed: only the hub");
  EXPECT_EQ(control.pending_count(), 1u) << "the relay still waits";
  // Replying from "main" with an unknown id succeeds and leaves the pending relay untouched.
  EXPECT_TRUE(control.reply("main", 9999, 1, false)) << "an id that never relayed is no error";
  EXPECT_EQ(control.pending_count(), 1u);

  // With missing set to true the given answer is ignored; the waiter gets a JSON-RPC error with a
  // null id and code -32603.
  EXPECT_TRUE(control.reply("main", id, {{"real", "answer"}}, true));
  RelayOutcome outcome = waiting.get();
  EXPECT_EQ(outcome.kind, RelayOutcome::Kind::answer);
  EXPECT_EQ(outcome.answer, rpc_error(nullptr, -32603, "Halden's hub is not listening"));
  EXPECT_EQ(control.pending_count(), 0u);
}

TEST_F(Relay, NoHubWindowFailsAtOnceAndTheEndOfTheProcessReleasesWaiters) {
  // Here exists("main") is false, so the relay fails without sending a script.
  hub.hub_open = false;
  EXPECT_EQ(control.relay_to_hub({{"id", 1}}, "k").kind, RelayOutcome::Kind::failure);
  EXPECT_TRUE(hub.relayed().empty());

  hub.hub_open = true;
  hub.set_behaviour([](const Relayed&) { return std::nullopt; });
  auto waiting = std::async(std::launch::async, [&] { return control.relay_to_hub({{"id", 1}}, "k"); });
  while (hub.relayed().empty()) std::this_thread::yield();
  control.shut_down();
  EXPECT_EQ(waiting.get().kind, RelayOutcome::Kind::failure);
  EXPECT_EQ(control.relay_to_hub({{"id", 2}}, "k").kind, RelayOutcome::Kind::failure);
  EXPECT_EQ(hub.relayed().size(), 1u) << "no script after the end";
}

TEST_F(Relay, ClosingTheHubFailsTheWaitingRelaysAtOnce) {
  hub.set_behaviour([](const Relayed&) { return std::nullopt; });
  auto one = std::async(std::launch::async, [&] { return control.relay_to_hub({{"id", 1}}, "a"); });
  auto two = std::async(std::launch::async, [&] { return control.relay_to_hub({{"id", 2}}, "b"); });
  while (hub.relayed().size() < 2) std::this_thread::yield();
  // The no-op deleter lets the fixture-owned Control be handed over as a shared_ptr without being
  // deleted twice.
  std::shared_ptr<Control> held(&control, [](Control*) {});
  WindowListener listener = control_window_listener(held);
  // Another window's end and the hub's close request release nothing; only the hub's destruction
  // does.
  listener("app-notes-1", WindowEvent::destroyed);
  listener("main", WindowEvent::close_requested);
  EXPECT_EQ(one.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "only the hub's end counts";
  // Closing the hub first also makes the relay after the event fail, since exists("main") is now
  // false.
  hub.hub_open = false;
  auto before = std::chrono::steady_clock::now();
  listener("main", WindowEvent::destroyed);
  EXPECT_EQ(one.get().kind, RelayOutcome::Kind::failure);
  EXPECT_EQ(two.get().kind, RelayOutcome::Kind::failure);
  // The failure has to arrive well within the fixture's ten-second option, not after waiting it
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(control.pending_count(), 0u);
  EXPECT_EQ(control.relay_to_hub({{"id", 3}}, "c").kind, RelayOutcome::Kind::failure);
}

TEST(RelayScript, TheMessageTravelsAsTextThePageParses) {
  // An object literal would make "__proto__" the prototype instead of a member.
  json message = json::parse(R"({"id":1,"params":{"__proto__":{"polluted":true}},"method":"m"})");
  // The quote inside the session key is escaped with a backslash inside the {id:...} literal.
  EXPECT_EQ(relay_script(3, message, "control:a\"b"),
            R"(window.__ovDesktopControl?window.__ovDesktopControl(3,)"
            R"(JSON.parse("{\"id\":1,\"method\":\"m\",\"params\":{\"__proto__\":{\"polluted\":true}}}"),)"
            R"({id:"control:a\"b"}):window.__ovInvoke('ov_control_reply',{id:3,answer:null,missing:true}))");
}

TEST(ControlChecks, EveryCommandIsForTheHubOfASuiteOnly) {
  FakeHub hub;
  struct Case {
    bool suite;
    const char* caller;
    const char* error;
    const char* reply_error;  // a reply checks the window alone
  };
  // With the suite off, every command fails the suite check before the window is looked at; reply
  // checks only the window, so "main" may reply even then.
  const Case cases[] = {
      {false, "main", "off: not the suite", nullptr},
      {false, "app-notes-1", "off: not the suite", "not_allowed: only the hub"},
      {true, "app-notes-1", "not_allowed: only the hub", "not_allowed: only the hub"},
      {true, "account", "not_allowed: only the hub", "not_allowed: only the hub"},
      {true, "popup-1", "not_allowed: only the hub", "not_allowed: only the hub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.caller) + (c.suite ? " in the suite" : " outside the suite"));
    Control control(hub, c.suite);
    EXPECT_EQ(control.start(c.caller).error(), c.error);
    EXPECT_EQ(control.stop(c.caller).error(), c.error);
    EXPECT_EQ(control.server(c.caller).error(), c.error);
    EXPECT_EQ(control.new_token(c.caller).error(), c.error);
    EXPECT_EQ(control.drop_session(c.caller, "x").error(), c.error);
    Status reply = control.reply(c.caller, 1, nullptr, false);
    if (c.reply_error) {
      EXPECT_EQ(reply.error(), c.reply_error);
    } else {
      EXPECT_TRUE(reply);
    }
  }
}

TEST(ControlCommands, ArgumentsAreCheckedBeforeAnythingRuns) {
  FakeHub hub;
  auto states = std::make_shared<States>();
  states->manage(std::make_shared<Control>(hub, true));
  CommandTable table;
  register_control_commands(table, states);
  struct Case {
    const char* name;
    json args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"ov_control_drop_session", json::object(),
       "invalid args `id` for command `ov_control_drop_session`: missing required key id"},
      {"ov_control_drop_session", {{"id", 1}},
       "invalid args `id` for command `ov_control_drop_session`: invalid type: a number, expected a string"},
      {"ov_control_reply", {{"answer", 1}}, "invalid args `id` for command `ov_control_reply`: missing required key id"},
      {"ov_control_reply", {{"id", -1}},
       "invalid args `id` for command `ov_control_reply`: invalid type: a number, expected an unsigned integer"},
      {"ov_control_reply", {{"id", "1"}},
       "invalid args `id` for command `ov_control_reply`: invalid type: a string, expected an unsigned integer"},
      {"ov_control_reply", {{"id", 1}, {"missing", "yes"}},
       "invalid args `missing` for command `ov_control_reply`: invalid type: a string, expected a boolean"},
      {"ov_control_reply", {{"id", 1}}, ""},
      {"ov_control_server", json::object(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRequest request(c.name, "main", c.args);
    // The outer result says whether the command name is known; the inner one holds the argument
    // check.
    auto prepared = table.prepare(request);
    // Each checked argument error names the key, the command and the expected type, and a negative
    // id is refused as not unsigned.
    ASSERT_TRUE(prepared);
    if (c.error.empty()) {
      // The bare {"id":1} case is accepted, so answer and missing may be left out of a reply.
      ASSERT_TRUE(*prepared) << prepared->error();
      EXPECT_EQ((*prepared)->runs, Runs::main);
      EXPECT_EQ((*prepared)->job().kind, CommandAnswer::Kind::json);
    } else {
      ASSERT_FALSE(*prepared);
      EXPECT_EQ(prepared->error(), c.error);
    }
  }
  CommandRequest server("ov_control_server", "main");
  // With no server ever started, the status is {"running": false}.
  EXPECT_EQ((*table.prepare(server))->job().value, nlohmann::ordered_json({{"running", false}}));
}

TEST(ControlTokens, FortyThreeUrlSafeCharactersAndNeverTheSame) {
  std::set<std::string> seen;
  // 200 tokens are collected in a set; a set size of 200 shows none repeated in this sample.
  for (int i = 0; i < 200; ++i) {
    std::string token = make_token();
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Session ids are exactly 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(make_session_id(), std::regex("[0-9a-f]{32}")));
}

}  // namespace
}  // namespace control

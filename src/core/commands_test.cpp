/*
 * Tests the command table through the core commands. The fixture manages a default ShellConfig,
 * registers the core commands against a fake window set, and calls each command by name as a
 * caller would: prepare first, then run the job only when preparation succeeded. Further tests
 * check that the first state of a type wins and check the text io_error_text gives for common
 * error numbers.
 */
#include "core/commands.h"

#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/core_commands.h"
#include "core/errors.h"

namespace {

// Keeps one fullscreen flag per label and records every close and fullscreen change. is_fullscreen
// answers false for a label it has never seen and, through the map's operator[], adds that label,
// so exists turns true for it afterwards.
class FakeWindows final : public Windows {
 public:
  std::map<std::string, bool> fullscreen;
  std::vector<std::string> closed;
  std::vector<std::pair<std::string, bool>> fullscreen_calls;
  // Makes is_fullscreen fail, so the branch of ov_set_fullscreen that runs without an answer can
  // be reached.
  bool question_fails = false;

  Status create(const WindowSpec& spec) override {
    fullscreen[spec.label] = false;
    return ok_status();
  }
  bool exists(const std::string& label) override { return fullscreen.count(label) > 0; }
  Result<bool> is_fullscreen(const std::string& label) override {
    if (question_fails) return Error{"no answer"};
    return fullscreen[label];
  }
  void set_fullscreen(const std::string& label, bool on) override {
    fullscreen_calls.emplace_back(label, on);
    fullscreen[label] = on;
  }
  void close(const std::string& label) override { closed.push_back(label); }
  void present(const std::string&) override {}
  void subscribe(WindowListener) override {}
  void evaluate_script(const std::string&, std::string) override {}
};

class CoreCommands : public ::testing::Test {
 protected:
  CoreCommands() {
    // ov_info looks up ShellConfig in its prepare step; without this state every ov_info call is
    // rejected with "state not managed".
    states->manage(std::make_shared<ShellConfig>());
    register_core_commands(table, states, windows);
  }

  // Mirrors the two failure layers. No value from prepare means no command has the name, and that
  // becomes the not-found text. An error Result means prepare rejected the call. Only otherwise
  // does the job run, and it runs inline whatever its Runs value.
  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                     const std::string& label = "main") {
    CommandRequest request{name, label, std::move(args), std::nullopt};
    auto prepared = table.prepare(request);
    if (!prepared) return CommandAnswer::fail(command_not_found_text(name));
    if (!*prepared) return CommandAnswer::fail(prepared->error());
    return (*prepared)->job();
  }

  std::shared_ptr<States> states = std::make_shared<States>();
  FakeWindows windows;
  CommandTable table;
};

TEST_F(CoreCommands, InfoWithoutConfiguration) {
  // No ProgramInfo is managed, so "shell" is the build's version. app, name and version are empty
  // from the default config, and windowId is the calling label.
  CommandAnswer answer = call("ov_info", nlohmann::json::object(), "app-plans-1");
  ASSERT_EQ(answer.kind, CommandAnswer::Kind::json);
  EXPECT_EQ(answer.value.dump(),
            R"({"windowId":"app-plans-1","suite":false,"shell":"0.4.0","app":"","name":"","version":"","platform":"linux"})");
}

TEST_F(CoreCommands, NamesMatchExactly) {
  // Changed case, a prefix, a trailing space and the name without "ov_" must all miss, because
  // lookup is an exact key match.
  for (const char* name : {"OV_INFO", "ov_Info", "ov_inf", "ov_info ", "info"}) {
    CommandAnswer answer = call(name);
    EXPECT_EQ(answer.kind, CommandAnswer::Kind::error) << name;
    EXPECT_EQ(answer.error, std::string("command ") + name + " not found");
  }
}

// Argument errors come from the prepare step, so no job runs and fullscreen_calls stays empty. An
// array given as arguments is reported as a missing key, not as a wrong type.
TEST_F(CoreCommands, InvalidArgumentsAreRejectedBeforeTheCommandRuns) {
  struct Case {
    nlohmann::json args;
    const char* text;
  } cases[] = {
      {nlohmann::json::object(), "invalid args `on` for command `ov_set_fullscreen`: missing required key on"},
      {{{"on", "yes"}}, "invalid args `on` for command `ov_set_fullscreen`: invalid type: a string, expected a boolean"},
      {{{"on", nullptr}}, "invalid args `on` for command `ov_set_fullscreen`: invalid type: null, expected a boolean"},
      {nlohmann::json::array(), "invalid args `on` for command `ov_set_fullscreen`: missing required key on"},
  };
  for (const Case& c : cases) {
    CommandAnswer answer = call("ov_set_fullscreen", c.args);
    EXPECT_EQ(answer.error, c.text);
  }
  EXPECT_TRUE(windows.fullscreen_calls.empty());
}

TEST_F(CoreCommands, FullscreenIsSetOnlyWhenItDiffers) {
  // The window starts unknown, so the query answers false. true differs and is set, the second
  // true matches and is skipped, false differs and is set, and the last false is skipped: two
  // calls in all.
  EXPECT_TRUE(call("ov_set_fullscreen", {{"on", true}}).value.is_null());
  call("ov_set_fullscreen", {{"on", true}});
  call("ov_set_fullscreen", {{"on", false}});
  call("ov_set_fullscreen", {{"on", false}});
  EXPECT_EQ(windows.fullscreen_calls,
            (std::vector<std::pair<std::string, bool>>{{"main", true}, {"main", false}}));

  // When the window cannot say, only "on" is acted upon.
  windows.question_fails = true;
  // With the query failing, `now ? *now != on : on` reduces to `on`: false is skipped and true is
  // set.
  windows.fullscreen_calls.clear();
  call("ov_set_fullscreen", {{"on", false}});
  call("ov_set_fullscreen", {{"on", true}});
  EXPECT_EQ(windows.fullscreen_calls, (std::vector<std::pair<std::string, bool>>{{"main", true}}));
}

TEST_F(CoreCommands, OnlyAccountAndAppWindowsCloseThemselves) {
  // Only "account" and labels that start with "app-" qualify, so "apps" stays open. Every call
  // answers a JSON null whether or not anything closed.
  for (const char* label : {"main", "popup-0", "account", "app-plans-2", "apps"}) {
    CommandAnswer answer = call("ov_close_window", nlohmann::json::object(), label);
    EXPECT_EQ(answer.kind, CommandAnswer::Kind::json);
    EXPECT_TRUE(answer.value.is_null());
  }
  EXPECT_EQ(windows.closed, (std::vector<std::string>{"account", "app-plans-2"}));
}

TEST_F(CoreCommands, MissingStateIsReported) {
  CommandTable bare;
  FakeWindows none;
  // A States with no ShellConfig: the name is still found, so prepare gives a value, but that
  // value holds the error.
  register_core_commands(bare, std::make_shared<States>(), none);
  CommandRequest request{"ov_info", "main", nlohmann::json::object(), std::nullopt};
  auto prepared = bare.prepare(request);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->error(), "state not managed");
}

TEST(States, TheFirstRegistrationWins) {
  States states;
  auto first = std::make_shared<ShellConfig>();
  first->app = "first";
  auto second = std::make_shared<ShellConfig>();
  second->app = "second";
  // manage returns false for a second state of the same type and keeps the first. get of a type
  // never managed is null.
  EXPECT_TRUE(states.manage(first));
  EXPECT_FALSE(states.manage(second));
  EXPECT_EQ(states.get<ShellConfig>()->app, "first");
  EXPECT_EQ(states.get<ShellFlags>(), nullptr);
}

TEST(IoErrorText, KindsAndSystemText) {
  EXPECT_EQ(io_error_text(ENOENT), "not_found: No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EACCES), "permission_denied: Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(EPERM), "permission_denied: Operation not permitted (os error 1)");
  // ENOTDIR falls to the default branch: bare system text with no kind prefix.
  EXPECT_EQ(io_error_text(ENOTDIR), "Not a directory (os error 20)");
}

}  // namespace

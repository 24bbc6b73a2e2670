/*
 * Tests for turning command-line arguments into files to open and for handing those files to
 * pages. The argument tests run read_launch_arguments and launch_paths against a throwaway folder
 * of files, folders, links, a pipe and names that are not UTF-8, and check what is kept and what
 * is refused, with which reason. The LaunchFiles fixture puts a Grants and a Launch into States
 * and registers ov_launch_files in a CommandTable, so each test can drive Launch directly and then
 * ask as a page would. FakeWindows records the windows brought forward and the scripts evaluated
 * in them. Taken together, the tests check that each file reaches a page once, whether it waits
 * for the first ask, arrives as an event, is held over a restart or races the first ask.
 */
#include "files/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/page_events.h"
#include "files/path_text.h"
#include "files/test_support.h"

namespace {

using files_test::FakeWindows;
using files_test::TempFolder;
using nlohmann::json;
using std::string;
using Paths = std::vector<string>;

// Kept paths are joined, never normalized: "plans/./p.dxf" stays root/plans/./p.dxf, and "./a.dxf"
// becomes root/./a.dxf rather than root/a.dxf.
TEST(LaunchPaths, KeepsExistingRegularFilesAsJoined) {
  TempFolder root;
  mkdir((root / "plans").c_str(), 0755);
  // "-dash.dxf" exists on disk, yet the argument "-dash.dxf" must still be skipped as an option.
  for (const char* name : {"a.dxf", "b c.dxf", "plans/p.dxf", "-dash.dxf"}) files_test::write_bytes(root / name, "");
  // link.dxf must come back as link.dxf, not resolved to a.dxf, while folder-link is followed to a
  // folder and refused.
  symlink((root / "a.dxf").c_str(), (root / "link.dxf").c_str());
  symlink((root / "plans").c_str(), (root / "folder-link").c_str());
  // A Latin-1 style byte that is not UTF-8, so the test can check that such a name is kept as raw
  // bytes.
  files_test::write_bytes(root / "\xFF.dxf", "");

  // Dropped from these arguments: the four options, "plans" (a folder), "missing.dxf", both
  // arguments containing "..", "" and "folder-link".
  const Paths args = {"--new-window", "-v", "-", "-dash.dxf", "a.dxf", root / "b c.dxf", "plans", "missing.dxf",
                      "plans/../a.dxf", "plans/./p.dxf", "", "link.dxf", "folder-link", root / "plans/../a.dxf",
                      "\xFF.dxf", "./a.dxf"};
  const Paths expected = {root / "a.dxf",    root / "b c.dxf",  root / "plans/./p.dxf",
                          root / "link.dxf", root / "\xFF.dxf", root / "./a.dxf"};
  EXPECT_EQ(launch_paths(args, root.path()), expected);
  // A working folder written with its separator gives the same paths.
  EXPECT_EQ(launch_paths({"a.dxf"}, root.path() + "/"), Paths{root / "a.dxf"});
}

// The platform hands over an empty working folder when it cannot tell which it
// is: relative arguments then mean nothing, however they look.
TEST(LaunchPaths, WithoutAWorkingFolderOnlyAbsolutePathsCount) {
  TempFolder root;
  files_test::write_bytes(root / "a.dxf", "");
  const string hostname_relative = "etc/hostname";
  struct Case {
    string working_folder;
    Paths expected;
  } cases[] = {
      {"", {root / "a.dxf"}},
      {"relative/folder", {root / "a.dxf"}},
      {".", {root / "a.dxf"}},
      {"/", {"/etc/hostname", root / "a.dxf", root / "a.dxf"}},  // a real "/" is a folder like any other
  };
  for (const Case& c : cases) {
    // The third argument is the absolute root spelled without its leading "/", so it names the
    // real file only when the working folder is "/". The "." argument never counts, because it
    // names a folder.
    const Paths args = {hostname_relative, "a.dxf", root.path().substr(1) + "/a.dxf", "", ".", root / "a.dxf"};
    // With "/" as the working folder, "a.dxf" becomes "/a.dxf", which does not exist, so the three
    // kept paths are /etc/hostname, the stripped root path and the absolute one. For any other
    // working folder, only the absolute argument survives.
    EXPECT_EQ(launch_paths(args, c.working_folder), c.expected) << c.working_folder;
  }
}

// Every argument that is not an option either opens or is told to the person,
// with the reason.
TEST(LaunchPaths, ArgumentsThatCannotBeOpenedSayWhy) {
  TempFolder root;
  mkdir((root / "plans").c_str(), 0755);
  files_test::write_bytes(root / "a\xE9.dxf", "");
  // The pipe exists but is not a regular file, which is what gives the "not a regular file"
  // reason.
  mkfifo((root / "pipe").c_str(), 0600);
  // A regular file used as a folder in "file/x.dxf" must be refused with the same reason as a
  // missing file.
  files_test::write_bytes(root / "file", "");
  struct Case {
    string arg;
    string working_folder;
    std::optional<RefusedLaunch> refused;  // none: opened
  } cases[] = {
      {root / "a\xE9.dxf", "", std::nullopt},
      {"a\xE9.dxf", root.path(), std::nullopt},
      {"--new-window", root.path(), std::nullopt},
      {"", root.path(), std::nullopt},
      {root / "missing.dxf", "", RefusedLaunch{root / "missing.dxf", "there is no such file"}},
      {"missing.dxf", root.path(), RefusedLaunch{root / "missing.dxf", "there is no such file"}},
      {root / "file/x.dxf", "", RefusedLaunch{root / "file/x.dxf", "there is no such file"}},
      {root / "plans", "", RefusedLaunch{root / "plans", "it is a folder, not a file"}},
      {root / "pipe", "", RefusedLaunch{root / "pipe", "it is not a regular file"}},
      {"../x.dxf", root / "plans", RefusedLaunch{root / "plans/../x.dxf",
                                                 "paths that go up a folder with \"..\" are not accepted"}},
      {"a.dxf", "", RefusedLaunch{"a.dxf", "it names no folder, and the folder it was opened from is gone"}},
      {"/", "", RefusedLaunch{"/", "it is not a file the app can be given"}},
      {root / string(300, 'n'), "", RefusedLaunch{root / string(300, 'n'), "File name too long (os error 36)"}},
  };
  for (const Case& c : cases) {
    LaunchArguments got = read_launch_arguments({c.arg}, c.working_folder);
    // Options and empty arguments are neither kept nor refused, so they count toward neither list.
    EXPECT_EQ(got.paths.size(), !c.refused && !c.arg.empty() && c.arg[0] != '-' ? 1u : 0u) << c.arg;
    ASSERT_EQ(got.refused.size(), c.refused ? 1u : 0u) << c.arg;
    if (!c.refused) continue;
    EXPECT_EQ(got.refused[0].path, c.refused->path) << c.arg;
    EXPECT_EQ(got.refused[0].reason, c.refused->reason) << c.arg;
  }
}

// The title and layout depend on the count: one refusal gives a single sentence, and several give
// a heading with one line per file.
TEST(LaunchPaths, TheRefusedAreToldByNameAsTheyLook) {
  RefusedLaunchMessage one = refused_launch_message({{"/h/caf\xE9.dxf", "there is no such file"}});
  EXPECT_EQ(one.title, "File not opened");
  // The name is shown lossily, with U+FFFD for the byte that is not text. The page text form would
  // show the reserved character instead.
  EXPECT_EQ(one.text, "/h/caf\xEF\xBF\xBD.dxf could not be opened: there is no such file.");
  RefusedLaunchMessage two =
      refused_launch_message({{"/h/a.dxf", "there is no such file"}, {"/h/docs", "it is a folder, not a file"}});
  EXPECT_EQ(two.title, "Files not opened");
  EXPECT_EQ(two.text,
            "These files could not be opened:\n/h/a.dxf: there is no such file.\n/h/docs: it is a folder, not a file.");
}

class LaunchFiles : public ::testing::Test {
 protected:
  LaunchFiles() {
    // ov_launch_files finds Grants and Launch through States. MissingStateIsReported shows the
    // command erroring when they are not managed.
    states->manage(grants);
    states->manage(launch);
    register_launch_commands(table, states);
    for (const char* name : {"a.dxf", "b.dxf", "c.dxf"}) files_test::write_bytes(root / name, "");
  }

  // Runs ov_launch_files as if the page in the window `label` had asked. Any error answer fails
  // the test.
  Paths launch_files(const string& label = "main") {
    CommandAnswer answer = files_test::run_command(table, CommandRequest{"ov_launch_files", label, json::object(), {}});
    EXPECT_EQ(answer.kind, CommandAnswer::Kind::json) << answer.error;
    return answer.value.get<Paths>();
  }

  TempFolder root;
  FakeWindows windows;
  std::shared_ptr<Grants> grants = Grants::load(std::nullopt);
  std::vector<std::vector<RefusedLaunch>> told;  // what the person was told
  // Declared after `windows`, `grants` and `told`, because members are initialized in declaration
  // order and the constructor reads all three. The notice records each refusal batch in `told`.
  std::shared_ptr<Launch> launch = std::make_shared<Launch>(
      grants, windows, [this](const std::vector<RefusedLaunch>& refused) { told.push_back(refused); });
  std::shared_ptr<States> states = std::make_shared<States>();
  CommandTable table;
};

TEST_F(LaunchFiles, BeforeThePageAsksFilesWaitInArrivalOrder) {
  launch->deliver(launch_paths({"b.dxf", "a.dxf"}, root.path()));
  // "--new-window" is skipped and the absolute path ignores the "/" working folder. Because the
  // page has not asked yet, the file joins the wait behind b and a, yet main is still presented.
  launch->second_launch({"/usr/bin/orvane-desktop", "--new-window", root / "c.dxf"}, "/");
  EXPECT_TRUE(windows.scripts().empty());
  EXPECT_EQ(windows.presented(), Paths{"main"});
  for (const char* name : {"a.dxf", "b.dxf", "c.dxf"}) EXPECT_TRUE(grants->allows(root / name));

  EXPECT_EQ(launch_files(), (Paths{root / "b.dxf", root / "a.dxf", root / "c.dxf"}));
  // A second ask returns nothing, because the first took every waiting file.
  EXPECT_EQ(launch_files(), Paths{});
}

TEST_F(LaunchFiles, AfterThePageAskedFilesArriveAsOneEvent) {
  // Even an empty first ask marks the main page ready, so later deliveries become events.
  EXPECT_EQ(launch_files(), Paths{});  // ready even with nothing waiting
  launch->second_launch({"orvane-desktop", "a.dxf", "missing.dxf", "c.dxf"}, root.path());
  auto scripts = windows.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].first, "main");
  EXPECT_EQ(scripts[0].second, open_files_event(json{root / "a.dxf", root / "c.dxf"}));
  EXPECT_EQ(launch_files(), Paths{});

  // Nothing qualified: no event, but the main window still comes forward.
  launch->second_launch({"orvane-desktop", "missing.dxf", "--help"}, root.path());
  // An empty argv, with not even the program path, still brings main forward and tells nothing.
  launch->second_launch({}, root.path());
  EXPECT_EQ(windows.scripts().size(), 1u);
  EXPECT_EQ(windows.presented(), (Paths{"main", "main", "main"}));
  // Each launch's missing file is told once; a launch with none tells nothing.
  ASSERT_EQ(told.size(), 2u);
  for (const auto& refused : told) {
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].path, root / "missing.dxf");
  }
}

TEST_F(LaunchFiles, WhileTheProgramReplacesItselfFilesWaitForTheNextVersionOrComeBack) {
  const Paths own{"--flag", root / "a.dxf"};
  // Before the page asked: the next version gets what still waits, not the start's own again.
  launch->deliver({root / "a.dxf"});
  launch->hold(true);
  launch->second_launch({"orvane-desktop", "b.dxf"}, root.path());
  // Before the page has asked, the restart gets the file still pending (a), then the held one (b),
  // and not `own`.
  EXPECT_EQ(launch->restart_arguments(own), (Paths{root / "a.dxf", root / "b.dxf"}));
  EXPECT_TRUE(windows.scripts().empty());

  // The restart failed: the held file reaches this page, once.
  launch->hold(false);
  EXPECT_EQ(launch_files(), (Paths{root / "a.dxf", root / "b.dxf"}));
  launch->hold(true);
  launch->second_launch({"orvane-desktop", "c.dxf"}, root.path());
  EXPECT_TRUE(windows.scripts().empty());
  // Once the page has asked, the start's own arguments go again, then what was held.
  EXPECT_EQ(launch->restart_arguments(own), (Paths{"--flag", root / "a.dxf", root / "c.dxf"}));
  launch->hold(false);
  auto scripts = windows.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].second, open_files_event(json{root / "c.dxf"}));
  EXPECT_EQ(launch_files(), Paths{});
}

TEST_F(LaunchFiles, DroppedFilesGoToTheWindowTheyWereDroppedOn) {
  // An app window's page gets them at once, granted.
  launch->deliver_to("app-plans-2", {root / "b.dxf"});
  auto scripts = windows.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], (std::pair<string, string>{"app-plans-2", open_files_event(json{root / "b.dxf"})}));
  EXPECT_TRUE(grants->allows(root / "b.dxf"));
  // The main window's wait for its page, as launch files do.
  launch->deliver_to("main", {root / "a.dxf"});
  launch->deliver_to("main", {});
  launch->deliver_to("app-plans-2", {});
  // Deliveries with empty path lists send no event, whatever the window.
  EXPECT_EQ(windows.scripts().size(), 1u);
  EXPECT_EQ(launch_files(), Paths{root / "a.dxf"});
}

// Names that are not UTF-8 reach the page as text that names them again; a
// restart hands the next version the files themselves.
TEST_F(LaunchFiles, PathsReachThePageAsTextThatNamesThemAgain) {
  mkdir((root / "set\xE9").c_str(), 0755);
  files_test::write_bytes(root / "set\xE9/\xFF.ovsheets", "");
  files_test::write_bytes(root / "d\xE9.dxf", "");
  files_test::write_bytes(root / "d\xE8.dxf", "");
  launch->deliver({root / "set\xE9/\xFF.ovsheets", root / "d\xE9.dxf"});
  launch->hold(true);
  launch->second_launch({"orvane-desktop", "d\xE8.dxf"}, root.path());
  // Restart arguments are the raw bytes, so the next process can open the same files.
  EXPECT_EQ(launch->restart_arguments({}), (Paths{root / "set\xE9/\xFF.ovsheets", root / "d\xE9.dxf", root / "d\xE8.dxf"}));
  launch->hold(false);

  const Paths texts = launch_files();
  EXPECT_EQ(texts, (Paths{path_to_text(root / "set\xE9/\xFF.ovsheets"), path_to_text(root / "d\xE9.dxf"),
                          path_to_text(root / "d\xE8.dxf")}));
  // Grants accept the text form as well as the raw path.
  for (const string& text : texts) EXPECT_TRUE(grants->check_text(text)) << text;
  EXPECT_TRUE(grants->allows(root / "set\xE9/other.dxf"));  // a sheet set grants its folder

  launch->second_launch({"orvane-desktop", root / "d\xE9.dxf"}, "/");
  ASSERT_EQ(windows.scripts().size(), 1u);
  // After the first ask, an event carries the text form.
  EXPECT_EQ(windows.scripts()[0].second, open_files_event(json{path_to_text(root / "d\xE9.dxf")}));
  EXPECT_TRUE(told.empty());
}

TEST_F(LaunchFiles, OtherWindowsAskTheirOwnList) {
  launch->deliver({root / "a.dxf"});
  // Without a suite lookup, windows other than main are answered [] and take nothing from main's
  // wait.
  EXPECT_EQ(launch_files("app-plans-1"), Paths{});
  EXPECT_EQ(launch_files("popup-0"), Paths{});

  CommandTable with_suite;
  register_launch_commands(with_suite, states, [](const string& label) {
    return label == "app-plans-1" ? Paths{"/stored/x.dxf"} : Paths{};
  });
  CommandAnswer answer =
      files_test::run_command(with_suite, CommandRequest{"ov_launch_files", "app-plans-1", json::object(), {}});
  EXPECT_EQ(answer.value.dump(), R"(["/stored/x.dxf"])");

  // None of that made the main window ready: its files still wait for it.
  EXPECT_TRUE(windows.scripts().empty());
  EXPECT_EQ(launch_files(), Paths{root / "a.dxf"});
}

TEST_F(LaunchFiles, MissingStateIsReported) {
  CommandTable bare;
  register_launch_commands(bare, std::make_shared<States>());
  CommandRequest request{"ov_launch_files", "main", json::object(), {}};
  // The command is found, so prepare returns a result, but that result carries the error instead
  // of a job.
  auto prepared = bare.prepare(request);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->error(), "state not managed");
}

// Deliveries racing the first ov_launch_files: every path reaches the page exactly
// once, either in the answer or in an event.
TEST(LaunchRace, NoPathIsLostOrRepeated) {
  // 200 rounds, each yielding a different number of times (round % 50) before take_for_main, so
  // the first ask lands at varied points among the deliveries.
  for (int round = 0; round < 200; ++round) {
    FakeWindows windows;
    Launch launch(Grants::load(std::nullopt), windows);
    constexpr int threads = 3;
    constexpr int per_thread = 20;
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
      senders.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < per_thread; ++i) launch.deliver({"/r/" + std::to_string(t) + "-" + std::to_string(i)});
      });
    go = true;
    for (int spin = 0; spin < round % 50; ++spin) std::this_thread::yield();
    Paths seen = launch.take_for_main();
    for (std::thread& sender : senders) sender.join();

    for (const auto& [label, script] : windows.scripts()) {
      const string prefix = "window.__ovDesktopOpen&&window.__ovDesktopOpen(";
      ASSERT_EQ(script.rfind(prefix, 0), 0u);
      // Each event is the prefix, a JSON array and one closing ")", so the slice drops the prefix
      // and the final character.
      for (const json& path : json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)))
        seen.push_back(path.get<string>());
    }
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread)) << "round " << round;
    // After sorting, 60 paths with no adjacent equal pair means none was lost or repeated.
    ASSERT_TRUE(std::adjacent_find(seen.begin(), seen.end()) == seen.end()) << "round " << round;
  }
}

}  // namespace

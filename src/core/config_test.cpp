/*
 * Tests the parsing of shell.json text and the rule that one wrong-typed field voids the file.
 * Also covers the depth limit through both parsing and loading, lookup in the content folder's
 * parent, the flags script text and the title fallback.
 */
#include "core/config.h"

#include <fstream>

#include <gtest/gtest.h>

namespace {

TEST(ShellConfig, ParsesEveryKey) {
  // "other" is an unknown key holding an array; it is ignored, not rejected.
  auto config = parse_shell_config(R"({"app":"draxel","name":"Draxel Pro","version":"1.2.3",
    "headers":{"X-B":"2","X-A":"1"},"suite":true,"account":false,"updates":{"feed":"x"},"other":[1]})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->app, "draxel");
  EXPECT_EQ(config->name, "Draxel Pro");
  EXPECT_EQ(config->version, "1.2.3");
  EXPECT_EQ(config->headers.size(), 2u);
  // Written as X-B then X-A, but the map's order puts X-A first.
  EXPECT_EQ(config->headers.begin()->first, "X-A");
  EXPECT_TRUE(config->suite);
  EXPECT_FALSE(config->account_on());
  ASSERT_TRUE(config->updates);
  EXPECT_EQ((*config->updates)["feed"], "x");
}

TEST(ShellConfig, AccountIsOnUnlessFalse) {
  for (const char* text : {"{}", R"({"account":null})", R"({"account":true})"}) {
    auto config = parse_shell_config(text);
    ASSERT_TRUE(config) << text;
    EXPECT_TRUE(config->account_on()) << text;
  }
}

TEST(ShellConfig, AnyFieldOfTheWrongTypeInvalidatesTheFile) {
  // Also covers top-level values that are not objects, unfinished text, empty text and content
  // after a valid object.
  for (const char* text :
       {R"({"suite":"yes"})", R"({"name":3})", R"({"app":null})", R"({"headers":{"X":1}})", R"({"headers":[]})",
        R"({"account":"no"})", R"({"updates":true})", R"([])", R"("x")", "{", "", R"({"name":"a"} trailing)"}) {
    EXPECT_FALSE(parse_shell_config(text)) << text;
  }
}

// Every start would crash on a file that nests deeper than the stack allows.
TEST(ShellConfig, NestingTooDeepGivesTheDefaults) {
  // 200000 levels is far past max_json_depth (512). The reader refuses the 513th open container,
  // so the deep value is never built and never copied recursively.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_FALSE(parse_shell_config(R"({"name":"Deep","updates":{"feed":)" + deep + "}}"));
  EXPECT_FALSE(parse_shell_config(deep));

  auto root = std::filesystem::temp_directory_path() / ("cfg-deep-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "app");
  // Loading must give full defaults, not a config that keeps the name read before the deep part.
  std::ofstream(root / "shell.json") << R"({"name":"Deep","updates":)" << deep << "}";
  ShellConfig config = load_shell_config(root / "app");
  EXPECT_EQ(config.name, "");
  EXPECT_FALSE(config.updates);
  std::filesystem::remove_all(root);
}

TEST(ShellConfig, ReadFromTheParentOfTheContentFolder) {
  auto root = std::filesystem::temp_directory_path() / ("cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "app");
  std::ofstream(root / "shell.json") << R"({"name":"Outside"})";
  // The shell.json inside the content folder is ignored. The trailing-slash form of the folder
  // still reaches the parent.
  std::ofstream(root / "app" / "shell.json") << R"({"name":"Inside"})";
  EXPECT_EQ(load_shell_config(root / "app").name, "Outside");
  EXPECT_EQ(load_shell_config(root / "app/").name, "Outside");

  // The outer file now has a wrong-typed suite, so the name is lost too. An empty folder path has
  // no parent and also gets defaults.
  std::ofstream(root / "shell.json") << R"({"name":"Outside","suite":"x"})";
  EXPECT_EQ(load_shell_config(root / "app").name, "");
  EXPECT_EQ(load_shell_config("").name, "");
  std::filesystem::remove_all(root);
}

TEST(ShellFlags, ScriptText) {
  EXPECT_EQ(ShellFlags(false, false).script, "window.__ovShellFlags=Object.freeze({account:false,suite:false});");
  EXPECT_EQ(ShellFlags(true, true).script, "window.__ovShellFlags=Object.freeze({account:true,suite:true});");
}

TEST(ShellConfig, TitleFallsBackToTheProductName) {
  ShellConfig config;
  // An empty name gives the build's product name.
  EXPECT_EQ(main_title(config), "Draxel");
  config.name = "Plans";
  EXPECT_EQ(main_title(config), "Plans");
}

}  // namespace

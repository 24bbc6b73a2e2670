/*
 * Tests the per-user folder rules with environments built from maps, and checks how the content
 * folder is chosen between the built-in folder and the variable, including how relative names are
 * made absolute.
 */
#include "core/folders.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The map is copied into the lookup, so the lookup outlives the argument.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UserFolders, XdgRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> data, config, cache;
  } cases[] = {
      {{{"HOME", "/home/p"}}, "/home/p/.local/share/app.id", "/home/p/.config/app.id", "/home/p/.cache/app.id"},
      {{{"HOME", "/home/p"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}},
       "/d/app.id", "/c/app.id", "/k/app.id"},
      // Not an absolute path: as if unset.
      {{{"HOME", "/home/p"}, {"XDG_DATA_HOME", "rel/d"}, {"XDG_CONFIG_HOME", ""}},
       "/home/p/.local/share/app.id", "/home/p/.config/app.id", "/home/p/.cache/app.id"},
      {{{"XDG_CONFIG_HOME", "/c"}}, std::nullopt, "/c/app.id", std::nullopt},
      {{}, std::nullopt, std::nullopt, std::nullopt},
  };
  // The cases cover: HOME only; every variable set; relative and empty variables ignored; no HOME,
  // where only an absolute XDG_CONFIG_HOME gives a folder; and an empty environment.
  for (const Case& c : cases) {
    Folders folders = user_folders(env_of(c.env), "app.id");
    auto text = [](const std::optional<std::filesystem::path>& p) {
      return p ? std::optional<std::string>(p->string()) : std::nullopt;
    };
    EXPECT_EQ(text(folders.data), c.data);
    EXPECT_EQ(text(folders.config), c.config);
    EXPECT_EQ(text(folders.cache), c.cache);
  }
}

TEST(ContentFolder, BuiltInWinsWhenItHasAnIndex) {
  auto root = std::filesystem::temp_directory_path() / ("content-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "res" / "app");
  auto env = env_of({{"ORVANE_DESKTOP_ROOT", "/elsewhere"}});

  // No index.html in the built-in folder: the variable names the content.
  EXPECT_EQ(find_content_folder(root / "res", env), "/elsewhere");
  // An empty variable is returned unchanged, as an empty path.
  EXPECT_EQ(find_content_folder(root / "res", env_of({{"ORVANE_DESKTOP_ROOT", ""}})), "");
  // Neither: the built-in folder all the same.
  EXPECT_EQ(find_content_folder(root / "res", env_of({})), root / "res" / "app");
  // With no resource folder the built-in path is empty, and so is the answer.
  EXPECT_EQ(find_content_folder(std::nullopt, env_of({})), "");

  std::ofstream(root / "res" / "app" / "index.html") << "<p>hi</p>";
  // Once index.html exists, the built-in folder wins even with the variable set.
  EXPECT_EQ(find_content_folder(root / "res", env), root / "res" / "app");
  std::filesystem::remove_all(root);
}

TEST(ContentFolder, TheVariableNamesAWholeFolderWhoseParentHoldsTheConfiguration) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  struct Case {
    std::string value;
    std::filesystem::path folder;
  };
  // Relative names are made absolute against the current folder, "demo/../app" collapses, doubled
  // slashes merge, a trailing slash is dropped, and "/" stays.
  const Case cases[] = {
      {"app", cwd / "app"},
      {"./app/", cwd / "app"},
      {"demo/../app", cwd / "app"},
      {"/srv/app/", "/srv/app"},
      {"/srv//app", "/srv/app"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::filesystem::path folder = find_content_folder(std::nullopt, env_of({{"ORVANE_DESKTOP_ROOT", c.value}}));
    EXPECT_EQ(folder, c.folder);
  }
}

}  // namespace

#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The build's configuration file `shell.json`, read once at start-up.
struct ShellConfig {
  std::string app;
  std::string name;
  std::string version;
  std::map<std::string, std::string> headers;
  bool suite = false;
  std::optional<bool> account;           // absent or null: sign-in on
  std::optional<nlohmann::json> updates;  // the feed settings object, when given

  bool account_on() const { return account.value_or(true); }
};

// Parses the text of `shell.json`. Any field of the wrong type, or text that is
// not a JSON object, makes the whole file invalid: the answer is then none.
std::optional<ShellConfig> parse_shell_config(std::string_view text);

// Reads `shell.json` from the parent of the content folder; defaults when the
// folder has no parent or the file is missing or invalid.
ShellConfig load_shell_config(const std::filesystem::path& content_folder);

// Which optional features this build has, and the script that tells the pages.
struct ShellFlags {
  bool account = true;
  bool suite = false;
  std::string script;

  ShellFlags(bool account_on, bool suite_on);
};

// The main window's title: `name` when set, else the product name.
std::string main_title(const ShellConfig& config);

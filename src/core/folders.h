#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Reads an environment variable; none when unset. Injected so the folder rules
// can be tested without touching the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// The per-user folders of this application, by the XDG rules: the variable when it
// names an absolute path, else the usual folder under HOME; none without either.
struct Folders {
  std::optional<std::filesystem::path> data;    // grants.json, places.json, updates.json
  std::optional<std::filesystem::path> config;  // .window-state.json
  std::optional<std::filesystem::path> cache;   // the webview's caches
};

Folders user_folders(const EnvLookup& env, const std::string& app_id);

// Where the app's files are: the resource folder's `app` when it holds an
// index.html, else ORVANE_DESKTOP_ROOT when set, else the resource folder's `app`.
std::filesystem::path find_content_folder(const std::optional<std::filesystem::path>& resource_folder,
                                          const EnvLookup& env);

/*
 * Resolves where per-user data is kept and where the app's content is read from, using an
 * environment lookup passed in by the caller. process_env adapts getenv to that lookup.
 */
#include "core/folders.h"

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

namespace {

std::optional<fs::path> xdg_base(const EnvLookup& env, const char* variable, const char* under_home) {
  // Only an absolute value counts: "rel/d" or "" fall through to HOME.
  if (auto value = env(variable); value && !value->empty() && (*value)[0] == '/') return fs::path(*value);
  auto home = env("HOME");
  // With no HOME, or an empty one, the folder is none.
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / under_home;
}

}  // namespace

Folders user_folders(const EnvLookup& env, const std::string& app_id) {
  Folders folders;
  if (auto base = xdg_base(env, "XDG_DATA_HOME", ".local/share")) folders.data = *base / app_id;
  if (auto base = xdg_base(env, "XDG_CONFIG_HOME", ".config")) folders.config = *base / app_id;
  if (auto base = xdg_base(env, "XDG_CACHE_HOME", ".cache")) folders.cache = *base / app_id;
  return folders;
}

fs::path find_content_folder(const std::optional<fs::path>& resource_folder, const EnvLookup& env) {
  fs::path built_in = resource_folder ? *resource_folder / "app" : fs::path();
  std::error_code ec;
  // The error_code overload turns a failed check into false, not an exception.
  if (fs::is_regular_file(built_in / "index.html", ec)) return built_in;
  if (auto root = env("ORVANE_DESKTOP_ROOT")) {
    // shell.json is read beside the folder: a relative name, or one ending in a
    // slash, must still have the right parent.
    fs::path folder(*root);
    // An empty variable comes back as an empty path, not made absolute.
    if (folder.empty()) return folder;
    fs::path whole = fs::absolute(folder, ec);
    // If absolute fails, the value is kept as given.
    if (!ec) folder = whole.lexically_normal();
    // lexically_normal keeps a trailing slash, leaving no filename. "/srv/app/" steps to its
    // parent "/srv/app", while "/" is left as it is.
    if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
    return folder;
  }
  return built_in;
}

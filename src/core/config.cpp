/*
 * Reads the shell's configuration file. parse_shell_config turns text into a ShellConfig, ignores
 * unknown keys, and rejects the whole file when any known key has the wrong type.
 * load_shell_config finds the file beside the content folder and falls back to defaults on any
 * failure. ShellFlags builds the script the pages get, and main_title picks the window title.
 */
#include "core/config.h"

#include <fstream>
#include <sstream>

#include "build_config.h"
#include "core/json_read.h"

namespace {

using nlohmann::json;

// An absent key leaves `out` untouched and counts as success. A present value that is not a
// string, null included, fails: {"app":null} makes the file invalid.
bool read_string(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<ShellConfig> parse_shell_config(std::string_view text) {
  std::optional<json> read = read_json(text);
  // read_json refuses text nested deeper than max_json_depth and text holding more than one value.
  // A top-level array or string fails the object check.
  if (!read || !read->is_object()) return std::nullopt;
  const json& doc = *read;

  ShellConfig config;
  if (!read_string(doc, "app", config.app) || !read_string(doc, "name", config.name) ||
      !read_string(doc, "version", config.version))
    return std::nullopt;

  if (auto it = doc.find("headers"); it != doc.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return std::nullopt;
      // Header names keep their case. The std::map orders them, so "X-A" comes before "X-B"
      // whatever the file's order.
      config.headers[key] = value.get<std::string>();
    }
  }
  if (auto it = doc.find("suite"); it != doc.end()) {
    if (!it->is_boolean()) return std::nullopt;
    config.suite = it->get<bool>();
  }
  // Unlike suite, a null account or updates counts as absent rather than as a type error.
  if (auto it = doc.find("account"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    config.account = it->get<bool>();
  }
  if (auto it = doc.find("updates"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    config.updates = *it;
  }
  return config;
}

ShellConfig load_shell_config(const std::filesystem::path& content_folder) {
  // For "/srv/app" the parent is "/srv". For "/srv/app/" parent_path gives "/srv/app", so the code
  // steps up once more to reach "/srv".
  std::filesystem::path parent = content_folder.parent_path();
  // "/srv/app/" has the parent "/srv/app" by path rules; the folder's parent is wanted.
  if (!content_folder.has_filename() && content_folder.has_relative_path())
    parent = parent.parent_path();
  // "" has an empty parent, and "/" is its own parent; both get the defaults.
  if (parent.empty() || parent == content_folder) return {};

  std::ifstream in(parent / "shell.json", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  // bad() signals a failed read. A missing file was already caught by the open check above.
  if (in.bad()) return {};
  // An invalid file gives the same defaults as a missing one, never a partly filled config.
  return parse_shell_config(text.str()).value_or(ShellConfig{});
}

ShellFlags::ShellFlags(bool account_on, bool suite_on) : account(account_on), suite(suite_on) {
  // ShellFlags(true, false) yields
  // "window.__ovShellFlags=Object.freeze({account:true,suite:false});".
  script = std::string("window.__ovShellFlags=Object.freeze({account:") + (account ? "true" : "false") +
           ",suite:" + (suite ? "true" : "false") + "});";
}

std::string main_title(const ShellConfig& config) {
  // An empty name falls back, whether it was absent or given as "".
  return config.name.empty() ? std::string(build::product_name) : config.name;
}

/*
 * Turns a page's permission requests into a verdict, a question and a listed answer, and keeps
 * remembered answers and per-window zoom in one JSON file. decide and query_state only read a map
 * of remembered answers, such as the one PageSettings::permissions() returns. PageSettings guards
 * both maps with one mutex, and each change that saves rewrites the whole file while still holding
 * it. load builds the object and fills it through read, which replaces state rather than merging.
 */
#include "desktop/permissions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "files/file_commands.h"

namespace desktop {

namespace {

struct Named {
  Permission kind;
  std::string_view name;
};
constexpr std::array<Named, 5> remembered_names{{
    {Permission::notifications, "notifications"},
    {Permission::geolocation, "geolocation"},
    {Permission::camera, "camera"},
    {Permission::microphone, "microphone"},
    {Permission::clipboard, "clipboard-read"},
}};

// Ascending order is what next_zoom's forward and reverse scans rely on; the ends equal min_zoom
// and max_zoom.
constexpr std::array<double, 13> zoom_levels{0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

// What the app wants to do, as the end of "Draxel wants to …".
std::string wanted(const std::vector<Permission>& kinds) {
  auto has = [&](Permission kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
  // The first match wins, so camera with geolocation reads as "use your camera", and an empty list
  // or notifications alone falls through to the notifications text.
  if (has(Permission::camera) && has(Permission::microphone)) return "use your camera and microphone";
  if (has(Permission::camera)) return "use your camera";
  if (has(Permission::microphone)) return "use your microphone";
  if (has(Permission::screen)) return "see and share your screen";
  if (has(Permission::geolocation)) return "know your location";
  if (has(Permission::clipboard)) return "see text and images copied to the clipboard";
  return "send you notifications";
}

}  // namespace

std::string_view permission_name(Permission kind) {
  for (const Named& n : remembered_names)
    if (n.kind == kind) return n.name;
  // Only screen is missing from the table, so it lands here; permission_named never maps "screen"
  // back, so a file key by that name is dropped on read.
  return "screen";
}

std::optional<Permission> permission_named(std::string_view name) {
  for (const Named& n : remembered_names)
    if (n.name == name) return n.kind;
  return std::nullopt;
}

Verdict decide(const std::vector<Permission>& kinds, const std::map<Permission, bool>& remembered,
               bool foreign_content) {
  if (kinds.empty() || foreign_content) return Verdict::deny;
  if (!remembers(kinds)) return Verdict::ask;
  bool all_allowed = true;
  for (Permission kind : kinds) {
    auto it = remembered.find(kind);
    // One remembered refusal denies the whole request at once; a kind with no answer turns it into
    // a question. Camera allowed with microphone unknown gives ask; camera allowed with microphone
    // refused gives deny.
    if (it != remembered.end() && !it->second) return Verdict::deny;
    if (it == remembered.end()) all_allowed = false;
  }
  return all_allowed ? Verdict::allow : Verdict::ask;
}

bool remembers(const std::vector<Permission>& kinds) {
  // Sharing the screen is asked every time, as browsers do.
  return std::find(kinds.begin(), kinds.end(), Permission::screen) == kinds.end();
}

std::string_view query_state(std::optional<Permission> kind, const std::map<Permission, bool>& remembered,
                             bool app_origin) {
  if (!app_origin) return "denied";
  if (!kind) return "prompt";
  auto it = remembered.find(*kind);
  if (it == remembered.end()) return "prompt";
  return it->second ? "granted" : "denied";
}

Question question(std::string_view app, const std::vector<Permission>& kinds) {
  Question q;
  q.text = std::string(app) + " wants to " + wanted(kinds) + ".";
  // Promises remembering only when remembers() keeps the answer, matching PageSettings::remember
  // skipping requests that include the screen.
  q.detail = remembers(kinds) ? std::string(app) +
                                    " will remember your answer. To change it later, right-click in the window "
                                    "and choose Permissions."
                              : "You will be asked again next time.";
  return q;
}

std::string describe(Permission kind, bool allowed) {
  std::string what;
  switch (kind) {
    case Permission::notifications: what = "Notifications"; break;
    case Permission::geolocation: what = "Your location"; break;
    case Permission::camera: what = "Camera"; break;
    case Permission::microphone: what = "Microphone"; break;
    case Permission::clipboard: what = "Text and images copied to the clipboard"; break;
    case Permission::screen: what = "Your screen"; break;
  }
  return what + (allowed ? ": allowed" : ": not allowed");
}

double next_zoom(double current, int direction) {
  if (direction > 0) {
    // The 1e-6 margin makes a value sitting on a step move to its neighbour: 1.0 goes to 1.1,
    // while 1.17, between steps, goes to 1.25.
    for (double level : zoom_levels)
      if (level > current + 1e-6) return level;
    return zoom_levels.back();
  }
  // Any direction that is not positive, zero included, steps out; past either end the end level is
  // returned, so 0.3 out stays 0.3.
  for (auto it = zoom_levels.rbegin(); it != zoom_levels.rend(); ++it)
    if (*it < current - 1e-6) return *it;
  return zoom_levels.front();
}

std::shared_ptr<PageSettings> PageSettings::load(std::optional<std::filesystem::path> data_folder) {
  // Without a file, save() returns at once and answers last only as long as the object.
  if (!data_folder) return std::make_shared<PageSettings>(std::nullopt);
  auto settings = std::make_shared<PageSettings>(*data_folder / page_settings_file_name);
  std::ifstream in(*data_folder / page_settings_file_name, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) settings->read(text.str());
  }
  return settings;
}

void PageSettings::read(std::string_view text) {
  // Parsing happens before the lock; state is cleared first, so malformed text or a non-object
  // document leaves nothing remembered.
  std::optional<nlohmann::json> doc = read_json(text);
  std::lock_guard lock(mutex_);
  permissions_.clear();
  zoom_.clear();
  if (!doc || !doc->is_object()) return;
  if (auto it = doc->find("permissions"); it != doc->end() && it->is_object())
    for (auto& [name, value] : it->items())
      if (auto kind = permission_named(name); kind && value.is_boolean()) permissions_[*kind] = value.get<bool>();
  if (auto it = doc->find("zoom"); it != doc->end() && it->is_object())
    for (auto& [name, value] : it->items()) {
      if (!value.is_number() || name.empty()) continue;
      double level = value.get<double>();
      // The default 1.0 is not stored and other finite levels are clamped: 9 reads as 3.0, 0.01 as
      // 0.3.
      if (std::isfinite(level) && level != 1.0) zoom_[name] = std::clamp(level, min_zoom, max_zoom);
    }
}

std::map<Permission, bool> PageSettings::permissions() const {
  std::lock_guard lock(mutex_);
  return permissions_;
}

void PageSettings::remember(const std::vector<Permission>& kinds, bool allowed) {
  // A request including the screen is not kept; otherwise each listed kind gets the same answer,
  // replacing any earlier one.
  if (!remembers(kinds)) return;
  std::lock_guard lock(mutex_);
  for (Permission kind : kinds) permissions_[kind] = allowed;
  save();
}

void PageSettings::forget(Permission kind) {
  std::lock_guard lock(mutex_);
  if (permissions_.erase(kind)) save();
}

double PageSettings::zoom(const std::string& window) const {
  std::lock_guard lock(mutex_);
  auto it = zoom_.find(window);
  return it == zoom_.end() ? 1.0 : it->second;
}

void PageSettings::set_zoom(const std::string& window, double level) {
  if (window.empty() || !std::isfinite(level)) return;
  std::lock_guard lock(mutex_);
  // A level within 1e-6 of 1.0 is erased rather than stored, so zoom() falls back to 1.0 and the
  // file holds no default entries.
  if (std::abs(level - 1.0) < 1e-6)
    zoom_.erase(window);
  else
    zoom_[window] = std::clamp(level, min_zoom, max_zoom);
  save();
}

void PageSettings::save() const {
  if (!file_) return;
  std::error_code ignored;
  // A failure here is ignored and the write result below is discarded too, so the in-memory change
  // stands even when nothing reaches disk.
  std::filesystem::create_directories(file_->parent_path(), ignored);
  nlohmann::json permissions = nlohmann::json::object();
  for (const auto& [kind, allowed] : permissions_) permissions[std::string(permission_name(kind))] = allowed;
  nlohmann::json document{{"permissions", permissions}, {"zoom", zoom_}};
  (void)write_file_atomically(file_->string(), document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace desktop

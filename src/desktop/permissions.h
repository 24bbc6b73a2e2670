#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a page may ask of the person beyond its files: the app is one origin,
// so an answer is the app's, remembered with its state (page-settings.json,
// beside grants.json) and taken back by the person. Pure logic and a small
// state object; the shell asks the questions and applies the answers.
namespace desktop {

enum class Permission { notifications, geolocation, camera, microphone, clipboard, screen };

// The name in page-settings.json and in the Permissions API ("clipboard-read"
// is the clipboard's; screen sharing is never remembered, so has no file name).
std::string_view permission_name(Permission kind);
std::optional<Permission> permission_named(std::string_view name);

enum class Verdict { allow, deny, ask };

// What a request for `kinds` (a camera and a microphone together are two)
// gets. `remembered` holds the app's remembered answers (true: allowed).
// `foreign_content`: content of another origin has loaded in the page, and the
// webview does not say which frame asked, so the request cannot be the app's
// for sure: refused, and nothing remembered applies.
Verdict decide(const std::vector<Permission>& kinds, const std::map<Permission, bool>& remembered,
               bool foreign_content);

// Whether the person's answer for these kinds is kept for next time.
bool remembers(const std::vector<Permission>& kinds);

// What navigator.permissions.query answers: "granted", "denied" or "prompt".
std::string_view query_state(std::optional<Permission> kind, const std::map<Permission, bool>& remembered,
                             bool app_origin);

// The question, in a box titled with the app's name.
struct Question {
  std::string text;    // "Draxel wants to know your location."
  std::string detail;  // what happens to the answer
};
Question question(std::string_view app, const std::vector<Permission>& kinds);

// How a remembered answer is listed where the person takes it back.
std::string describe(Permission kind, bool allowed);

// Zoom levels of a window's page, as browsers step them.
double next_zoom(double current, int direction);  // direction: +1 in, -1 out
inline constexpr double min_zoom = 0.3;
inline constexpr double max_zoom = 3.0;

inline constexpr const char* page_settings_file_name = "page-settings.json";

// The app's remembered answers and each app window's zoom, in
// page-settings.json: {"permissions": {"notifications": true, …}, "zoom":
// {"main": 1.25, …}}. Written whole after every change, under the lock; a
// missing or malformed file, or a member that makes no sense, reads as nothing
// remembered.
class PageSettings {
 public:
  static std::shared_ptr<PageSettings> load(std::optional<std::filesystem::path> data_folder);
  explicit PageSettings(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

  std::map<Permission, bool> permissions() const;
  void remember(const std::vector<Permission>& kinds, bool allowed);
  void forget(Permission kind);

  // 1.0 when none is kept. `window` names what is zoomed ("main", a suite app).
  double zoom(const std::string& window) const;
  void set_zoom(const std::string& window, double level);

  // page-settings.json's text read into this object's state (used by load).
  void read(std::string_view text);

 private:
  void save() const;  // with mutex_ held

  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  std::map<Permission, bool> permissions_;
  std::map<std::string, double> zoom_;
};

}  // namespace desktop

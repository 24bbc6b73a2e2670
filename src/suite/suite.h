#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform.h"
#include "core/result.h"
#include "core/state.h"
#include "files/grants.h"

// Suite windows: the hub ("main") opens, lists and focuses one window per suite
// app, and each app's window comes back where it was last placed.

inline constexpr const char* suite_off_error = "off: not the suite";
inline constexpr const char* not_hub_error = "not_allowed: only the hub opens windows";
inline constexpr const char* unknown_window_error = "unknown window";
inline constexpr const char* no_hub_error = "no hub";
inline constexpr const char* hub_label = "main";
inline constexpr const char* hub_app_name = "halden";
inline constexpr const char* places_file_name = "places.json";

// The size of a new app window with no usable remembered place (it opens
// maximized; this is its restore size).
inline constexpr int default_app_width = 1440;
inline constexpr int default_app_height = 900;

// Where an app's window was last: outer frame position in physical pixels,
// content size in logical pixels. Also the value layout of places.json.
struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool maximized = false;
  bool operator==(const Place&) const = default;
};

using PlaceMap = std::map<std::string, Place>;

// The app a window label belongs to: "main" is the hub ("halden"), app-NAME-N an
// app window; anything else (sign-in window, popups) is not a suite window.
std::optional<std::string> window_app(std::string_view label);

// places.json's text: an object of app name to place, each place an object with
// the five members or a five-element array in the order x, y, w, h, maximized.
// Any fault anywhere (bad JSON, a missing member, a wrong type, a number out of
// range, a repeated app name) gives none: the whole file is discarded.
std::optional<PlaceMap> parse_places(std::string_view text);
// The compact form written to places.json.
std::string places_text(const PlaceMap& places);

// A place is usable when some monitor (physical pixels) overlaps it by at least
// 64 pixels across and 32 down.
bool place_usable(const Place& place, const std::vector<Rect>& monitors);

// Size, position and maximized of a new app window: the remembered place when it
// is usable, at least the app minimum in size; otherwise maximized with the
// default restore size and the position left to the window system.
void apply_place(WindowSpec& spec, const std::optional<Place>& place,
                 const std::optional<std::vector<Rect>>& monitors);

// A window's current place; none when its position or size cannot be read.
std::optional<Place> place_of_window(Windows& windows, const std::string& label);

// The arguments of opening an app window.
struct OpenArgs {
  std::string app;
  std::vector<std::string> paths;
  std::string search;
};

// "args" of ov_windows_open: "app" required, "paths" and "search" optional. The
// error is the text of the fault, for the caller's invalid-args message.
Result<OpenArgs> parse_open_args(const nlohmann::json& args);

class Suite {
 public:
  // places.json in the data folder, read now; without a folder places live in
  // memory only. Any read fault means no remembered places, silently.
  static std::shared_ptr<Suite> load(std::filesystem::path content_root,
                                     std::optional<std::filesystem::path> data_folder, bool on);

  Suite(std::filesystem::path content_root, std::optional<std::filesystem::path> places_file, PlaceMap places,
        bool on);

  bool on() const { return on_; }

  // Every refusal of opening, in order, without taking a window number.
  Status check_open(const std::string& caller, const OpenArgs& args, const Grants& grants) const;

  // ov_windows_open: the checks, then a number, the grants and launch list, and
  // the window. UI thread; no lock is held while the window is made. The result
  // is the new window's label.
  Result<std::string> open(Windows& windows, const States& states, Grants& grants, const std::string& caller,
                           const OpenArgs& args);

  // ov_windows_list: [{"id", "app", "title", "focused"}], the hub first, then by
  // label byte by byte.
  Result<nlohmann::ordered_json> list(Windows& windows) const;

  // ov_windows_focus and ov_windows_focus_hub.
  Status focus(Windows& windows, const std::string& id) const;
  Status focus_hub(Windows& windows) const;

  // Every window's events; only app windows' matter. UI thread.
  void handle_window_event(Windows& windows, const std::string& label, WindowEvent event);

  // The paths handed to an app window, once; empty after the first call.
  std::vector<std::string> take_launch_paths(const std::string& label);

  // Stores the place and writes places.json under the places lock.
  void save_place(const std::string& app, const Place& place);
  std::optional<Place> place(const std::string& app) const;

 private:
  void remember_place(const std::string& app, const Place& place);
  void write_places() const;  // with places_mutex_ held

  const std::filesystem::path content_root_;
  const std::optional<std::filesystem::path> places_file_;
  const bool on_;
  std::atomic<std::uint32_t> next_number_{1};

  mutable std::mutex launch_mutex_;
  std::map<std::string, std::vector<std::string>> launch_lists_;

  mutable std::mutex places_mutex_;
  PlaceMap places_;
};

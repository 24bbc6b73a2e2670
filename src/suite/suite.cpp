/*
 * Opens app windows when the hub asks, and remembers where each app's window last sat. Suite::load
 * reads the places file once into places_. open runs check_open, takes a number from the shared
 * atomic counter, grants the paths, stores a launch list, builds a WindowSpec through apply_place
 * and creates the window. handle_window_event then keeps places_ current from the window system,
 * writes the file on a close request and again on destroy, and drops the launch list.
 * launch_mutex_ guards launch_lists_ and places_mutex_ guards places_; the two are never held
 * together.
 */
#include "suite/suite.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include "core/app_window.h"
#include "core/json_read.h"
#include "core/page_events.h"
#include "files/file_commands.h"
#include "files/path_text.h"
#include "protocol/content.h"

namespace {

// Every app window label starts with this; window_app strips it off again.
constexpr std::string_view app_prefix = "app-";
// A 32-letter name is accepted and a 33-letter one refused.
constexpr std::size_t max_app_name = 32;
// Counts the leading '?', so "?" plus 511 letters is the longest search accepted.
constexpr std::size_t max_search = 512;
// Far above any real places file; a larger one was not written by us.
constexpr std::uintmax_t max_places_file = std::uintmax_t{4} << 20;

// Only lowercase ASCII letters and digits, so "../draxel", "Draxel" and "dra-xel" are refused.
// With no hyphen allowed, the label "app-NAME-N" splits back into NAME at its last hyphen. The
// hub's own name is refused even though its folder exists.
bool is_app_name(std::string_view name) {
  if (name.empty() || name.size() > max_app_name || name == hub_app_name) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// An empty search adds nothing to the URL. Any other must start with '?' and hold only printable
// ASCII other than '#' and '\\', because open appends it to the app's URL unchanged. A space, a
// control byte, DEL and any byte of a UTF-8 sequence are all refused.
bool is_search(std::string_view search) {
  if (search.empty()) return true;
  if (search.size() > max_search || search[0] != '?') return false;
  return std::all_of(search.begin(), search.end(), [](char c) {
    // Compared as unsigned so bytes 0x80 and up count as large, not as negative chars.
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E && c != '#' && c != '\\';
  });
}

// An integer JSON number within [low, high]; floats, booleans and text are not.
template <class T>
std::optional<T> integer_in_range(const nlohmann::json& value) {
  // nlohmann stores a non-negative integer as unsigned, so only the upper bound needs a check;
  // 4294967296 for uint32_t gives none.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(n);
  }
  // Only negative integers get here, since unsigned ones returned above. For uint32_t the lower
  // bound is 0, so -1 is refused.
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(n);
  }
  // Floats land here, even whole ones such as 1.0, and so do strings, booleans and null.
  return std::nullopt;
}

// Each number must fit its field exactly, and maximized must be a JSON boolean; 0 or null is
// refused.
std::optional<Place> place_from(const nlohmann::json& x, const nlohmann::json& y, const nlohmann::json& w,
                                const nlohmann::json& h, const nlohmann::json& maximized) {
  auto px = integer_in_range<std::int32_t>(x);
  auto py = integer_in_range<std::int32_t>(y);
  auto pw = integer_in_range<std::uint32_t>(w);
  auto ph = integer_in_range<std::uint32_t>(h);
  if (!px || !py || !pw || !ph || !maximized.is_boolean()) return std::nullopt;
  return Place{*px, *py, *pw, *ph, maximized.get<bool>()};
}

// An array needs exactly five elements in the order x, y, w, h, maximized. An object needs exactly
// five members, and all five names present. Together these refuse any extra member, because a
// sixth would make the size 6.
std::optional<Place> parse_place(const nlohmann::json& value) {
  static constexpr const char* members[] = {"x", "y", "w", "h", "maximized"};
  if (value.is_array()) {
    if (value.size() != 5) return std::nullopt;
    return place_from(value[0], value[1], value[2], value[3], value[4]);
  }
  if (!value.is_object() || value.size() != 5) return std::nullopt;
  for (const char* member : members)
    if (!value.contains(member)) return std::nullopt;
  return place_from(value["x"], value["y"], value["w"], value["h"], value["maximized"]);
}

// Sends {"id": label, "type": type} to the hub page. Nothing is sent if no hub window exists.
void notify_hub(Windows& windows, const std::string& label, const char* type) {
  if (!windows.exists(hub_label)) return;
  push_page_event(windows, hub_label, windows_event(nlohmann::ordered_json{{"id", label}, {"type", type}}));
}

// A value above INT_MAX becomes INT_MAX, so the cast to int never turns negative.
int clamp_to_int(std::uint32_t value) { return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX)); }

}  // namespace

// "main" maps to the hub's app name. Any other label must be "app-", a name, a hyphen and decimal
// digits that fit in 32 bits. The name is everything before the last hyphen, so "app-my-app-7"
// gives "my-app" and "app-draxel--1" gives "draxel-". Case is not checked here, so "app-Viewer-4"
// gives "Viewer".
std::optional<std::string> window_app(std::string_view label) {
  if (label == hub_label) return std::string(hub_app_name);
  if (!label.starts_with(app_prefix)) return std::nullopt;
  std::string_view rest = label.substr(app_prefix.size());
  const std::size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(dash + 1);
  // Refuses an empty number, "+1" and "1a" before any parsing.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars reports out of range for 4294967296, so that label is not a suite window.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return std::string(rest.substr(0, dash));
}

std::optional<PlaceMap> parse_places(std::string_view text) {
  // A repeated app name is refused: we never write one, and which copy a reader
  // keeps would decide where a window opens.
  std::optional<nlohmann::json> document = read_json(text, DuplicateMembers::refuse);
  // The top level must be an object; "null", an empty text and a top-level array all give none.
  if (!document || !document->is_object()) return std::nullopt;
  PlaceMap places;
  for (const auto& [app, value] : document->items()) {
    std::optional<Place> place = parse_place(value);
    // One bad place discards every place, the good ones included.
    if (!place) return std::nullopt;
    places.emplace(app, *place);
  }
  return places;
}

// Apps come out in PlaceMap's key order, each with its members in the order x, y, w, h, maximized,
// e.g. {"draxel":{"x":300,"y":200,"w":1200,"h":700,"maximized":false}}. Indent -1 gives a single
// line, and replace turns invalid UTF-8 in a name into U+FFFD rather than throwing.
std::string places_text(const PlaceMap& places) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [app, place] : places) {
    document[app] = nlohmann::ordered_json{
        {"x", place.x}, {"y", place.y}, {"w", place.w}, {"h", place.h}, {"maximized", place.maximized}};
  }
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An empty monitor list is never usable, because any_of finds nothing; a zero-sized place can't
// overlap anything either. Worked example: the right monitor ends at 3200, and a place at x 3136
// and width 1000 gives min(3200, 4136) - max(1920, 3136) = 64 across, which is enough; at x 3137
// the result is 63 and the place is refused.
bool place_usable(const Place& place, const std::vector<Rect>& monitors) {
  // 64-bit sums: sizes up to 2^32 and edges near the ends of the range must not wrap.
  return std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) {
    std::int64_t across = std::min<std::int64_t>(std::int64_t(m.x) + m.width, std::int64_t(place.x) + place.w) -
                          std::max<std::int64_t>(m.x, place.x);
    std::int64_t down = std::min<std::int64_t>(std::int64_t(m.y) + m.height, std::int64_t(place.y) + place.h) -
                        std::max<std::int64_t>(m.y, place.y);
    return across >= 64 && down >= 32;
  });
}

void apply_place(WindowSpec& spec, const std::optional<Place>& place,
                 const std::optional<std::vector<Rect>>& monitors) {
  // Unknown monitors fall through to the default, just as an unusable place does.
  if (place && monitors && place_usable(*place, *monitors)) {
    // No larger than the whole desktop: a hand-edited size of billions would
    // have the window system and the web view allocate for it.
    std::int64_t right = INT32_MIN, bottom = INT32_MIN, left = INT32_MAX, top = INT32_MAX;
    for (const Rect& m : *monitors) {
      left = std::min<std::int64_t>(left, m.x);
      top = std::min<std::int64_t>(top, m.y);
      right = std::max<std::int64_t>(right, std::int64_t(m.x) + m.width);
      bottom = std::max<std::int64_t>(bottom, std::int64_t(m.y) + m.height);
    }
    // Caps the size at the desktop extent and then at INT_MAX. A width of 4294967295 over monitors
    // spanning 0 to 3200 gives 3200.
    const auto cap = [](std::uint32_t value, std::int64_t extent) {
      return clamp_to_int(static_cast<std::uint32_t>(std::min<std::int64_t>(value, extent)));
    };
    // Raised to the app minimum afterwards, so a saved 300 by 200 opens at 960 by 600.
    spec.width = std::max(cap(place->w, right - left), app_min_width);
    spec.height = std::max(cap(place->h, bottom - top), app_min_height);
    // The position is not capped. It is in physical pixels, and physical_position tells the window
    // system so.
    spec.x = place->x;
    spec.y = place->y;
    spec.physical_position = true;
    spec.maximized = place->maximized;
    return;
  }
  // The window opens maximized, with 1440 by 900 as its restore size. Resetting x and y leaves its
  // position to the window system.
  spec.width = default_app_width;
  spec.height = default_app_height;
  spec.x.reset();
  spec.y.reset();
  spec.physical_position = false;
  spec.maximized = true;
}

// The position stays in physical pixels, while the content size is divided by the scale to get
// logical pixels. A 2401 by 1400 window at scale 2 gives 1200 by 700, and its position is kept as
// it is. A scale that is missing, zero, negative, NaN or infinite counts as 1. An unknown
// maximized state counts as false.
std::optional<Place> place_of_window(Windows& windows, const std::string& label) {
  std::optional<Point> position = windows.outer_position(label);
  std::optional<Size> size = windows.content_size(label);
  if (!position || !size) return std::nullopt;
  double scale = windows.scale_factor(label).value_or(1.0);
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  auto logical = [scale](std::int32_t physical) {
    // Clamped before the cast, since a negative or oversized double can't be converted to
    // uint32_t; a size of -5 gives 0. The cast truncates, so 1200.5 becomes 1200.
    double value = std::clamp(physical / scale, 0.0, 4294967295.0);
    return static_cast<std::uint32_t>(value);
  };
  return Place{position->x, position->y, logical(size->width), logical(size->height),
               windows.is_maximized(label).value_or(false)};
}

// Checks only the shape. Absent or null "paths" and "search" leave them empty; the content is
// checked later, in check_open.
Result<OpenArgs> parse_open_args(const nlohmann::json& args) {
  if (!args.is_object()) return Error{"expected an object"};
  OpenArgs out;
  auto app = args.find("app");
  if (app == args.end() || !app->is_string()) return Error{"`app` must be a string"};
  out.app = app->get<std::string>();
  if (auto paths = args.find("paths"); paths != args.end() && !paths->is_null()) {
    if (!paths->is_array()) return Error{"`paths` must be a list of strings"};
    for (const auto& path : *paths) {
      if (!path.is_string()) return Error{"`paths` must be a list of strings"};
      out.paths.push_back(path.get<std::string>());
    }
  }
  if (auto search = args.find("search"); search != args.end() && !search->is_null()) {
    if (!search->is_string()) return Error{"`search` must be a string"};
    out.search = search->get<std::string>();
  }
  return out;
}

// Without a data folder, places live in memory only. A missing, unreadable or oversized file
// leaves places empty, but the path is still kept, so the next write creates or replaces the file.
std::shared_ptr<Suite> Suite::load(std::filesystem::path content_root,
                                   std::optional<std::filesystem::path> data_folder, bool on) {
  if (!data_folder) return std::make_shared<Suite>(std::move(content_root), std::nullopt, PlaceMap{}, on);
  std::filesystem::path file = *data_folder / places_file_name;
  PlaceMap places;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (!ec && size <= max_places_file) {
    std::ifstream in(file, std::ios::binary);
    std::string text(size, '\0');
    // read fails if the file shrank after file_size, and peek must then see the end. So a file
    // that changed in between is dropped whole rather than half read.
    if (in.read(text.data(), static_cast<std::streamsize>(size)) && in.peek() == std::ifstream::traits_type::eof()) {
      if (auto parsed = parse_places(text)) places = std::move(*parsed);
    }
  }
  return std::make_shared<Suite>(std::move(content_root), std::move(file), std::move(places), on);
}

Suite::Suite(std::filesystem::path content_root, std::optional<std::filesystem::path> places_file, PlaceMap places,
             bool on)
    : content_root_(std::move(content_root)),
      places_file_(std::move(places_file)),
      on_(on),
      places_(std::move(places)) {}

// Each check returns at its first failure. The order is: suite off, caller not the hub, bad name,
// no index.html, bad search, then each path in turn.
Status Suite::check_open(const std::string& caller, const OpenArgs& args, const Grants& grants) const {
  if (!on_) return Error{suite_off_error};
  if (caller != hub_label) return Error{not_hub_error};
  if (!is_app_name(args.app)) return Error{"unknown app"};
  // Refused when resolve_content_path finds nothing for the app's index.html, as with a folder
  // that has none.
  if (!protocol::resolve_content_path(content_root_, "/apps/" + args.app + "/index.html"))
    return Error{"unknown app " + args.app};
  if (!is_search(args.search)) return Error{"bad search"};
  // The paths are page text, as the shell handed them out.
  for (const std::string& text : args.paths) {
    // The page's text is decoded back to a path; an undecodable text gives path_from_text's own
    // error.
    Result<std::string> path = path_from_text(text);
    if (!path) return Error{path.error()};
    // The error quotes the text as sent, e.g. "/home/p/x/../a.dxf", not the decoded path.
    if (!grants.allows(*path)) return Error{"not_allowed: " + text};
  }
  return ok_status();
}

Result<std::string> Suite::open(Windows& windows, const States& states, Grants& grants, const std::string& caller,
                                const OpenArgs& args) {
  // The checks come before fetch_add, so a refused open never uses up a number.
  if (Status checked = check_open(caller, args, grants); !checked) return Error{checked.error()};

  // One counter for all apps, starting at 1. A window that then fails to be created still uses its
  // number, so the next window gets the one after.
  const std::uint32_t number = next_number_.fetch_add(1);
  const std::string label = std::string(app_prefix) + args.app + "-" + std::to_string(number);
  if (!args.paths.empty()) {
    // Each path is granted as opened before the window exists. A failed create leaves those grants
    // in place.
    for (const std::string& text : args.paths)
      if (Result<std::string> path = path_from_text(text)) grants.add_opened(*path);
    // Stored only when there are paths. The list stays until the page takes it or the window is
    // destroyed.
    std::lock_guard lock(launch_mutex_);
    launch_lists_[label] = args.paths;
  }

  // The search has passed is_search, so appending it can't add a fragment, a space or a backslash
  // to the URL.
  WindowSpec spec = app_window_builder(states, label, protocol::app_url("apps/" + args.app + "/index.html") + args.search,
                                       args.app);
  // Looked up by app name, not label, so every window of an app opens at that app's one remembered
  // place.
  apply_place(spec, place(args.app), windows.monitors());
  spec.script_windows = true;
  if (Status created = windows.create(spec); !created) {
    // The paths stay granted; only the list for a window that never was goes.
    std::lock_guard lock(launch_mutex_);
    launch_lists_.erase(label);
    return Error{created.error()};
  }
  // The hub is told only after the window was created.
  notify_hub(windows, label, "opened");
  return label;
}

// Labels that window_app rejects, such as the sign-in window and popups, are left out. Sorting by
// plain string order puts "app-draxel-10" before "app-draxel-2", and "app-Viewer-4" before both. A
// missing title becomes "" and an unknown focus becomes false.
Result<nlohmann::ordered_json> Suite::list(Windows& windows) const {
  if (!on_) return Error{suite_off_error};
  struct Entry {
    std::string id;
    std::string app;
  };
  std::vector<Entry> entries;
  for (std::string& label : windows.window_labels()) {
    if (std::optional<std::string> app = window_app(label)) entries.push_back({std::move(label), std::move(*app)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool a_hub = a.id == hub_label;
    const bool b_hub = b.id == hub_label;
    if (a_hub != b_hub) return a_hub;
    return a.id < b.id;  // byte order: char_traits<char> compares as unsigned
  });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Entry& entry : entries) {
    out.push_back(nlohmann::ordered_json{{"id", entry.id},
                                         {"app", entry.app},
                                         {"title", windows.title(entry.id).value_or("")},
                                         {"focused", windows.is_focused(entry.id).value_or(false)}});
  }
  return out;
}

// The id must be a suite label and an existing window, so "main" passes while "account" or a
// closed app window doesn't. An error from the window system is passed back unchanged.
Status Suite::focus(Windows& windows, const std::string& id) const {
  if (!on_) return Error{suite_off_error};
  if (!window_app(id) || !windows.exists(id)) return Error{unknown_window_error};
  return windows.focus(id);
}

Status Suite::focus_hub(Windows& windows) const {
  if (!on_) return Error{suite_off_error};
  if (!windows.exists(hub_label)) return Error{no_hub_error};
  return windows.focus(hub_label);
}

// Moves and resizes only update memory. A close request stores the place and writes the file.
// Destroyed writes again, so a move after the close request still counts; it also drops the launch
// list and tells the hub "closed". Labels that aren't app windows are ignored.
void Suite::handle_window_event(Windows& windows, const std::string& label, WindowEvent event) {
  // The hub makes no windows events of its own.
  if (label == hub_label) return;
  std::optional<std::string> app = window_app(label);
  if (!app) return;
  switch (event) {
    case WindowEvent::moved:
    case WindowEvent::resized:
      // If the position or size can't be read, the event is dropped and the earlier place stays.
      if (std::optional<Place> now = place_of_window(windows, label)) remember_place(*app, *now);
      break;
    case WindowEvent::close_requested:
      if (std::optional<Place> now = place_of_window(windows, label)) save_place(*app, *now);
      break;
    case WindowEvent::destroyed: {
      {
        std::lock_guard lock(places_mutex_);
        // An app with no remembered place writes nothing, so no file is created for it.
        if (places_.count(*app)) write_places();
      }
      {
        std::lock_guard lock(launch_mutex_);
        launch_lists_.erase(label);
      }
      notify_hub(windows, label, "closed");
      break;
    }
    case WindowEvent::focused:
      notify_hub(windows, label, "focus");
      break;
  }
}

// Moved out and erased, so a second call for the same label, or a call for an unknown label,
// returns empty.
std::vector<std::string> Suite::take_launch_paths(const std::string& label) {
  std::lock_guard lock(launch_mutex_);
  auto it = launch_lists_.find(label);
  if (it == launch_lists_.end()) return {};
  std::vector<std::string> paths = std::move(it->second);
  launch_lists_.erase(it);
  return paths;
}

void Suite::save_place(const std::string& app, const Place& place) {
  std::lock_guard lock(places_mutex_);
  places_[app] = place;
  write_places();
}

// Returned as a copy taken under the lock.
std::optional<Place> Suite::place(const std::string& app) const {
  std::lock_guard lock(places_mutex_);
  auto it = places_.find(app);
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

// Memory only, so a stream of move events never touches the disk.
void Suite::remember_place(const std::string& app, const Place& place) {
  std::lock_guard lock(places_mutex_);
  places_[app] = place;
}

void Suite::write_places() const {
  // A suite loaded without a data folder keeps its places in memory alone.
  if (!places_file_) return;
  std::error_code ignored;
  // The data folder may not exist yet. If this fails, the write below fails too and is ignored.
  std::filesystem::create_directories(places_file_->parent_path(), ignored);
  // Replaced whole through a temporary beside it: a crash mid-write leaves the
  // old places. Failures are ignored; memory keeps the places.
  (void)write_file_atomically(places_file_->string(), places_text(places_));
}

/*
 * Prepares the window specification every app window starts from, keeps a minimum window size
 * within a monitor's work area, decides whether an existing view can serve a requested window,
 * numbers popups, and moves popups that are off every monitor. The functions do not call one
 * another. The only shared state is the popup counter, which lives for the whole process. The
 * sizes, positions and specifications they work with come from the caller; nothing here reads the
 * screen itself.
 */
#include "core/app_window.h"

#include <algorithm>
#include <atomic>

#include "core/config.h"
#include "core/embedded.h"

WindowSpec app_window_builder(const States& states, std::string label, std::string url, std::string title) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = std::move(title);
  // The flags script goes first and the bridge second only when ShellFlags is managed; otherwise
  // the bridge is the only script. same_view compares this list in order, so swapping the two
  // scripts makes a different view.
  if (auto flags = states.get<ShellFlags>()) spec.startup_scripts.push_back(flags->script);
  spec.startup_scripts.emplace_back(embedded::text("bridge.js"));
  spec.min_width = app_min_width;
  spec.min_height = app_min_height;
  spec.app_handlers = true;
  return spec;
}

Size fit_minimum(Size wanted, const std::optional<Rect>& work_area, int frame) {
  // A missing or non-positive work area counts as unknown, so the wanted size is returned
  // untouched.
  if (!work_area || work_area->width <= 0 || work_area->height <= 0) return wanted;
  // Never below a size a page can still be used in.
  constexpr int floor_width = 320, floor_height = 240;
  // The result is the wanted size limited to the room, but never pushed below the floor, and never
  // raised above what was wanted. For 960 wanted in a 960 wide area, the room is 944:
  // min(960,944)=944 and min(960,320)=320, giving 944. For a 200 wide area the room is 184, so the
  // floor of 320 wins. A wanted 200 stays 200, because min(200,320)=200.
  auto fit = [](int want, int room, int floor) { return std::max(std::min(want, room), std::min(want, floor)); };
  // Only a quarter of the frame comes off the width, while the full frame comes off the height.
  // With a frame of 64, an area 960 by 525 yields 944 by 461.
  return Size{fit(wanted.width, work_area->width - frame / 4, floor_width),
              fit(wanted.height, work_area->height - frame, floor_height)};
}

bool same_view(const WindowSpec& made, const WindowSpec& wanted) {
  // Width, height, position, maximized and the minimum size are left out, so windows that differ
  // only in those fields can share one view.
  return made.label == wanted.label && made.url == wanted.url && made.title == wanted.title &&
         made.startup_scripts == wanted.startup_scripts && made.command_channel == wanted.command_channel &&
         made.script_windows == wanted.script_windows && made.app_handlers == wanted.app_handlers;
}

std::string next_popup_label() {
  // fetch_add on an atomic gives each caller a distinct number even across threads. The first
  // label is popup-0.
  static std::atomic<std::uint64_t> counter{0};
  return "popup-" + std::to_string(counter.fetch_add(1));
}

std::optional<Rect> place_popup(const Rect& popup, const std::optional<std::vector<Rect>>& monitors,
                                const std::optional<Rect>& main_monitor, const std::optional<Rect>& own_monitor) {
  // 64-bit sums: rectangles near the ends of the 32-bit range must not wrap.
  auto overlaps = [&](const Rect& m) {
    // Widths and heights are computed as far edge minus near edge. The result is negative when the
    // rectangles do not meet, so it fails the threshold just as a small overlap does.
    std::int64_t w = std::min<std::int64_t>(std::int64_t(m.x) + m.width, std::int64_t(popup.x) + popup.width) -
                     std::max<std::int64_t>(m.x, popup.x);
    std::int64_t h = std::min<std::int64_t>(std::int64_t(m.y) + m.height, std::int64_t(popup.y) + popup.height) -
                     std::max<std::int64_t>(m.y, popup.y);
    // Both limits are inclusive: an overlap of exactly 64 by 32 keeps the popup where it is, while
    // 63 wide moves it.
    return w >= 64 && h >= 32;
  };
  // An unknown monitor list counts as no overlap, so the popup is placed on the reference monitor.
  if (monitors && std::any_of(monitors->begin(), monitors->end(), overlaps)) return std::nullopt;

  // The main window's monitor wins whenever both are known; with neither known the popup is left
  // alone.
  const std::optional<Rect>& reference = main_monitor ? main_monitor : own_monitor;
  if (!reference) return std::nullopt;
  Rect placed;
  placed.width = std::min(popup.width, reference->width);
  placed.height = std::min(popup.height, reference->height);
  // The popup is centred after shrinking, using 64-bit sums with integer division. For the right
  // monitor (1920, 0, 1280, 1024) and a popup 3000 by 500, the width becomes 1280 and x stays
  // 1920. The height stays 500 and y is (1024-500)/2 = 262.
  placed.x = static_cast<std::int32_t>(reference->x + (std::int64_t(reference->width) - placed.width) / 2);
  placed.y = static_cast<std::int32_t>(reference->y + (std::int64_t(reference->height) - placed.height) / 2);
  return placed;
}

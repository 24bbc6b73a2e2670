#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/state.h"

// No window that shows the app gets smaller than this.
inline constexpr int app_min_width = 960;
inline constexpr int app_min_height = 600;

// The recipe every window that shows the app is prepared by: its title, the
// flags script and the page bridge as start-up scripts, the minimum size, and the
// page handlers (navigation, new windows, downloads, document titles). The caller
// adds size, position and maximized, then builds it.
WindowSpec app_window_builder(const States& states, std::string label, std::string url, std::string title);

// A window's minimum inner size, kept within the work area of its monitor
// (logical pixels) less `frame` for the window manager's title bar and
// borders: a minimum larger than the screen would put the window's bottom out
// of reach. Without a known work area the minimum is as wanted.
inline constexpr int frame_allowance = 64;
Size fit_minimum(Size wanted, const std::optional<Rect>& work_area, int frame = frame_allowance);

// Whether a view made for `made` can be the view of the window `wanted`: the
// same label, address, start-up scripts, page settings and handlers (which name
// the window by its title). The window's size and place are the window's own.
bool same_view(const WindowSpec& made, const WindowSpec& wanted);

// Popup labels: popup-0, popup-1, … from one process-wide counter.
std::string next_popup_label();

// Where a new popup goes so it can be seen: nowhere new (none) when it overlaps
// some monitor by at least 64 by 32 pixels; otherwise shrunk to and centred on the
// reference monitor (that of the main window, else the popup's own). Physical pixels.
std::optional<Rect> place_popup(const Rect& popup, const std::optional<std::vector<Rect>>& monitors,
                                const std::optional<Rect>& main_monitor, const std::optional<Rect>& own_monitor);

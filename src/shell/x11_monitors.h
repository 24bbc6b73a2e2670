#pragma once

#include <optional>
#include <vector>

#include <gdk/gdk.h>

#include "core/platform.h"

// The X server's own monitor list, in device pixels; none off X11 or without
// RandR 1.5. GDK leaves out monitors that no output drives (ones a person set
// up with xrandr --setmonitor to split a wide screen), though the window
// manager places and maximizes windows by them all.
std::optional<std::vector<Rect>> x11_monitors(GdkDisplay* display);

// Kept apart from the rest of the shell: Xlib's headers define macros (Status,
// None, Bool) that clash with the shell's own names.
#include "shell/x11_monitors.h"

#ifdef GDK_WINDOWING_X11
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#endif

std::optional<std::vector<Rect>> x11_monitors(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(xdisplay, &event_base, &error_base) || !XRRQueryVersion(xdisplay, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5))
    return std::nullopt;
  int count = 0;
  XRRMonitorInfo* found = XRRGetMonitors(xdisplay, DefaultRootWindow(xdisplay), True, &count);
  if (!found) return std::nullopt;
  std::vector<Rect> out;
  for (int i = 0; i < count; ++i) out.push_back(Rect{found[i].x, found[i].y, found[i].width, found[i].height});
  XRRFreeMonitors(found);
  if (out.empty()) return std::nullopt;
  return out;
#else
  (void)display;
  return std::nullopt;
#endif
}

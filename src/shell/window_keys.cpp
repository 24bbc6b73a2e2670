// The desktop's keys: zoom (Ctrl+Plus, Ctrl+Minus, Ctrl+0, kept for the app),
// F11 for full screen, Ctrl+W to close the window and Ctrl+Q to quit, each
// close going through the page's beforeunload as the close button does.
//
// Only keys the page did not take: WebKit hands a key to the page and returns
// it to GTK when the page did not handle it, and only then does the view's
// handler after WebKit's own run (the first time WebKit's stops the signal).

#include "desktop/permissions.h"
#include "desktop/window_keys.h"
#include "shell/desktop_pages.h"
#include "shell/windows.h"

namespace {

gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  const auto& page = *static_cast<const PageView*>(data);
  GdkModifierType state = GdkModifierType(event->state & gtk_accelerator_get_default_mod_mask());
  desktop::Modifiers modifiers{(state & GDK_CONTROL_MASK) != 0, (state & GDK_SHIFT_MASK) != 0,
                               (state & GDK_MOD1_MASK) != 0,
                               (state & (GDK_SUPER_MASK | GDK_HYPER_MASK | GDK_META_MASK)) != 0};
  desktop::KeyAction action = desktop::key_action(gdk_keyval_to_lower(event->keyval), modifiers);
  GtkWindows& windows = page.pages->windows();
  auto* view = WEBKIT_WEB_VIEW(widget);
  switch (action) {
    case desktop::KeyAction::none:
      return FALSE;
    case desktop::KeyAction::zoom_in:
    case desktop::KeyAction::zoom_out:
      page.pages->zoom(page.label, desktop::next_zoom(webkit_web_view_get_zoom_level(view),
                                                      action == desktop::KeyAction::zoom_in ? 1 : -1));
      break;
    case desktop::KeyAction::zoom_reset:
      page.pages->zoom(page.label, 1.0);
      break;
    case desktop::KeyAction::fullscreen: {
      Result<bool> now = windows.is_fullscreen(page.label);
      if (now) windows.set_fullscreen(page.label, !*now);
      break;
    }
    case desktop::KeyAction::close_window:
      windows.close(page.label);
      break;
    case desktop::KeyAction::quit:
      // Each window as if its close button were pressed: a page may still keep its own.
      for (const std::string& label : windows.window_labels()) windows.close(label);
      break;
  }
  return TRUE;
}

}  // namespace

void answer_window_keys(WebKitWebView* view, const PageView& page) {
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key), const_cast<PageView*>(&page));
}

// Files dropped on an app window from another program open as launch files:
// granted, and handed to that window's page through the open-files event.
//
// WebKitGTK 2.50 hands a page's drop event the list's type but neither the
// files nor their addresses, and where the page does not take the drop it
// loads the first file as the window's page (which the shell refuses) — and
// not even that every time. So the shell takes a drop of files itself, before
// WebKit sees it: the page gets its dragenter, dragover and dragleave, never a
// drop event without its files, and the person's files always reach the app.

#include <algorithm>

#include "shell/desktop_pages.h"

namespace {

struct Drops {
  PageView page;
  std::vector<std::string> offered;  // file addresses of the drag over the view
  gint64 dropped_at = 0;             // monotonic µs of a drop left to WebKit; 0 for none
};

// How long after a drop left to WebKit its load of the dropped file is taken for it.
constexpr gint64 drop_window_us = 5 * G_USEC_PER_SEC;

void open_offered(Drops& drops) {
  std::vector<std::string> paths;
  for (const std::string& offered : drops.offered)
    if (gchar* path = g_filename_from_uri(offered.c_str(), nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  drops.offered.clear();
  drops.dropped_at = 0;
  drops.page.pages->open_dropped(drops.page.label, paths);
}

// WebKit asks for the drag's data as soon as it is over the view.
void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* drops = static_cast<Drops*>(user);
  drops->offered.clear();
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri)
    if (g_str_has_prefix(*uri, "file:")) drops->offered.emplace_back(*uri);
  g_strfreev(uris);
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer user) {
  auto* drops = static_cast<Drops*>(user);
  if (drops->offered.empty()) {
    // Nothing known yet (or no files): WebKit's own handling, and its load of a
    // dropped file is caught below.
    drops->dropped_at = g_get_monotonic_time();
    return FALSE;
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
  open_offered(*drops);
  return TRUE;
}

// Before the shell's navigation policy, which refuses every file: address.
gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer user) {
  auto* drops = static_cast<Drops*>(user);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || drops->dropped_at == 0) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri || g_get_monotonic_time() - drops->dropped_at > drop_window_us ||
      std::find(drops->offered.begin(), drops->offered.end(), uri) == drops->offered.end())
    return FALSE;
  webkit_policy_decision_ignore(decision);
  open_offered(*drops);
  return TRUE;
}

}  // namespace

void open_dropped_files(WebKitWebView* view, const PageView& page) {
  auto* drops = new Drops{page, {}, 0};
  g_object_set_data_full(G_OBJECT(view), "orvane-drops", drops,
                         [](gpointer data) { delete static_cast<Drops*>(data); });
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), drops);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drops);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), drops);
}

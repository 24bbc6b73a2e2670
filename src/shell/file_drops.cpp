// Files dropped on an app window. WebKitGTK 2.50 hands a page's drop event the
// list's type but no files (nor their addresses); where the page does not take
// the drop, WebKit would load the first file as the window's page, which the
// shell never does. Instead the dropped files open as launch files: granted,
// and handed to that window's page through the open-files event.

#include <algorithm>

#include "shell/desktop_pages.h"

namespace {

struct Drops {
  PageView page;
  std::vector<std::string> offered;  // file addresses of the drag over the view
  gint64 dropped_at = 0;             // monotonic µs of the last drop; 0 for none
};

// How long after a drop WebKit's load of the dropped file is taken for it.
constexpr gint64 drop_window_us = 5 * G_USEC_PER_SEC;

void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* drops = static_cast<Drops*>(user);
  drops->offered.clear();
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** uri = uris; uri && *uri; ++uri)
    if (g_str_has_prefix(*uri, "file:")) drops->offered.emplace_back(*uri);
  g_strfreev(uris);
}

gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user) {
  static_cast<Drops*>(user)->dropped_at = g_get_monotonic_time();
  return FALSE;  // WebKit goes on: the page's drop event first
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
  std::vector<std::string> paths;
  for (const std::string& offered : drops->offered)
    if (gchar* path = g_filename_from_uri(offered.c_str(), nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  drops->offered.clear();
  drops->dropped_at = 0;
  webkit_policy_decision_ignore(decision);
  drops->page.pages->open_dropped(drops->page.label, paths);
  return TRUE;
}

}  // namespace

void open_dropped_files(WebKitWebView* view, const PageView& page) {
  auto* drops = new Drops{page, {}, 0};
  g_object_set_data_full(G_OBJECT(view), "orvane-drops", drops, [](gpointer data) { delete static_cast<Drops*>(data); });
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), drops);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), drops);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), drops);
}
